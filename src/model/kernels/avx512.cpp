// The AVX-512 target: 16 floats per vector. Built with -mavx512f and
// -ffp-contract=off, so every _mm512_mul_ps and _mm512_add_ps below stays a
// separately rounded multiply and add (no fused multiply-add).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/kernels.h"
#include "model/kernels/forward_batch.h"
#include "model/kernels/targets.h"

namespace {

constexpr int LANES = 16;
// How far ahead (in floats) each row stream is prefetched. The forward pass
// reads 16 rows side by side and the backward sweep 8, more streams than the
// hardware prefetcher follows well; these distances measured best here.
constexpr int FORWARD_PREFETCH = 128;
constexpr int BACKWARD_PREFETCH = 256;
// Moving rows prefetched ahead by the update.
constexpr int UPDATE_ROWS_AHEAD = 8;
// Rows per sweep of the backward accumulators.
constexpr int BACKWARD_ROWS = 8;
static_assert(BACKWARD_ROWS == 8, "the last rows go in sweeps of 4, 2 and 1");

// A hint only: never faults, so it may point past the end of the block.
inline void prefetch(const float* address) {
  const auto where = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(address));
  _mm_prefetch(where, _MM_HINT_T0);
}

__mmask16 first_lanes(int count) { return static_cast<__mmask16>((1u << count) - 1u); }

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
    for (int i = 0; i < LANES; ++i) prefetch(rows[i] + c + FORWARD_PREFETCH);
    for (int half = 0; half < LANES; half += 8) {
      __m512 col[8];
      eight_columns(rows, c + half, col);
      for (int k = 0; k < 8; ++k) sum = _mm512_add_ps(sum, _mm512_mul_ps(col[k], _mm512_set1_ps(x[c + half + k])));
    }
  } else {
    const __mmask16 mask = first_lanes(count);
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
                   bool rectify, int first) {
  const float* row[LANES];
  const __mmask16 keep = first_lanes(std::min(rows - first, LANES));
  for (int i = 0; i < LANES; ++i) row[i] = w + static_cast<long>(std::min(first + i, rows - 1)) * cols;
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
                   bool rectify) {
  for (int r = 0; r < rows; r += LANES) forward_group(w, b, x, out, sums, rows, cols, rectify, r);
}

// Updates one row slice in place: w = w - step*x, two rounded operations.
inline __m512 stepped(__m512 weights, __m512 step, __m512 x) {
  return _mm512_sub_ps(weights, _mm512_mul_ps(step, x));
}

// `Rows` rows (indices in increasing order) in one sweep of acc: per column
// the rows are added in increasing r, and each row is read once for both its
// sum and its update.
template <int Rows>
void backward_rows(float* w, float* b, const float* g, float eta, const float* x, float* acc, const int* index,
                   int cols) {
  float* row[Rows];
  __m512 grad[Rows], step[Rows];
  bool moves[Rows];
  for (int k = 0; k < Rows; ++k) {
    row[k] = w + static_cast<long>(index[k]) * cols;
    grad[k] = _mm512_set1_ps(g[index[k]]);
    const float s = g[index[k]] * eta;
    step[k] = _mm512_set1_ps(s);
    moves[k] = s != 0.0f;
  }
  int c = 0;
  for (; c + LANES <= cols; c += LANES) {
    __m512 a = _mm512_loadu_ps(acc + c);
    const __m512 xs = _mm512_loadu_ps(x + c);
    for (int k = 0; k < Rows; ++k) {
      prefetch(row[k] + c + BACKWARD_PREFETCH);
      const __m512 weights = _mm512_loadu_ps(row[k] + c);
      a = _mm512_add_ps(a, _mm512_mul_ps(weights, grad[k]));
      if (moves[k]) _mm512_storeu_ps(row[k] + c, stepped(weights, step[k], xs));
    }
    _mm512_storeu_ps(acc + c, a);
  }
  if (c < cols) {
    const __mmask16 mask = first_lanes(cols - c);
    __m512 a = _mm512_maskz_loadu_ps(mask, acc + c);
    const __m512 xs = _mm512_maskz_loadu_ps(mask, x + c);
    for (int k = 0; k < Rows; ++k) {
      const __m512 weights = _mm512_maskz_loadu_ps(mask, row[k] + c);
      a = _mm512_add_ps(a, _mm512_mul_ps(weights, grad[k]));
      if (moves[k]) _mm512_mask_storeu_ps(row[k] + c, mask, stepped(weights, step[k], xs));
    }
    _mm512_mask_storeu_ps(acc + c, mask, a);
  }
  for (int k = 0; k < Rows; ++k) {
    const float s = g[index[k]] * eta;
    if (s != 0.0f) b[index[k]] = b[index[k]] - s;
  }
}

