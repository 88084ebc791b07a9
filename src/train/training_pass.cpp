/*
 * Runs one training pass: it reads records in file order or in a given order and sends each to one
 * of three steps, the threaded step, the single thread's fused step or a mini-batch step. The
 * position `at` carries the state: `next` counts records consumed, while `trained` counts those
 * trained and gives the step index for the learning rate. After each step a stop request or a due
 * checkpoint may save, with the model flushed first because the threaded and fused steps leave a
 * w1 update pending. Class weights, a wrapping millisecond clock and progress lines support the
 * pass.
 */
#include "train/training_pass.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "train/batch_step.h"
#include "train/threaded_step.h"
#include "train/train_step.h"

namespace {

constexpr std::uint64_t PROGRESS_EVERY = 10000;

void print_progress(std::int32_t epoch, std::uint64_t trained, const DatasetCensus& census, double loss_sum,
                    std::uint32_t start_ms) {
  // The unsigned difference stays right when the counter wraps: from 4294967290 to 4 is 10 ms.
  const double elapsed = static_cast<double>(static_cast<std::int32_t>(clock_milliseconds() - start_ms)) / 1000.0;
  const double mean_loss = trained == 0 ? 0.0 : loss_sum / static_cast<double>(trained);
  const double rate = elapsed > 0.0 ? static_cast<double>(trained) / elapsed : 0.0;
  std::printf("Epoch %d: %llu/%llu training samples, loss %.6f, %.1f samples/sec\n", epoch,
              static_cast<unsigned long long>(trained), static_cast<unsigned long long>(census.training_samples),
              mean_loss, rate);
  std::fflush(stdout);
}

}  // namespace

// Monotonic, so setting the system's clock does not disturb it. Cut to 32 bits, it wraps about
// every 49.7 days: only differences mean anything.
std::uint32_t clock_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

