// The mini-batch step's samples/s at batch 64 and 256 on 4 threads and on
// every CPU, beside the per-sample step on as many threads and beside the
// compute ceiling of the same number of cores: a loop of separate vector
// multiplies and adds shaped as the kernels' tiles, on every thread at once
// (no fused multiply-add, as in the kernels). The share of the ceiling
// is the step's arithmetic, 2 x 13.8 million multiply-add pairs a record,
// at its measured rate, over the loop's.
#include "batch_throughput.h"

#include "ceiling_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "model/kernels.h"
#include "model/model.h"
#include "support/fixtures.h"
#include "train/batch_step.h"
#include "train/optimizer.h"
#include "train/threaded_step.h"
#include "train/train_step.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Floating-point operations of one record's step: the forward pass, the
// first layer's back-propagated sums and the weight gradients, a multiply
// and an add each.
constexpr double FLOPS_PER_RECORD =
    2.0 * (2.0 * (double{INPUT_SIZE} * HIDDEN1_SIZE + double{HIDDEN1_SIZE} * HIDDEN2_SIZE +
                  double{HIDDEN2_SIZE} * CLASS_COUNT) +
           double{HIDDEN1_SIZE} * HIDDEN2_SIZE);

// The ceiling of `threads` cores for the widest vectors the kernels use.
double compute_ceiling(int threads, const Kernels& kernels) {
  const std::string name = kernels.name;
  const auto one = [&](long rounds) {
#ifdef MORVANE_TARGET_AVX512
    if (name == "avx512") return ceiling_avx512(rounds);
#endif
#ifdef MORVANE_TARGET_AVX2
    if (name == "avx2") return ceiling_avx2(rounds);
#endif
#ifdef MORVANE_TARGET_NEON
    if (name == "neon") return ceiling_neon(rounds);
#endif
    return 0.0;
  };
  std::vector<double> rates(static_cast<std::size_t>(threads));
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back([&, t] { rates[static_cast<std::size_t>(t)] = one(1'000'000); });
  for (std::thread& thread : team) thread.join();
  double sum = 0.0;
  for (double rate : rates) sum += rate;
  return sum;
}

struct BenchRecords {
  std::vector<float> features;
  std::vector<std::int32_t> labels;
  std::vector<float> weights;
};

BenchRecords bench_records(int count) {
  BenchRecords r;
  for (const fixtures::Record& record : fixtures::learnable_records(static_cast<std::size_t>(count), 11)) {
    r.features.insert(r.features.end(), record.features.begin(), record.features.end());
    r.labels.push_back(record.label);
    r.weights.push_back(1.0f);
  }
  return r;
}

// Records per second of the mini-batch step over at least `seconds`.
double batch_rate(const Kernels& kernels, int threads, int batch, OptimizerKind kind, double seconds,
                  std::vector<BatchStep::PhaseTimes>* times = nullptr, long* timed_steps = nullptr) {
  ModelOwner owner;
  if (!model_create(owner.model)) return 0.0;
  OptimizerSettings settings;
  settings.kind = kind;
  OptimizerState state;
  if (!optimizer_state_create(state, kind)) return 0.0;
  const BenchRecords records = bench_records(batch);
  BatchStep step(kernels, threads, batch);
  if (!step.ready()) return 0.0;
  std::vector<float> losses(static_cast<std::size_t>(batch));
  const BatchRecords view{records.features.data(), records.labels.data(), records.weights.data(), batch};
  const float rate = kind == OptimizerKind::adam || kind == OptimizerKind::adamw ? 1e-4f : 1e-3f;
  step.train(owner.model, state, settings, view, rate, 0.05f, losses.data());  // warm: pages, caches
  if (times != nullptr) {
    times->assign(static_cast<std::size_t>(step.threads()), {});
    step.time_phases(times->data());
  }
  long steps = 0;
  const Clock::time_point start = Clock::now();
  do {
    step.train(owner.model, state, settings, view, rate, 0.05f, losses.data());
    ++steps;
  } while (seconds_since(start) < seconds);
  if (timed_steps != nullptr) *timed_steps = steps;
  return static_cast<double>(steps) * batch / seconds_since(start);
}

