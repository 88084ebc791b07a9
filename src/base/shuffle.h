#pragma once

// One seeded permutation, for every shuffle in the programs: the trainer's
// shuffled epochs, the tool's shuffled copies, its permutation importance
// and its sample of records. Integer arithmetic over splitmix64 draws alone,
// so a seed gives the same order on every machine.
#include <cstdint>
#include <span>
#include <utility>

#include "base/splitmix64.h"

// A draw from [0, bound), bound > 0, without bias: the high half of the
// draw times the bound, with the few draws whose low half falls below
// 2^64 mod bound drawn again.
inline std::uint64_t draw_below(std::uint64_t& state, std::uint64_t bound) {
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(splitmix64_next(state)) * bound;
    if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
  }
}

// Shuffles `items` in place (Fisher-Yates from the last place down), drawing
// from `state`: the item left in place n is one of the first n + 1.
template <class T>
void shuffle_in_place(std::span<T> items, std::uint64_t& state) {
  for (std::size_t n = items.size(); n > 1; --n) std::swap(items[n - 1], items[draw_below(state, n)]);
}
