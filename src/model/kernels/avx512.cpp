// The AVX-512 target: 16 floats per vector. Built with -mavx512f and
// -ffp-contract=off, so every _mm512_mul_ps and _mm512_add_ps below stays a
// separately rounded multiply and add (no fused multiply-add).
#include <immintrin.h>

#include <algorithm>

#include "model/kernels.h"
#include "model/kernels/forward_batch.h"
#include "model/kernels/row_sweeps.h"
#include "model/kernels/simd_avx512.h"
#include "model/kernels/targets.h"
#include "train/step_sweeps.h"

namespace {

constexpr int LANES = 16;
// How far ahead (in floats) each row stream of the forward pass is
// prefetched: it reads 16 rows side by side, more streams than the hardware
// prefetcher follows well.
constexpr int FORWARD_PREFETCH = 128;

// In-register transpose, for the last, partial slice of a row: on entry v[i]
// holds 16 consecutive columns of row i; on exit v[k] holds column k of the
// 16 rows, row i in lane i. Pure data movement, no arithmetic.
inline void transpose16(__m512 v[LANES]) {
  __m512 t[LANES];
  for (int i = 0; i < LANES; i += 2) {
    t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < LANES; i += 4) {
    const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
    const __m512d c = _mm512_castps_pd(t[i + 2]), d = _mm512_castps_pd(t[i + 3]);
    v[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    v[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    v[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    v[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  // v[4g+e], 128-bit block a: column 4a+e of rows 4g..4g+3.
  for (int e = 0; e < 4; ++e) {
    t[e] = _mm512_shuffle_f32x4(v[e], v[4 + e], 0x88);
    t[4 + e] = _mm512_shuffle_f32x4(v[e], v[4 + e], 0xDD);
    t[8 + e] = _mm512_shuffle_f32x4(v[8 + e], v[12 + e], 0x88);
    t[12 + e] = _mm512_shuffle_f32x4(v[8 + e], v[12 + e], 0xDD);
  }
  for (int e = 0; e < 4; ++e) {
    v[e] = _mm512_shuffle_f32x4(t[e], t[8 + e], 0x88);
    v[8 + e] = _mm512_shuffle_f32x4(t[e], t[8 + e], 0xDD);
    v[4 + e] = _mm512_shuffle_f32x4(t[4 + e], t[12 + e], 0x88);
    v[12 + e] = _mm512_shuffle_f32x4(t[4 + e], t[12 + e], 0xDD);
  }
}

// Eight columns of 16 rows, col[k] holding column c+k with row i in lane i:
// 256-bit loads put rows i and i+8 side by side in one register, which does
// the widest stage of the transpose; three in-register stages do the rest.
// Pure data movement, no arithmetic.
inline void eight_columns(const float* const rows[LANES], int c, __m512 col[8]) {
  __m512 a[8], t[8];
  for (int i = 0; i < 8; ++i) {
    const __m512d low = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(rows[i] + c)));
    a[i] = _mm512_castpd_ps(_mm512_insertf64x4(low, _mm256_castps_pd(_mm256_loadu_ps(rows[i + 8] + c)), 1));
  }
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm512_unpacklo_ps(a[i], a[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(a[i], a[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    const __m512d p = _mm512_castps_pd(t[i]), q = _mm512_castps_pd(t[i + 1]);
    const __m512d r = _mm512_castps_pd(t[i + 2]), s = _mm512_castps_pd(t[i + 3]);
    a[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(p, r));
    a[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(p, r));
    a[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(q, s));
    a[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(q, s));
  }
  const __m512i even = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i odd = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  for (int e = 0; e < 4; ++e) {
    col[e] = _mm512_permutex2var_ps(a[e], even, a[4 + e]);
    col[4 + e] = _mm512_permutex2var_ps(a[e], odd, a[4 + e]);
  }
}

// One 16-column slice of 16 rows, `count` columns of it (all 16 but at the
// end of a row), added into the row sums: lane i takes column c, c+1, ...
// of row i in turn, one rounded product and one rounded addition each.
template <bool Partial>
inline __m512 add_slice(__m512 sum, const float* const rows[LANES], int c, const float* x, int count) {
  if constexpr (!Partial) {
    for (int i = 0; i < LANES; ++i) Avx512::prefetch(rows[i] + c + FORWARD_PREFETCH);
    for (int half = 0; half < LANES; half += 8) {
      __m512 col[8];
      eight_columns(rows, c + half, col);
      for (int k = 0; k < 8; ++k) sum = _mm512_add_ps(sum, _mm512_mul_ps(col[k], _mm512_set1_ps(x[c + half + k])));
    }
  } else {
    const __mmask16 mask = Avx512::first(count);
    __m512 v[LANES];
    for (int i = 0; i < LANES; ++i) v[i] = _mm512_maskz_loadu_ps(mask, rows[i] + c);
    transpose16(v);
    for (int k = 0; k < count; ++k) sum = _mm512_add_ps(sum, _mm512_mul_ps(v[k], _mm512_set1_ps(x[c + k])));
  }
  return sum;
}

__m512 rectified(__m512 s) { return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ), s); }

// One group of 16 rows, row i in lane i. Lanes past `rows` (the last, short
// group) re-read the last row and are never stored. One group at a time
// measured fastest: a second group in flight doubles the row streams and the
// register pressure, while out-of-order execution already overlaps the next
// slice's loads and transpose with the current chain of additions.
void forward_group(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify, int first) {
  const float* row[LANES];
  const __mmask16 keep = Avx512::first(std::min(rows - first, LANES));
  for (int i = 0; i < LANES; ++i) row[i] = w + static_cast<long>(std::min(first + i, rows - 1)) * stride;
  __m512 sum = _mm512_maskz_loadu_ps(keep, b + first);
  int c = 0;
  for (; c + LANES <= cols; c += LANES) sum = add_slice<false>(sum, row, c, x, LANES);
  if (c < cols) sum = add_slice<true>(sum, row, c, x, cols - c);
  if (sums != nullptr) _mm512_mask_storeu_ps(sums + first, keep, sum);
  _mm512_mask_storeu_ps(out + first, keep, rectify ? rectified(sum) : sum);
}

// Differs from the reference: 16 rows per vector, one row per lane, brought into
// the lanes by paired 256-bit loads and in-register transposes.
// Unchanged: each lane starts from its bias and adds its own products in increasing column.
void dense_forward(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify) {
  for (int r = 0; r < rows; r += LANES) forward_group(w, b, x, out, sums, rows, cols, stride, rectify, r);
}

void update_forward(float* w, float* b, const float* g, float eta, const float* x, const float* next_x, float* out,
                    int rows, int cols, int stride) {
  row_sweeps::update_forward<Avx512, LANES>(w, b, g, eta, x, rows, cols, stride, [&](int first) {
    forward_group(w, b, next_x, out, nullptr, rows, cols, stride, true, first);
  });
}

// The training step built for this target, its kernels called directly.
float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight);

constexpr Kernels avx512{"avx512",
                         dense_forward,
                         row_sweeps::backward_update<Avx512>,
                         row_sweeps::update<Avx512>,
                         update_forward,
                         forward_batch::dense_forward_batch<Avx512>,
                         train_fused};

float train_fused(TacticalModel& model, PendingUpdate& pending, const float* features, std::int32_t label,
                  float learning_rate, float label_smoothing, float class_weight) {
  return step_sweeps::train_fused(avx512, model, pending, features, label, learning_rate, label_smoothing,
                                  class_weight);
}

}  // namespace

const Kernels& avx512_kernels() { return avx512; }
