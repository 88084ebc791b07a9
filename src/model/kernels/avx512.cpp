// The AVX-512 target: 16 floats per vector. Built with -mavx512f and
// -ffp-contract=off, so every _mm512_mul_ps and _mm512_add_ps below stays a
// separately rounded multiply and add (no fused multiply-add).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "model/kernels.h"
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

// A hint only: never faults, so it may point past the end of the block.
inline void prefetch(const float* address) {
  const auto where = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(address));
  _mm_prefetch(where, _MM_HINT_T0);
}

__mmask16 first_lanes(int count) { return static_cast<__mmask16>((1u << count) - 1u); }

// In-register transpose: on entry v[i] holds 16 consecutive columns of row i;
// on exit v[k] holds column k of the 16 rows, row i in lane i. Pure data
// movement, no arithmetic.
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

// One 16-column slice of 16 rows, `count` columns of it (all 16 but at the
// end of a row), added into the row sums: lane i takes column c, c+1, ...
// of row i in turn, one rounded product and one rounded addition each.
// One 16-column slice of 16 rows, `count` columns of it (all 16 but at the
// end of a row), added into the row sums: lane i takes column c, c+1, ...
// of row i in turn, one rounded product and one rounded addition each.
template <bool Partial>
inline __m512 add_slice(__m512 sum, const float* const rows[LANES], int c, const float* x, int count) {
  if (!Partial) {
    for (int i = 0; i < LANES; ++i) prefetch(rows[i] + c + FORWARD_PREFETCH);
  }
  const __mmask16 mask = first_lanes(count);
  __m512 v[LANES];
  for (int i = 0; i < LANES; ++i) v[i] = Partial ? _mm512_maskz_loadu_ps(mask, rows[i] + c) : _mm512_loadu_ps(rows[i] + c);
  transpose16(v);
  for (int k = 0; k < (Partial ? count : LANES); ++k) {
    sum = _mm512_add_ps(sum, _mm512_mul_ps(v[k], _mm512_set1_ps(x[c + k])));
  }
  return sum;
}

__m512 rectified(__m512 s) { return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ), s); }

// One group of 16 rows, row i in lane i. Lanes past `rows` (the last, short
// group) re-read the last row and are never stored. A single group keeps the
// number of row streams low; out-of-order execution overlaps the next slice's
// loads and transpose with the current chain of additions.
// One group of 16 rows, row i in lane i. Lanes past `rows` (the last, short
// group) re-read the last row and are never stored. One group at a time
// measured fastest: a second group in flight doubles the row streams and the
// register pressure, while out-of-order execution already overlaps the next
// slice's loads and transpose with the current chain of additions.
void forward_group(const float* w, const float* b, const float* x, float* out, int rows, int cols, bool rectify,
                   int first) {
  const float* row[LANES];
  const __mmask16 keep = first_lanes(std::min(rows - first, LANES));
  for (int i = 0; i < LANES; ++i) row[i] = w + static_cast<long>(std::min(first + i, rows - 1)) * cols;
  __m512 sum = _mm512_maskz_loadu_ps(keep, b + first);
  int c = 0;
  for (; c + LANES <= cols; c += LANES) sum = add_slice<false>(sum, row, c, x, LANES);
  if (c < cols) sum = add_slice<true>(sum, row, c, x, cols - c);
  _mm512_mask_storeu_ps(out + first, keep, rectify ? rectified(sum) : sum);
}

// Differs from the reference: 16 rows per vector, one row per lane, brought into
// the lanes by in-register transposes of 16x16 blocks.
// Unchanged: each lane starts from its bias and adds its own products in increasing column.
void dense_forward(const float* w, const float* b, const float* x, float* out, int rows, int cols, bool rectify) {
  for (int r = 0; r < rows; r += LANES) forward_group(w, b, x, out, rows, cols, rectify, r);
}

// Updates one row slice in place: w = w - step*x, two rounded operations.
inline __m512 stepped(__m512 weights, __m512 step, __m512 x) {
  return _mm512_sub_ps(weights, _mm512_mul_ps(step, x));
}

// `Rows` consecutive rows in one sweep of acc: per column the rows are added
// in increasing r, and each row is read once for both its sum and its update.
template <int Rows>
void backward_rows(float* w, float* b, const float* g, float eta, const float* x, float* acc, int first, int cols) {
  float* row[Rows];
  __m512 grad[Rows], step[Rows];
  bool moves[Rows];
  for (int k = 0; k < Rows; ++k) {
    row[k] = w + static_cast<long>(first + k) * cols;
    grad[k] = _mm512_set1_ps(g[first + k]);
    const float s = g[first + k] * eta;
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
    const float s = g[first + k] * eta;
    if (s != 0.0f) b[first + k] = b[first + k] - s;
  }
}

// The rows from `first` on, `Rows` per sweep, then the rest in halves.
template <int Rows>
void backward_from(float* w, float* b, const float* g, float eta, const float* x, float* acc, int first, int rows,
                   int cols) {
  for (; first + Rows <= rows; first += Rows) backward_rows<Rows>(w, b, g, eta, x, acc, first, cols);
  if constexpr (Rows > 1) backward_from<Rows / 2>(w, b, g, eta, x, acc, first, rows, cols);
}

// Differs from the reference: 16 columns per vector, 8 rows per sweep of acc,
// each row's update done in the same pass that reads it for the sum.
// Unchanged: every acc[c] still adds rows in increasing r, and rows change only after being read.
void backward_update(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows,
                     int cols) {
  backward_from<BACKWARD_ROWS>(w, b, g, eta, x, acc, 0, rows, cols);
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

constexpr Kernels avx512{"avx512", dense_forward, backward_update, update};

}  // namespace

const Kernels& avx512_kernels() { return avx512; }
