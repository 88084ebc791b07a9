// The AVX-512 target: 16 floats per vector. Built with -mavx512f and
// -ffp-contract=off, so every _mm512_mul_ps and _mm512_add_ps the shared
// kernels use stays a separately rounded multiply and add (no fused
// multiply-add). This file holds only what is AVX-512's own: its transposes.
#include <immintrin.h>

#include "model/kernels/simd_avx512.h"
#include "model/kernels/target_kernels.h"
#include "model/kernels/targets.h"

namespace {

constexpr int LANES = Avx512::WIDTH;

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

// One group of 16 rows at a time measured fastest: a second group in flight
// doubles the row streams and the register pressure, while out-of-order
// execution already overlaps the next slice's loads and transpose with the
// current chain of additions.
struct Avx512Transposes {
  using V = Avx512;
  static constexpr const char* NAME = "avx512";
  static constexpr int GROUPS = 1;
  static constexpr int FORWARD_PREFETCH = 128;
  static constexpr int PIECE = 8;
  static void piece(const float* const rows[LANES], int c, __m512 col[PIECE]) { eight_columns(rows, c, col); }
  static void transpose(__m512 v[LANES]) { transpose16(v); }
};

}  // namespace

const Kernels& avx512_kernels() { return TargetKernels<Avx512Transposes>::table; }
