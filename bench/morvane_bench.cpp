// morvane-bench: how fast the kernels train and how close that is to what
// this machine's memory allows, in one run.
//
//   1. Training step and forward pass, samples/s, for the reference kernels
//      and every SIMD target the CPU supports, with the ratio to the reference.
//   2. The machine's streaming rates over a 20 MB block: read, and
//      read-modify-write; and the training step's time as a percentage of
//      the bound they imply (traffic model below).
//   3. morvane-train end to end on a generated file of 22,000 records, timed
//      by the wall clock, and its peak resident memory on a small and a large
//      file.
//   4. Threads: the training step per target and thread count (1, 2, 4, 8, all
//      the CPUs this process may use), as ratios to one thread and to the
//      reference kernels; morvane-train end to end for the same counts, with
//      all of them while another process keeps one core busy, and its peak
//      resident memory, as the median of alternating rounds
//      (MORVANE_BENCH_ROUNDS, 3 by default). MORVANE_BENCH_BASELINE=<path to
//      another build's morvane-train> times that build on the same file, run
//      by run beside this one, at every thread count.
//   5. morvane-tool eval over 100,000 records on 1, 2, 4, 8 and every CPU, and
//      on every CPU with one core busy, timed by the wall clock, with its
//      peak memory, beside another build's (MORVANE_BENCH_BASELINE_TOOL) and
//      the machine's ceiling (one-thread evals on every CPU at once); then
//      the same forward passes in this process with each member's time.
//   6. The threaded step per member: each member's time in every phase of the
//      step and in every wait, per thread count, from the step's own opt-in
//      timing.
//   7. The Python package's predict_proba over 100,000 records against
//      morvane_predict called from C (python_predict.cpp).
//   8. morvane-tool train beside morvane-train on the same file, options and
//      thread count (one, and every CPU): rate and peak memory, and the
//      tool's ratio to the trainer.
//   9. morvane-tool report over 100,000 records on every CPU, with its
//      permutation importance (1,000 sampled records) and without, timed by
//      the wall clock.
//  10. One record's latency on one thread, p50 and p99, beside the one-core
//      memory bound and PyTorch's one-thread latency (record_latency.cpp).
//  11. morvane-tool serve under wrk on loopback at 1, 8 and 64 clients
//      (serve_load.cpp).
//  12. The mini-batch step: samples/s at batch 64 and 256 on 4 threads and on
//      every CPU beside the per-sample step and beside the compute ceiling of
//      as many cores (batch_throughput.cpp).
//  13. Fashion-MNIST's test accuracy after 10 epochs: the per-sample step
//      with and without a cosine schedule, momentum and AdamW at batch 64,
//      beside a framework's runs where one is installed (accuracy.cpp).
//  14. morvane-train with k of the CPUs kept busy by spinning processes
//      (k = 0, 1, half, all but one): auto beside the fixed thread counts.
//  15. The mini-batch engine's peak memory for each optimizer, on a small
//      and a large file (batch_memory.cpp).
// --sections=<names> runs only some of these (kernels, end-to-end, eval,
// threads, busy, members, python, tool-train, report, latency, serve, batch,
// batch-memory, accuracy).
//
// Traffic model of one training step (20,000,000 bytes of parameters, B),
// timed with the streaming rates measured in the same run:
//   - the forward pass reads every parameter once:            B at the read rate;
//   - the backward-and-update sweeps read and write every parameter once (the
//     w2 sums ride on the w2 update's sweep, so w2 is not read a third time):
//                                                              B at the read-modify-write rate.
//   full bound = B / read rate + B / read-modify-write rate.
// A row whose gradient is zero does not move, and the kernels neither write
// it nor (w1 always, w2 when its forward sum proves it finite) read it in the
// backward pass. So the summary also shows a second, tighter bound that
// counts only the rows the measured step moved:
//   moving bound = B / read rate + (moving share of B) / read-modify-write rate.
// A step faster than the full bound is possible; one faster than the moving
// bound would mean the model misses something.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accuracy.h"
#include "base/cpus.h"
#include "base/thread_count.h"
#include "batch_memory.h"
#include "batch_throughput.h"
#include "data/dataset.h"
#include "dataset_file.h"
#include "model/forward.h"
#include "model/forward_team.h"
#include "model/kernels.h"
#include "model/model.h"
#include "model/model_file.h"
#include "python_predict.h"
#include "record_latency.h"
#include "scoring/forward_threads.h"
#include "scoring/scoring.h"
#include "serve_load.h"
#include "streaming.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "train/step_timing.h"
#include "train/threaded_step.h"
#include "train/train_step.h"

