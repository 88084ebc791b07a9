/*
 * Trains one mini-batch in two stages: each record goes forward and back through the three layers
 * while the parameters stay fixed, then the layers are updated one after another. The first stage
 * leaves activations and gradients in per-layer arrays, one row per record, and the second reads
 * only those and the batch's features. The order of additions is part of the result, since float
 * sums can change when their terms are regrouped.
 */
#include "train/batch_reference.h"

#include <algorithm>
#include <vector>

#include "train/train_step.h"

namespace {

// Rows x cols weights `stride` apart and their biases, with the per-record
// gradients of their receiving units (grad[n * rows + r]) and the inputs
// they receive (input[n * cols + c]).
struct LayerUpdate {
  float* w;
  float* b;
  std::size_t w_offset;  // of w and b in the block, for the optimizer state
  std::size_t b_offset;
  int rows;
  int cols;
  int stride;
  const float* grad;
  const float* input;
};

// An empty slot gives a null pointer, which update_one takes to mean that there is no such state.
float* state_at(const LineFloats& slot, std::size_t offset) { return slot ? slot.get() + offset : nullptr; }

// A null m or v is replaced by a local zero, so one update_parameter call also serves a state with
// empty slots.
void update_one(const UpdateConstants& c, float& p, float* m, float* v, float sum) {
  float unused_m = 0.0f, unused_v = 0.0f;
  update_parameter<ScalarArithmetic>(c, p, m != nullptr ? *m : unused_m, v != nullptr ? *v : unused_v, sum);
}

// Each row's sums side by side (sums[c]), the records added in batch order.
void update_layer(const UpdateConstants& c, OptimizerState& state, const LayerUpdate& layer, int count) {
  std::vector<float> sums(static_cast<std::size_t>(layer.cols));
  for (int r = 0; r < layer.rows; ++r) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    float bias_sum = 0.0f;
    for (int n = 0; n < count; ++n) {
      const float g = layer.grad[static_cast<long>(n) * layer.rows + r];
      // The test matches -0 too, and skipping keeps an infinite input from turning the sums into
      // NaN through 0 * infinity.
      if (g == 0.0f) continue;  // this record leaves the row's sums as they are
      const float* input = layer.input + static_cast<long>(n) * layer.cols;
      for (int col = 0; col < layer.cols; ++col) sums[col] = sums[col] + g * input[col];
      bias_sum = bias_sum + g;
    }
    for (int col = 0; col < layer.cols; ++col) {
      // The optimizer state is indexed like the parameter block, padding included, so rows are a
      // stride apart here and not cols.
      const std::size_t at = layer.w_offset + static_cast<std::size_t>(r) * layer.stride + col;
      update_one(c, layer.w[static_cast<long>(r) * layer.stride + col], state_at(state.first, at),
                 state_at(state.second, at), sums[col]);
    }
    const std::size_t at = layer.b_offset + static_cast<std::size_t>(r);
    update_one(c, layer.b[r], state_at(state.first, at), state_at(state.second, at), bias_sum);
  }
}

// out[r] = b[r] + w[r][0] x[0] + ... in increasing column, rectified when asked.
void dense(const float* w, const float* b, const float* x, float* out, int rows, int cols, int stride, bool rectify) {
  for (int r = 0; r < rows; ++r) {
    float s = b[r];
    for (int c = 0; c < cols; ++c) s = s + w[static_cast<long>(r) * stride + c] * x[c];
    // When rectifying, a NaN sum fails the comparison and comes out as 0; otherwise the sum passes
    // unchanged.
    out[r] = !rectify || s > 0.0f ? s : 0.0f;
  }
}

}  // namespace

