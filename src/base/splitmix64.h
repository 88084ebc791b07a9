#pragma once

// splitmix64: a small generator whose whole state is one 64-bit word, with a
// good spread from any seed. The trainer's shuffled epochs, the tool's
// generated data, its shuffled copies and its permutation importance all draw
// from it, so a seed means the same sequence everywhere.
#include <cstdint>

inline std::uint64_t splitmix64_next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
