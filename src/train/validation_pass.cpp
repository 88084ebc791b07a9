#include "train/validation_pass.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "data/record_source.h"
#include "model/forward.h"
#include "model/forward_rounds.h"
#include "model/forward_team.h"

namespace {

// Batches per member in a round: a couple, so that a member slowed down by
// another process leaves its share to the others.
constexpr std::size_t ROUND_BATCHES_PER_THREAD = 2;

// The loss of the true class from the record's scores; 0 when the softmax
// sum is not positive (as a training step reports it).
float record_loss(const float* scores, std::int32_t label) {
  float probabilities[CLASS_COUNT];
  return softmax_probabilities(scores, probabilities) ? sample_loss(probabilities, label) : 0.0f;
}

}  // namespace

PassEnd validate_records(const RunSetup& setup, TacticalModel& model, const std::function<bool()>& stop_requested,
                         ValidationTotals& totals) {
  totals = {};
  const bool own_data = has_validation_data(setup);
  if (!own_data && setup.hold_out.interval == 0) return PassEnd::done;
  const HoldOut hold_out = own_data ? HoldOut{1, 0} : setup.hold_out;
  const std::uint64_t limit = own_data ? 0 : setup.sample_limit;
  RecordSource source;
  const DatasetOpenOutcome opened = own_data ? open_records(setup.validation_path, setup.validation_records, source)
                                             : open_records(setup.input_path, setup.input_records, source);
  if (opened != DatasetOpenOutcome::opened) return PassEnd::unreadable;

  // Validation records wait in a round until it is full (or the stream
  // ends); then the round's batches go through the network, each sweep of
  // the weights serving a batch of records. On one thread the round is one
  // batch, computed where it is read; on a team, the team computes the
  // rounds queued while this thread reads the next. Should no scratch be had, each record
  // goes through the forward pass alone: the figures are the same either way.
  const int threads = setup.threads;
  const bool teamed = threads > 1;
  ForwardTeam team(model, threads, teamed ? ForwardTeam::ReadAhead::yes : ForwardTeam::ReadAhead::no);
  float scores[CLASS_COUNT];
  bool stopped = false;
  SampleRecord record;
  const auto next_held_out = [&](std::uint64_t& index) {
    for (; !stopped && (limit == 0 || index < limit) && read_record(source, record); ++index) {
      if (is_valid_label(record.label) && is_held_out(index, hold_out)) return true;
    }
    return false;
  };
  std::uint64_t index = 0;
  if (!team.ready()) {
    for (; next_held_out(index); ++index) {
      model_forward(model, record.features, scores);
      if (predict_class(scores) == record.label) ++totals.correct;
      ++totals.evaluated;
      totals.loss_sum += static_cast<double>(record_loss(scores, record.label));
      stopped = stop_requested && stop_requested();
    }
    return stopped ? PassEnd::stopped : PassEnd::done;
  }
  struct Round {
    std::vector<float> features_in;
    std::vector<std::int32_t> labels;
    std::vector<std::int32_t> predicted;
    std::vector<float> losses;
    std::size_t filled = 0;
    const float* features(std::size_t i) const { return &features_in[i * INPUT_SIZE]; }
    void done(std::size_t i, const float* record_scores) {
      predicted[i] = predict_class(record_scores);
      losses[i] = record_loss(record_scores, labels[i]);
    }
  };
  // On a team, rounds queue up to the team's limit, so that its threads go
  // from one straight on to the next; on one thread each is done when
  // started, and one buffer does.
  const std::size_t round_size =
      teamed ? static_cast<std::size_t>(threads) * ROUND_BATCHES_PER_THREAD * FORWARD_BATCH : FORWARD_BATCH;
  ForwardRounds<Round> rounds(team, teamed ? ForwardTeam::MAX_ROUNDS : 1);
  // A finished round's figures, added in record order.
  const auto finish = [&](const Round& round) {
    for (std::size_t i = 0; i < round.filled; ++i) {
      totals.correct += round.predicted[i] == round.labels[i];
      totals.loss_sum += static_cast<double>(round.losses[i]);
    }
    totals.evaluated += round.filled;
    if (round.filled > 0 && stop_requested && stop_requested()) stopped = true;
  };

  for (; next_held_out(index); ++index) {
    Round& round = rounds.filling();
    if (round.filled == round.labels.size()) {  // grows with the records it holds
      round.features_in.resize(round.features_in.size() + INPUT_SIZE);
      round.labels.push_back(0);
      round.predicted.push_back(0);
      round.losses.push_back(0.0f);
    }
    std::copy_n(record.features, INPUT_SIZE, &round.features_in[round.filled * INPUT_SIZE]);
    round.labels[round.filled] = record.label;
    if (++round.filled == round_size) rounds.launch(finish);
  }
  if (rounds.filling().filled > 0 && !stopped) rounds.launch(finish);
  rounds.finish_all(finish);
  return stopped ? PassEnd::stopped : PassEnd::done;
}
