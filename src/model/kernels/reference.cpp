/*
 * Runs each kernel as plain scalar loops, one float multiply and one add at a time, so the loop
 * order fixes the order of rounding. The vector templates describe themselves by their differences
 * from these functions, so reordering an addition here changes the result they are measured
 * against. A constant table gathers the functions, and the training step receives that same table,
 * so its sweeps come back to these loops.
 */
#include "model/kernels.h"
#include "model/kernels/parameter_update.h"
#include "model/kernels/step_sweeps.h"

namespace {

void dense_forward(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<long>(r) * stride;
    float s = b[r];
    for (int c = 0; c < cols; ++c) s = s + row[c] * x[c];
    // Keeps the sum from before rectification: a NaN sum becomes 0 in `out`, so only `sums` still
    // shows that the row was not finite.
    if (sums != nullptr) sums[r] = s;
    out[r] = (!rectify || s > 0.0f) ? s : 0.0f;
  }
}

// Reads every row, quiet or not: the forward sums only allow a skip.
void backward_update(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows, int cols,
                     int stride, const float* /*sums*/) {
  for (int r = 0; r < rows; ++r) {
    float* row = w + static_cast<long>(r) * stride;
    // Must come before the row's own update, so that `acc` gathers the weights the forward pass
    // used. A zero g[r] still adds its term, which is NaN for an infinite weight.
    for (int c = 0; c < cols; ++c) acc[c] = acc[c] + row[c] * g[r];
    // The product is tested, not g[r] alone, because a tiny gradient times eta can underflow to
    // zero.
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
  // The update uses the previous input `x` and must finish first, since the sums over `next_x`
  // read the new weights.
  update(w, b, g, eta, x, rows, cols, stride);
  dense_forward(w, b, next_x, out, nullptr, rows, cols, stride, true);
}

void dense_forward_batch(const float* w, const float* b, const float* xT, float* outT, int rows, int cols, int stride,
                         int count, int lanes, bool rectify) {
  for (int r = 0; r < rows; ++r) {
    const float* row = w + static_cast<long>(r) * stride;
    for (int n = 0; n < count; ++n) {
      float s = b[r];
      // Input n's column c lies at c * lanes + n: with 64 lanes, column 2 of input 3 is at 131.
      for (int c = 0; c < cols; ++c) s = s + row[c] * xT[static_cast<long>(c) * lanes + n];
      outT[static_cast<long>(r) * lanes + n] = (!rectify || s > 0.0f) ? s : 0.0f;
    }
  }
}

void batch_backward(const float* grad, long grad_row, long grad_inner, const float* w, long w_stride, float* out,
                    long out_stride, int rows, int c0, int c1, int inner) {
  for (int r = 0; r < rows; ++r) {
    for (int c = c0; c < c1; ++c) {
      float s = 0.0f;
      // The two gradient strides allow either layout: grad_row 1 and grad_inner 64 put row 3, term
      // 2 at 3 + 128 = 131.
      for (int t = 0; t < inner; ++t) s = s + w[t * w_stride + c] * grad[r * grad_row + t * grad_inner];
      out[r * out_stride + c] = s;
    }
  }
}

void batch_transpose(const float* in, long in_row, float* out, long out_row, int r0, int r1, int c0, int c1) {
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) out[c * out_row + r] = in[r * in_row + c];
  }
}

void batch_gradient_update(const UpdateConstants& constants, float* w, float* m, float* v, long stride,
                           const float* grad, long grad_row, long grad_inner, const float* x, long x_stride, int rows,
                           int c0, int c1, int count) {
  for (int r = 0; r < rows; ++r) {
    for (int c = c0; c < c1; ++c) {
      float s = 0.0f;
      for (int n = 0; n < count; ++n) {
        const float g = grad[r * grad_row + n * grad_inner];
        // Skipping a zero gradient keeps an infinite or NaN input from turning the sum into NaN.
        if (g != 0.0f) s = s + g * x[n * x_stride + c];
      }
      const long at = r * stride + c;
      // Stand in for state the optimizer does not keep, as update_parameter takes references;
      // whatever it writes to them is dropped.
      float unused_m = 0.0f, unused_v = 0.0f;
      update_parameter<ScalarArithmetic>(constants, w[at], m != nullptr ? m[at] : unused_m,
                                         v != nullptr ? v[at] : unused_v, s);
    }
  }
}

// Declared ahead because the table needs its address and its body needs the table.
float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight);

// Entries are matched by position, so their order must follow the members of Kernels.
constexpr Kernels reference{"reference",           dense_forward,       backward_update, update,
                            update_forward,        dense_forward_batch, train_fused,     batch_backward,
                            batch_gradient_update, batch_transpose};

float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight) {
  return step_sweeps::train_fused(reference, model, pending, features, label, learning_rate, label_smoothing,
                                  class_weight);
}

}  // namespace

const Kernels& reference_kernels() { return reference; }
