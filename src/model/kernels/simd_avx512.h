#pragma once
// The AVX-512 vector primitives the shared row sweeps are written in. Include
// only from a file built with -mavx512f and -ffp-contract=off: each mul and
// add stays a separately rounded instruction.
#include <immintrin.h>

#include <cstdint>

struct Avx512 {
  using Vec = __m512;
  using Mask = __mmask16;  // the first lanes of a slice at a row's end
  static constexpr int WIDTH = 16;

  static Mask first(int count) { return static_cast<Mask>((1u << count) - 1u); }
  static Vec zero() { return _mm512_setzero_ps(); }
  static Vec broadcast(float value) { return _mm512_set1_ps(value); }
  static Vec load(const float* p) { return _mm512_loadu_ps(p); }
  static Vec load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }  // zero past the mask
  static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
  static void store(float* p, Vec v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
  static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm512_div_ps(a, b); }  // IEEE: correctly rounded
  static Vec sqrt(Vec a) { return _mm512_sqrt_ps(a); }          // IEEE: correctly rounded
  // s where s > 0, else +0 (-0 and NaN included).
  static Vec rectified(Vec s) { return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ), s); }
  static bool has_negative_zero(Vec v) {
    return _mm512_cmpeq_epi32_mask(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u))) != 0;
  }
  // A hint only: never faults, so it may point past the end of the block.
  static void prefetch(const float* p) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p)), _MM_HINT_T0);
  }
};