namespace {

constexpr std::size_t BLOCK_BYTES = PARAMETER_COUNT * sizeof(float);
constexpr float LEARNING_RATE = 5e-5f;  // the trainer's default
constexpr int SAMPLE_COUNT = 64;

// The learnable records of the tests' fixtures, laid out as the kernels read
// them: the features of sample n at n * INPUT_SIZE.
struct Samples {
  std::vector<float> features;
  std::vector<std::int32_t> labels;
};

Samples make_samples(std::size_t count, std::uint32_t seed) {
  Samples samples;
  for (const fixtures::Record& record : fixtures::learnable_records(count, seed)) {
    samples.features.insert(samples.features.end(), record.features.begin(), record.features.end());
    samples.labels.push_back(record.label);
  }
  return samples;
}

const Samples& bench_samples() {
  static const Samples samples = make_samples(SAMPLE_COUNT, 12345);
  return samples;
}

// Parameters past their bootstrap: a few hundred steps on the samples, so
// that biases are set and rows differ in activity as they do in training.
const std::vector<float>& trained_parameters() {
  static const std::vector<float> params = [] {
    ModelOwner owner;
    if (model_create(owner.model) != 1) {
      std::fprintf(stderr, "morvane-bench: cannot allocate the model\n");
      std::exit(1);
    }
    const Samples& samples = bench_samples();
    for (int n = 0; n < 300; ++n) {
      const int i = n % SAMPLE_COUNT;
      train_sample(owner.model, &samples.features[i * INPUT_SIZE], samples.labels[i], LEARNING_RATE, 0.05f, 1.0f);
    }
    std::vector<float> params(PARAMETER_COUNT);
    copy_parameters_out(owner.model, params);
    return params;
  }();
  return params;
}

// A model holding the trained parameters, for one benchmark run.
struct TrainedModel {
  ModelOwner owner;
  TrainedModel() {
    if (model_create(owner.model) != 1) {
      std::fprintf(stderr, "morvane-bench: cannot allocate the model\n");
      std::exit(1);
    }
    copy_parameters_in(owner.model, trained_parameters());
  }
};

// The trained parameters as a model file at `path`; false, said on standard
// error, when it cannot be written.
bool save_trained_model(const std::string& path) {
  TrainedModel trained;
  if (save_checkpoint(path.c_str(), trained.owner.model) == 1) return true;
  std::fprintf(stderr, "morvane-bench: cannot write %s\n", path.c_str());
  return false;
}

void bm_train_step(benchmark::State& state, const Kernels* kernels) {
  TrainedModel trained;
  const Samples& samples = bench_samples();
  PendingUpdate pending;  // as the trainer's single thread: each w1 update taken with the next forward pass
  int i = 0;
  for (auto _ : state) {
    const float loss = train_sample_fused(*kernels, trained.owner.model, pending, &samples.features[i * INPUT_SIZE],
                                          samples.labels[i], LEARNING_RATE, 0.05f, 1.0f);
    benchmark::DoNotOptimize(loss);
    i = (i + 1) % SAMPLE_COUNT;
  }
  state.SetItemsProcessed(state.iterations());
  // Share of rows the last steps moved (non-zero gradient), for the summary.
  int moving1 = 0, moving2 = 0;
  for (int r = 0; r < HIDDEN1_SIZE; ++r) moving1 += trained.owner.model.grad_hidden1[r] != 0.0f;
  for (int r = 0; r < HIDDEN2_SIZE; ++r) moving2 += trained.owner.model.grad_hidden2[r] != 0.0f;
  state.counters["w1_rows_moving"] = static_cast<double>(moving1) / HIDDEN1_SIZE;
  state.counters["w2_rows_moving"] = static_cast<double>(moving2) / HIDDEN2_SIZE;
}

void bm_forward(benchmark::State& state, const Kernels* kernels) {
  TrainedModel trained;
  const Samples& samples = bench_samples();
  float scores[CLASS_COUNT];
  int i = 0;
  for (auto _ : state) {
    model_forward_with(*kernels, trained.owner.model, &samples.features[i * INPUT_SIZE], scores);
    benchmark::DoNotOptimize(scores);
    i = (i + 1) % SAMPLE_COUNT;
  }
  state.SetItemsProcessed(state.iterations());
}

// The 20 MB block, aligned to the cache line.
static_assert(PARAMETER_COUNT % 64 == 0, "the streaming loops take whole steps of 64 floats");
struct Block {
  struct Free {
    void operator()(float* data) const { std::free(data); }
  };
  std::unique_ptr<float[], Free> data{static_cast<float*>(std::aligned_alloc(64, BLOCK_BYTES))};
  Block() {
    for (std::size_t i = 0; i < PARAMETER_COUNT; ++i) data[i] = 1.0f + static_cast<float>(i % 97);
  }
};

void bm_stream_read(benchmark::State& state) {
  Block block;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_block(block.data.get(), PARAMETER_COUNT));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BLOCK_BYTES);
}

void bm_stream_update(benchmark::State& state) {
  Block block;
  for (auto _ : state) {
    update_block(block.data.get(), PARAMETER_COUNT, 1e-30f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BLOCK_BYTES);
}

// ---- morvane-train end to end ----------------------------------------------

struct ChildRun {
  int exit_code = -1;
  double seconds = 0;
  long peak_rss_kb = 0;
};

// MORVANE_THREADS=auto, for run_timed().
constexpr int AUTO_THREADS = -1;

// Runs a program with its standard output and error discarded, timed by the
// wall clock, with its peak resident memory. `threads` sets MORVANE_THREADS
// (0: leave it unset; AUTO_THREADS: auto).
ChildRun run_timed(const std::string& program, const std::vector<std::string>& args, int threads = 0) {
  fixtures::ChildOptions options{
      .program = program, .args = args, .stdout_path = "/dev/null", .stderr_to_stdout = true, .peak_memory = true};
  if (threads == AUTO_THREADS) {
    options.env.push_back("MORVANE_THREADS=auto");
  } else if (threads > 0) {
    options.env.push_back("MORVANE_THREADS=" + std::to_string(threads));
  } else {
    options.unset.push_back("MORVANE_THREADS");
  }
  const auto start = std::chrono::steady_clock::now();
  const fixtures::RunResult result = fixtures::run(options);
  return {result.exit_code, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          result.peak_rss_kb};
}

// The trainer of this build, or (`program`) another build's.
ChildRun run_trainer(const std::vector<std::string>& args, int threads = 0,
                     const std::string& program = MORVANE_TRAIN_PATH) {
  return run_timed(program, args, threads);
}

// Results of the benchmarks above, by name, for the summary: the fastest
// repetition of each, so that a burst of load from elsewhere on the machine
// hurts the kernels and the streaming rates alike.
struct Collected {
  std::map<std::string, double> items_per_second;
  std::map<std::string, double> bytes_per_second;
  std::map<std::string, double> counters;  // of the fastest repetition
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Collected& collected) : collected_(collected) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      double rate = 0;
      std::map<std::string, double>* rates = nullptr;
      for (const auto& [key, counter] : run.counters) {
        if (key == "items_per_second") rates = &collected_.items_per_second, rate = counter.value;
        if (key == "bytes_per_second") rates = &collected_.bytes_per_second, rate = counter.value;
      }
      if (rates == nullptr || rate <= (*rates)[name]) continue;
      (*rates)[name] = rate;
      for (const auto& [key, counter] : run.counters) collected_.counters[name + "/" + key] = counter.value;
    }
  }

 private:
  Collected& collected_;
};

