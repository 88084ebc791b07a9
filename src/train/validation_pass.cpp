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

PassEnd validate_records(const RunSetup& setup, TacticalModel& model, const std::function<bool()>& stop_requested,
                         ValidationTotals& totals) {
  totals = {};
  const bool own_file = setup.validation_path != nullptr;
  if (!own_file && setup.hold_out.interval == 0) return PassEnd::done;
  const HoldOut hold_out = own_file ? HoldOut{1, 0} : setup.hold_out;
  const std::uint64_t limit = own_file ? 0 : setup.sample_limit;
  OpenedDataset dataset = open_dataset(own_file ? setup.validation_path : setup.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return PassEnd::unreadable;

  // Validation records wait in the batch until it is full (or the stream
  // ends), then one sweep of the weights serves them all. Should the batch's
  // scratch not be had, each record goes through the forward pass alone: the
  // figures are the same either way.
  ForwardBatch batch;
  const bool batched = forward_batch_create(batch, FORWARD_BATCH);
  std::optional<ThreadTeam> team;  // its threads end with the pass
  if (batched && setup.threads > 1) team.emplace(setup.threads);
  std::int32_t labels[FORWARD_BATCH];
  int waiting = 0;
  float scores[CLASS_COUNT];
  float probabilities[CLASS_COUNT];
  const auto count = [&](std::int32_t label) {
    if (predict_class(scores) == label) ++totals.correct;
    ++totals.evaluated;
    if (softmax_probabilities(scores, probabilities)) {
      totals.loss_sum += static_cast<double>(sample_loss(probabilities, label));
    }
  };
  bool stopped = false;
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
    stopped = stop_requested && stop_requested();
  };

  SampleRecord record;
  std::FILE* file = dataset.file.get();
  for (std::uint64_t index = 0; !stopped && (limit == 0 || index < limit) && read_sample(file, record); ++index) {
    if (!is_valid_label(record.label) || !is_held_out(index, hold_out)) continue;
    if (!batched) {
      model_forward(model, record.features, scores);
      count(record.label);
      continue;
    }
    set_batch_features(batch, waiting, record.features);
    labels[waiting++] = record.label;
    if (waiting == FORWARD_BATCH) evaluate_batch();
  }
  if (waiting > 0 && !stopped) evaluate_batch();
  return stopped ? PassEnd::stopped : PassEnd::done;
}

int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated, int threads) {
  ValidationTotals totals;
  const PassEnd end = validate_records(setup_from_options(options, threads), model, nullptr, totals);
  correct = totals.correct;
  evaluated = totals.evaluated;
  return end == PassEnd::done ? 1 : 0;
}
