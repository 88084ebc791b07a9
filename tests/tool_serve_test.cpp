// End-to-end tests of morvane-tool serve: the real server on a free loopback
// port, queried with a real HTTP client, stopped on every path (the server's
// handle sends SIGTERM, then SIGKILL, when it goes). Answers carry the bits
// of each record's own forward pass and are the same bytes alone or
// batched; bad requests get a 4xx and one line of reason, slow and vanished
// clients are dropped, and the server keeps answering; SIGHUP reloads the
// model or keeps the old one with the reason; SIGTERM answers what is in
// flight and ends with 0; a bounded load leaves no failed request and no
// growth of memory. The name's label puts it in the ThreadSanitizer stage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/float_text.h"
#include "formats/json_read.h"
#include "model/forward.h"
#include "model/model.h"
#include "model/model_file.h"
#include "support/bits.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::bits;
using fixtures::TempDir;
using namespace std::chrono_literals;

// A running server and its output; stopped with SIGTERM when it goes (and
// killed, if it does not end by itself).
class Server {
 public:
  explicit Server(const std::vector<std::string>& args, const std::string& folder) : out_(folder + "/serve.out") {
    std::vector<std::string> all{"serve", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    child_ = std::make_unique<fixtures::BackgroundChild>(fixtures::ChildOptions{
        .program = MORVANE_TOOL_PATH, .args = all, .stdout_path = out_, .stderr_to_stdout = true});
    for (auto waited = 0ms; waited < 20s && port_ == 0; waited += 10ms) {
      std::this_thread::sleep_for(10ms);
      const std::string text = output();
      const auto at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 17));
      }
      if (child_exited()) break;
    }
  }
  ~Server() {
    if (child_->pid() > 0) stop();
  }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // SIGTERM, then the exit code (-1 when it did not end within 20 s, and was killed).
  int stop() {
    ::kill(child_->pid(), SIGTERM);
    for (auto waited = 0ms; waited < 20s && !child_exited(); waited += 10ms) std::this_thread::sleep_for(10ms);
    if (!child_exited()) {
      child_->kill_and_wait();
      return -1;
    }
    const int status = child_->wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Resident memory in kB, from /proc.
  long resident_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client;
  }

 private:
  // Whether the child has ended, leaving it to be reaped by its handle.
  bool child_exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }
  std::string out_;
  std::unique_ptr<fixtures::BackgroundChild> child_;
  int port_ = 0;
};

// A feature as the JSON of a request: null for NaN, a number past the float
// range for an infinity, else its shortest text.
std::string feature_text(float value) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value > 0 ? "1e39" : "-1e39";
  return format_float(value);
}

std::string record_json(const std::vector<float>& features) {
  std::string text = "[";
  for (std::size_t f = 0; f < features.size(); ++f) {
    if (f > 0) text += ',';
    text += feature_text(features[f]);
  }
  return text + "]";
}

