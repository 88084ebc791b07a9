/*
 * Runs the three-layer network forward, either one record at a time or as a batch, with the
 * arithmetic left to the kernel table passed in. The one-record entry points share one helper and
 * differ in where the hidden activations land: in the model itself, or in the caller's scratch,
 * which leaves the model read-only. A batch is created first, then filled column by column, run,
 * and read back by column. The remaining functions turn scores into probabilities, a loss or a
 * class label.
 */
#include "model/forward.h"

#include <cstdlib>
#include <cstring>

#include "model/kernels/step_sweeps.h"

namespace {

// The three layers, each a matrix-vector pass over its weights, into the
// activation vectors given.
void forward_into(const Kernels& kernels, const TacticalModel& model, const float* features, float* hidden1,
                  float* hidden2, float* hidden2_sums, float* scores) {
  kernels.dense_forward(model.w1, model.b1, features, hidden1, nullptr, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE, true);
  kernels.dense_forward(model.w2, model.b2, hidden1, hidden2, hidden2_sums, HIDDEN2_SIZE, HIDDEN1_SIZE, W2_STRIDE,
                        true);
  // The last flag is false for this layer only: scores stay unrectified, so they may be negative.
  kernels.dense_forward(model.w3, model.b3, hidden2, scores, nullptr, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE, false);
}

}  // namespace

void model_forward_keeping_sums(const Kernels& kernels, TacticalModel& model, const float* features, float* scores,
                                float* hidden2_sums) {
  forward_into(kernels, model, features, model.hidden1, model.hidden2, hidden2_sums, scores);
}

void model_forward_record(const Kernels& kernels, const TacticalModel& model, const float* features, float* scores,
                          RecordScratch& scratch) {
  forward_into(kernels, model, features, scratch.hidden1, scratch.hidden2, nullptr, scores);
}

void model_forward_with(const Kernels& kernels, TacticalModel& model, const float* features, float* scores) {
  model_forward_keeping_sums(kernels, model, features, scores, nullptr);
}

void model_forward(TacticalModel& model, const float* features, float* scores) {
  model_forward_with(best_kernels(), model, features, scores);
}

// The block comes from aligned_alloc, so it must go back through free, not the delete[] that
// unique_ptr would use by default.
void ForwardBatch::Free::operator()(float* block) const { std::free(block); }

bool forward_batch_create(ForwardBatch& batch, int capacity) {
  batch = ForwardBatch{};
  const int stride = whole_lines(capacity);
  // One block holds all four layers' rows. Since stride is a whole number of 64-byte lines, the
  // byte size is a multiple of the alignment, as aligned_alloc requires, and every row starts on a
  // line: a capacity of 20 gives a stride of 32.
  const std::size_t floats = std::size_t{INPUT_SIZE + HIDDEN1_SIZE + HIDDEN2_SIZE + CLASS_COUNT} * stride;
  batch.block.reset(static_cast<float*>(std::aligned_alloc(64, floats * sizeof(float))));
  if (!batch.block) return false;
  std::memset(batch.block.get(), 0, floats * sizeof(float));
  batch.capacity = capacity;
  batch.stride = stride;
  batch.input = batch.block.get();
  batch.hidden1 = batch.input + std::size_t{INPUT_SIZE} * stride;
  batch.hidden2 = batch.hidden1 + std::size_t{HIDDEN1_SIZE} * stride;
  batch.scores = batch.hidden2 + std::size_t{HIDDEN2_SIZE} * stride;
  return true;
}

void set_batch_features(ForwardBatch& batch, int n, const float* features) {
  // Features of one record lie stride floats apart: with a stride of 64, feature 2 of record 5
  // goes to input[2 * 64 + 5] = input[133].
  for (int c = 0; c < INPUT_SIZE; ++c) batch.input[static_cast<long>(c) * batch.stride + n] = features[c];
}

void model_forward_batch_with(const Kernels& kernels, const TacticalModel& model, ForwardBatch& batch, int count) {
  kernels.dense_forward_batch(model.w1, model.b1, batch.input, batch.hidden1, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE,
                              count, batch.stride, true);
  kernels.dense_forward_batch(model.w2, model.b2, batch.hidden1, batch.hidden2, HIDDEN2_SIZE, HIDDEN1_SIZE, W2_STRIDE,
                              count, batch.stride, true);
  kernels.dense_forward_batch(model.w3, model.b3, batch.hidden2, batch.scores, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE,
                              count, batch.stride, false);
}

void model_forward_batch(const TacticalModel& model, ForwardBatch& batch, int count) {
  model_forward_batch_with(best_kernels(), model, batch, count);
}

void batch_scores(const ForwardBatch& batch, int n, float* scores) {
  for (int k = 0; k < CLASS_COUNT; ++k) scores[k] = batch.scores[static_cast<long>(k) * batch.stride + n];
}

std::int32_t predict_class(const float* scores) {
  // Starting from class 1 means a NaN there makes every later comparison false, so the result is
  // 1. Scores 0.2, 0.9, 0.9 followed by smaller ones give 2, as the tie does not pass the strict
  // test.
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

// The training step's own softmax and loss, from the same code the step is built from.
bool softmax_probabilities(const float* scores, float* probabilities) {
  return step_sweeps::softmax_probabilities(scores, probabilities);
}

float sample_loss(const float* probabilities, std::int32_t label) {
  return step_sweeps::sample_loss(probabilities, label);
}
