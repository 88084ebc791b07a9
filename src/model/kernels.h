#pragma once

#include <span>

// The hot loops of the forward pass and the training step. Every target
// computes each output element with exactly the operations, in exactly the
// order, of the reference kernels: a target may only work on several
// independent outputs at once, never split or reorder one output's sum.
struct Kernels {
  const char* name;

  // out[r] = b[r] + w[r][0]*x[0] + w[r][1]*x[1] + ... (one rounding per
  // product and per addition, left to right), rectified when `rectify`:
  // a sum that is not greater than 0 (-0.0 and NaN included) becomes +0.0.
  void (*dense_forward)(const float* w, const float* b, const float* x, float* out, int rows, int cols,
                        bool rectify);

  // The backward sweep of one layer fused with its update, row by row:
  //   acc[c] = acc[c] + w[r][c]*g[r]           for every c (rows in increasing r)
  //   then, when step = g[r]*eta is not zero:
  //   w[r][c] = w[r][c] - step*x[c],  b[r] = b[r] - step
  // Each row's weights are read for the sum before the row changes.
  void (*backward_update)(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows,
                          int cols);

  // The update alone: for each row with step = g[r]*eta not zero,
  //   w[r][c] = w[r][c] - step*x[c],  b[r] = b[r] - step
  void (*update)(float* w, float* b, const float* g, float eta, const float* x, int rows, int cols);
};

// The literal scalar loops: the yardstick every other target must match bit for bit.
const Kernels& reference_kernels();

// Every target this build holds that the running CPU supports, widest first;
// the reference kernels are always the last entry.
std::span<const Kernels* const> supported_kernels();

// The fastest supported target.
const Kernels& best_kernels();