void print_summary(const Collected& collected) {
  std::printf("\n== Kernels (samples/s; ratio to the reference in the same run) ==\n");
  const double reference_step = collected.items_per_second.at("train_step/reference");
  const double reference_forward = collected.items_per_second.at("forward/reference");
  for (const Kernels* kernels : supported_kernels()) {
    const std::string name = kernels->name;
    const double step = collected.items_per_second.at("train_step/" + name);
    const double forward = collected.items_per_second.at("forward/" + name);
    std::printf("%-10s train step %8.1f samples/s (%5.2fx)   forward %8.1f samples/s (%5.2fx)\n", name.c_str(), step,
                step / reference_step, forward, forward / reference_forward);
  }

  const double read_rate = collected.bytes_per_second.at("stream/read_20MB");
  const double update_rate = collected.bytes_per_second.at("stream/read_modify_write_20MB");
  const double full_bound = BLOCK_BYTES / read_rate + BLOCK_BYTES / update_rate;
  const std::string best = best_kernels().name;
  const double step_seconds = 1.0 / collected.items_per_second.at("train_step/" + best);
  const double forward_seconds = 1.0 / collected.items_per_second.at("forward/" + best);
  std::printf("\n== Memory bound (20 MB block, one thread) ==\n");
  std::printf("streaming rates: read %.1f GB/s, read-modify-write %.1f GB/s\n", read_rate / 1e9, update_rate / 1e9);
  std::printf("%s forward %.3f ms = %.0f%% of one 20 MB read (%.3f ms)\n", best.c_str(), forward_seconds * 1e3,
              100.0 * BLOCK_BYTES / read_rate / forward_seconds, BLOCK_BYTES / read_rate * 1e3);
  std::printf(
      "%s train step %.3f ms = %.0f%% of the full bound, 20 MB read + 20 MB read-modify-write (%.3f ms, %.0f "
      "samples/s)\n",
      best.c_str(), step_seconds * 1e3, 100.0 * full_bound / step_seconds, full_bound * 1e3, 1.0 / full_bound);
  const auto moving1 = collected.counters.find("train_step/" + best + "/w1_rows_moving");
  const auto moving2 = collected.counters.find("train_step/" + best + "/w2_rows_moving");
  if (moving1 != collected.counters.end() && moving2 != collected.counters.end()) {
    constexpr double W1_BYTES = 4.0 * HIDDEN1_SIZE * (INPUT_SIZE + 1);
    constexpr double W2_BYTES = 4.0 * HIDDEN2_SIZE * (HIDDEN1_SIZE + 1);
    const double moving_bytes =
        moving1->second * W1_BYTES + moving2->second * W2_BYTES + (BLOCK_BYTES - W1_BYTES - W2_BYTES);
    const double moving_bound = BLOCK_BYTES / read_rate + moving_bytes / update_rate;
    std::printf(
        "%s train step %.3f ms = %.0f%% of the moving bound, rows moved w1 %.0f%% and w2 %.0f%% (%.3f ms, "
        "%.0f samples/s)\n",
        best.c_str(), step_seconds * 1e3, 100.0 * moving_bound / step_seconds, 100.0 * moving1->second,
        100.0 * moving2->second, moving_bound * 1e3, 1.0 / moving_bound);
  }
}

void run_end_to_end() {
  fixtures::TempDir scratch;
  const std::string model = scratch.file("model.bin");
  constexpr std::size_t RECORDS = 22000;
  const std::string big = scratch.file("records-22000.mvd");
  write_dataset_file(big, RECORDS, RECORDS);

  std::printf("\n== morvane-train end to end (%zu records, 1 epoch, wall clock) ==\n", RECORDS);
  const ChildRun plain = run_trainer({"--input", big, "--output", model, "--epochs", "1", "--no-validation"});
  std::printf(
      "--no-validation: %zu trained in %.2f s = %.0f samples/s (exit %d, census, training pass and "
      "checkpoint included)\n",
      RECORDS, plain.seconds, RECORDS / plain.seconds, plain.exit_code);
  const std::size_t trained = RECORDS - (RECORDS + 9) / 10;
  const ChildRun split = run_trainer({"--input", big, "--output", model, "--epochs", "1"});
  std::printf("default split:   %zu trained + %zu validated in %.2f s = %.0f trained samples/s (exit %d)\n", trained,
              RECORDS - trained, split.seconds, trained / split.seconds, split.exit_code);

  std::printf("\n== Peak resident memory of morvane-train (1 epoch) ==\n");
  const std::string small = scratch.file("records-2000.mvd");
  write_dataset_file(small, 2000, 2000);
  const std::string huge = scratch.file("records-200000.mvd");
  write_dataset_file(huge, 200000, 2000);  // 242 MB; every pass streams all of it
  const ChildRun small_run = run_trainer({"--input", small, "--output", model, "--epochs", "1"});
  const ChildRun huge_run = run_trainer({"--input", huge, "--output", model, "--epochs", "1"});
  std::printf("%-44s %6.1f MB (exit %d)\n", "2,000 records (2.4 MB file):", small_run.peak_rss_kb / 1024.0,
              small_run.exit_code);
  std::printf("%-44s %6.1f MB (exit %d)\n", "22,000 records (26.7 MB file):", split.peak_rss_kb / 1024.0,
              split.exit_code);
  std::printf("%-44s %6.1f MB (exit %d)\n",
              "200,000 records, 2,000 valid (242 MB file):", huge_run.peak_rss_kb / 1024.0, huge_run.exit_code);
}

// ---- morvane-tool report ----------------------------------------------------

// Runs morvane-tool with its output discarded; the wall-clock seconds, or a
// negative figure when it did not exit with 0.
double time_tool(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const fixtures::RunResult result =
      fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .stdout_path = "/dev/null", .stderr_to_stdout = true});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result.exit_code == 0 ? seconds : -1;
}

