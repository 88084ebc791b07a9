/*
 * Rearranges w2 in place between row order and one contiguous strip per member, moving whole
 * chunks of STRIP_CHUNK floats. Both directions give permute_chunks a map from a chunk's present
 * index to its new one, and the maps undo each other only when given the same chunk_starts. Those
 * starts hold one entry per member plus a final end.
 */
#include "train/column_strips.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr long REGION_CHUNKS = long{HIDDEN2_SIZE} * W2_CHUNKS;

struct alignas(64) Chunk {
  float floats[STRIP_CHUNK];
};

// Moves the chunk at every index i to to(i), following each cycle of the
// permutation once, with one chunk in hand and one bit per chunk.
template <class Map>
void permute_chunks(float* region, Map&& to) {
  auto* chunks = reinterpret_cast<Chunk*>(region);
  std::vector<std::uint64_t> placed(static_cast<std::size_t>((REGION_CHUNKS + 63) / 64));
  const auto is_placed = [&](long i) { return (placed[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1u; };
  for (long start = 0; start < REGION_CHUNKS; ++start) {
    if (is_placed(start)) continue;
    Chunk carried;
    std::memcpy(&carried, &chunks[start], sizeof carried);
    long from = start;
    // The map must be one-to-one over the region's chunk indexes, or a cycle might never return to
    // its start.
    do {
      const long next = to(from);
      Chunk displaced;
      std::memcpy(&displaced, &chunks[next], sizeof displaced);
      std::memcpy(&chunks[next], &carried, sizeof carried);
      carried = displaced;
      placed[static_cast<std::size_t>(next / 64)] |= std::uint64_t{1} << (next % 64);
      from = next;
    } while (from != start);
  }
}

}  // namespace

// The first `extra` members take one chunk more: 10 chunks among 4 members would give starts 0, 3,
// 6, 8, 10.
std::vector<int> even_chunk_starts(int members) {
  std::vector<int> starts(static_cast<std::size_t>(members) + 1);
  for (int m = 0; m <= members; ++m) {
    const int base = W2_CHUNKS / members, extra = W2_CHUNKS % members;
    starts[static_cast<std::size_t>(m)] = m * base + std::min(m, extra);
  }
  return starts;
}

ColumnStrip column_strip(std::span<const int> chunk_starts, int member) {
  const int first = chunk_starts[static_cast<std::size_t>(member)];
  const int end = chunk_starts[static_cast<std::size_t>(member) + 1];
  // The column bounds stop at HIDDEN1_SIZE, while the width counts whole chunks, padding included.
  return {std::min(first * STRIP_CHUNK, HIDDEN1_SIZE), std::min(end * STRIP_CHUNK, HIDDEN1_SIZE),
          (end - first) * STRIP_CHUNK, long{HIDDEN2_SIZE} * first * STRIP_CHUNK};
}

void rows_to_strips(float* w2, std::span<const int> chunk_starts) {
  std::vector<int> owner(W2_CHUNKS);
  for (std::size_t m = 0; m + 1 < chunk_starts.size(); ++m) {
    for (int c = chunk_starts[m]; c < chunk_starts[m + 1]; ++c)
      owner[static_cast<std::size_t>(c)] = static_cast<int>(m);
  }
  permute_chunks(w2, [&](long i) {
    const long row = i / W2_CHUNKS;
    const int chunk = static_cast<int>(i % W2_CHUNKS);
    const std::size_t m = static_cast<std::size_t>(owner[static_cast<std::size_t>(chunk)]);
    const int first = chunk_starts[m];
    // With 10 chunks a row and starts 0, 3, 6, 8, 10, index 24 is row 2, chunk 4, and goes to 3 *
    // HIDDEN2_SIZE + 2 * 3 + 1.
    return long{HIDDEN2_SIZE} * first + row * (chunk_starts[m + 1] - first) + (chunk - first);
  });
}

void strips_to_rows(float* w2, std::span<const int> chunk_starts) {
  permute_chunks(w2, [&](long i) {
    // The strip holding index i: the last member whose strip starts at or before it.
    const long column = i / HIDDEN2_SIZE;
    // An empty strip shares its start with the next one; upper_bound passes over it, so the width
    // divided by below is not 0.
    const auto m = static_cast<std::size_t>(std::upper_bound(chunk_starts.begin(), chunk_starts.end(), column) -
                                            chunk_starts.begin() - 1);
    const int first = chunk_starts[m];
    const long within = i - long{HIDDEN2_SIZE} * first;
    const int width = chunk_starts[m + 1] - first;
    return within / width * W2_CHUNKS + first + within % width;
  });
}
