// morvane-tool serve under load from wrk on loopback: one record per
// request (POST /predict), keep-alive connections, at 1, 8 and 64 clients
// for a few seconds each; requests/s and the latency percentiles wrk
// measures, beside morvane_predict's own one-record call in this process.
// The server runs with its defaults (every CPU for large batches, no batch
// wait: requests that come while a batch runs form the next); its counters
// show how many requests shared a batch.
#include "serve_load.h"

#include <morvane.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/float_text.h"
#include "library_model.h"
#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

// Length of each wrk run, passed as "-d 5s"; the three client counts together take about 15 s of
// load.
constexpr int SECONDS = 5;

// A file that can't be opened gives an empty string, so the start-up loop below can poll before
// the server's output file exists.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The figure after `label` in wrk's report ("Requests/sec:", " 50%"), as written.
std::string figure_after(const std::string& report, const std::string& label) {
  // Takes the first match only. The extraction skips the padding after the label and stops at the
  // next blank, so " 50%" in a line "  50%  577.00us" gives "577.00us".
  const std::size_t at = report.find(label);
  if (at == std::string::npos) return "?";
  std::istringstream in(report.substr(at + label.size()));
  std::string figure;
  in >> figure;
  return figure;
}

// wrk's figure ("577.00us", "1.06ms", "2.00s") in milliseconds; 0 when unreadable.
double milliseconds(const std::string& figure) {
  // strtod leaves `end` at the first character after the number, so "577.00us" splits into 577 and
  // "us" and returns 0.577. The "?" of a missing figure has no number and no known unit, so it
  // returns 0.
  char* end = nullptr;
  const double value = std::strtod(figure.c_str(), &end);
  const std::string unit = end;
  if (unit == "us") return value / 1000;
  if (unit == "ms") return value;
  if (unit == "s") return value * 1000;
  return 0;
}

// Median of 1000 timed calls, element 500 after sorting, so a few slow first calls don't shift it.
// Returns 0 when the model doesn't load, which makes the caller leave out the ratio.
double library_p50_ms(const std::string& model_path, const std::vector<float>& record) {
  const LibraryModel model = load_library_model(model_path);
  if (!model) return 0;
  std::vector<double> times;
  float probabilities[MORVANE_CLASSES];
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    morvane_predict(model.get(), record.data(), 1, nullptr, probabilities, nullptr);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

void run_serve_load() {
  std::printf("\n== morvane-tool serve on loopback under wrk: one record per request, %d s per row ==\n", SECONDS);
  // Only a failed exec counts as not installed; whatever exit code wrk itself gives for --version
  // is accepted.
  if (fixtures::run({.program = "/usr/bin/wrk", .args = {"--version"}}).exit_code == fixtures::CHILD_EXEC_FAILED) {
    std::printf("wrk is not installed (apt-get install wrk)\n");
    return;
  }
  fixtures::TempDir scratch;
  const std::string model_path = scratch.file("model.bin");
  if (!save_bootstrap_model(model_path)) return;
  std::vector<float> record(MORVANE_FEATURES);
  std::string body = "{\"features\":[";
  for (int f = 0; f < MORVANE_FEATURES; ++f) {
    // Cycles through -2.0 to 2.0 in steps of 0.25: feature 0 is -2.0, 8 is 0.0, 16 is 2.0 and 17
    // is -2.0 again. The same values go to the library call and into the JSON body.
    record[f] = static_cast<float>(f % 17) * 0.25f - 2.0f;
    if (f > 0) body += ',';
    body += format_float(record[f]);
  }
  body += "]}";
  const std::string script = scratch.file("post.lua");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before wrk reads it. The Lua string is in single quotes because the JSON contains double
  // quotes.
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.body = '"
                        << body << "'\n";

  const std::string out = scratch.file("serve.out");
  // Port 0 leaves the choice of a free port to the system, so the real one has to be read from the
  // output. Declared after `scratch`, the server object is destroyed before the directory it uses.
  fixtures::BackgroundChild server({.program = MORVANE_TOOL_PATH,
                                    .args = {"serve", "--model", model_path, "--port", "0", "--connections", "128"},
                                    .stdout_path = out,
                                    .stderr_to_stdout = true});
  std::string port;
  // Gives up after about 20 s (2000 waits of 10 ms).
  for (int waited = 0; waited < 2000 && port.empty(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = read_text(out);
    const std::size_t at = text.find("http://127.0.0.1:");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port = text.substr(at + 17, text.find('\n', at) - at - 17);
    }
  }
  if (port.empty()) {
    std::printf("the server did not start: %s\n", read_text(out).c_str());
    return;
  }
  const std::string url = "http://127.0.0.1:" + port;
  // Timed before the first wrk run, so the load doesn't compete with it for the CPUs.
  const double library_ms = library_p50_ms(model_path, record);
  std::printf("morvane_predict in this process, 1 record: p50 %.3f ms\n", library_ms);
  double lone_ms = 0;
  std::printf("%8s %12s %10s %10s %10s %s\n", "clients", "requests/s", "p50", "p90", "p99", "errors");
  for (const int clients : {1, 8, 64}) {
    // wrk needs at least one connection per thread, hence 1, 4 and 4 threads for 1, 8 and 64
    // clients.
    const fixtures::RunResult wrk =
        fixtures::run({.program = "/usr/bin/wrk",
                       .args = {"-t", std::to_string(std::min(clients, 4)), "-c", std::to_string(clients), "-d",
                                std::to_string(SECONDS) + "s", "--latency", "-s", script, url + "/predict"}});
    if (wrk.exit_code != 0) {
      std::printf("wrk failed: %s%s\n", wrk.out.c_str(), wrk.err.c_str());
      continue;
    }
    // On errors the column carries the report from its latency heading onwards, a heading that is
    // there because of --latency.
    const std::string errors =
        wrk.out.find("Non-2xx") != std::string::npos || wrk.out.find("Socket errors") != std::string::npos
            ? "yes: " + wrk.out.substr(wrk.out.find("Latency Distribution"))
            : "none";
    std::printf("%8d %12s %10s %10s %10s %s\n", clients, figure_after(wrk.out, "Requests/sec:").c_str(),
                figure_after(wrk.out, " 50%").c_str(), figure_after(wrk.out, " 90%").c_str(),
                figure_after(wrk.out, " 99%").c_str(), errors.c_str());
    if (clients == 1) lone_ms = milliseconds(figure_after(wrk.out, " 50%"));
  }
  // Either figure is 0 when its measurement failed, and then no ratio is printed.
  if (lone_ms > 0 && library_ms > 0) {
    std::printf("a lone client, p50 %.3f ms: %.2fx the library call\n", lone_ms, lone_ms / library_ms);
  }
  // Read while the server is still up, so the counters cover all the rows above.
  const fixtures::RunResult counters = fixtures::run({.program = "/usr/bin/curl", .args = {"-s", url + "/counters"}});
  std::printf("the server's counters: %s", counters.out.c_str());
  server.kill_and_wait(SIGTERM);
}
