#pragma once

#include <span>
#include <vector>

#include "model/model.h"

// w2 as the threaded step works on it: its columns (the first layer's units)
// cut into strips of whole 64-byte chunks, one strip per team member, and
// each strip laid out on its own, contiguous: HIDDEN2_SIZE rows of the
// strip's width. The strips fill w2's region in the block exactly (the
// padding after each row's last unit travels with its chunk), so the region
// converts in place, either way, and back to every bit it held.

// Floats per chunk, and chunks per row of w2.
inline constexpr int STRIP_CHUNK = LINE_FLOATS;
inline constexpr int W2_CHUNKS = W2_STRIDE / STRIP_CHUNK;
static_assert(W2_STRIDE % STRIP_CHUNK == 0);

// Even shares of the chunks among `members` (the earlier members take the
// larger ones): member m's strip holds chunks [starts[m], starts[m + 1]) of
// every row. Later members of a team larger than W2_CHUNKS own no strip.
std::vector<int> even_chunk_starts(int members);

// One member's strip within w2's region.
struct ColumnStrip {
  int first_unit = 0;  // its first-layer units: [first_unit, end_unit)
  int end_unit = 0;
  int width = 0;    // floats per strip row (a whole number of chunks)
  long offset = 0;  // where the strip starts in w2's region, in floats
};
ColumnStrip column_strip(std::span<const int> chunk_starts, int member);

// Converts w2's region (model.w2) from its rows to the strips cut at
// `chunk_starts`, and back: cycle-following permutations of whole chunks.
void rows_to_strips(float* w2, std::span<const int> chunk_starts);
void strips_to_rows(float* w2, std::span<const int> chunk_starts);