// A report of a model scored on 100,000 records (--split all) on every CPU:
// the whole page, the page without the importance, and the importance alone,
// once each.
void run_report_time() {
  constexpr std::size_t RECORDS = 100000;
  fixtures::TempDir scratch;
  const std::string data = scratch.file("records-100000.mvd");
  const std::string model = scratch.file("model.bin");
  const std::string page = scratch.file("report.html");
  write_dataset_file(data, RECORDS, RECORDS);
  if (!save_trained_model(model)) return;
  const std::vector<std::string> scored = {"--model", model, "--input", data, "--split", "all", "--quiet"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), scored.begin(), scored.end());
    return time_tool(args);
  };
  const double whole = with({"report", "--out", page});
  const double bare = with({"report", "--no-importance", "--out", page});
  const double importance = with({"importance"});
  std::printf("\n== morvane-tool report (%zu records, --split all, every CPU, wall clock) ==\n", RECORDS);
  if (whole < 0 || bare < 0 || importance < 0) {
    std::printf("report failed\n");
    return;
  }
  std::printf("the page, importance over 1,000 records:  %.2f s\n", whole);
  std::printf("the page without importance:              %.2f s\n", bare);
  std::printf("importance alone (1,000 records):         %.2f s\n", importance);
}

// ---- Threads ------------------------------------------------------------------