// True when no acc[c] is -0.0 (the one value a +-0 term would change).
bool free_of_negative_zero(const float* acc, int cols) {
  const __m512i negative_zero = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  __mmask16 found = 0;
  int c = 0;
  for (; c + LANES <= cols; c += LANES) {
    found |= _mm512_cmpeq_epi32_mask(_mm512_castps_si512(_mm512_loadu_ps(acc + c)), negative_zero);
  }
  if (c < cols) {
    const __mmask16 mask = first_lanes(cols - c);
    found |= _mm512_mask_cmpeq_epi32_mask(mask, _mm512_castps_si512(_mm512_maskz_loadu_ps(mask, acc + c)),
                                          negative_zero);
  }
  return found == 0;
}

// Differs from the reference: 16 columns per vector, 8 rows per sweep of acc,
// each row updated in the pass that reads it, quiet rows with finite sums skipped.
// Unchanged: every acc[c] still adds rows in increasing r; a skipped row's terms are +-0 (see kernels.h).
void backward_update(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows, int cols,
                     const float* sums) {
  const bool skip_quiet = sums != nullptr && free_of_negative_zero(acc, cols);
  int batch[BACKWARD_ROWS];
  int count = 0;
  for (int r = 0; r < rows; ++r) {
    if (skip_quiet && g[r] == 0.0f && g[r] * eta == 0.0f && std::isfinite(sums[r])) continue;
    batch[count++] = r;
    if (count == BACKWARD_ROWS) {
      backward_rows<BACKWARD_ROWS>(w, b, g, eta, x, acc, batch, cols);
      count = 0;
    }
  }
  int done = 0;
  if (count - done >= 4) backward_rows<4>(w, b, g, eta, x, acc, batch + done, cols), done += 4;
  if (count - done >= 2) backward_rows<2>(w, b, g, eta, x, acc, batch + done, cols), done += 2;
  if (count - done >= 1) backward_rows<1>(w, b, g, eta, x, acc, batch + done, cols);
}

// The next row at or after `r` whose step is not zero (`rows` if none).
int next_moving_row(const float* g, float eta, int r, int rows) {
  while (r < rows && g[r] * eta == 0.0f) ++r;
  return r;
}

void prefetch_row(const float* row, int cols) {
  for (int c = 0; c < cols; c += LANES) prefetch(row + c);
  prefetch(row + cols - 1);
}

// Differs from the reference: 16 columns of a row per vector, and the rows
// that will move are prefetched a few rows ahead (skipped rows break the
// stream the hardware prefetcher would follow).
// Unchanged: each weight gets the same two rounded operations; zero-step rows are skipped.
void update(float* w, float* b, const float* g, float eta, const float* x, int rows, int cols) {
  int ahead = next_moving_row(g, eta, 0, rows);
  for (int n = 0; n < UPDATE_ROWS_AHEAD && ahead < rows; ++n) {
    prefetch_row(w + static_cast<long>(ahead) * cols, cols);
    ahead = next_moving_row(g, eta, ahead + 1, rows);
  }
  for (int r = next_moving_row(g, eta, 0, rows); r < rows; r = next_moving_row(g, eta, r + 1, rows)) {
    if (ahead < rows) {
      prefetch_row(w + static_cast<long>(ahead) * cols, cols);
      ahead = next_moving_row(g, eta, ahead + 1, rows);
    }
    const float s = g[r] * eta;
    float* row = w + static_cast<long>(r) * cols;
    const __m512 step = _mm512_set1_ps(s);
    int c = 0;
    for (; c + LANES <= cols; c += LANES) {
      _mm512_storeu_ps(row + c, stepped(_mm512_loadu_ps(row + c), step, _mm512_loadu_ps(x + c)));
    }
    if (c < cols) {
      const __mmask16 mask = first_lanes(cols - c);
      const __m512 weights = _mm512_maskz_loadu_ps(mask, row + c);
      _mm512_mask_storeu_ps(row + c, mask, stepped(weights, step, _mm512_maskz_loadu_ps(mask, x + c)));
    }
    b[r] = b[r] - s;
  }
}

constexpr Kernels avx512{"avx512", dense_forward, backward_update, update,
                        forward_batch::dense_forward_batch<Avx512>};

}  // namespace

const Kernels& avx512_kernels() { return avx512; }
