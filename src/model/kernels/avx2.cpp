// The AVX2 target: 8 floats per vector. Built with -mavx2 and
// -ffp-contract=off, so every _mm256_mul_ps and _mm256_add_ps below stays a
// separately rounded multiply and add (no fused multiply-add).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/kernels.h"
#include "model/kernels/forward_batch.h"
#include "model/kernels/targets.h"

namespace {

constexpr int LANES = 8;
// How far ahead (in floats) each row stream is prefetched: the forward pass
// reads 16 rows side by side and the backward sweep 8, more streams than the
// hardware prefetcher follows well.
constexpr int FORWARD_PREFETCH = 128;
constexpr int BACKWARD_PREFETCH = 256;
// Moving rows prefetched ahead by the update.
constexpr int UPDATE_ROWS_AHEAD = 8;
// Rows per sweep of the backward accumulators.
constexpr int BACKWARD_ROWS = 8;
static_assert(BACKWARD_ROWS == 8, "the last rows go in sweeps of 4, 2 and 1");

// A hint only: never faults, so it may point past the end of the block.
inline void prefetch(const float* address) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(address)), _MM_HINT_T0);
}

// All ones in the first `count` lanes: the mask for a slice at a row's end.
__m256i first_lanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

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
    for (int i = 0; i < LANES; ++i) prefetch(rows[i] + c + FORWARD_PREFETCH);
    for (int half = 0; half < LANES; half += 4) {
      __m256 col[4];
      four_columns(rows, c + half, col);
      for (int k = 0; k < 4; ++k) sum = _mm256_add_ps(sum, _mm256_mul_ps(col[k], _mm256_set1_ps(x[c + half + k])));
    }
  } else {
    __m256 v[LANES];
    const __m256i mask = first_lanes(count);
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
                    bool rectify, int first) {
  const float* row[Groups][LANES];
  __m256 sum[Groups];
  __m256i keep[Groups];
  for (int g = 0; g < Groups; ++g) {
    const int base = first + g * LANES;
    keep[g] = first_lanes(std::clamp(rows - base, 0, LANES));
    for (int i = 0; i < LANES; ++i) row[g][i] = w + static_cast<long>(std::min(base + i, rows - 1)) * cols;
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
                   bool rectify) {
  constexpr int GROUPS = 2;
  int r = 0;
  for (; r + GROUPS * LANES <= rows; r += GROUPS * LANES) {
    forward_groups<GROUPS>(w, b, x, out, sums, rows, cols, rectify, r);
  }
  for (; r < rows; r += LANES) forward_groups<1>(w, b, x, out, sums, rows, cols, rectify, r);
}

// Updates one row slice in place: w = w - step*x, two rounded operations.
inline __m256 stepped(__m256 weights, __m256 step, __m256 x) {
  return _mm256_sub_ps(weights, _mm256_mul_ps(step, x));
}

// `Rows` rows (indices in increasing order) in one sweep of acc: per column
// the rows are added in increasing r, and each row is read once for both its
// sum and its update.
template <int Rows>
void backward_rows(float* w, float* b, const float* g, float eta, const float* x, float* acc, const int* index,
                   int cols) {
  float* row[Rows];
  __m256 grad[Rows], step[Rows];
  bool moves[Rows];
  for (int k = 0; k < Rows; ++k) {
    row[k] = w + static_cast<long>(index[k]) * cols;
    grad[k] = _mm256_set1_ps(g[index[k]]);
    const float s = g[index[k]] * eta;
    step[k] = _mm256_set1_ps(s);
    moves[k] = s != 0.0f;
  }
  int c = 0;
  for (; c + LANES <= cols; c += LANES) {
    __m256 a = _mm256_loadu_ps(acc + c);
    const __m256 xs = _mm256_loadu_ps(x + c);
    for (int k = 0; k < Rows; ++k) {
      prefetch(row[k] + c + BACKWARD_PREFETCH);
      const __m256 weights = _mm256_loadu_ps(row[k] + c);
      a = _mm256_add_ps(a, _mm256_mul_ps(weights, grad[k]));
      if (moves[k]) _mm256_storeu_ps(row[k] + c, stepped(weights, step[k], xs));
    }
    _mm256_storeu_ps(acc + c, a);
  }
  if (c < cols) {
    const __m256i mask = first_lanes(cols - c);
    __m256 a = _mm256_maskload_ps(acc + c, mask);
    const __m256 xs = _mm256_maskload_ps(x + c, mask);
    for (int k = 0; k < Rows; ++k) {
      const __m256 weights = _mm256_maskload_ps(row[k] + c, mask);
      a = _mm256_add_ps(a, _mm256_mul_ps(weights, grad[k]));
      if (moves[k]) _mm256_maskstore_ps(row[k] + c, mask, stepped(weights, step[k], xs));
    }
    _mm256_maskstore_ps(acc + c, mask, a);
  }
  for (int k = 0; k < Rows; ++k) {
    const float s = g[index[k]] * eta;
    if (s != 0.0f) b[index[k]] = b[index[k]] - s;
  }
}

// True when no acc[c] is -0.0 (the one value a +-0 term would change).
bool free_of_negative_zero(const float* acc, int cols) {
  const __m256i negative_zero = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  __m256i found = _mm256_setzero_si256();
  int c = 0;
  for (; c + LANES <= cols; c += LANES) {
    found = _mm256_or_si256(found, _mm256_cmpeq_epi32(_mm256_castps_si256(_mm256_loadu_ps(acc + c)), negative_zero));
  }
  if (c < cols) {
    const __m256i mask = first_lanes(cols - c);
    const __m256i tail = _mm256_castps_si256(_mm256_maskload_ps(acc + c, mask));
    found = _mm256_or_si256(found, _mm256_and_si256(mask, _mm256_cmpeq_epi32(tail, negative_zero)));
  }
  return _mm256_testz_si256(found, found) != 0;
}

// Differs from the reference: 8 columns per vector, 8 rows per sweep of acc,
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
  for (int c = 0; c < cols; c += 16) prefetch(row + c);
  prefetch(row + cols - 1);
}

// Differs from the reference: 8 columns of a row per vector, and the rows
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
    const __m256 step = _mm256_set1_ps(s);
    int c = 0;
    for (; c + LANES <= cols; c += LANES) {
      _mm256_storeu_ps(row + c, stepped(_mm256_loadu_ps(row + c), step, _mm256_loadu_ps(x + c)));
    }
    if (c < cols) {
      const __m256i mask = first_lanes(cols - c);
      const __m256 weights = _mm256_maskload_ps(row + c, mask);
      _mm256_maskstore_ps(row + c, mask, stepped(weights, step, _mm256_maskload_ps(x + c, mask)));
    }
    b[r] = b[r] - s;
  }
}

constexpr Kernels avx2{"avx2", dense_forward, backward_update, update,
                        forward_batch::dense_forward_batch<Avx2>};

}  // namespace

const Kernels& avx2_kernels() { return avx2; }