// 1, 2, 4, 8 and every CPU this process may run on, each once, in increasing order.
std::vector<int> thread_counts() {
  const int all = thread_count_from("auto");
  std::vector<int> counts{1, 2, 4, std::min(8, all), all};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

std::string threaded_step_name(const Kernels& kernels, int threads) {
  return "threads/train_step/" + std::string(kernels.name) + "/" + std::to_string(threads);
}

// One thread takes the fused single-thread step, as the trainer does.
void bm_threaded_step(benchmark::State& state, const Kernels* kernels, int threads) {
  TrainedModel trained;
  ThreadedStep threaded(*kernels, threads);
  const Samples& samples = bench_samples();
  PendingUpdate pending;
  int i = 0;
  for (auto _ : state) {
    const float* features = &samples.features[i * INPUT_SIZE];
    const float loss =
        threads == 1 ? train_sample_fused(*kernels, trained.owner.model, pending, features, samples.labels[i],
                                          LEARNING_RATE, 0.05f, 1.0f)
                     : threaded.train(trained.owner.model, features, samples.labels[i], LEARNING_RATE, 0.05f, 1.0f);
    benchmark::DoNotOptimize(loss);
    i = (i + 1) % SAMPLE_COUNT;
  }
  state.SetItemsProcessed(state.iterations());
}

void register_threaded_steps() {
  for (const Kernels* kernels : supported_kernels()) {
    for (const int threads : thread_counts()) {
      benchmark::RegisterBenchmark(threaded_step_name(*kernels, threads).c_str(), bm_threaded_step, kernels, threads)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(kernels == &reference_kernels() ? 0.5 : 1.0)
          ->UseRealTime();
    }
  }
}

void print_threaded_steps(const Collected& collected) {
  std::printf(
      "\n== Training step on threads (samples/s; x one thread of the same target; x the reference on one "
      "thread) ==\n");
  const auto rate = [&](const Kernels& kernels, int threads) {
    const auto found = collected.items_per_second.find(threaded_step_name(kernels, threads));
    return found == collected.items_per_second.end() ? 0.0 : found->second;
  };
  const double reference = rate(reference_kernels(), 1);
  for (const Kernels* kernels : supported_kernels()) {
    std::printf("%-10s", kernels->name);
    const double single = rate(*kernels, 1);
    for (const int threads : thread_counts()) {
      const double r = rate(*kernels, threads);
      std::printf("  %d: %7.1f (%4.2fx, %5.2fx)", threads, r, single > 0 ? r / single : 0.0,
                  reference > 0 ? r / reference : 0.0);
    }
    std::printf("\n");
  }
}

// A process that keeps one core busy until it is dropped.
struct BusyCore {
  fixtures::BackgroundChild spinner{{.program = "/bin/sh", .args = {"-c", "while :; do :; done"}}};
};

// How many alternating rounds the end-to-end comparisons take (medians):
// MORVANE_BENCH_ROUNDS, 3 when unset.
int bench_rounds() {
  const char* text = std::getenv("MORVANE_BENCH_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 3;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// ---- morvane-tool eval ------------------------------------------------------

// eval over 100,000 records (--split all), whole processes timed by the
// wall clock, on 1, 2, 4, 8 and every CPU, and on every CPU while another
// process keeps one core busy: records/s as the median of alternating rounds
// (MORVANE_BENCH_ROUNDS), the ratio to one thread, the same without the
// start-up (loading the model, timed from a one-record run), and the peak
// resident memory. MORVANE_BENCH_BASELINE_TOOL=<another build's morvane-tool>
// runs that build beside this one, run by run. Then the machine's own
// ceiling: as many one-thread evals at once as there are CPUs, each over
// half the records. Then, in this process, the same forward passes over
// the same file per thread count with each member's time: what bounds the
// team is a printed figure.
constexpr std::size_t EVAL_RECORDS = 100000;
constexpr std::size_t CEILING_RECORDS = EVAL_RECORDS / 2;

struct EvalCase {
  std::string label;
  int threads;
  bool busy;
};

std::vector<EvalCase> eval_cases() {
  std::vector<EvalCase> cases;
  for (const int threads : thread_counts()) cases.push_back({std::to_string(threads), threads, false});
  const int all = thread_count_from("auto");
  cases.push_back({std::to_string(all) + ", one core busy", all, true});
  return cases;
}

ChildRun run_eval(const std::string& tool, const std::string& model, const std::string& data, int threads,
                  std::size_t limit) {
  return run_timed(tool, {"eval", "--model", model, "--input", data, "--split", "all", "--quiet", "--threads",
                          std::to_string(threads), "--max-samples", std::to_string(limit)});
}

void run_eval_rates(const std::string& data, const std::string& model) {
  const char* baseline = std::getenv("MORVANE_BENCH_BASELINE_TOOL");
  const int rounds = bench_rounds();
  const int all = thread_count_from("auto");
  struct Case {
    EvalCase what;
    std::vector<double> seconds, baseline_seconds;
    long peak_kb = 0, baseline_peak_kb = 0;
  };
  std::vector<Case> cases;
  for (const EvalCase& c : eval_cases()) cases.push_back({c, {}, {}});
  std::vector<double> startups, ceilings;
  bool failed = false;
  const auto seconds_of = [&](const ChildRun& run) {
    failed = failed || run.exit_code != 0;
    return run.seconds;
  };
  for (int round = 0; round < rounds; ++round) {
    startups.push_back(seconds_of(run_eval(MORVANE_TOOL_PATH, model, data, 1, 1)));
    for (Case& c : cases) {
      std::optional<BusyCore> busy;
      if (c.what.busy) busy.emplace();
      const auto baseline_run = [&] {
        const ChildRun run = run_eval(baseline, model, data, c.what.threads, EVAL_RECORDS);
        c.baseline_seconds.push_back(seconds_of(run));
        c.baseline_peak_kb = std::max(c.baseline_peak_kb, run.peak_rss_kb);
      };
      if (baseline != nullptr && round % 2 == 1) baseline_run();
      const ChildRun run = run_eval(MORVANE_TOOL_PATH, model, data, c.what.threads, EVAL_RECORDS);
      c.seconds.push_back(seconds_of(run));
      c.peak_kb = std::max(c.peak_kb, run.peak_rss_kb);
      if (baseline != nullptr && round % 2 == 0) baseline_run();
    }
    // One single-thread eval per CPU at once, each over half the records, so
    // that the start-up weighs little.
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::unique_ptr<fixtures::BackgroundChild>> children;
      for (int n = 0; n < all; ++n) {
        children.push_back(std::make_unique<fixtures::BackgroundChild>(
            fixtures::ChildOptions{.program = MORVANE_TOOL_PATH,
                                   .args = {"eval", "--model", model, "--input", data, "--split", "all", "--quiet",
                                            "--threads", "1", "--max-samples", std::to_string(CEILING_RECORDS)},
                                   .stdout_path = "/dev/null",
                                   .stderr_to_stdout = true}));
      }
      for (auto& child : children) failed = failed || child->wait() != 0;
    }
    ceilings.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("\n== morvane-tool eval (%zu records, --split all, wall clock, median of %d alternating rounds) ==\n",
              EVAL_RECORDS, rounds);
  if (failed) std::printf("(a run failed: its figures mean nothing)\n");
  const double startup = median(startups);
  std::printf("start-up (one record): %.3f s\n", startup);
  std::printf("%-18s %24s %26s %8s", "threads", "records/s (x one thread)", "without start-up (x one)", "peak MB");
  if (baseline != nullptr) std::printf("  %24s %8s %6s", "baseline (x one thread)", "peak MB", "this/b");
  std::printf("\n");
  const double one = median(cases.front().seconds);
  const double baseline_one = baseline != nullptr ? median(cases.front().baseline_seconds) : 0.0;
  for (const Case& c : cases) {
    const double seconds = median(c.seconds);
    std::printf("%-18s %14.0f (%5.2fx) %16.0f (%5.2fx) %8.1f", c.what.label.c_str(), EVAL_RECORDS / seconds,
                one / seconds, EVAL_RECORDS / (seconds - startup), (one - startup) / (seconds - startup),
                c.peak_kb / 1024.0);
    if (baseline != nullptr) {
      const double base = median(c.baseline_seconds);
      std::printf("  %14.0f (%5.2fx) %8.1f %6.2f", EVAL_RECORDS / base, baseline_one / base,
                  c.baseline_peak_kb / 1024.0, base / seconds);
    }
    std::printf("\n");
  }
  if (baseline != nullptr) std::printf("(baseline: %s)\n", baseline);
  const double ceiling = CEILING_RECORDS * static_cast<double>(all) / median(ceilings);
  std::printf("the machine: %d one-thread evals at once, %zu records each: %.0f records/s in all (%.2fx one thread)\n",
              all, CEILING_RECORDS, ceiling, ceiling / (EVAL_RECORDS / one));
}

// The forward passes of eval over the file in this process, per case, with
// the team's timing: the caller's reading (its wall time outside its waits)
// and its waits for a round's last batch; per computing member, its time
// putting records into its batch, in the forward passes, in the done() calls
// (scoring each record), idle for want of a queued batch, and "tail": the
// rest of the wall time, after its last batch while the others finish.
void run_eval_members(const std::string& data) {
  TrainedModel trained;
  std::printf("\n== eval's forward team per member (%zu records, in this process, ms over the whole file) ==\n",
              EVAL_RECORDS);
  double one = 0;
  for (const EvalCase& c : eval_cases()) {
    std::optional<BusyCore> busy;
    if (c.busy) busy.emplace();
    OpenedDataset dataset = open_dataset(data.c_str());
    if (dataset.outcome != DatasetOpenOutcome::opened) {
      std::printf("cannot open %s\n", data.c_str());
      return;
    }
    ForwardTeam team(trained.owner.model, c.threads, ForwardTeam::ReadAhead::yes);
    if (!team.ready()) {
      std::printf("cannot allocate the team's scratch\n");
      return;
    }
    team.set_timing(true);
    Evaluation e;
    const auto start = std::chrono::steady_clock::now();
    forward_records<Outcome>(
        team, c.threads, dataset.file.get(), 0, {},
        [](std::uint64_t, const SampleRecord& record) { return is_valid_label(record.label); },
        [](std::uint64_t, const SampleRecord& record, const float* scores, Outcome& outcome) {
          outcome = score_record(record.label, std::span(scores, CLASS_COUNT));
        },
        [&](const Outcome& outcome) { add_outcome(e, outcome); });
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(e.evaluated) / wall_ms * 1e3;
    if (one == 0) one = rate;
    const ForwardCallerTiming& caller = team.caller_timing();
    std::printf(
        "\n%s thread%s: %.0f ms, %.0f records/s (%.2fx one thread); caller reading %.0f ms, waiting %.0f ms"
        " over %llu rounds\n",
        c.label.c_str(), c.threads == 1 ? "" : "s", wall_ms, rate, rate / one, wall_ms - caller.wait_ns / 1e6,
        caller.wait_ns / 1e6, static_cast<unsigned long long>(caller.rounds));
    std::printf("%-7s %8s %9s %9s %9s %9s %9s %14s\n", "member", "batches", "features", "forward", "done", "idle",
                "tail", "forward rec/s");
    int m = 0;
    for (const ForwardMemberTiming& member : team.member_timings()) {
      const double features_ms = member.features_ns / 1e6, forward_ms = member.forward_ns / 1e6,
                   done_ms = member.done_ns / 1e6, idle_ms = member.idle_ns / 1e6;
      std::printf("m%-6d %8llu %9.0f %9.0f %9.0f %9.0f %9.0f %14.0f\n", m++,
                  static_cast<unsigned long long>(member.batches), features_ms, forward_ms, done_ms, idle_ms,
                  wall_ms - features_ms - forward_ms - done_ms - idle_ms,
                  forward_ms > 0 ? member.records / forward_ms * 1e3 : 0.0);
    }
  }
}

void run_eval_section() {
  fixtures::TempDir scratch;
  const std::string data = scratch.file("records-100000.mvd");
  const std::string model = scratch.file("model.bin");
  write_dataset_file(data, EVAL_RECORDS, EVAL_RECORDS);
  if (!save_trained_model(model)) return;
  run_eval_rates(data, model);
  run_eval_members(data);
}

// morvane-train per thread count, and on every CPU with one core busy, this
// build and (MORVANE_BENCH_BASELINE) another build's trainer beside it: the
// two alternate run by run, so that load from elsewhere falls on both, and
// each figure is the median of the rounds.
void run_threaded_end_to_end() {
  fixtures::TempDir scratch;
  const std::string model = scratch.file("model.bin");
  constexpr std::size_t RECORDS = 22000;
  const std::string data = scratch.file("records-22000.mvd");
  write_dataset_file(data, RECORDS, RECORDS);
  const std::vector<std::string> args{"--input", data, "--output", model, "--epochs", "1", "--no-validation"};
  const char* baseline = std::getenv("MORVANE_BENCH_BASELINE");
  const int rounds = bench_rounds();
  const int all = thread_count_from("auto");

  struct Case {
    std::string label;
    int threads;
    bool busy;
    std::vector<double> rates, baseline_rates;
    long peak_kb = 0;
  };
  std::vector<Case> cases;
  for (const int threads : thread_counts()) cases.push_back({std::to_string(threads), threads, false, {}, {}});
  cases.push_back({std::to_string(all) + ", one core busy", all, true, {}, {}});
  const auto rate_of = [&](const ChildRun& run) { return run.exit_code == 0 ? RECORDS / run.seconds : 0.0; };
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      std::optional<BusyCore> busy;
      if (c.busy) busy.emplace();
      const bool baseline_first = baseline != nullptr && round % 2 == 1;
      if (baseline_first) c.baseline_rates.push_back(rate_of(run_trainer(args, c.threads, baseline)));
      const ChildRun run = run_trainer(args, c.threads);
      c.rates.push_back(rate_of(run));
      c.peak_kb = std::max(c.peak_kb, run.peak_rss_kb);
      if (baseline != nullptr && !baseline_first)
        c.baseline_rates.push_back(rate_of(run_trainer(args, c.threads, baseline)));
    }
  }

  std::printf(
      "\n== morvane-train end to end on threads (%zu records, 1 epoch, --no-validation, wall clock, median of "
      "%d alternating rounds) ==\n",
      RECORDS, rounds);
  std::printf("%-24s %26s  %8s", "MORVANE_THREADS", "this build (x one thread)", "peak MB");
  if (baseline != nullptr) std::printf("  %26s  %12s", "baseline (x one thread)", "this/baseline");
  std::printf("\n");
  const double single = median(cases.front().rates);
  const double baseline_single = baseline != nullptr ? median(cases.front().baseline_rates) : 0.0;
  for (const Case& c : cases) {
    const double rate = median(c.rates);
    std::printf("%-24s %16.0f/s (%5.2fx)  %8.1f", c.label.c_str(), rate, single > 0 ? rate / single : 0.0,
                c.peak_kb / 1024.0);
    if (baseline != nullptr) {
      const double base = median(c.baseline_rates);
      std::printf("  %16.0f/s (%5.2fx)  %12.2f", base, baseline_single > 0 ? base / baseline_single : 0.0,
                  base > 0 ? rate / base : 0.0);
    }
    std::printf("\n");
  }
  if (baseline != nullptr) std::printf("(baseline: %s)\n", baseline);
}

// ---- A busy machine ----------------------------------------------------------

// morvane-train while k of the CPUs it may use are kept busy by spinning
// processes (k = 0, 1, half, all but one): MORVANE_THREADS=auto beside fixed
// counts (1, 2, 4, 8, the CPUs left free, all of them), samples/s as the
// median of rounds that take the loads in turn (and the runs of a load in
// the opposite order every other round). For each load: the best fixed
// count, auto's share of it, and every rate against one thread's. The
// machine's own idle CPUs over the second before are printed first: other
// work on it falls on every figure.
void run_busy_machine() {
  fixtures::TempDir scratch;
  constexpr std::size_t RECORDS = 12000;
  const std::string data = scratch.file("records-12000.mvd");
  write_dataset_file(data, RECORDS, RECORDS);
  const std::string model = scratch.file("model.bin");
  const std::vector<std::string> args{"--input", data, "--output", model, "--epochs", "1", "--no-validation"};
  const int rounds = bench_rounds();
  const int all = usable_cpus();

  const CpuTicks before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = idle_cpus(before, cpu_ticks());

  struct Load {
    int busy;
    std::vector<int> counts;                   // fixed counts, increasing
    std::map<int, std::vector<double>> rates;  // by count, AUTO_THREADS too
  };
  std::vector<Load> loads;
  for (const int busy : {0, 1, all / 2, all - 1}) {
    if (busy < 0 || busy >= all || (!loads.empty() && loads.back().busy >= busy)) continue;
    std::vector<int> counts{1, 2, 4, 8, all - busy, all};
    std::erase_if(counts, [&](int c) { return c < 1 || c > all; });
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    loads.push_back({busy, counts, {}});
  }
  for (int round = 0; round < rounds; ++round) {
    for (Load& load : loads) {
      std::vector<std::unique_ptr<BusyCore>> spinners;
      for (int k = 0; k < load.busy; ++k) spinners.push_back(std::make_unique<BusyCore>());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the spinners on their CPUs
      std::vector<int> order = load.counts;
      order.push_back(AUTO_THREADS);
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const int threads : order) {
        const ChildRun run = run_trainer(args, threads);
        load.rates[threads].push_back(run.exit_code == 0 ? RECORDS / run.seconds : 0.0);
      }
    }
  }

  std::printf(
      "\n== morvane-train on a busy machine (%zu records, 1 epoch, --no-validation, %d usable CPUs, k of them kept "
      "busy "
      "by spinning processes; samples/s, median of %d rounds) ==\n",
      RECORDS, all, rounds);
  std::printf("(the machine before: %.1f of its CPUs idle over one second)\n", idle);
  std::printf("%-4s %10s %18s %24s %26s\n", "k", "1 thread", "best fixed", "auto (x best, x one)",
              "every fixed count (x one)");
  for (const Load& load : loads) {
    const double one = median(load.rates.at(1));
    int best = 1;
    for (const int c : load.counts) {
      if (median(load.rates.at(c)) > median(load.rates.at(best))) best = c;
    }
    const double best_rate = median(load.rates.at(best));
    const double auto_rate = median(load.rates.at(AUTO_THREADS));
    std::printf("%-4d %10.0f %11.0f (%2d) %12.0f (%4.2f, %4.2f)  ", load.busy, one, best_rate, best, auto_rate,
                best_rate > 0 ? auto_rate / best_rate : 0.0, one > 0 ? auto_rate / one : 0.0);
    for (const int c : load.counts) {
      const double rate = median(load.rates.at(c));
      std::printf(" %d: %.0f (%.2f)", c, rate, one > 0 ? rate / one : 0.0);
    }
    std::printf("\n");
  }
}