// Records per second of the per-sample step (the trainer's: fused on one thread).
double per_sample_rate(const Kernels& kernels, int threads, double seconds) {
  ModelOwner owner;
  if (!model_create(owner.model)) return 0.0;
  const BenchRecords records = bench_records(256);
  std::optional<ThreadedStep> threaded;
  if (threads > 1) threaded.emplace(kernels, threads);
  PendingUpdate pending;
  long trained = 0;
  const Clock::time_point start = Clock::now();
  do {
    for (int n = 0; n < 256; ++n) {
      const float* x = records.features.data() + static_cast<long>(n) * INPUT_SIZE;
      if (threaded) {
        threaded->train(owner.model, x, records.labels[n], 5e-5f, 0.05f, 1.0f);
      } else {
        train_sample_fused(kernels, owner.model, pending, x, records.labels[n], 5e-5f, 0.05f, 1.0f);
      }
    }
    trained += 256;
  } while (seconds_since(start) < seconds);
  if (threaded) threaded->flush(owner.model);
  flush_update(kernels, owner.model, pending);
  return static_cast<double>(trained) / seconds_since(start);
}

// Where a step of batch 256 goes on `threads` threads: each phase's work and
// the wait after it, in milliseconds a step, fewest to most over the members.
void print_phase_times(const Kernels& kernels, int threads) {
  std::vector<BatchStep::PhaseTimes> times;
  long steps = 0;
  const double rate = batch_rate(kernels, threads, 256, OptimizerKind::momentum, 2.0, &times, &steps);
  static constexpr const char* NAMES[BatchStep::PHASES] = {"layer 1 forward", "layer 2 forward", "output layer",
                                                           "layer 2 gradients, w3", "w2 backward, w2 and w1"};
  std::printf("%d threads, batch 256 (%.0f samples/s, %.2f ms a step): ms a step, fewest to most members\n", threads,
              rate, 1e3 * 256.0 / rate);
  std::printf("  %-24s %17s %17s\n", "phase", "work", "wait after");
  const auto range = [&](auto pick) {
    double low = 1e300, high = 0.0;
    for (const BatchStep::PhaseTimes& member : times) {
      low = std::min(low, pick(member));
      high = std::max(high, pick(member));
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.3f-%.3f", 1e3 * low / static_cast<double>(steps),
                  1e3 * high / static_cast<double>(steps));
    return std::string(text);
  };
  for (int p = 0; p < BatchStep::PHASES; ++p) {
    std::printf("  %-24s %17s %17s\n", NAMES[p], range([p](const auto& m) { return m.work[p]; }).c_str(),
                p + 1 < BatchStep::PHASES ? range([p](const auto& m) { return m.wait[p]; }).c_str() : "-");
  }
  std::fflush(stdout);
}

}  // namespace

void run_batch_throughput() {
  const Kernels& kernels = best_kernels();
  const int all = available_cpus();
  std::vector<int> teams{4, all};
  teams.erase(std::unique(teams.begin(), teams.end()), teams.end());
  std::printf("\nMini-batch step (%s), samples/s; the ceiling: separate multiplies and adds on as many threads\n",
              kernels.name);
  std::printf("%-8s %12s %12s %12s %12s %14s %10s %10s\n", "threads", "per-sample", "batch 64", "batch 256",
              "256 adamw", "ceiling", "256/ceil", "256/1");
  for (const int threads : teams) {
    const double ceiling = compute_ceiling(threads, kernels) / FLOPS_PER_RECORD;
    const double single = per_sample_rate(kernels, threads, 2.0);
    const double b64 = batch_rate(kernels, threads, 64, OptimizerKind::momentum, 2.0);
    const double b256 = batch_rate(kernels, threads, 256, OptimizerKind::momentum, 3.0);
    const double adamw = batch_rate(kernels, threads, 256, OptimizerKind::adamw, 2.0);
    std::printf("%-8d %12.0f %12.0f %12.0f %12.0f %14.0f %9.0f%% %9.1fx\n", threads, single, b64, b256, adamw, ceiling,
                100.0 * b256 / ceiling, b256 / single);
    std::fflush(stdout);
  }
  std::printf("(%.1f MFLOP a record; the ceiling column is in records/s at that count. Momentum SGD unless named.)\n",
              FLOPS_PER_RECORD / 1e6);
  for (const int threads : teams) print_phase_times(kernels, threads);
}