class ToolServe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string data = dir_->file("data.mvd");
    ASSERT_EQ(tool_support::run_tool({"synth", "--out", data, "--count", "200", "--seed", "4"}).exit_code, 0);
    for (const char* name : {"a.bin", "b.bin"}) {
      const auto trained = fixtures::run_trainer({"--input", data, "--output", dir_->file(name), "--epochs",
                                                  name[0] == 'a' ? "1" : "2", "--max-samples", "40"});
      ASSERT_EQ(trained.exit_code, 0) << trained.err;
    }
    // The data's first 30 records, and copies with NaN, infinities and -0.0 planted.
    records_ = new std::vector<std::vector<float>>;
    OpenedDataset dataset = open_dataset(data.c_str());
    SampleRecord record;
    while (records_->size() < 30 && read_sample(dataset.file.get(), record)) {
      records_->emplace_back(record.features, record.features + INPUT_SIZE);
    }
    const float INF = std::numeric_limits<float>::infinity();
    for (const float special : {std::numeric_limits<float>::quiet_NaN(), INF, -INF, -0.0f}) {
      std::vector<float> planted = (*records_)[records_->size() % 30];
      planted[7] = special;
      records_->push_back(planted);
    }
    records_->push_back(std::vector<float>(INPUT_SIZE, -0.0f));
  }
  static void TearDownTestSuite() {
    delete records_;
    delete dir_;
  }
  static std::string model(const char* name) { return dir_->file(name); }

  // Every record's probabilities as the core computes them, for the model file.
  static std::vector<std::vector<float>> expected_probabilities(const std::string& path) {
    ModelOwner owner;
    EXPECT_EQ(model_create(owner.model), 1);
    EXPECT_EQ(load_model_file(path.c_str(), owner.model), 1);
    std::vector<std::vector<float>> all;
    for (const auto& features : *records_) {
      float scores[CLASS_COUNT];
      std::vector<float> probabilities(CLASS_COUNT);
      model_forward(owner.model, features.data(), scores);
      softmax_probabilities(scores, probabilities.data());
      all.push_back(probabilities);
    }
    return all;
  }

  static TempDir* dir_;
  static std::vector<std::vector<float>>* records_;
};
TempDir* ToolServe::dir_ = nullptr;
std::vector<std::vector<float>>* ToolServe::records_ = nullptr;

// The probabilities of one answer object, as floats read from their text.
std::vector<float> probabilities_of(const JsonNode& answer) {
  std::vector<float> values;
  for (const JsonNode& item : answer.member("probabilities")->items)
    values.push_back(std::strtof(item.text.c_str(), nullptr));
  return values;
}

JsonNode parse(const std::string& text) {
  std::string error;
  auto node = parse_json(text, error);
  EXPECT_TRUE(node) << error << ": " << text;
  return node.value_or(JsonNode{});
}

// Each record asked alone, from many clients at once (so that the server
// batches them), gets the very bytes it gets inside one request of all the
// records, and the bits of the core's forward pass; NaN, infinities and
// -0.0 among the features. Batches form with a wait, and without one from
// the requests that come while a batch runs (one at a time here).
TEST_F(ToolServe, AnswersAreTheForwardPassesBitsAloneOrBatched) {
  const std::vector<std::vector<std::string>> settings = {{"--batch-wait", "20000"},
                                                          {"--batch-wait", "0", "--workers", "1"}};
  const auto expected = expected_probabilities(model("a.bin"));
  const std::size_t count = records_->size();
  std::string all = "{\"records\":[";
  for (std::size_t r = 0; r < count; ++r) {
    if (r > 0) all += ',';
    all += record_json((*records_)[r]);
  }
  all += "]}";
  for (const auto& options : settings) {
    SCOPED_TRACE(options[1]);
    TempDir dir;
    std::vector<std::string> args = {"--model", model("a.bin")};
    args.insert(args.end(), options.begin(), options.end());
    Server server(args, dir.path());
    ASSERT_GT(server.port(), 0) << server.output();
    auto client = server.client();
    const auto together = client.Post("/predict", all, "application/json");
    ASSERT_TRUE(together);
    ASSERT_EQ(together->status, 200) << together->body;
    const JsonNode predictions = *parse(together->body).member("predictions");
    ASSERT_EQ(predictions.items.size(), count);
    for (std::size_t r = 0; r < count; ++r) {
      const std::vector<float> got = probabilities_of(predictions.items[r]);
      ASSERT_EQ(got.size(), std::size_t{CLASS_COUNT});
      for (int k = 0; k < CLASS_COUNT; ++k) EXPECT_EQ(bits(got[k]), bits(expected[r][k])) << r << " " << k;
    }

    // Rounds of lone requests until some shared a batch (without a wait
    // that takes the timing of the clients: a few rounds at most).
    double rounds = 0;
    JsonNode figures;
    do {
      ++rounds;
      std::vector<std::string> alone(count);
      {
        std::vector<std::jthread> clients;
        for (int t = 0; t < 8; ++t) {
          clients.emplace_back([&, t] {
            auto own = server.client();
            for (std::size_t r = t; r < count; r += 8) {
              const auto answer =
                  own.Post("/predict", "{\"features\":" + record_json((*records_)[r]) + "}", "application/json");
              if (answer && answer->status == 200) alone[r] = answer->body;
            }
          });
        }
      }
      // The batch's answer is the lone answers, byte for byte, between its brackets.
      std::string joined = "{\"predictions\":[";
      for (std::size_t r = 0; r < count; ++r) {
        ASSERT_TRUE(alone[r].ends_with("}\n")) << r << ": " << alone[r];
        if (r > 0) joined += ',';
        joined += alone[r].substr(0, alone[r].size() - 1);
      }
      EXPECT_EQ(together->body, joined + "]}\n");
      const auto counters = client.Get("/counters");
      ASSERT_TRUE(counters);
      figures = parse(counters->body);
    } while (figures.member("largest_batch")->number() < 2 && rounds < 20);
    EXPECT_EQ(figures.member("records")->number(), (1 + rounds) * count);
    EXPECT_GT(figures.member("largest_batch")->number(), 1.0);  // requests did share a batch
    EXPECT_LT(figures.member("batches")->number(), 1 + rounds * count);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("morvane-tool serve: stopped\n"), std::string::npos);
  }
}

