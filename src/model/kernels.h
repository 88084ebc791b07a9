#pragma once

#include <cstdint>
#include <span>

struct TacticalModel;
struct PendingUpdate;
struct UpdateConstants;

// The hot loops of the forward pass and the training step. Every target
// computes each output element with exactly the operations, in exactly the
// order, of the reference kernels: a target may only work on several
// independent outputs at once, never split or reorder one output's sum, and
// may skip only work proven to leave every bit as it is (backward_update).
struct Kernels {
  const char* name;

  // Every kernel takes `rows` rows of `cols` weights that lie `stride` floats
  // apart (stride >= cols); the floats between a row's end and the next row
  // are never read into a sum and never written.

  // out[r] = b[r] + w[r][0]*x[0] + w[r][1]*x[1] + ... (one rounding per
  // product and per addition, left to right), rectified when `rectify`:
  // a sum that is not greater than 0 (-0.0 and NaN included) becomes +0.0.
  // When `sums` is not null, sums[r] receives the sum before the rectifier.
  void (*dense_forward)(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                        int stride, bool rectify);

  // The backward sweep of one layer fused with its update, row by row, over
  // `cols` columns of its rows (a column block of a wider layer when the
  // layer's rows are longer; w, x and acc then point at its first column):
  //   acc[c] = acc[c] + w[r][c]*g[r]           for every c (rows in increasing r)
  //   then, when step = g[r]*eta is not zero:
  //   w[r][c] = w[r][c] - step*x[c],  b[r] = b[r] - step
  // Each row's weights are read for the sum before the row changes. `b` may
  // be null: the biases are then left as they are (a sweep in column blocks
  // updates them with one block only).
  // `sums` may be null, or hold each row's forward sum (dense_forward's
  // `sums`) taken on these very weights. A finite sum proves its row finite,
  // as one infinite or NaN weight makes every sum that includes it infinite
  // or NaN. A quiet row (g[r] = +-0 and a zero step) with a finite sum adds
  // only +-0 to each acc[c], which changes nothing unless acc[c] is -0.0; so
  // when acc holds no -0.0 a target may skip such rows without reading them.
  void (*backward_update)(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows, int cols,
                          int stride, const float* sums);

  // The update alone: for each row with step = g[r]*eta not zero,
  //   w[r][c] = w[r][c] - step*x[c],  b[r] = b[r] - step
  void (*update)(float* w, float* b, const float* g, float eta, const float* x, int rows, int cols, int stride);

  // update() of one sample fused with the rectified dense_forward() of the
  // next, `next_x`, on the updated weights: each row is updated, then its sum
  // taken, so that one sweep of w serves both. Bit for bit update() followed
  // by dense_forward(w, b, next_x, out, nullptr, rows, cols, stride, true).
  void (*update_forward)(float* w, float* b, const float* g, float eta, const float* x, const float* next_x, float* out,
                         int rows, int cols, int stride);

  // dense_forward for `count` inputs at once, kept transposed: xT[c*lanes + n]
  // is input n's column c, and outT[r*lanes + n] receives
  //   b[r] + w[r][0]*xT[0*lanes + n] + w[r][1]*xT[1*lanes + n] + ...
  // with the very operations and order of dense_forward, rectified when
  // `rectify`. Reads and writes only the first `count` lanes of each row
  // (count <= lanes); outT's rows are the next layer's transposed input.
  void (*dense_forward_batch)(const float* w, const float* b, const float* xT, float* outT, int rows, int cols,
                              int stride, int count, int lanes, bool rectify);

  // The single thread's training step on these kernels (train_sample_fused,
  // src/train/train_step.h), built with the target's instruction set and the
  // kernels called directly (src/model/kernels/step_sweeps.h).
  float (*train_fused)(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                       float learning_rate, float label_smoothing, float class_weight);

  // The mini-batch step's products (batch_products.h). Every sum starts at
  // +0 and adds one rounded product at a time in increasing t.
  //
  // The back-propagated sums of one layer, for rows r in [0, rows) (records)
  // and columns c in [c0, c1) (the layer's inputs):
  //   out[r*out_stride + c] = sum over t < inner of w[t*w_stride + c] * grad[r*grad_row + t*grad_inner]
  void (*batch_backward)(const float* grad, long grad_row, long grad_inner, const float* w, long w_stride, float* out,
                         long out_stride, int rows, int c0, int c1, int inner);

  // A layer's weight gradient summed over `count` records and the update of
  // its weights, for rows r in [0, rows) and columns c in [c0, c1):
  //   sum = sum over n < count, leaving out n where g = grad[r*grad_row + n*grad_inner] is 0, of g * x[n*x_stride + c]
  //   then update_parameter(constants, w[r*stride + c], m[...], v[...], sum)
  // with m and v (null when the optimizer keeps none) at the same offsets as w.
  void (*batch_gradient_update)(const UpdateConstants& constants, float* w, float* m, float* v, long stride,
                                const float* grad, long grad_row, long grad_inner, const float* x, long x_stride,
                                int rows, int c0, int c1, int count);

  // The batch's activations and gradients from one layout to the other (by
  // unit, by record), for rows r in [r0, r1) and columns c in [c0, c1) of `in`:
  //   out[c*out_row + r] = in[r*in_row + c]
  // Data movement only.
  void (*batch_transpose)(const float* in, long in_row, float* out, long out_row, int r0, int r1, int c0, int c1);
};

// The literal scalar loops: the yardstick every other target must match bit for bit.
const Kernels& reference_kernels();

// Every target this build holds that the running CPU supports, widest first;
// the reference kernels are always the last entry.
std::span<const Kernels* const> supported_kernels();

// The fastest supported target.
const Kernels& best_kernels();
