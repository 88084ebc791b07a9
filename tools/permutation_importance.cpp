#include "permutation_importance.h"

#include <algorithm>
#include <cmath>

#include "base/splitmix64.h"
#include "model/forward.h"
#include "model/forward_team.h"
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
  // Pass INPUT_SIZE is the baseline: nothing shuffled.
  constexpr int PASSES = INPUT_SIZE + 1;
  ForwardTeam team(model, threads, ForwardTeam::ReadAhead::yes);
  if (!team.ready()) return false;

  // Every pass over the records as one stream of items, pass p's record n
  // being item p * count + n. The stream goes to the team in rounds: while
  // its threads run one, this thread sets out the features of the next.
  struct Round {
    std::uint64_t first = 0;  // the round's first item
    std::size_t filled = 0;
    std::vector<float> features;  // INPUT_SIZE per item
    std::vector<Outcome> outcomes;
  };
  const std::uint64_t items = static_cast<std::uint64_t>(PASSES) * count;
  // Rounds of many batches per thread: each round ends by waiting for its
  // slowest thread, and a busy machine makes that wait longer; capped so that
  // a round's features stay within about 20 MB.
  constexpr std::uint64_t BATCHES_PER_ROUND_AND_THREAD = 16;
  constexpr std::uint64_t MOST_ITEMS = std::uint64_t{1} << 14;
  const std::size_t round_size = static_cast<std::size_t>(
      std::min({items, MOST_ITEMS,
                static_cast<std::uint64_t>(std::max(threads, 1)) * BATCHES_PER_ROUND_AND_THREAD * FORWARD_BATCH}));
  Round rounds[2];
  Round* reading = &rounds[0];
  Round* running = &rounds[1];
  for (Round& round : rounds) {
    round.features.resize(round_size * INPUT_SIZE);
    round.outcomes.resize(round_size);
  }
  const auto features = [&](std::size_t i) -> const float* { return running->features.data() + i * INPUT_SIZE; };
  const auto done = [&](std::size_t i, const float* scores) {
    running->outcomes[i] = score_record(records[(running->first + i) % count].label, std::span(scores, CLASS_COUNT));
  };

  // Each pass's figures, summed in record order as the rounds finish.
  std::vector<std::uint64_t> correct(PASSES, 0);
  std::vector<double> loss_sum(PASSES, 0.0);
  std::uint64_t forwarded = 0;
  const auto finish = [&] {
    team.wait();
    for (std::size_t i = 0; i < running->filled; ++i) {
      const Outcome& outcome = running->outcomes[i];
      const std::size_t pass = static_cast<std::size_t>((running->first + i) / count);
      if (outcome.has_loss) loss_sum[pass] += static_cast<double>(outcome.loss);
      correct[pass] += outcome.predicted == outcome.label ? 1 : 0;
      if (++forwarded % FORWARD_BATCH == 0) progress.update(forwarded);
    }
    running->filled = 0;
  };
  const auto launch = [&] {
    finish();
    std::swap(reading, running);
    team.start(running->filled, features, done);
  };

  std::vector<std::uint32_t> order;  // the shuffle of the column being set out
  for (std::uint64_t item = 0; item < items; ++item) {
    const int pass = static_cast<int>(item / count);
    const std::size_t n = static_cast<std::size_t>(item % count);
    if (n == 0 && pass < INPUT_SIZE) order = column_permutation(seed, pass, count);
    if (reading->filled == 0) reading->first = item;
    float* set = reading->features.data() + reading->filled * INPUT_SIZE;
    std::copy(records[n].features, records[n].features + INPUT_SIZE, set);
    if (pass < INPUT_SIZE) set[pass] = records[order[n]].features[pass];
    if (++reading->filled == round_size) launch();
  }
  if (reading->filled > 0) launch();
  finish();
  progress.finish(forwarded);

  std::vector<double> accuracy(PASSES), mean_loss(PASSES);
  for (int pass = 0; pass < PASSES; ++pass) {
    accuracy[pass] = static_cast<double>(correct[pass]) / static_cast<double>(count);
    mean_loss[pass] = loss_sum[pass] / static_cast<double>(count);
  }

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
