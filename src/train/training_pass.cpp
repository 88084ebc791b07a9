#include "train/training_pass.h"

#include <time.h>

#include <cstdio>
#include <optional>

#include "train/threaded_step.h"
#include "train/train_step.h"

namespace {

constexpr std::uint64_t PROGRESS_EVERY = 10000;

void print_progress(std::int32_t epoch, std::uint64_t trained, const DatasetCensus& census, double loss_sum,
                    std::uint32_t start_ms) {
  const double elapsed = static_cast<double>(static_cast<std::int32_t>(clock_milliseconds() - start_ms)) / 1000.0;
  const double mean_loss = trained == 0 ? 0.0 : loss_sum / static_cast<double>(trained);
  const double rate = elapsed > 0.0 ? static_cast<double>(trained) / elapsed : 0.0;
  std::printf("Epoch %d: %llu/%llu training samples, loss %.6f, %.1f samples/sec\n", epoch,
              static_cast<unsigned long long>(trained), static_cast<unsigned long long>(census.training_samples),
              mean_loss, rate);
  std::fflush(stdout);
}

}  // namespace

std::uint32_t clock_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void compute_class_weights(const DatasetCensus& census, float (&weights)[CLASS_COUNT]) {
  const float total = static_cast<float>(census.valid_samples);
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const std::uint64_t count = census.class_samples[k];
    if (count == 0) {
      weights[k] = 1.0f;
      continue;
    }
    const float denominator = static_cast<float>(count) * static_cast<float>(CLASS_COUNT);
    float weight = total / denominator;
    if (weight < 0.25f) weight = 0.25f;
    if (weight > 4.0f) weight = 4.0f;
    weights[k] = weight;
  }
}

int run_training_pass(const TrainerOptions& options, const DatasetCensus& census, TacticalModel& model,
                      std::int32_t epoch, std::uint64_t& trained, double& loss_sum, int threads,
                      const Kernels* kernels) {
  const std::uint32_t start_ms = clock_milliseconds();
  OpenedDataset dataset = open_dataset(options.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return 0;

  float class_weights[CLASS_COUNT];
  compute_class_weights(census, class_weights);
  trained = 0;
  loss_sum = 0.0;
  std::uint64_t trained_at_last_line = 0;
  std::optional<ThreadedStep> threaded;  // its threads end with the pass
  const Kernels& chosen = kernels != nullptr ? *kernels : best_kernels();
  if (threads > 1) threaded.emplace(chosen, threads);
  PendingUpdate pending;  // the single thread's last w1 update, taken with the next forward pass

  SampleRecord record;
  for_each_valid_record(
      dataset.file.get(), options.sample_limit, record, [&](std::uint64_t index, const SampleRecord& sample) {
        if (is_validation_record(index, options.validation_interval)) return;
        const float class_weight = class_weights[sample.label - 1];
        const float loss = threaded ? threaded->train(model, sample.features, sample.label, options.learning_rate,
                                                      options.label_smoothing, class_weight)
                                    : train_sample_fused(chosen, model, pending, sample.features, sample.label,
                                                         options.learning_rate, options.label_smoothing, class_weight);
        loss_sum += static_cast<double>(loss);
        ++trained;
        if (trained - trained_at_last_line >= PROGRESS_EVERY) {
          print_progress(epoch, trained, census, loss_sum, start_ms);
          trained_at_last_line = trained;
        }
      });
  if (threaded) threaded->flush(model);
  flush_update(chosen, model, pending);
  return trained > 0 ? 1 : 0;
}
