#include <array>
#include <cstddef>

#include "model/kernels.h"
#include "model/kernels/targets.h"

namespace {

// The supported targets, widest first, with the reference always last. Built
// once, on first use, from what the running CPU reports; constant afterwards.
struct TargetTable {
  std::array<const Kernels*, 3> entries{};
  std::size_t count = 0;
};

TargetTable detect_targets() {
  TargetTable table;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
#endif
#ifdef MORVANE_TARGET_AVX512
  if (__builtin_cpu_supports("avx512f")) table.entries[table.count++] = &avx512_kernels();
#endif
#ifdef MORVANE_TARGET_AVX2
  if (__builtin_cpu_supports("avx2")) table.entries[table.count++] = &avx2_kernels();
#endif
#ifdef MORVANE_TARGET_NEON
  table.entries[table.count++] = &neon_kernels();  // part of every 64-bit ARM CPU
#endif
  table.entries[table.count++] = &reference_kernels();
  return table;
}

}  // namespace

std::span<const Kernels* const> supported_kernels() {
  static const TargetTable table = detect_targets();
  return {table.entries.data(), table.count};
}

const Kernels& best_kernels() { return *supported_kernels().front(); }
