#include "scoring/permutation_importance.h"

#include <algorithm>
#include <cmath>

#include "base/shuffle.h"
#include "model/forward.h"
#include "model/forward_rounds.h"
#include "model/forward_team.h"
#include "scoring/scoring.h"

std::vector<std::uint32_t> column_permutation(std::uint64_t seed, int column, std::size_t count) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t n = 0; n < count; ++n) order[n] = static_cast<std::uint32_t>(n);
  std::uint64_t state = seed ^ (0xD1B54A32D192ED03ull * static_cast<std::uint64_t>(column + 1));
  shuffle_in_place(std::span(order), state);
  return order;
}

RecordSample::RecordSample(std::uint64_t capacity, std::uint64_t seed) : capacity_(capacity), state_(seed) {}

void RecordSample::offer(std::uint64_t index, const SampleRecord& record) {
  ++seen_;
  if (kept_.size() < capacity_) {
    kept_.push_back({index, record});
    return;
  }
  const std::uint64_t slot = draw_below(state_, seen_);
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
  // being item p * count + n. The stream goes to the team in rounds, queued
  // so that its threads go from one straight on to the next: while they run
  // those, this thread sets out the features of a further one.
  struct Round {
    std::uint64_t first = 0;  // the round's first item
    std::size_t filled = 0;
    std::vector<float> features_in;  // INPUT_SIZE per item
    std::vector<Outcome> outcomes;
    std::span<const SampleRecord> records;
    const float* features(std::size_t i) const { return features_in.data() + i * INPUT_SIZE; }
    void done(std::size_t i, const float* scores) {
      outcomes[i] = score_record(records[(first + i) % records.size()].label, std::span(scores, CLASS_COUNT));
    }
  };
  const std::uint64_t items = static_cast<std::uint64_t>(PASSES) * count;
  // Rounds of several batches per thread, capped so that a round's features
  // stay within about 10 MB (40 MB for all of them, from 16 threads on).
  constexpr std::uint64_t BATCHES_PER_ROUND_AND_THREAD = 8;
  constexpr std::uint64_t MOST_ITEMS = (std::uint64_t{1} << 15) / ForwardTeam::MAX_ROUNDS;
  const std::size_t round_size = static_cast<std::size_t>(
      std::min({items, MOST_ITEMS,
                static_cast<std::uint64_t>(std::max(threads, 1)) * BATCHES_PER_ROUND_AND_THREAD * FORWARD_BATCH}));
  ForwardRounds<Round> rounds(team);
  for (Round& round : rounds.buffers()) {
    round.features_in.resize(round_size * INPUT_SIZE);
    round.outcomes.resize(round_size);
    round.records = records;
  }

  // Each pass's figures, summed in record order as the rounds finish.
  std::vector<std::uint64_t> correct(PASSES, 0);
  std::vector<double> loss_sum(PASSES, 0.0);
  std::uint64_t forwarded = 0;
  const auto finish = [&](const Round& round) {
    for (std::size_t i = 0; i < round.filled; ++i) {
      const Outcome& outcome = round.outcomes[i];
      const std::size_t pass = static_cast<std::size_t>((round.first + i) / count);
      if (outcome.has_loss) loss_sum[pass] += static_cast<double>(outcome.loss);
      correct[pass] += outcome.predicted == outcome.label ? 1 : 0;
      if (++forwarded % FORWARD_BATCH == 0) progress.update(forwarded);
    }
  };

  std::vector<std::uint32_t> order;  // the shuffle of the column being set out
  for (std::uint64_t item = 0; item < items; ++item) {
    const int pass = static_cast<int>(item / count);
    const std::size_t n = static_cast<std::size_t>(item % count);
    if (n == 0 && pass < INPUT_SIZE) order = column_permutation(seed, pass, count);
    Round& round = rounds.filling();
    if (round.filled == 0) round.first = item;
    float* set = round.features_in.data() + round.filled * INPUT_SIZE;
    std::copy(records[n].features, records[n].features + INPUT_SIZE, set);
    if (pass < INPUT_SIZE) set[pass] = records[order[n]].features[pass];
    if (++round.filled == round_size) rounds.launch(finish);
  }
  if (rounds.filling().filled > 0) rounds.launch(finish);
  rounds.finish_all(finish);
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