// Where each member of the threaded step spends its time, per thread count,
// on the best kernels: the step's own timing (ThreadedStep::set_timing) over
// a run of steps, in microseconds per step. "rest" is the part of the step
// that no phase covers: for the workers, waiting for the next sample; for
// member 0, handing it over. The run with the median step time of the rounds
// is shown, beside the same steps untimed, which shows what timing costs.
// A team of one is there too, beside the fused single-thread step that the
// trainer takes on one thread, timed in the same rounds: what a member's
// share of the work costs against the same work without a team.
void run_member_timings() {
  constexpr int WARM_UP = 300;
  constexpr int STEPS = 3000;
  const Kernels& kernels = best_kernels();
  const Samples& samples = bench_samples();
  const int rounds = bench_rounds();
  std::printf("\n== Threaded step per member (%s, us per step; median of %d rounds of %d steps) ==\n", kernels.name,
              rounds, STEPS);
  for (const int threads : thread_counts()) {
    struct Round {
      double timed_us = 0, untimed_us = 0, fused_us = 0;
      std::vector<MemberTiming> members;
    };
    std::vector<Round> results;
    for (int round = 0; round < rounds; ++round) {
      TrainedModel trained;
      ThreadedStep threaded(kernels, threads);
      int i = 0;
      const auto run = [&](int steps) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < steps; ++n) {
          benchmark::DoNotOptimize(threaded.train(trained.owner.model, &samples.features[i * INPUT_SIZE],
                                                  samples.labels[i], LEARNING_RATE, 0.05f, 1.0f));
          i = (i + 1) % SAMPLE_COUNT;
        }
        threaded.flush(trained.owner.model);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / steps;
      };
      run(WARM_UP);
      Round result;
      result.untimed_us = run(STEPS);
      if (threads == 1) {
        PendingUpdate pending;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < STEPS; ++n) {
          benchmark::DoNotOptimize(train_sample_fused(kernels, trained.owner.model, pending,
                                                      &samples.features[i * INPUT_SIZE], samples.labels[i],
                                                      LEARNING_RATE, 0.05f, 1.0f));
          i = (i + 1) % SAMPLE_COUNT;
        }
        flush_update(kernels, trained.owner.model, pending);
        result.fused_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / STEPS;
      }
      threaded.reset_timings();
      threaded.set_timing(true);
      result.timed_us = run(STEPS);
      result.members.assign(threaded.timings(), threaded.timings() + threaded.threads());
      results.push_back(std::move(result));
    }
    std::sort(results.begin(), results.end(), [](const Round& a, const Round& b) { return a.timed_us < b.timed_us; });
    const Round& shown = results[results.size() / 2];
    std::printf("\n%d thread%s: step %.1f us timed, %.1f us untimed (%.0f samples/s)", threads, threads == 1 ? "" : "s",
                shown.timed_us, shown.untimed_us, 1e6 / shown.untimed_us);
    if (threads == 1) std::printf("; the fused step without a team %.1f us", shown.fused_us);
    std::printf("\n");
    std::printf("member");
    for (const char* name : STEP_PHASE_NAMES) std::printf(" %7s", name);
    std::printf(" %7s %7s %7s\n", "busy", "waits", "rest");
    for (std::size_t m = 0; m < shown.members.size(); ++m) {
      const MemberTiming& member = shown.members[m];
      const double steps = static_cast<double>(std::max<std::uint64_t>(member.steps, 1));
      double busy = 0, waits = 0;
      std::printf("m%-5zu", m);
      for (int p = 0; p < STEP_PHASES; ++p) {
        const double us = member.nanoseconds[static_cast<std::size_t>(p)] / steps / 1e3;
        (is_wait(static_cast<StepPhase>(p)) ? waits : busy) += us;
        std::printf(" %7.1f", us);
      }
      std::printf(" %7.1f %7.1f %7.1f\n", busy, waits, shown.timed_us - busy - waits);
    }
  }
}

