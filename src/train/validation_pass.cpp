#include "train/validation_pass.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "model/forward.h"
#include "model/forward_team.h"

namespace {

// Batches per member in a round: a few, so that a member slowed down by
// another process leaves its share to the others.
constexpr std::size_t ROUND_BATCHES_PER_THREAD = 4;

}  // namespace

int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated, int threads) {
  correct = 0;
  evaluated = 0;
  if (options.validation_interval == 0) return 1;
  OpenedDataset dataset = open_dataset(options.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return 0;

  // Validation records wait in a round until it is full (or the stream
  // ends); then the round's batches go through the network, each sweep of
  // the weights serving a batch of records. On one thread the round is one
  // batch, computed where it is read; on a team, the team computes one round
  // while this thread reads the next. Should no scratch be had, each record
  // goes through the forward pass alone: the counts are the same either way.
  const bool teamed = threads > 1;
  ForwardTeam team(model, threads, teamed ? ForwardTeam::ReadAhead::yes : ForwardTeam::ReadAhead::no);
  float scores[CLASS_COUNT];
  if (!team.ready()) {
    SampleRecord record;
    for_each_valid_record(dataset.file.get(), options.sample_limit, record,
                          [&](std::uint64_t index, const SampleRecord& sample) {
                            if (!is_validation_record(index, options.validation_interval)) return;
                            model_forward(model, sample.features, scores);
                            if (predict_class(scores) == sample.label) ++correct;
                            ++evaluated;
                          });
    return 1;
  }
  struct Round {
    std::vector<float> features;
    std::vector<std::int32_t> labels;
    std::vector<std::int32_t> predicted;
    std::size_t filled = 0;
  };
  const std::size_t round_size =
      teamed ? static_cast<std::size_t>(threads) * ROUND_BATCHES_PER_THREAD * FORWARD_BATCH : FORWARD_BATCH;
  Round rounds[2];
  Round* reading = &rounds[0];
  Round* running = &rounds[1];
  const auto features = [&](std::size_t i) -> const float* { return &running->features[i * INPUT_SIZE]; };
  const auto done = [&](std::size_t i, const float* record_scores) {
    running->predicted[i] = predict_class(record_scores);
  };
  const auto finish = [&] {
    team.wait();
    for (std::size_t i = 0; i < running->filled; ++i) correct += running->predicted[i] == running->labels[i];
    evaluated += running->filled;
    running->filled = 0;
  };
  const auto launch = [&] {
    finish();
    std::swap(reading, running);
    team.start(running->filled, features, done);
  };

  SampleRecord record;
  for_each_valid_record(dataset.file.get(), options.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& sample) {
                          if (!is_validation_record(index, options.validation_interval)) return;
                          Round& round = *reading;
                          if (round.filled == round.labels.size()) {  // grows with the records it holds
                            round.features.resize(round.features.size() + INPUT_SIZE);
                            round.labels.push_back(0);
                            round.predicted.push_back(0);
                          }
                          std::copy_n(sample.features, INPUT_SIZE, &round.features[round.filled * INPUT_SIZE]);
                          round.labels[round.filled] = sample.label;
                          if (++round.filled == round_size) launch();
                        });
  if (reading->filled > 0) launch();
  finish();
  return 1;
}
