// The latency of one record, as a game or a service asks: morvane_predict
// with a count of 1 on one thread, call after call (the weights warm in the
// caches) and each after the caches were flushed by a read of a block larger
// than the last level (the weights in memory), beside the one-core memory
// bound measured in the same run the same two ways (one streaming read of
// the 20 MB block). Then four threads calling at once on one model, each
// call's latency (no lock between them), and, from Python, the package's
// predict_proba of one record and, when PyTorch is installed, the same
// network's one-record forward pass in PyTorch on one thread.
#include "record_latency.h"

#include <morvane.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library_model.h"
#include "model/model.h"
#include "streaming.h"
#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

constexpr std::size_t RECORDS = 64;
constexpr int WARM_CALLS = 4000;
constexpr int COLD_CALLS = 150;
constexpr int THREADS = 4;
// Four times the last-level caches of the machines we measure on, so that
// reading it leaves none of the weights in them.
constexpr std::size_t FLUSH_FLOATS = std::size_t{128} << 20 >> 2;

struct Free {
  void operator()(float* data) const { std::free(data); }
};
using Floats = std::unique_ptr<float[], Free>;

Floats aligned_floats(std::size_t count, float value) {
  Floats data(static_cast<float*>(std::aligned_alloc(64, count * sizeof(float))));
  std::fill_n(data.get(), count, value);
  return data;
}

// Milliseconds at the p-th percentile (0 to 100) of `times` (sorted here).
double percentile(std::vector<double>& times, double p) {
  std::sort(times.begin(), times.end());
  const std::size_t at = std::min(times.size() - 1, static_cast<std::size_t>(p / 100.0 * times.size()));
  return times[at];
}

template <class Call>
double time_ms(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void line(const char* label, std::vector<double>& times) {
  const double p50 = percentile(times, 50), p99 = percentile(times, 99);
  std::printf("%-46s p50 %6.3f ms  p99 %6.3f ms\n", label, p50, p99);
}

const char* const PYTHON_TIMING = R"(
import sys, time
import numpy as np
import morvane

def percentiles(call, calls):
    for _ in range(50):
        call()
    times = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        call()
        times.append((time.perf_counter_ns() - start) / 1e6)
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, len(times) * 99 // 100)]

calls = int(sys.argv[2])
model = morvane.Model.load(sys.argv[1])
x = np.ascontiguousarray(np.random.default_rng(7).uniform(-2, 2, (1, 302)), dtype=np.float32)
print("package %.4f %.4f" % percentiles(lambda: model.predict_proba(x, threads=1), calls))
try:
    import torch
except ImportError:
    sys.exit(0)
torch.set_num_threads(1)
net = torch.nn.Sequential(torch.nn.Linear(302, 3891), torch.nn.ReLU(), torch.nn.Linear(3891, 980),
                          torch.nn.ReLU(), torch.nn.Linear(980, 7)).eval()
t = torch.from_numpy(x)
with torch.inference_mode():
    print("torch %.4f %.4f" % percentiles(lambda: torch.softmax(net(t), 1), calls))
)";

void run_python_side(const std::string& model_path) {
  const fixtures::RunResult result =
      fixtures::run({.program = MORVANE_PYTHON,
                     .args = {"-c", PYTHON_TIMING, model_path, std::to_string(WARM_CALLS / 2)},
                     .env = {"PYTHONPATH=" MORVANE_SOURCE_DIR "/python", "MORVANE_LIBRARY=" MORVANE_LIBRARY_PATH}});
  if (result.exit_code != 0) {
    std::printf("the Python side failed: %s", result.err.c_str());
    return;
  }
  char name[16];
  double p50 = 0, p99 = 0;
  const char* at = result.out.c_str();
  int used = 0;
  while (std::sscanf(at, "%15s %lf %lf%n", name, &p50, &p99, &used) == 3) {
    const char* label = std::string(name) == "torch" ? "PyTorch, one thread, warm:" : "Python predict_proba, warm:";
    std::printf("%-46s p50 %6.3f ms  p99 %6.3f ms\n", label, p50, p99);
    at += used;
  }
  if (result.out.find("torch") == std::string::npos) std::printf("(PyTorch is not installed for %s)\n", MORVANE_PYTHON);
}

}  // namespace

void run_record_latency() {
  std::printf("\n== One record on one thread: morvane_predict beside the one-core memory bound ==\n");
  fixtures::TempDir scratch;
  const std::string model_path = scratch.file("model.bin");
  if (!save_bootstrap_model(model_path)) return;
  const LibraryModel model = load_library_model(model_path);
  if (!model) return;
  const std::vector<float> rows = generated_records(RECORDS, 99);
  const Floats block = aligned_floats(PARAMETER_COUNT, 1.0f);
  const Floats flush = aligned_floats(FLUSH_FLOATS, 2.0f);
  volatile std::uint32_t sink = 0;
  const auto flush_caches = [&] { sink = sink | read_block(flush.get(), FLUSH_FLOATS); };
  const auto predict_one = [&](std::size_t r) {
    float probabilities[MORVANE_CLASSES];
    morvane_predict(model.get(), rows.data() + (r % RECORDS) * MORVANE_FEATURES, 1, nullptr, probabilities, nullptr);
  };

  std::vector<double> stream_warm, stream_cold, warm, cold;
  for (int i = 0; i < 20; ++i) sink = sink | read_block(block.get(), PARAMETER_COUNT);
  for (int i = 0; i < 200; ++i) {
    stream_warm.push_back(time_ms([&] { sink = sink | read_block(block.get(), PARAMETER_COUNT); }));
  }
  for (int i = 0; i < COLD_CALLS / 3; ++i) {
    flush_caches();
    stream_cold.push_back(time_ms([&] { sink = sink | read_block(block.get(), PARAMETER_COUNT); }));
  }
  for (int i = 0; i < 50; ++i) predict_one(i);
  for (int i = 0; i < WARM_CALLS; ++i) warm.push_back(time_ms([&] { predict_one(i); }));
  for (int i = 0; i < COLD_CALLS; ++i) {
    flush_caches();
    cold.push_back(time_ms([&] { predict_one(i); }));
  }
  const double bound_warm = percentile(stream_warm, 50), bound_cold = percentile(stream_cold, 50);
  std::printf("%-46s p50 %6.3f ms\n", "bound: read of the 20 MB, from the caches:", bound_warm);
  std::printf("%-46s p50 %6.3f ms\n", "bound: read of the 20 MB, from memory:", bound_cold);
  line("morvane_predict, 1 record, warm:", warm);
  std::printf("%-46s %.2fx the bound from the caches\n", "", percentile(warm, 50) / bound_warm);
  line("morvane_predict, 1 record, caches flushed:", cold);
  std::printf("%-46s %.2fx the bound from memory\n", "", percentile(cold, 50) / bound_cold);

  // Four callers on one model at once, each call timed on its own thread.
  std::vector<std::vector<double>> each(THREADS);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < THREADS; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < WARM_CALLS / 4; ++i) each[t].push_back(time_ms([&] { predict_one(i + t); }));
      });
    }
  }
  std::vector<double> together;
  for (const auto& times : each) together.insert(together.end(), times.begin(), times.end());
  const std::string label = std::to_string(THREADS) + " threads at once, each call:";
  line(label.c_str(), together);
  run_python_side(model_path);
}