// morvane-tool train beside morvane-train: the same file and options (the
// default split, so the validation pass and its loss are in), the same
// thread count; the two alternate run by run, so that load from elsewhere
// falls on both. Rates are the median of the rounds, peak memory (VmHWM) the
// highest; then their ratios.
void run_tool_train_beside_trainer() {
  fixtures::TempDir scratch;
  constexpr std::size_t RECORDS = 22000;
  const std::string data = scratch.file("records-22000.mvd");
  write_dataset_file(data, RECORDS, RECORDS);
  const std::size_t trained = RECORDS - (RECORDS + 9) / 10;
  const int rounds = bench_rounds();
  std::printf(
      "\n== morvane-tool train beside morvane-train (%zu records, 1 epoch, default split, wall clock, median of %d "
      "alternating rounds) ==\n",
      RECORDS, rounds);
  std::printf("%-8s %18s %9s  %18s %9s  %6s %6s\n", "threads", "morvane-train", "peak MB", "morvane-tool train",
              "peak MB", "rate", "memory");
  const std::string model = scratch.file("model.bin");
  for (const int threads : {1, thread_count_from("auto")}) {
    struct Side {
      std::vector<double> rates;
      long peak_kb = 0;
      int failed_exit = 0;
      void add(const ChildRun& run, std::size_t records) {
        rates.push_back(run.exit_code == 0 ? records / run.seconds : 0.0);
        peak_kb = std::max(peak_kb, run.peak_rss_kb);
        if (run.exit_code != 0) failed_exit = run.exit_code;
      }
    } trainer, tool;
    const auto run_trainer_side = [&] {
      trainer.add(run_trainer({"--input", data, "--output", model, "--epochs", "1"}, threads), trained);
    };
    const auto run_tool_side = [&] {
      tool.add(run_trainer({"train", "--input", data, "--output", model, "--epochs", "1", "--threads",
                            std::to_string(threads), "--quiet"},
                           0, MORVANE_TOOL_PATH),
               trained);
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        run_trainer_side();
        run_tool_side();
      } else {
        run_tool_side();
        run_trainer_side();
      }
    }
    const double trainer_rate = median(trainer.rates), tool_rate = median(tool.rates);
    std::printf("%-8d %16.0f/s %9.1f  %16.0f/s %9.1f  %5.2fx %5.2fx", threads, trainer_rate, trainer.peak_kb / 1024.0,
                tool_rate, tool.peak_kb / 1024.0, trainer_rate > 0 ? tool_rate / trainer_rate : 0.0,
                trainer.peak_kb > 0 ? static_cast<double>(tool.peak_kb) / trainer.peak_kb : 0.0);
    if (trainer.failed_exit != 0 || tool.failed_exit != 0) {
      std::printf("  (a run failed: exits %d, %d)", trainer.failed_exit, tool.failed_exit);
    }
    std::printf("\n");
  }
}

}  // namespace

