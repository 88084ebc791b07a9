#include "train/validation_pass.h"

#include "data/dataset.h"
#include "model/forward.h"


std::int32_t predict_class(const float* scores) {
  float best = scores[0];
  std::int32_t predicted = 1;
  for (int k = 1; k < CLASS_COUNT; ++k) {
    if (scores[k] > best) {
      best = scores[k];
      predicted = k + 1;
    }
  }
  return predicted;
}

int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated) {
  correct = 0;
  evaluated = 0;
  if (options.validation_interval == 0) return 1;
  OpenedDataset dataset = open_dataset(options.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return 0;

  // Validation records wait in the batch until it is full (or the stream
  // ends), then one sweep of the weights serves them all. Should the batch's
  // scratch not be had, each record goes through the forward pass alone: the
  // counts are the same either way.
  ForwardBatch batch;
  const bool batched = forward_batch_create(batch, FORWARD_BATCH);
  std::int32_t labels[FORWARD_BATCH];
  int waiting = 0;
  float scores[CLASS_COUNT];
  const auto count = [&](std::int32_t label) {
    if (predict_class(scores) == label) ++correct;
    ++evaluated;
  };
  const auto evaluate_batch = [&] {
    model_forward_batch(model, batch, waiting);
    for (int n = 0; n < waiting; ++n) {
      batch_scores(batch, n, scores);
      count(labels[n]);
    }
    waiting = 0;
  };

  SampleRecord record;
  for_each_valid_record(dataset.file.get(), options.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& sample) {
                          if (!is_validation_record(index, options.validation_interval)) return;
                          if (!batched) {
                            model_forward(model, sample.features, scores);
                            count(sample.label);
                            return;
                          }
                          set_batch_features(batch, waiting, sample.features);
                          labels[waiting++] = sample.label;
                          if (waiting == FORWARD_BATCH) evaluate_batch();
                        });
  if (waiting > 0) evaluate_batch();
  return 1;
}