// Inverse frequency, total / (count x classes), clamped to [0.25, 4]. With seven classes and 7000
// valid samples, a class of 1000 gets 1, one of 500 gets 2, and one of 100 would get 10 and is
// held at 4.
void compute_class_weights(const DatasetCensus& census, float (&weights)[CLASS_COUNT]) {
  const float total = static_cast<float>(census.valid_samples);
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const std::uint64_t count = census.class_samples[k];
    // An empty class would divide by zero; it takes the neutral weight.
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

// The step's index comes from the position alone, so a resumed pass meets the same rates. Epochs
// count from 1: epoch 3 at 100 steps each, with 64 records trained in batches of 32, is step 2 x
// 100 + 2 = 202. Call it before `at.trained` moves past the step.
float step_rate(const RunSetup& setup, const RunPosition& at) {
  const std::uint64_t epochs_before = at.epoch > 1 ? static_cast<std::uint64_t>(at.epoch - 1) : 0;
  const std::uint64_t batch = setup.batch_size > 1 ? static_cast<std::uint64_t>(setup.batch_size) : 1;
  const std::uint64_t step = epochs_before * setup.steps_per_epoch + at.trained / batch;
  return scheduled_rate(setup.schedule, setup.learning_rate, step, setup.plateau_scale);
}

namespace {

// The records of the mini-batch being gathered, and the step that takes it.
struct BatchInProgress {
  BatchStep step;
  std::vector<float> features;
  std::vector<std::int32_t> labels;
  std::vector<float> class_weights;
  std::vector<float> losses;
  // Rows filled so far; those beyond it are left over from an earlier batch.
  int count = 0;

  BatchInProgress(const Kernels& kernels, int threads, int batch_size)
      : step(kernels, threads, batch_size),
        features(static_cast<std::size_t>(batch_size) * INPUT_SIZE),
        labels(static_cast<std::size_t>(batch_size)),
        class_weights(static_cast<std::size_t>(batch_size)),
        losses(static_cast<std::size_t>(batch_size)) {}
};

}  // namespace

PassEnd train_records(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                      const std::vector<std::uint64_t>* order, RunPosition& at, const PassHooks& hooks,
                      const Kernels* kernels) {
  const std::uint32_t start_ms = clock_milliseconds();
  RecordSource source;
  if (open_records(setup.input_path, setup.input_records, source) != DatasetOpenOutcome::opened) {
    return PassEnd::unreadable;
  }

  float class_weights[CLASS_COUNT];
  compute_class_weights(census, class_weights);
  std::optional<ThreadedStep> threaded;  // its threads end with the pass
  const Kernels& chosen = kernels != nullptr ? *kernels : best_kernels();
  // The batch step takes the thread count itself, so the two never run together.
  if (setup.threads > 1 && !uses_batch_step(setup)) threaded.emplace(chosen, setup.threads, ThreadedStep::Adapt::yes);
  PendingUpdate pending;  // the single thread's last w1 update, taken with the next forward pass
  const auto flush = [&] {
    if (threaded) threaded->flush(model);
    flush_update(chosen, model, pending);
  };

  // After `count` records trained: a save when a checkpoint or a stop is due.
  const auto after_step = [&](std::uint64_t count) -> std::optional<PassEnd> {
    const bool stop = hooks.stop_requested && hooks.stop_requested();
    // Compares quotients because a batch can jump over a multiple: with a checkpoint every 100,
    // going from 96 to 128 changes 0 to 1 and saves.
    const bool checkpoint = setup.checkpoint_every != 0 &&
                            at.trained / setup.checkpoint_every != (at.trained - count) / setup.checkpoint_every;
    if (stop || checkpoint) {
      flush();
      // Without a save hook a stop still ends the pass; a failed save is returned ahead of
      // `stopped`.
      const PassEnd saved = hooks.save ? hooks.save(at) : PassEnd::done;
      if (saved != PassEnd::done) return saved;
      if (stop) return PassEnd::stopped;
    }
    return std::nullopt;
  };

  // The mini-batch step: records gather into a batch, which trains when full
  // (and, short, at the end of the pass); a save comes only between batches.
  std::optional<BatchInProgress> batch;
  const int batch_size = std::max(1, setup.batch_size);
  if (uses_batch_step(setup)) {
    batch.emplace(chosen, setup.threads, batch_size);
    if (!batch->step.ready() || setup.optimizer_state == nullptr) return PassEnd::failed;
  }
  const auto train_batch = [&]() -> std::optional<PassEnd> {
    // Nothing is left over when the last batch was full; returning here also avoids a second stop
    // check and save.
    if (batch->count == 0) return std::nullopt;
    const BatchRecords records{batch->features.data(), batch->labels.data(), batch->class_weights.data(), batch->count};
    batch->step.train(model, *setup.optimizer_state, setup.optimizer, records, step_rate(setup, at),
                      setup.label_smoothing, batch->losses.data());
    const int count = batch->count;
    batch->count = 0;
    // The position moves record by record, so the hook sees each count even though the batch
    // trained as one.
    for (int n = 0; n < count; ++n) {
      at.loss_sum += static_cast<double>(batch->losses[static_cast<std::size_t>(n)]);
      ++at.trained;
      if (hooks.trained) hooks.trained(at, start_ms);
    }
    return after_step(static_cast<std::uint64_t>(count));
  };

  // Trains on one record (or adds it to the batch).
  const auto train = [&](const SampleRecord& sample) -> std::optional<PassEnd> {
    // Labels start at 1; both reading loops reject invalid ones before this index is taken.
    const float class_weight = class_weights[sample.label - 1];
    if (batch) {
      const auto n = static_cast<std::size_t>(batch->count++);
      // Copied because the caller reads the next record into the same `record`.
      std::copy(sample.features, sample.features + INPUT_SIZE, batch->features.data() + n * INPUT_SIZE);
      batch->labels[n] = sample.label;
      batch->class_weights[n] = class_weight;
      return batch->count == batch_size ? train_batch() : std::nullopt;
    }
    const float rate = step_rate(setup, at);
    const float loss =
        threaded ? threaded->train(model, sample.features, sample.label, rate, setup.label_smoothing, class_weight)
                 : train_sample_fused(chosen, model, pending, sample.features, sample.label, rate,
                                      setup.label_smoothing, class_weight);
    at.loss_sum += static_cast<double>(loss);
    ++at.trained;
    if (hooks.trained) hooks.trained(at, start_ms);
    return after_step(1);
  };

  SampleRecord record;
  if (order == nullptr) {
    if (at.next != 0 && !seek_to_record(source, at.next)) return PassEnd::failed;
    // The limit bounds records read, including skipped ones, not records trained; 0 means no
    // limit.
    while (setup.sample_limit == 0 || at.next < setup.sample_limit) {
      if (!read_record(source, record)) break;
      // Advanced before training, so a position saved within train() already points past this
      // record.
      const std::uint64_t index = at.next++;
      if (!is_valid_label(record.label) || is_held_out(index, setup.hold_out)) continue;
      if (const std::optional<PassEnd> end = train(record)) return *end;
    }
  } else {
    // Here `at.next` indexes the order, not the file, and no hold-out test is made: the order
    // alone decides which records train.
    while (at.next < order->size()) {
      if (!seek_to_record(source, (*order)[at.next]) || !read_record(source, record)) break;
      ++at.next;
      if (!is_valid_label(record.label)) continue;  // the file changed since its census
      if (const std::optional<PassEnd> end = train(record)) return *end;
    }
  }
  if (batch) {
    if (const std::optional<PassEnd> end = train_batch()) return *end;
  }
  flush();
  // `at.trained` includes records trained before a resume, so a pass resumed at its very end is
  // still done.
  return at.trained > 0 ? PassEnd::done : PassEnd::failed;
}

// Holds `census` by reference, so it must outlive the returned function. The count at the last
// line starts at 0: a pass resumed at 25000 records prints at its first call, then every 10000.
std::function<void(const RunPosition& at, std::uint32_t pass_start_ms)> progress_lines(const DatasetCensus& census) {
  return [&census, trained_at_last_line = std::uint64_t{0}](const RunPosition& at, std::uint32_t start_ms) mutable {
    if (at.trained < trained_at_last_line) trained_at_last_line = 0;  // a new pass
    if (at.trained - trained_at_last_line < PROGRESS_EVERY) return;
    print_progress(at.epoch, at.trained, census, at.loss_sum, start_ms);
    trained_at_last_line = at.trained;
  };
}
