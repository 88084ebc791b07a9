// The NEON target (64-bit ARM Advanced SIMD): 4 floats per vector. Built with
// -ffp-contract=off, so every vmulq_f32 and vaddq_f32 below stays a separate
// fmul and fadd (no fused fmla).
#include <arm_neon.h>

#include <algorithm>

#include "model/kernels.h"
#include "model/kernels/forward_batch.h"
#include "model/kernels/row_sweeps.h"
#include "model/kernels/simd_neon.h"
#include "model/kernels/targets.h"
#include "train/step_sweeps.h"

namespace {

constexpr int LANES = Neon::WIDTH;
// How far ahead (in floats) each row stream of the forward pass is
// prefetched: it reads 16 rows side by side.
constexpr int FORWARD_PREFETCH = 64;

// In-register transpose: on entry v[i] holds 4 consecutive columns of row i;
// on exit v[k] holds column k of the 4 rows, row i in lane i. Pure data
// movement, no arithmetic.
inline void transpose4(float32x4_t v[LANES]) {
  const float32x4_t even01 = vtrn1q_f32(v[0], v[1]);  // columns 0 and 2 of rows 0, 1
  const float32x4_t odd01 = vtrn2q_f32(v[0], v[1]);   // columns 1 and 3 of rows 0, 1
  const float32x4_t even23 = vtrn1q_f32(v[2], v[3]);
  const float32x4_t odd23 = vtrn2q_f32(v[2], v[3]);
  const auto pairs = [](float32x4_t a) { return vreinterpretq_f64_f32(a); };
  v[0] = vreinterpretq_f32_f64(vtrn1q_f64(pairs(even01), pairs(even23)));
  v[1] = vreinterpretq_f32_f64(vtrn1q_f64(pairs(odd01), pairs(odd23)));
  v[2] = vreinterpretq_f32_f64(vtrn2q_f64(pairs(even01), pairs(even23)));
  v[3] = vreinterpretq_f32_f64(vtrn2q_f64(pairs(odd01), pairs(odd23)));
}

// One 4-column slice of 4 rows, `count` columns of it (all 4 but at the end
// of a row), added into the row sums: lane i takes column c, c+1, ... of
// row i in turn, one rounded product and one rounded addition each.
template <bool Partial>
inline float32x4_t add_slice(float32x4_t sum, const float* const rows[LANES], int c, const float* x, int count) {
  float32x4_t v[LANES];
  if constexpr (!Partial) {
    for (int i = 0; i < LANES; ++i) {
      if (c % 16 == 0) Neon::prefetch(rows[i] + c + FORWARD_PREFETCH);
      v[i] = vld1q_f32(rows[i] + c);
    }
  } else {
    const Neon::Mask mask = Neon::first(count);
    for (int i = 0; i < LANES; ++i) v[i] = Neon::load(rows[i] + c, mask);
  }
  transpose4(v);
  const int columns = Partial ? count : LANES;
  for (int k = 0; k < columns; ++k) sum = vaddq_f32(sum, vmulq_f32(v[k], vdupq_n_f32(x[c + k])));
  return sum;
}

// s where s > 0, else +0 (-0 and NaN included).
float32x4_t rectified(float32x4_t s) {
  const float32x4_t zero = Neon::zero();
  return vbslq_f32(vcgtq_f32(s, zero), s, zero);
}

// Groups of 4 rows, `Groups` of them side by side so that their chains of
// additions overlap. Rows past `rows` (the last, short group) re-read the
// last row and are never stored.
template <int Groups>
void forward_groups(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                    int stride, bool rectify, int first) {
  const float* row[Groups][LANES];
  float32x4_t sum[Groups];
  Neon::Mask keep[Groups];
  for (int g = 0; g < Groups; ++g) {
    const int base = first + g * LANES;
    keep[g] = Neon::first(std::clamp(rows - base, 0, LANES));
    for (int i = 0; i < LANES; ++i) row[g][i] = w + static_cast<long>(std::min(base + i, rows - 1)) * stride;
    sum[g] = Neon::load(b + base, keep[g]);
  }
  int c = 0;
  for (; c + LANES <= cols; c += LANES) {
    for (int g = 0; g < Groups; ++g) sum[g] = add_slice<false>(sum[g], row[g], c, x, LANES);
  }
  if (c < cols) {
    for (int g = 0; g < Groups; ++g) sum[g] = add_slice<true>(sum[g], row[g], c, x, cols - c);
  }
  for (int g = 0; g < Groups; ++g) {
    if (sums != nullptr) Neon::store(sums + first + g * LANES, sum[g], keep[g]);
    Neon::store(out + first + g * LANES, rectify ? rectified(sum[g]) : sum[g], keep[g]);
  }
}

// Differs from the reference: 4 rows per vector, one row per lane, 4 vectors
// in flight. Rows reach the lanes by in-register 4 x 4 transposes.
// Unchanged: each lane starts from its bias and adds its own products in increasing column.
void dense_forward(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify) {
  constexpr int GROUPS = 4;
  int r = 0;
  for (; r + GROUPS * LANES <= rows; r += GROUPS * LANES) {
    forward_groups<GROUPS>(w, b, x, out, sums, rows, cols, stride, rectify, r);
  }
  for (; r < rows; r += LANES) forward_groups<1>(w, b, x, out, sums, rows, cols, stride, rectify, r);
}

// Groups of 16 rows, the forward pass's four vectors in flight; the last,
// short group masks the lanes past `rows`.
void update_forward(float* w, float* b, const float* g, float eta, const float* x, const float* next_x, float* out,
                    int rows, int cols, int stride) {
  constexpr int GROUPS = 4;
  row_sweeps::update_forward<Neon, GROUPS * LANES>(w, b, g, eta, x, rows, cols, stride, [&](int first) {
    forward_groups<GROUPS>(w, b, next_x, out, nullptr, rows, cols, stride, true, first);
  });
}

// The training step built for this target, its kernels called directly.
float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight);

constexpr Kernels neon{"neon",
                       dense_forward,
                       row_sweeps::backward_update<Neon>,
                       row_sweeps::update<Neon>,
                       update_forward,
                       forward_batch::dense_forward_batch<Neon>,
                       train_fused};

float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight) {
  return step_sweeps::train_fused(neon, model, pending, features, label, learning_rate, label_smoothing, class_weight);
}

}  // namespace

const Kernels& neon_kernels() { return neon; }
