// The AVX2 target: 8 floats per vector. Built with -mavx2 and
// -ffp-contract=off, so every _mm256_mul_ps and _mm256_add_ps the shared
// kernels use stays a separately rounded multiply and add (no fused
// multiply-add). This file holds only what is AVX2's own: its transposes.
#include <immintrin.h>

#include "model/kernels/simd_avx2.h"
#include "model/kernels/target_kernels.h"
#include "model/kernels/targets.h"

namespace {

constexpr int LANES = Avx2::WIDTH;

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

// Two groups of 8 rows in flight.
struct Avx2Transposes {
  using V = Avx2;
  static constexpr const char* NAME = "avx2";
  static constexpr int GROUPS = 2;
  static constexpr int FORWARD_PREFETCH = 128;
  static constexpr int PIECE = 4;
  static void piece(const float* const rows[LANES], int c, __m256 col[PIECE]) { four_columns(rows, c, col); }
  static void transpose(__m256 v[LANES]) { transpose8(v); }
};

}  // namespace

const Kernels& avx2_kernels() { return TargetKernels<Avx2Transposes>::table; }
