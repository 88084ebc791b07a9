#include "train/validation_pass.h"

#include <algorithm>
#include <optional>

#include "data/dataset.h"
#include "model/forward.h"
#include "train/row_shares.h"
#include "train/thread_team.h"

void model_forward_batch_on_team(ThreadTeam& team, const Kernels& kernels, const TacticalModel& model,
                                 ForwardBatch& batch, int count) {
  const long stride = batch.stride;
  auto task = [&](int member) {
    // This member's rows of one hidden layer, for every record of the batch.
    auto hidden_layer = [&](const float* w, const float* b, int stride_w, const float* in, float* out, int rows,
                            int cols) {
      const int first = share_start(rows, team.size(), member);
      const int end = share_start(rows, team.size(), member + 1);
      kernels.dense_forward_batch(w + first * long{stride_w}, b + first, in, out + first * stride, end - first, cols,
                                  stride_w, count, batch.stride, true);
      team.sync();
    };
    hidden_layer(model.w1, model.b1, W1_STRIDE, batch.input, batch.hidden1, HIDDEN1_SIZE, INPUT_SIZE);
    hidden_layer(model.w2, model.b2, W2_STRIDE, batch.hidden1, batch.hidden2, HIDDEN2_SIZE, HIDDEN1_SIZE);
    if (member == 0) {
      kernels.dense_forward_batch(model.w3, model.b3, batch.hidden2, batch.scores, CLASS_COUNT, HIDDEN2_SIZE,
                                  W3_STRIDE, count, batch.stride, false);
    }
  };
  team.run(task);
}

int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated, int threads) {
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
  std::optional<ThreadTeam> team;  // its threads end with the pass
  if (batched && threads > 1) team.emplace(threads);
  std::int32_t labels[FORWARD_BATCH];
  int waiting = 0;
  float scores[CLASS_COUNT];
  const auto count = [&](std::int32_t label) {
    if (predict_class(scores) == label) ++correct;
    ++evaluated;
  };
  const auto evaluate_batch = [&] {
    if (team) {
      model_forward_batch_on_team(*team, best_kernels(), model, batch, waiting);
    } else {
      model_forward_batch(model, batch, waiting);
    }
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
