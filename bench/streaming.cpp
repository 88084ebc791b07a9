// The streaming loops behind the memory bound: a read of a block, and a
// read-modify-write of it.
#include "streaming.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>

// The streaming loops, in the widest vectors the CPU has, four independent
// vectors per step so that no chain of dependent operations limits them. The
// read folds the bits with OR; the update subtracts a constant in place. (On
// x86-64; elsewhere plain loops, which the compiler vectorises.)
#if defined(__x86_64__)
namespace {

__attribute__((target("avx512f"))) std::uint32_t read_block_avx512(const float* block, std::size_t count) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (std::size_t i = 0; i + 64 <= count; i += 64) {
    a = _mm512_or_si512(a, _mm512_castps_si512(_mm512_load_ps(block + i)));
    b = _mm512_or_si512(b, _mm512_castps_si512(_mm512_load_ps(block + i + 16)));
    c = _mm512_or_si512(c, _mm512_castps_si512(_mm512_load_ps(block + i + 32)));
    d = _mm512_or_si512(d, _mm512_castps_si512(_mm512_load_ps(block + i + 48)));
  }
  alignas(64) std::uint32_t lanes[16];
  _mm512_store_si512(lanes, _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d)));
  std::uint32_t folded = 0;
  for (const std::uint32_t lane : lanes) folded |= lane;
  return folded;
}

__attribute__((target("avx512f"))) void update_block_avx512(float* block, std::size_t count, float step) {
  const __m512 s = _mm512_set1_ps(step);
  for (std::size_t i = 0; i + 64 <= count; i += 64) {
    for (std::size_t k = 0; k < 64; k += 16)
      _mm512_store_ps(block + i + k, _mm512_sub_ps(_mm512_load_ps(block + i + k), s));
  }
}

__attribute__((target("avx2"))) std::uint32_t read_block_avx2(const float* block, std::size_t count) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (std::size_t i = 0; i + 32 <= count; i += 32) {
    a = _mm256_or_si256(a, _mm256_castps_si256(_mm256_load_ps(block + i)));
    b = _mm256_or_si256(b, _mm256_castps_si256(_mm256_load_ps(block + i + 8)));
    c = _mm256_or_si256(c, _mm256_castps_si256(_mm256_load_ps(block + i + 16)));
    d = _mm256_or_si256(d, _mm256_castps_si256(_mm256_load_ps(block + i + 24)));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)));
  std::uint32_t folded = 0;
  for (const std::uint32_t lane : lanes) folded |= lane;
  return folded;
}

__attribute__((target("avx2"))) void update_block_avx2(float* block, std::size_t count, float step) {
  const __m256 s = _mm256_set1_ps(step);
  for (std::size_t i = 0; i + 32 <= count; i += 32) {
    for (std::size_t k = 0; k < 32; k += 8)
      _mm256_store_ps(block + i + k, _mm256_sub_ps(_mm256_load_ps(block + i + k), s));
  }
}

}  // namespace
#endif

std::uint32_t read_block(const float* block, std::size_t count) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return read_block_avx512(block, count);
  if (__builtin_cpu_supports("avx2")) return read_block_avx2(block, count);
#endif
  std::uint32_t folded = 0;
  for (std::size_t i = 0; i < count; ++i) folded |= std::bit_cast<std::uint32_t>(block[i]);
  return folded;
}

void update_block(float* block, std::size_t count, float step) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return update_block_avx512(block, count, step);
  if (__builtin_cpu_supports("avx2")) return update_block_avx2(block, count, step);
#endif
  for (std::size_t i = 0; i < count; ++i) block[i] = block[i] - step;
}