// Classes go by number from the label base, or by the names given.
TEST_F(ToolServe, ClassesAreLabelledAsGiven) {
  TempDir dir;
  Server server({"--model", model("a.bin"), "--label-base", "0", "--class-names", "a,b,c,d,e,f,g"}, dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  auto client = server.client();
  const auto answer = client.Post("/predict", "{\"features\":" + record_json((*records_)[0]) + "}", "application/json");
  ASSERT_TRUE(answer) << server.output();
  const JsonNode node = parse(answer->body);
  const int predicted = static_cast<int>(node.member("class")->number());
  EXPECT_GE(predicted, 0);
  EXPECT_LE(predicted, 6);
  EXPECT_EQ(node.member("name")->text, std::string(1, static_cast<char>('a' + predicted)));
  EXPECT_EQ(node.member("probabilities")->names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  const auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(parse(health->body).member("label_base")->number(), 0.0);
}

// Each bad request gets its status and one line of reason, and the server
// answers the next request as before.
TEST_F(ToolServe, BadRequestsGetAStatusAndOneLineOfReason) {
  TempDir dir;
  Server server({"--model", model("a.bin"), "--max-records", "3", "--max-body", "20000"}, dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  const std::vector<float>& first = (*records_)[0];
  const std::string good = record_json(first);
  const std::string short_record = record_json(std::vector<float>(first.begin(), first.end() - 1));
  const std::string text_feature =
      "[\"x\"," + record_json(std::vector<float>(first.begin() + 1, first.end())).substr(1);
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"POST", "/predict", "{\"features\":" + short_record + "}", 400,
       "the record has 301 features; the model takes 302"},
      {"POST", "/predict", "{\"features\":" + text_feature + "}", 400, "feature 0 of the record is a string"},
      {"POST", "/predict", "{\"records\":[" + good + ",[true]]}", 400, "record 1 has 1 features"},
      {"POST", "/predict", "{\"records\":[" + good + "," + good + "," + good + "," + good + "]}", 413,
       "the request holds 4 records; at most 3"},
      {"POST", "/predict", "{\"features\": [1, 2", 400, "the body is not JSON"},
      {"POST", "/predict", "{\"features\":[" + std::string(4000, ',') + "]}", 413,
       "the request holds more values than 3 records of 302 features"},
      {"POST", "/predict", "{}", 400, "the body needs one of"},
      {"POST", "/predict", "{\"records\":[]}", 400, "\"records\" needs an array of one or more"},
      {"POST", "/predict", std::string(30000, ' '), 413, "the request body is over 20000 bytes"},
      {"GET", "/predict", "", 405, "/predict takes POST, not GET"},
      {"POST", "/health", "{}", 405, "/health takes GET, not POST"},
      {"GET", "/nothing", "", 404, "no endpoint /nothing"},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::string(c.reason));
    const auto answer =
        std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body.find('\n'), answer->body.size() - 1) << answer->body;
    const JsonNode node = parse(answer->body);
    ASSERT_NE(node.member("error"), nullptr) << answer->body;
    EXPECT_NE(node.member("error")->text.find(c.reason), std::string::npos) << answer->body;
    const auto after = client.Post("/predict", "{\"features\":" + good + "}", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

// A client that sends half a request and then nothing is dropped at the
// timeout, and one that closes its connection mid-body is forgotten; the
// server answers others meanwhile and after.
TEST_F(ToolServe, SlowAndVanishedClientsDoNotHurtIt) {
  TempDir dir;
  Server server({"--model", model("a.bin"), "--timeout", "1"}, dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  const auto connect_raw = [&] {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
  };
  const std::string head = "POST /predict HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n";
  const int slow = connect_raw();
  ASSERT_EQ(::send(slow, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const int vanished = connect_raw();
  const std::string part = head + "\r\n{\"features\":[1,2,";
  ASSERT_EQ(::send(vanished, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  ::close(vanished);

  auto client = server.client();
  const auto answer = client.Post("/predict", "{\"features\":" + record_json((*records_)[1]) + "}", "application/json");
  ASSERT_TRUE(answer) << server.output();
  EXPECT_EQ(answer->status, 200);
  // The slow client is dropped: its read ends within a few timeouts.
  timeval limit{5, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const auto start = std::chrono::steady_clock::now();
  const ssize_t got = ::recv(slow, &byte, 1, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4.5s) << "the slow client was not dropped";
  EXPECT_LE(got, 1);  // closed, perhaps after a 400
  ::close(slow);
  const auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// SIGHUP: a whole new model serves from then on; a file that is not one is
// refused with the reason, and the model before it keeps serving.
TEST_F(ToolServe, SighupReloadsAWholeModelAndKeepsTheOldOneOverABadFile) {
  TempDir dir;
  const std::string path = dir.file("served.bin");
  std::filesystem::copy_file(model("a.bin"), path);
  Server server({"--model", path}, dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  auto client = server.client();
  const std::string body = "{\"features\":" + record_json((*records_)[2]) + "}";
  const auto ask = [&] {
    const auto answer = client.Post("/predict", body, "application/json");
    return answer && answer->status == 200 ? probabilities_of(parse(answer->body)) : std::vector<float>{};
  };
  const auto wait_for_line = [&](const std::string& line) {
    for (auto waited = 0ms; waited < 10s; waited += 10ms) {
      if (server.output().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_EQ(ask(), expected_probabilities(model("a.bin"))[2]);

  std::filesystem::copy_file(model("b.bin"), dir.file("next.bin"));
  std::filesystem::rename(dir.file("next.bin"), path);
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(wait_for_line("morvane-tool serve: reloaded " + path + "\n")) << server.output();
  const std::vector<float> second = expected_probabilities(model("b.bin"))[2];
  EXPECT_NE(second, expected_probabilities(model("a.bin"))[2]);
  EXPECT_EQ(ask(), second);

  {
    std::ofstream broken(path, std::ios::binary | std::ios::trunc);
    broken << "not a model";
  }
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(wait_for_line("morvane-tool serve: kept the model loaded before: ")) << server.output();
  EXPECT_NE(server.output().find(path), std::string::npos);
  EXPECT_EQ(ask(), second);
  const auto counters = client.Get("/counters");
  ASSERT_TRUE(counters);
  EXPECT_EQ(parse(counters->body).member("reloads")->number(), 1.0);
  EXPECT_EQ(parse(counters->body).member("refused_reloads")->number(), 1.0);
  EXPECT_EQ(server.stop(), 0);
}

// SIGTERM while a request waits for its batch: it is answered, then the
// server ends with 0; a model that cannot be loaded stops it before it
// listens, with the reason, and a bad option with a usage error.
TEST_F(ToolServe, SigtermAnswersWhatIsInFlightAndABadModelOrATakenPortStopsTheStart) {
  TempDir dir;
  Server server({"--model", model("a.bin"), "--batch-wait", "600000"}, dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  std::optional<int> status;
  std::jthread in_flight([&] {
    auto client = server.client();
    const auto answer =
        client.Post("/predict", "{\"features\":" + record_json((*records_)[3]) + "}", "application/json");
    if (answer) status = answer->status;
  });
  // Until the request waits in the server (the one asking for the counters is in flight too).
  auto watcher = server.client();
  for (auto waited = 0ms; waited < 20s; waited += 5ms) {
    const auto counters = watcher.Get("/counters");
    if (counters && parse(counters->body).member("in_flight")->number() >= 2) break;
    std::this_thread::sleep_for(5ms);
  }
  // A second server on the port this one listens on is refused, not given a share of it.
  const auto taken =
      tool_support::run_tool({"serve", "--model", model("a.bin"), "--port", std::to_string(server.port())});
  EXPECT_EQ(taken.exit_code, 1) << taken.out;
  EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << taken.err;
  EXPECT_EQ(server.stop(), 0) << server.output();
  in_flight.join();
  EXPECT_EQ(status, 200);

  const auto refused = tool_support::run_tool({"serve", "--model", dir.file("missing.bin"), "--port", "0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("morvane-tool serve: ")) << refused.err;
  EXPECT_NE(refused.err.find("missing.bin"), std::string::npos) << refused.err;
  const auto bad_port = tool_support::run_tool({"serve", "--model", model("a.bin"), "--port", "70000"});
  EXPECT_EQ(bad_port.exit_code, 2);
  EXPECT_TRUE(bad_port.err.starts_with("morvane-tool serve: --port needs a whole number from 0 to 65535, not 70000"))
      << bad_port.err;
}

// Equal rounds of requests from 8 clients on loopback: not one fails, and
// after a first round (which allocates the connections' threads and the
// batches' buffers) the server's resident memory does not grow from one
// round to the next (the counters' ring and the batches' buffers are of
// fixed size). Batches are kept to the one-record pass: a worker's first
// batch of more records allocates its team's scratch (1.3 MB) once, in
// whichever round it comes.
TEST_F(ToolServe, BoundedLoadFailsNothingAndDoesNotGrow) {
  TempDir dir;
  Server server({"--model", model("a.bin"), "--batch-wait", "100", "--workers", "2", "--threads", "2", "--max-batch",
                 std::to_string(RECORD_PATH_LIMIT)},
                dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  // A sanitizer's build runs each request many times slower and keeps memory
  // of its own (a quarantine, shadow): fewer requests, and its own checks
  // (leaks at the server's exit, races) stand in for the bound on growth.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int PER_CLIENT = 15;
  constexpr long GROWTH_KB = std::numeric_limits<long>::max();
#else
  constexpr int PER_CLIENT = 150;
  constexpr long GROWTH_KB = 1024;
#endif
  constexpr int CLIENTS = 8;
  std::vector<std::string> bodies;
  for (std::size_t r = 0; r < 10; ++r) bodies.push_back("{\"features\":" + record_json((*records_)[r]) + "}");
  bodies.push_back("{\"records\":[" + record_json((*records_)[0]) + "," + record_json((*records_)[1]) + "]}");
  const auto round = [&] {
    std::atomic<int> failed{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < CLIENTS; ++t) {
      clients.emplace_back([&, t] {
        auto client = server.client();
        for (int i = 0; i < PER_CLIENT; ++i) {
          const auto answer = client.Post("/predict", bodies[(t + i) % bodies.size()], "application/json");
          if (!answer || answer->status != 200) ++failed;
        }
      });
    }
    clients.clear();
    return failed.load();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(round(), 0);
  EXPECT_EQ(round(), 0);
  const long first = server.resident_kb();
  EXPECT_EQ(round(), 0);
  const long second = server.resident_kb();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_GT(first, 20000);  // the model is resident
  EXPECT_LE(second - first, GROWTH_KB) << first << " kB, then " << second << " kB";
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
