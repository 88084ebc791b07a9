// The threaded step's working layout of w2: the region converted in place
// into one contiguous column strip per member puts every chunk where its
// strip says, and converting back restores every bit, the padding after each
// row's last unit included, for teams of every size (some larger than there
// are chunks, whose last members own no strip).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "model/model.h"
#include "train/column_strips.h"

namespace {

TEST(ColumnStrips, ConvertInPlaceAndBackToEveryBit) {
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  float* w2 = owner.model.w2;
  constexpr std::size_t FLOATS = std::size_t{HIDDEN2_SIZE} * W2_STRIDE;
  std::vector<std::uint32_t> original(FLOATS);
  std::uint32_t state = 11;
  for (std::uint32_t& word : original) {
    state = state * 1664525u + 1013904223u;
    word = state;  // every pattern: NaNs, infinities, -0.0, subnormals
  }
  for (const int members : {1, 2, 3, 4, 5, 6, 7, 8, 13, 300}) {
    SCOPED_TRACE(testing::Message() << members << " members");
    std::memcpy(w2, original.data(), FLOATS * sizeof(float));
    const std::vector<int> starts = even_chunk_starts(members);
    ASSERT_EQ(starts.front(), 0);
    ASSERT_EQ(starts.back(), W2_CHUNKS);
    rows_to_strips(w2, starts);
    for (int m = 0; m < members; ++m) {
      const ColumnStrip strip = column_strip(starts, m);
      const int first_column = starts[static_cast<std::size_t>(m)] * STRIP_CHUNK;
      ASSERT_EQ(strip.width,
                (starts[static_cast<std::size_t>(m) + 1] - starts[static_cast<std::size_t>(m)]) * STRIP_CHUNK);
      for (int r = 0; r < HIDDEN2_SIZE; ++r) {
        ASSERT_EQ(std::memcmp(w2 + strip.offset + static_cast<long>(r) * strip.width,
                              original.data() + static_cast<long>(r) * W2_STRIDE + first_column,
                              static_cast<std::size_t>(strip.width) * sizeof(float)),
                  0)
            << "member " << m << ", row " << r;
      }
    }
    strips_to_rows(w2, starts);
    EXPECT_EQ(std::memcmp(w2, original.data(), FLOATS * sizeof(float)), 0);
  }
}

// Strips cover the units in order, without gaps, within whole chunks.
TEST(ColumnStrips, StripsShareTheUnitsInOrder) {
  for (const int members : {1, 2, 7, 8, 300}) {
    const std::vector<int> starts = even_chunk_starts(members);
    int next_unit = 0;
    long next_offset = 0;
    for (int m = 0; m < members; ++m) {
      const ColumnStrip strip = column_strip(starts, m);
      EXPECT_EQ(strip.first_unit, next_unit) << members << " members, member " << m;
      EXPECT_EQ(strip.offset, next_offset) << members << " members, member " << m;
      EXPECT_LE(strip.end_unit - strip.first_unit, strip.width);
      next_unit = strip.end_unit;
      next_offset += static_cast<long>(strip.width) * HIDDEN2_SIZE;
    }
    EXPECT_EQ(next_unit, HIDDEN1_SIZE);
    EXPECT_EQ(next_offset, static_cast<long>(HIDDEN2_SIZE) * W2_STRIDE);
  }
}

}  // namespace
