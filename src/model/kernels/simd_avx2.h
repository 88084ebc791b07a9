#pragma once
// The AVX2 vector primitives the shared row sweeps are written in. Include
// only from a file built with -mavx2 and -ffp-contract=off: each mul and add
// stays a separately rounded instruction.
#include <immintrin.h>

#include <cstdint>

struct Avx2 {
  using Vec = __m256;
  using Mask = __m256i;  // all ones in the first lanes of a slice at a row's end
  static constexpr int WIDTH = 8;

  static Mask first(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec broadcast(float value) { return _mm256_set1_ps(value); }
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static Vec load(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }  // zero past the mask
  static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
  static void store(float* p, Vec v, Mask m) { _mm256_maskstore_ps(p, m, v); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm256_div_ps(a, b); }  // IEEE: correctly rounded
  static Vec sqrt(Vec a) { return _mm256_sqrt_ps(a); }          // IEEE: correctly rounded
  // s where s > 0, else +0 (-0 and NaN included).
  static Vec rectified(Vec s) { return _mm256_and_ps(_mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ), s); }
  static bool has_negative_zero(Vec v) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m256i same = _mm256_cmpeq_epi32(bits, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    return _mm256_testz_si256(same, same) == 0;
  }
  // A hint only: never faults, so it may point past the end of the block.
  static void prefetch(const float* p) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p)), _MM_HINT_T0);
  }
};
