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

  SampleRecord record;
  float scores[CLASS_COUNT];
  for_each_valid_record(dataset.file.get(), options.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& sample) {
                          if (!is_validation_record(index, options.validation_interval)) return;
                          model_forward(model, sample.features, scores);
                          if (predict_class(scores) == sample.label) ++correct;
                          ++evaluated;
                        });
  return 1;
}
