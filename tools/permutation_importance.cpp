#include "permutation_importance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

#include "base/splitmix64.h"
#include "model/forward.h"
#include "scoring.h"

namespace {

// A whole number below `bound` (> 0), without the bias of a plain modulo.
std::uint64_t below(std::uint64_t& state, std::uint64_t bound) {
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    const std::uint64_t draw = splitmix64_next(state);
    if (draw < limit) return draw % bound;
  }
}

// The shuffle of one column: a permutation drawn from the seed and the column.
std::vector<std::uint32_t> column_permutation(std::uint64_t seed, int column, std::size_t count) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t n = 0; n < count; ++n) order[n] = static_cast<std::uint32_t>(n);
  std::uint64_t state = seed ^ (0xD1B54A32D192ED03ull * static_cast<std::uint64_t>(column + 1));
  for (std::size_t n = count; n > 1; --n) std::swap(order[n - 1], order[below(state, n)]);
  return order;
}

}  // namespace

RecordSample::RecordSample(std::uint64_t capacity, std::uint64_t seed) : capacity_(capacity), state_(seed) {}

void RecordSample::offer(std::uint64_t index, const SampleRecord& record) {
  ++seen_;
  if (kept_.size() < capacity_) {
    kept_.push_back({index, record});
    return;
  }
  const std::uint64_t slot = below(state_, seen_);
  if (slot < capacity_) kept_[slot] = {index, record};
}

std::vector<SampleRecord> RecordSample::take() {
  std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.index < b.index; });
  std::vector<SampleRecord> records;
  records.reserve(kept_.size());
  for (const Kept& kept : kept_) records.push_back(kept.record);
  kept_.clear();
  return records;
}

bool permutation_importance(const TacticalModel& model, std::span<const SampleRecord> records, std::uint64_t seed,
                            int threads, Progress& progress, Importance& importance) {
  const std::size_t count = records.size();
  // Column INPUT_SIZE stands for the baseline: nothing shuffled.
  constexpr int PASSES = INPUT_SIZE + 1;
  // Passes go in groups whose outcomes and shuffles fit in a few tens of
  // megabytes, however many records there are.
  const int group =
      static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(count, 1), 1, PASSES));
  const std::size_t batches = (count + FORWARD_BATCH - 1) / FORWARD_BATCH;
  std::vector<ForwardBatch> scratch(static_cast<std::size_t>(std::max(threads, 1)));
  if (!forward_batch_create(scratch[0], FORWARD_BATCH)) return false;
  std::vector<double> accuracy(PASSES), mean_loss(PASSES);
  std::vector<std::vector<std::uint32_t>> orders(group);
  std::vector<Outcome> outcomes(static_cast<std::size_t>(group) * count);
  std::atomic<std::uint64_t> done{0};

  for (int begin = 0; begin < PASSES; begin += group) {
    const int end = std::min(PASSES, begin + group);
    for (int pass = begin; pass < end && pass < INPUT_SIZE; ++pass)
      orders[pass - begin] = column_permutation(seed, pass, count);
    const std::size_t tasks = static_cast<std::size_t>(end - begin) * batches;
    std::atomic<std::size_t> next_task{0};
    // One thread's work: (pass, batch) tasks, taken in turn until none is left.
    const auto work = [&](ForwardBatch& batch, bool reports) {
      float features[INPUT_SIZE];
      float scores[CLASS_COUNT];
      for (std::size_t task = next_task.fetch_add(1); task < tasks; task = next_task.fetch_add(1)) {
        const int slot = static_cast<int>(task / batches);
        const int pass = begin + slot;
        const std::size_t first = task % batches * FORWARD_BATCH;
        const int size = static_cast<int>(std::min<std::size_t>(FORWARD_BATCH, count - first));
        for (int n = 0; n < size; ++n) {
          const SampleRecord& record = records[first + n];
          if (pass == INPUT_SIZE) {
            set_batch_features(batch, n, record.features);
            continue;
          }
          std::copy(record.features, record.features + INPUT_SIZE, features);
          features[pass] = records[orders[slot][first + n]].features[pass];
          set_batch_features(batch, n, features);
        }
        model_forward_batch(model, batch, size);
        for (int n = 0; n < size; ++n) {
          batch_scores(batch, n, scores);
          outcomes[slot * count + first + n] = score_record(records[first + n].label, std::span(scores, CLASS_COUNT));
        }
        done.fetch_add(static_cast<std::uint64_t>(size));
        if (reports) progress.update(done.load());
      }
    };
    {
      std::vector<std::jthread> workers;
      for (std::size_t t = 1; t < scratch.size() && t < tasks; ++t) {
        if (!scratch[t].block && !forward_batch_create(scratch[t], FORWARD_BATCH)) break;
        try {
          workers.emplace_back(work, std::ref(scratch[t]), false);
        } catch (const std::system_error&) {
          break;
        }
      }
      work(scratch[0], true);  // the calling thread works too, and reports
    }                          // joins
    // The figures of each pass, summed in record order.
    for (int pass = begin; pass < end; ++pass) {
      std::uint64_t correct = 0;
      double loss_sum = 0.0;
      for (std::size_t n = 0; n < count; ++n) {
        const Outcome& outcome = outcomes[(pass - begin) * count + n];
        if (outcome.has_loss) loss_sum += static_cast<double>(outcome.loss);
        correct += outcome.predicted == outcome.label ? 1 : 0;
      }
      accuracy[pass] = static_cast<double>(correct) / static_cast<double>(count);
      mean_loss[pass] = loss_sum / static_cast<double>(count);
    }
  }
  progress.finish(done.load());

  importance.records = count;
  importance.seed = seed;
  importance.accuracy = accuracy[INPUT_SIZE];
  importance.mean_loss = mean_loss[INPUT_SIZE];
  importance.columns.assign(INPUT_SIZE, {});
  for (int c = 0; c < INPUT_SIZE; ++c) {
    ColumnImportance& column = importance.columns[c];
    column.column = c;
    column.accuracy = accuracy[c];
    column.mean_loss = mean_loss[c];
    column.accuracy_drop = importance.accuracy - column.accuracy;
    column.loss_rise = column.mean_loss - importance.mean_loss;
  }
  return true;
}

std::vector<ColumnImportance> ranked(const Importance& importance) {
  std::vector<ColumnImportance> order = importance.columns;
  // NaN losses (a model that gives no probabilities) sort last.
  const auto rise = [](const ColumnImportance& c) { return std::isnan(c.loss_rise) ? -HUGE_VAL : c.loss_rise; };
  std::stable_sort(order.begin(), order.end(), [&](const ColumnImportance& a, const ColumnImportance& b) {
    if (a.accuracy_drop != b.accuracy_drop) return a.accuracy_drop > b.accuracy_drop;
    return rise(a) > rise(b);
  });
  return order;
}