void train_batch_reference(TacticalModel& model, OptimizerState& state, const OptimizerSettings& settings,
                           const BatchRecords& batch, float rate, float label_smoothing, float* losses) {
  const int count = batch.count;
  std::vector<float> h1(static_cast<std::size_t>(count) * HIDDEN1_SIZE),
      h2(static_cast<std::size_t>(count) * HIDDEN2_SIZE);
  std::vector<float> g3(static_cast<std::size_t>(count) * CLASS_COUNT, 0.0f);
  std::vector<float> g2(static_cast<std::size_t>(count) * HIDDEN2_SIZE, 0.0f);
  std::vector<float> g1(static_cast<std::size_t>(count) * HIDDEN1_SIZE, 0.0f);

  for (int n = 0; n < count; ++n) {
    const float* x = batch.features + static_cast<long>(n) * INPUT_SIZE;
    float* a1 = h1.data() + static_cast<long>(n) * HIDDEN1_SIZE;
    float* a2 = h2.data() + static_cast<long>(n) * HIDDEN2_SIZE;
    float scores[CLASS_COUNT];
    dense(model.w1, model.b1, x, a1, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE, true);
    dense(model.w2, model.b2, a1, a2, HIDDEN2_SIZE, HIDDEN1_SIZE, W2_STRIDE, true);
    dense(model.w3, model.b3, a2, scores, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE, false);

    float* out = g3.data() + static_cast<long>(n) * CLASS_COUNT;
    losses[n] = 0.0f;
    if (!output_gradient(scores, batch.labels[n], label_smoothing, batch.class_weights[n], out, losses[n])) {
      // Zeros in this row make update_layer skip the record for the output layer, whatever
      // output_gradient left there.
      for (int k = 0; k < CLASS_COUNT; ++k) out[k] = 0.0f;
      continue;  // no gradient: g2 and g1 stay 0
    }
    float* d2 = g2.data() + static_cast<long>(n) * HIDDEN2_SIZE;
    for (int j = 0; j < HIDDEN2_SIZE; ++j) {
      float s = 0.0f;
      for (int k = 0; k < CLASS_COUNT; ++k) s = s + out[k] * model.w3[static_cast<long>(k) * W3_STRIDE + j];
      d2[j] = hidden_gradient(s, a2[j]);
    }
    float* d1 = g1.data() + static_cast<long>(n) * HIDDEN1_SIZE;
    // Every unit's sum side by side in d1, each adding the rows of w2 in increasing j.
    for (int i = 0; i < HIDDEN1_SIZE; ++i) d1[i] = 0.0f;
    // Going through w2 row by row gives each d1[i] the same additions in the same order as a loop
    // down column i, but reads memory in sequence.
    for (int j = 0; j < HIDDEN2_SIZE; ++j) {
      const float* row = model.w2 + static_cast<long>(j) * W2_STRIDE;
      for (int i = 0; i < HIDDEN1_SIZE; ++i) d1[i] = d1[i] + row[i] * d2[j];
    }
    for (int i = 0; i < HIDDEN1_SIZE; ++i) d1[i] = hidden_gradient(d1[i], a1[i]);
  }

  // Called once per step, so the three layers share the same constants. Every gradient has been
  // formed with the old w2 and w3 by now, so changing the parameters can no longer affect it.
  const UpdateConstants c = begin_update(settings, state, count, rate);
  update_layer(c, state,
               {model.w3, model.b3, W3_LAYOUT.block_offset, B3_LAYOUT.block_offset, CLASS_COUNT, HIDDEN2_SIZE,
                W3_STRIDE, g3.data(), h2.data()},
               count);
  update_layer(c, state,
               {model.w2, model.b2, W2_LAYOUT.block_offset, B2_LAYOUT.block_offset, HIDDEN2_SIZE, HIDDEN1_SIZE,
                W2_STRIDE, g2.data(), h1.data()},
               count);
  // The raw features serve as this layer's inputs, as their rows lie INPUT_SIZE apart, the cols
  // that update_layer steps by.
  update_layer(c, state,
               {model.w1, model.b1, W1_LAYOUT.block_offset, B1_LAYOUT.block_offset, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE,
                g1.data(), batch.features},
               count);
}
