// serve: a long-lived process that loads a model once and answers over
// HTTP/1.1 with JSON: POST /predict (one record or many), GET /health and
// GET /counters. Requests that arrive together are batched (serve/batches.h)
// and every record gets the bits of its one-record pass, so an answer is
// the same bytes alone or in a batch. SIGHUP reloads the model from its
// path: the old one serves until the new one is whole and checked, and a
// file that cannot be used is refused with the reason while the old one
// stays. SIGTERM or SIGINT stop it: no new connection is taken, the
// requests in flight are answered, and it ends with 0.
//
// The HTTP side is a module of its own (http_service.h), loaded here only.
// Signals are taken by one thread with sigwait, the others block them, so
// that a reload runs as plain code and not in a signal handler.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/cpus.h"
#include "base/thread_count.h"
#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "formats/json.h"
#include "formats/json_error.h"
#include "io/failure.h"
#include "io/tool_module.h"
#include "model/forward.h"
#include "model/model_file.h"
#include "run/model_use.h"
#include "serve/batches.h"
#include "serve/counters.h"
#include "serve/http_service.h"
#include "serve/requests.h"

namespace {

// Keeps one model in memory and answers HTTP requests with it until a signal stops the process.
// run_serve checks the options, loads the model and the HTTP module, blocks the signals, opens the
// listener and then stays in the module's run, which calls answer for the requests. A prediction
// goes from answer through answer_request to the shared ServeBatches, and comes back with the
// model that scored it, so its labels match its scores even across a reload. A separate thread
// waits for signals, swaps models and asks for the stop. It is joined before the batches go, and
// the server is closed last.
constexpr std::string_view COMMAND = "serve";
constexpr std::uint64_t DEFAULT_PORT = 8137;
constexpr std::uint64_t DEFAULT_BATCH_WAIT_US = 0;
constexpr std::uint64_t DEFAULT_MAX_RECORDS = 1024;
constexpr std::uint64_t DEFAULT_MAX_BODY = 8u << 20;  // 1,024 records of 302 numbers in 13 bytes each fit
constexpr std::uint64_t DEFAULT_CONNECTIONS = 64;
constexpr std::uint64_t DEFAULT_TIMEOUT_S = 5;
// An upper value for the default: read_settings lowers it to the thread count when that is
// smaller.
constexpr int DEFAULT_WORKERS = 4;

void print_help() {
  std::printf(
      "Usage: morvane-tool serve --model M [options]\n"
      "\n"
      "Loads the model once and answers over HTTP/1.1 with JSON, on 127.0.0.1\n"
      "unless --host says otherwise. Prints one line once it listens:\n"
      "  morvane-tool serve: serving M on http://HOST:PORT\n"
      "\n"
      "  POST /predict   {\"features\": [302 numbers]} answers one record:\n"
      "                    {\"class\":3,\"probabilities\":{\"1\":...,\"7\":...}}\n"
      "                  {\"records\": [[302 numbers], ...]} answers several:\n"
      "                    {\"predictions\":[{...},...]}\n"
      "                  null stands for NaN; a number past the float range for\n"
      "                  an infinity. Classes are numbered from the label base of\n"
      "                  the model's run record (M.json), as predict numbers them,\n"
      "                  and go by their names with --class-names.\n"
      "  GET /health     {\"status\":\"ok\",\"model\":\"M\",...}\n"
      "  GET /counters   requests, refusals, records, batches, reloads and the\n"
      "                  latency percentiles of the latest requests\n"
      "\n"
      "Requests that arrive together are answered as one batch; every record\n"
      "gets the bits of its own forward pass, so an answer is the same bytes\n"
      "alone or in a batch. A request that cannot be answered gets a 4xx status\n"
      "and {\"error\":\"reason\"} on one line.\n"
      "\n"
      "Signals: SIGHUP reloads the model from M (the old one serves until the new\n"
      "one is loaded and checked; a file that cannot be used is refused with the\n"
      "reason on standard error and the old one stays); SIGTERM or SIGINT stop the\n"
      "server once the requests in flight are answered.\n"
      "\n"
      "Options:\n"
      "  --model M             the model file\n"
      "  --host ADDRESS        the address to listen on (default: 127.0.0.1)\n"
      "  --port N              the port, 0 for any free one (default: 8137)\n"
      "  --batch-wait US       how long the first request of a batch waits for\n"
      "                        others, in microseconds; requests that come while a\n"
      "                        batch runs join the next one anyway (default: 0)\n"
      "  --max-batch N         records in one batch, at most (default: 64 per thread)\n"
      "  --max-records N       records in one request, at most (default: 1024)\n"
      "  --max-body BYTES      a request body's size, at most (default: 8388608)\n"
      "  --connections N       connections served at once; more wait (default: 64)\n"
      "  --timeout S           a client silent for S seconds, sending or taking, is\n"
      "                        dropped; so is a connection idle for S (default: 5)\n"
      "  --workers N           batches run at once, each led by the thread of one\n"
      "                        of its requests (default: 4, at most --threads)\n"
      "  --threads N           threads for large batches, shared out among the\n"
      "                        workers (default: MORVANE_THREADS when set, else\n"
      "                        every CPU this process may use)\n"
      "  --class-names FILE|A,B,...\n"
      "                        the names of classes 1 to 7: a file of one name a\n"
      "                        line, or 7 names between commas\n"
      "  --label-base 0|1      the number of the first class (default: as in the\n"
      "                        model's run record, else 1)\n"
      "  -h, --help            this text\n");
}

// The options after their checks. run_serve owns the one object, and the request handlers and the
// signal thread refer to it, so it has to outlive both. Reloads read the model path, the label
// base and the class names from it again.
struct ServeSettings {
  std::string model_path;
  std::string host = "127.0.0.1";
  int port = static_cast<int>(DEFAULT_PORT);
  std::chrono::microseconds batch_wait{DEFAULT_BATCH_WAIT_US};
  // Stays 0 until read_settings works out the default, which depends on the threads and the
  // workers.
  std::size_t max_batch = 0;
  std::size_t max_records = DEFAULT_MAX_RECORDS;
  std::size_t max_body = DEFAULT_MAX_BODY;
  int connections = static_cast<int>(DEFAULT_CONNECTIONS);
  int timeout_seconds = static_cast<int>(DEFAULT_TIMEOUT_S);
  int threads = 1;
  int workers = 1;
  // Empty when the option was not given. That has to stay distinct from a base of 0 or 1, because
  // load_served then looks in the model's run record.
  std::optional<int> label_base;  // --label-base
  std::array<std::string, CLASS_COUNT> class_names;
};

// A count option within [low, high]; a bad value is a usage error.
std::uint64_t bounded_option(const ParsedArgs& parsed, std::string_view name, std::uint64_t fallback, std::uint64_t low,
                             std::uint64_t high, bool& ok) {
  const std::uint64_t value = count_option(COMMAND, parsed, name, fallback, ok);
  // The range is tested while no earlier option has failed, so a value that could not be read gets
  // no second message. --port 70000 gives "--port needs a whole number from 0 to 65535, not
  // 70000".
  if (ok && (value < low || value > high)) {
    usage_error(COMMAND, std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not " + std::to_string(value));
    ok = false;
  }
  return value;
}

// An empty result means the settings are complete and the command goes on; otherwise it holds the
// exit code.
std::optional<int> read_settings(const ParsedArgs& parsed, ServeSettings& settings) {
  bool ok = true;
  settings.model_path = std::string(required_option(COMMAND, parsed, "--model", ok));
  if (const auto host = parsed.value("--host")) settings.host = std::string(*host);
  settings.port = static_cast<int>(bounded_option(parsed, "--port", DEFAULT_PORT, 0, 65535, ok));
  // The upper bound is one second, 1,000,000 microseconds.
  settings.batch_wait =
      std::chrono::microseconds(bounded_option(parsed, "--batch-wait", DEFAULT_BATCH_WAIT_US, 0, 1000000, ok));
  settings.max_records = bounded_option(parsed, "--max-records", DEFAULT_MAX_RECORDS, 1, 1u << 20, ok);
  settings.max_body = bounded_option(parsed, "--max-body", DEFAULT_MAX_BODY, 64, std::uint64_t{1} << 32, ok);
  settings.connections = static_cast<int>(bounded_option(parsed, "--connections", DEFAULT_CONNECTIONS, 1, 4096, ok));
  settings.timeout_seconds = static_cast<int>(bounded_option(parsed, "--timeout", DEFAULT_TIMEOUT_S, 1, 3600, ok));
  settings.threads = threads_option(COMMAND, parsed, auto_thread_count(), ok);
  // Has to follow the thread count, which limits the default: 2 threads give 2 workers, 16 give 4.
  settings.workers = static_cast<int>(
      bounded_option(parsed, "--workers", static_cast<std::uint64_t>(std::min(DEFAULT_WORKERS, settings.threads)), 1,
                     static_cast<std::uint64_t>(MAX_THREADS), ok));
  const int threads_per_worker = std::max(1, settings.threads / settings.workers);
  // The default is FORWARD_BATCH records for each thread of one worker: 8 threads and 4 workers
  // leave 2 threads each, so 2 * FORWARD_BATCH.
  settings.max_batch = bounded_option(parsed, "--max-batch",
                                      static_cast<std::uint64_t>(FORWARD_BATCH) * threads_per_worker, 1, 1u << 20, ok);
  // Asked when the option is present and otherwise left empty. There is no data file here whose
  // recorded base could be used, hence the empty path.
  if (parsed.value("--label-base")) settings.label_base = label_base_option(COMMAND, parsed, "", ok);
  if (!ok) return EXIT_USAGE;
  // Read after the test of `ok`, because the names bring an exit code of their own.
  if (const auto names = parsed.value("--class-names")) {
    if (const int code = read_class_names(COMMAND, *names, settings.class_names); code != EXIT_OK) return code;
  }
  return std::nullopt;
}

// The model at the settings' path with its labels, or null with the reason.
std::shared_ptr<const ServedModel> load_served(const ServeSettings& settings, std::string& reason) {
  // Runs at the start and again at every reload. It fills a new object each time, so the model
  // being served is untouched while this one loads, and on a failure the partly filled one is
  // released on return.
  auto served = std::make_shared<ServedModel>();
  served->path = settings.model_path;
  // Makes room for the weights before the file is read into them; any result but 1 is taken as a
  // failed allocation.
  if (model_create(served->owner.model) != 1) {
    reason = "out of memory: the model needs " + std::to_string(PARAMETER_COUNT * sizeof(float)) + " bytes";
    return nullptr;
  }
  const ModelLoad load = load_model(settings.model_path.c_str(), served->owner.model);
  if (load.outcome != ModelLoadOutcome::loaded) {
    reason = model_load_problem(settings.model_path.c_str(), load);
    return nullptr;
  }
  // Read on each load, so a run record that changed with the model takes effect at the reload.
  const std::optional<ModelUse> use = read_model_use(COMMAND, settings.model_path);
  // The option comes first, then the run record, then 1. With no option and a record that says 0,
  // classes are numbered from 0; with --label-base 1 the same record is overruled.
  served->labels.base = settings.label_base.value_or(use && use->label_base ? *use->label_base : 1);
  served->labels.names = settings.class_names;
  return served;
}

// Everything one request needs, shared by the server's threads.
struct Service {
  // References, not copies: run_serve has to keep all three objects alive until the module's run
  // has returned.
  const ServeSettings& settings;
  ServeBatches& batches;
  ServeCounters& counters;
};

void reply(const HttpReplySink& sink, int status, const std::string& body) {
  // The size goes with the pointer, so the body need not be free of zero bytes. It belongs to the
  // caller and stays alive during the call.
  sink.reply(sink.context, status, body.data(), body.size());
}

// The answer to one request and its status.
int answer_request(Service& service, std::string_view method, std::string_view path, std::string_view body,
                   std::string& out, std::uint64_t& records) {
  // Tests the method and, on a mismatch, writes the error body, leaving the caller just the 405 to
  // return. A POST to /health reads "/health takes GET, not POST".
  const auto only = [&](std::string_view wanted) {
    if (method == wanted) return true;
    out = error_body(std::string(path) + " takes " + std::string(wanted) + ", not " + std::string(method));
    return false;
  };
  // The path is compared whole: "/predict/" matches no endpoint and ends in the 404 below.
  if (path == "/predict") {
    if (!only("POST")) return 405;
    PredictRequest request;
    std::string reason;
    // A nonzero result is the HTTP status of the refusal. The record limit is applied while
    // reading, before the scores below are allocated.
    if (const int refused = read_predict_request(body, service.settings.max_records, request, reason)) {
      out = error_body(reason);
      return refused;
    }
    // Seven floats a record: a request of 3 records needs 21. A failed allocation throws, and
    // answer turns it into a 503.
    std::vector<float> scores(request.count * CLASS_COUNT);
    // Returns the model that gave the scores. Its labels are used below instead of those of the
    // current model, since a reload may have replaced that one meanwhile.
    const auto used = service.batches.run(request.features.data(), request.count, scores.data());
    // No model back is treated as a lack of memory, so it takes the same way to a 503 as a failed
    // vector.
    if (!used) throw std::bad_alloc();
    out = answer_body(request, scores.data(), used->labels);
    // Set once the answer is complete, so a refused or failed request adds no records to the
    // counters.
    records = request.count;
    return 200;
  }
  if (path == "/health") {
    if (!only("GET")) return 405;
    // Taken once for both fields below, so the path and the label base belong to the same model
    // even if a reload falls between them.
    const auto model = service.batches.model();
    JsonWriter json;
    json.begin_object()
        .field("status", "ok")
        .field("model", model->path)
        .field("label_base", model->labels.base)
        .field("features", INPUT_SIZE)
        .field("classes", CLASS_COUNT)
        .end_object();
    out = json.text() + "\n";
    return 200;
  }
  if (path == "/counters") {
    if (!only("GET")) return 405;
    out = service.counters.json() + "\n";
    return 200;
  }
  out = error_body("no endpoint " + std::string(path) + "; there are POST /predict, GET /health and GET /counters");
  return 404;
}

// The entry the HTTP module calls, with plain C types. Standard exceptions are turned into a
// status here, so that they do not pass into the module's code, and the request still gets a
// reply.
void answer(void* context, const char* method, const char* path, const char* body, std::size_t size,
            const HttpReplySink* sink) {
  auto& service = *static_cast<Service*>(context);
  // The steady clock is not moved by changes to the system time, so a latency cannot come out
  // negative.
  const auto start = std::chrono::steady_clock::now();
  service.counters.start_request();
  std::string out;
  std::uint64_t records = 0;
  int status = 500;
  try {
    status = answer_request(service, method, path, std::string_view(body, size), out, records);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler has to stand first. A lack of memory
    // may pass, hence 503 and not 500. The error body replaces whatever `out` held when the
    // exception came.
    status = 503;
    out = error_body("out of memory for this request");
  } catch (const std::exception&) {
    status = 500;
    out = error_body("the server failed on this request");
  }
  reply(*sink, status, out);
  // Counted after the reply call, so the latency, in milliseconds, includes the time spent in it.
  service.counters.add_request(
      status, records, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// The module's entries.
struct HttpModule {
  // The function pointers below point into the loaded module, so they can be called while this
  // handle is held.
  ModuleHandle handle;
  // The types are taken from the declarations in the module's header, so a change there carries
  // over to these pointers and to the calls made through them.
  decltype(&morvane_http_open) open = nullptr;
  decltype(&morvane_http_port) port = nullptr;
  decltype(&morvane_http_run) run = nullptr;
  decltype(&morvane_http_stop) stop = nullptr;
  decltype(&morvane_http_close) close = nullptr;
};

bool load_http_module(HttpModule& module, std::string& error) {
  constexpr const char* WHAT = "the HTTP server";
  module.handle = open_tool_module(MORVANE_HTTP_MODULE_NAME, MORVANE_HTTP_MODULE_FROM_BIN, WHAT, error);
  if (!module.handle) return false;
  // One lambda serves all five entries. The pointer comes in by reference, so its decltype is a
  // reference type, which has to be stripped before the cast.
  const auto entry = [&](auto& pointer, const char* symbol) {
    pointer =
        reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(module_entry(module.handle, symbol, WHAT, error));
    return pointer != nullptr;
  };
  // The chain stops at the first entry that is missing, so `error` keeps the reason for that one.
  return entry(module.open, "morvane_http_open") && entry(module.port, "morvane_http_port") &&
         entry(module.run, "morvane_http_run") && entry(module.stop, "morvane_http_stop") &&
         entry(module.close, "morvane_http_close");
}

}  // namespace

int run_serve(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--model", true},     {"--host", true},        {"--port", true},        {"--batch-wait", true},
      {"--max-batch", true}, {"--max-records", true}, {"--max-body", true},    {"--connections", true},
      {"--timeout", true},   {"--threads", true},     {"--class-names", true}, {"--label-base", true},
      {"--workers", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  ServeSettings settings;
  if (const auto refused = read_settings(parsed, settings)) return *refused;

  std::string reason;
  // Loaded before the listener is opened, so a model that cannot be used ends the command before a
  // port is taken.
  std::shared_ptr<const ServedModel> model = load_served(settings, reason);
  if (!model) return report_failure(COMMAND, "%s", reason.c_str());
  HttpModule http;
  if (!load_http_module(http, reason)) return report_failure(COMMAND, "%s", reason.c_str());

  // Every thread started from here on inherits the mask: only the signal
  // thread takes these.
  sigset_t signals;
  sigemptyset(&signals);
  // sigtimedwait needs its signals blocked: otherwise their default action, which for these three
  // is to end the process, could come first.
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, signal);
  // Comes before the module opens the server. A signal that arrives before the signal thread runs
  // stays pending until it is waited for.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The one --timeout value fills all three time limits.
  const HttpLimits limits{settings.host.c_str(),    settings.port,
                          settings.connections,     settings.max_body,
                          settings.timeout_seconds, settings.timeout_seconds,
                          settings.timeout_seconds};
  char error[512] = "";
  void* server = http.open(&limits, error, sizeof error);
  if (server == nullptr) return report_failure(COMMAND, "%s", error);

  ServeCounters counters;
  // Tells the signal thread that run has returned. It is atomic because this thread writes it
  // while the other reads it.
  std::atomic<bool> served{false};
  bool ran = false;
  {
    // The inner scope fixes the order of the end: the signal thread, declared last, is joined
    // first, and the batches it uses go after it. A worker gets threads / workers threads, at
    // least 1: 8 and 4 give 2.
    ServeBatches batches(model, settings.batch_wait, settings.max_batch, settings.workers,
                         std::max(1, settings.threads / settings.workers), counters);
    Service service{settings, batches, counters};
    std::jthread signal_thread([&] {
      // 50 milliseconds. A wait that times out returns -1, which matches no signal below, and the
      // loop then looks at `served` again, so the thread can end without a signal.
      const timespec poll{0, 50'000'000};
      bool stopping = false;
      while (!served.load()) {
        siginfo_t info;
        const int signal = sigtimedwait(&signals, &info, &poll);
        // The load runs on this thread, so a stop signal that comes meanwhile stays pending until
        // it is done. Once a stop has been asked for, reloads are ignored.
        if (signal == SIGHUP && !stopping) {
          std::string why;
          if (auto loaded = load_served(settings, why)) {
            // The batches get the new model after load_served has returned it whole; on a null
            // result set_model is not called, and the old one stays.
            batches.set_model(std::move(loaded));
            counters.add_reload(true);
            std::fprintf(stderr, "morvane-tool serve: reloaded %s\n", settings.model_path.c_str());
          } else {
            counters.add_reload(false);
            std::fprintf(stderr, "morvane-tool serve: kept the model loaded before: %s\n", why.c_str());
          }
        } else if (signal == SIGTERM || signal == SIGINT) {
          // Stays set, so the stop is asked again on each turn of the loop.
          stopping = true;
        }
        // A stop is asked again until the server has stopped: one asked
        // before it ran is not kept.
        if (stopping) http.stop(server);
      }
    });
    // The port is asked of the server, not taken from the settings: with --port 0 the system picks
    // one, and the settings would still say 0.
    std::printf("morvane-tool serve: serving %s on http://%s:%d\n", settings.model_path.c_str(), settings.host.c_str(),
                http.port(server));
    // Output to a pipe or a file is held in a buffer, so a program waiting for this line would not
    // see it while the server runs.
    std::fflush(stdout);
    const HttpRoutes routes{&service, answer};
    // Holds this thread for as long as the server runs. The routes and the service they point to
    // are locals, alive until it returns.
    ran = http.run(server, &routes);
    // Has to come before the scope ends: the join there waits for the signal thread, whose loop
    // ends on this flag.
    served.store(true);
  }
  // Follows the join, because until then the signal thread may still call stop on this server.
  http.close(server);
  if (!ran) return report_failure(COMMAND, "the HTTP server stopped with an error");
  std::printf("morvane-tool serve: stopped\n");
  return EXIT_OK;
}
