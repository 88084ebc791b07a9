// The AVX2 target: 8 floats per vector. Built with -mavx2 and
// -ffp-contract=off, so every _mm256_mul_ps and _mm256_add_ps below stays a
// separately rounded multiply and add (no fused multiply-add).
#include <immintrin.h>

#include <algorithm>

#include "model/kernels.h"
#include "model/kernels/forward_batch.h"
#include "model/kernels/row_sweeps.h"
#include "model/kernels/simd_avx2.h"
#include "model/kernels/targets.h"
#include "train/step_sweeps.h"

namespace {

constexpr int LANES = 8;
// How far ahead (in floats) each row stream of the forward pass is
// prefetched: it reads 16 rows side by side, more streams than the hardware
// prefetcher follows well.
constexpr int FORWARD_PREFETCH = 128;

// In-register transpose, for the last, partial slice of a row: on entry v[i]
// holds 8 consecutive columns of row i; on exit v[k] holds column k of the
// 8 rows, row i in lane i. Pure data movement, no arithmetic.
inline void transpose8(__m256 v[LANES]) {
  __m256 t[LANES];
  for (int i = 0; i < LANES; i += 2) {
    t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < LANES; i += 4) {
    v[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    v[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    v[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    v[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  // v[4g+e], 128-bit half a: column 4a+e of rows 4g..4g+3.
  for (int e = 0; e < 4; ++e) {
    t[e] = _mm256_permute2f128_ps(v[e], v[4 + e], 0x20);
    t[4 + e] = _mm256_permute2f128_ps(v[e], v[4 + e], 0x31);
  }
  for (int i = 0; i < LANES; ++i) v[i] = t[i];
}

// Four columns of 8 rows, col[k] holding column c+k with row i in lane i:
// 128-bit loads put rows i and i+4 side by side in one register, which does
// the widest stage of the transpose; two in-register stages do the rest.
// Pure data movement, no arithmetic.
inline void four_columns(const float* const rows[LANES], int c, __m256 col[4]) {
  __m256 a[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[i] + c)), _mm_loadu_ps(rows[i + 4] + c), 1);
  }
  const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
  const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
  col[0] = _mm256_shuffle_ps(t0, t2, 0x44);
  col[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
  col[2] = _mm256_shuffle_ps(t1, t3, 0x44);
  col[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// One 8-column slice of 8 rows, `count` columns of it (all 8 but at the end
// of a row), added into the row sums: lane i takes column c, c+1, ... of
// row i in turn, one rounded product and one rounded addition each.
template <bool Partial>
inline __m256 add_slice(__m256 sum, const float* const rows[LANES], int c, const float* x, int count) {
  if constexpr (!Partial) {
    for (int i = 0; i < LANES; ++i) Avx2::prefetch(rows[i] + c + FORWARD_PREFETCH);
    for (int half = 0; half < LANES; half += 4) {
      __m256 col[4];
      four_columns(rows, c + half, col);
      for (int k = 0; k < 4; ++k) sum = _mm256_add_ps(sum, _mm256_mul_ps(col[k], _mm256_set1_ps(x[c + half + k])));
    }
  } else {
    __m256 v[LANES];
    const __m256i mask = Avx2::first(count);
    for (int i = 0; i < LANES; ++i) v[i] = _mm256_maskload_ps(rows[i] + c, mask);
    transpose8(v);
    for (int k = 0; k < count; ++k) sum = _mm256_add_ps(sum, _mm256_mul_ps(v[k], _mm256_set1_ps(x[c + k])));
  }
  return sum;
}

__m256 rectified(__m256 s) { return _mm256_and_ps(_mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ), s); }

// Groups of 8 rows, `Groups` of them side by side so that their chains of
// additions overlap. Rows past `rows` (the last, short group) re-read the
// last row and are never stored.
template <int Groups>
void forward_groups(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                    int stride, bool rectify, int first) {
  const float* row[Groups][LANES];
  __m256 sum[Groups];
  __m256i keep[Groups];
  for (int g = 0; g < Groups; ++g) {
    const int base = first + g * LANES;
    keep[g] = Avx2::first(std::clamp(rows - base, 0, LANES));
    for (int i = 0; i < LANES; ++i) row[g][i] = w + static_cast<long>(std::min(base + i, rows - 1)) * stride;
    sum[g] = _mm256_maskload_ps(b + base, keep[g]);
  }
  int c = 0;
  for (; c + LANES <= cols; c += LANES) {
    for (int g = 0; g < Groups; ++g) sum[g] = add_slice<false>(sum[g], row[g], c, x, LANES);
  }
  if (c < cols) {
    for (int g = 0; g < Groups; ++g) sum[g] = add_slice<true>(sum[g], row[g], c, x, cols - c);
  }
  for (int g = 0; g < Groups; ++g) {
    if (sums != nullptr) _mm256_maskstore_ps(sums + first + g * LANES, keep[g], sum[g]);
    _mm256_maskstore_ps(out + first + g * LANES, keep[g], rectify ? rectified(sum[g]) : sum[g]);
  }
}

// Differs from the reference: 8 rows per vector, one row per lane, 2 vectors in flight.
// Rows reach the lanes by paired 128-bit loads and in-register transposes.
// Unchanged: each lane starts from its bias and adds its own products in increasing column.
void dense_forward(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify) {
  constexpr int GROUPS = 2;
  int r = 0;
  for (; r + GROUPS * LANES <= rows; r += GROUPS * LANES) {
    forward_groups<GROUPS>(w, b, x, out, sums, rows, cols, stride, rectify, r);
  }
  for (; r < rows; r += LANES) forward_groups<1>(w, b, x, out, sums, rows, cols, stride, rectify, r);
}

// Groups of 16 rows, the forward pass's two vectors in flight; the last,
// short group masks the lanes past `rows`.
void update_forward(float* w, float* b, const float* g, float eta, const float* x, const float* next_x, float* out,
                    int rows, int cols, int stride) {
  constexpr int GROUPS = 2;
  row_sweeps::update_forward<Avx2, GROUPS * LANES>(w, b, g, eta, x, rows, cols, stride, [&](int first) {
    forward_groups<GROUPS>(w, b, next_x, out, nullptr, rows, cols, stride, true, first);
  });
}

// The training step built for this target, its kernels called directly.
float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight);

constexpr Kernels avx2{"avx2",
                       dense_forward,
                       row_sweeps::backward_update<Avx2>,
                       row_sweeps::update<Avx2>,
                       update_forward,
                       forward_batch::dense_forward_batch<Avx2>,
                       train_fused};

float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight) {
  return step_sweeps::train_fused(avx2, model, pending, features, label, learning_rate, label_smoothing, class_weight);
}

}  // namespace

const Kernels& avx2_kernels() { return avx2; }
