/*
 * Plain scalar loops that set the order of rounding the vector targets keep: a forward sum starts
 * from its bias and adds one product at a time in increasing column. The loops are gathered in one
 * constant table, and train_fused hands that same table to the shared step sweep. Dispatch lists
 * this table last, so best_kernels picks it only when no vector target is supported.
 */
#include "model/kernels.h"
#include "model/kernels/step_sweeps.h"

namespace {

void dense_forward(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<long>(r) * stride;
    float s = b[r];
    for (int c = 0; c < cols; ++c) s = s + row[c] * x[c];
    if (sums != nullptr) sums[r] = s;
    // The comparison is false for NaN, so a rectified NaN sum gives 0 here, while sums keeps the
    // NaN.
    out[r] = (!rectify || s > 0.0f) ? s : 0.0f;
  }
}

// Reads every row, quiet or not: the forward sums only allow a skip.
void backward_update(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows, int cols,
                     int stride, const float* /*sums*/) {
  for (int r = 0; r < rows; ++r) {
    float* row = w + static_cast<long>(r) * stride;
    // Must read the row before the update below changes it. With weight 2, g 0.5, eta 0.5 and x 4,
    // acc gains 1, the step is 0.25 and the weight becomes 1. acc is added to, not cleared.
    for (int c = 0; c < cols; ++c) acc[c] = acc[c] + row[c] * g[r];
    const float step = g[r] * eta;
    if (step == 0.0f) continue;  // a zero step leaves the row as it is, even against NaN or inf inputs
    for (int c = 0; c < cols; ++c) row[c] = row[c] - step * x[c];
    if (b != nullptr) b[r] = b[r] - step;
  }
}

void update(float* w, float* b, const float* g, float eta, const float* x, int rows, int cols, int stride) {
  for (int r = 0; r < rows; ++r) {
    const float step = g[r] * eta;
    if (step == 0.0f) continue;
    float* row = w + static_cast<long>(r) * stride;
    for (int c = 0; c < cols; ++c) row[c] = row[c] - step * x[c];
    b[r] = b[r] - step;
  }
}

void update_forward(float* w, float* b, const float* g, float eta, const float* x, const float* next_x, float* out,
                    int rows, int cols, int stride) {
  // The forward pass must see the new weights and biases, so the whole update comes first.
  update(w, b, g, eta, x, rows, cols, stride);
  dense_forward(w, b, next_x, out, nullptr, rows, cols, stride, true);
}

void dense_forward_batch(const float* w, const float* b, const float* xT, float* outT, int rows, int cols, int stride,
                         int count, int lanes, bool rectify) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<long>(r) * stride;
    for (int n = 0; n < count; ++n) {
      float s = b[r];
      // Column c of input n sits at c * lanes + n: with 64 lanes, column 2 of input 3 is element
      // 131.
      for (int c = 0; c < cols; ++c) s = s + row[c] * xT[static_cast<long>(c) * lanes + n];
      outT[static_cast<long>(r) * lanes + n] = (!rectify || s > 0.0f) ? s : 0.0f;
    }
  }
}

// Declared ahead because the table needs its address and its body needs the table.
float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight);

constexpr Kernels reference{"reference",    dense_forward,       backward_update, update,
                            update_forward, dense_forward_batch, train_fused};

float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight) {
  return step_sweeps::train_fused(reference, model, pending, features, label, learning_rate, label_smoothing,
                                  class_weight);
}

}  // namespace

const Kernels& reference_kernels() { return reference; }