// The parts of the run: --sections=<comma-separated names> picks some of
// kernels (the Google Benchmark runs and their summaries), end-to-end,
// eval, threads (morvane-train per thread count), busy (the same with CPUs
// kept busy by other processes, auto beside fixed counts), members (the threaded
// step per member), python (predict_proba beside the C library), tool-train
// (morvane-tool train beside morvane-train), report, latency (one record
// on one thread), serve (the HTTP server under load), batch (the mini-batch
// step's throughput) and accuracy (Fashion-MNIST); all when not given.
constexpr const char* SECTIONS[] = {"kernels", "end-to-end", "eval",         "threads", "busy",
                                    "members", "python",     "tool-train",   "report",  "latency",
                                    "serve",   "batch",      "batch-memory", "accuracy"};

bool section_wanted(const std::string& sections, const char* name) {
  return sections.empty() || ("," + sections + ",").find("," + std::string(name) + ",") != std::string::npos;
}

int main(int argc, char** argv) {
  std::string sections;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view option = "--sections=";
    if (std::string_view(argv[i]).substr(0, option.size()) == option) {
      sections = argv[i] + option.size();
      for (std::size_t at = 0; at <= sections.size();) {
        const std::size_t comma = std::min(sections.find(',', at), sections.size());
        const std::string name = sections.substr(at, comma - at);
        if (std::find_if(std::begin(SECTIONS), std::end(SECTIONS), [&](const char* s) { return name == s; }) ==
            std::end(SECTIONS)) {
          std::fprintf(stderr,
                       "morvane-bench: unknown section '%s' (kernels, end-to-end, eval, threads, busy, members, "
                       "python, tool-train, report, latency, serve, batch, batch-memory, accuracy)\n",
                       name.c_str());
          return 1;
        }
        at = comma + 1;
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  for (const Kernels* kernels : supported_kernels()) {
    benchmark::RegisterBenchmark((std::string("train_step/") + kernels->name).c_str(), bm_train_step, kernels)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  for (const Kernels* kernels : supported_kernels()) {
    benchmark::RegisterBenchmark((std::string("forward/") + kernels->name).c_str(), bm_forward, kernels)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  register_threaded_steps();
  benchmark::RegisterBenchmark("stream/read_20MB", bm_stream_read)->Unit(benchmark::kMillisecond)->MinTime(0.5);
  benchmark::RegisterBenchmark("stream/read_modify_write_20MB", bm_stream_update)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.5);

  // Three repetitions of each, interleaved at random, unless told otherwise:
  // the machine may be shared, and the summary compares figures taken at
  // different moments.
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleaving.data()});
  int arg_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
  if (section_wanted(sections, "kernels")) {
    Collected collected;
    CollectingReporter reporter(collected);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (collected.items_per_second.count("train_step/reference") == 0 ||
        collected.bytes_per_second.count("stream/read_20MB") == 0) {
      benchmark::Shutdown();
      return 0;  // a --benchmark_filter left out what the summary needs
    }
    print_summary(collected);
    print_threaded_steps(collected);
  }
  benchmark::Shutdown();
  if (section_wanted(sections, "members")) run_member_timings();
  if (section_wanted(sections, "end-to-end")) run_end_to_end();
  if (section_wanted(sections, "eval")) run_eval_section();
  if (section_wanted(sections, "report")) run_report_time();
  if (section_wanted(sections, "threads")) run_threaded_end_to_end();
  if (section_wanted(sections, "busy")) run_busy_machine();
  if (section_wanted(sections, "tool-train")) run_tool_train_beside_trainer();
  if (section_wanted(sections, "python")) run_python_predict_rates();
  if (section_wanted(sections, "latency")) run_record_latency();
  if (section_wanted(sections, "serve")) run_serve_load();
  if (section_wanted(sections, "batch")) run_batch_throughput();
  if (section_wanted(sections, "batch-memory")) run_batch_memory();
  if (section_wanted(sections, "accuracy")) run_accuracy_section();
  return 0;
}
