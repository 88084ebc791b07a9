#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/model.h"
#include "support/bits.h"

namespace {

using fixtures::bits;

const float W1_SCALE = std::bit_cast<float>(0x3DA3D70Au);
const float W23_SCALE = std::bit_cast<float>(0x3D23D70Au);

// One model for the suite: creation and the fill cost a few tens of milliseconds.
class ModelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(model_create(owner_.model), 1); }
  static void TearDownTestSuite() { model_destroy(owner_.model); }
  static ModelOwner owner_;
  const TacticalModel& model() const { return owner_.model; }
};
ModelOwner ModelTest::owner_;

// Each view starts on a 64-byte line, each weight row a whole number of
// lines after the one before: 302 -> 304, 3891 -> 3904, 980 -> 992 floats.
TEST_F(ModelTest, ViewsLieInTheBlockOnWholeLines) {
  const TacticalModel& m = model();
  EXPECT_EQ(std::bit_cast<std::uintptr_t>(m.block) % 64, 0u);
  EXPECT_EQ(m.w1, m.block);
  EXPECT_EQ(m.b1 - m.block, 3891 * 304);
  EXPECT_EQ(m.w2 - m.block, 3891 * 304 + 3904);
  EXPECT_EQ(m.b2 - m.block, 3891 * 304 + 3904 + 980 * 3904);
  EXPECT_EQ(m.w3 - m.block, 3891 * 304 + 3904 + 980 * 3904 + 992);
  EXPECT_EQ(m.b3 - m.block, 3891 * 304 + 3904 + 980 * 3904 + 992 + 7 * 992);
  EXPECT_EQ(BLOCK_FLOATS, 3891u * 304 + 3904 + 980 * 3904 + 992 + 7 * 992 + 16);
  EXPECT_EQ(W1_STRIDE, 304);
  EXPECT_EQ(W2_STRIDE, 3904);
  EXPECT_EQ(W3_STRIDE, 992);
  for (const float* scratch : {m.hidden1, m.hidden2, m.grad_hidden1, m.grad_hidden2}) EXPECT_NE(scratch, nullptr);
}

// The file order maps onto the rows: the first and last parameter of each
// view, and a row's end and the next row's start.
TEST(ModelLayout, FileIndexFindsItsPlaceInTheBlock) {
  const struct {
    std::size_t file_index;
    std::size_t block_index;
  } cases[] = {
      {0, 0},
      {301, 301},
      {302, 304},
      {1175081, 3890 * 304 + 301},
      {1175082, 3891 * 304},  // b1
      {1178972, 3891 * 304 + 3890},
      {1178973, 3891 * 304 + 3904},  // w2
      {1178973 + 3891, 3891 * 304 + 3904 + 3904},
      {4992152, 3891 * 304 + 3904 + 979 * 3904 + 3890},
      {4992153, 3891 * 304 + 3904 + 980 * 3904},        // b2
      {4993133, 3891 * 304 + 3904 + 980 * 3904 + 992},  // w3
      {4993133 + 980, 3891 * 304 + 3904 + 980 * 3904 + 992 + 992},
      {4999993, 3891 * 304 + 3904 + 980 * 3904 + 992 + 7 * 992},  // b3
      {4999999, 3891 * 304 + 3904 + 980 * 3904 + 992 + 7 * 992 + 6},
  };
  for (const auto& c : cases) EXPECT_EQ(block_index(c.file_index), c.block_index) << c.file_index;
}

TEST_F(ModelTest, BiasesAndScratchStartAtPositiveZero) {
  const TacticalModel& m = model();
  struct Range {
    const char* name;
    const float* data;
    int count;
  };
  for (const Range& range :
       {Range{"b1", m.b1, HIDDEN1_SIZE}, Range{"b2", m.b2, HIDDEN2_SIZE}, Range{"b3", m.b3, CLASS_COUNT},
        Range{"hidden1", m.hidden1, HIDDEN1_SIZE}, Range{"hidden2", m.hidden2, HIDDEN2_SIZE},
        Range{"grad_hidden1", m.grad_hidden1, HIDDEN1_SIZE}, Range{"grad_hidden2", m.grad_hidden2, HIDDEN2_SIZE}}) {
    for (int n = 0; n < range.count; ++n) {
      ASSERT_EQ(bits(range.data[n]), 0u) << range.name << "[" << n << "]";
    }
  }
}

// The worked example: the generator's state after each listed draw, the
// draw, and the weight the created model holds there.
TEST_F(ModelTest, BootstrapMatchesTheWorkedExample) {
  struct Row {
    const char* element;
    std::size_t draw;  // 1-based draw number
    std::size_t offset;
    std::uint32_t state;
    std::uint32_t u;
    std::uint32_t weight_bits;
  };
  const Row rows[] = {
      {"w1[0][0]", 1, 0, 0xA84720AC, 4661420, 0xBD1197E0},
      {"w1[0][1]", 2, 1, 0x4FDC241B, 14427163, 0x3D6BE18F},
      {"w1[0][2]", 3, 2, 0x87A28ABE, 10652350, 0x3CB0DADC},
      {"w1[3890][301]", 1175082, 1175081, 0xD91AAB43, 1747779, 0xBD81B425},
      {"w2[0][0]", 1175083, 1178973, 0x9C9157C6, 9525190, 0x3BB19752},
      {"w3[0][0]", 4988263, 4993133, 0x1B6424B2, 6562994, 0xBC0EA045},
      {"w3[6][979]", 4995122, 4999992, 0x4FC95D4B, 13196619, 0x3CBBD01E},
  };
  std::uint32_t state = BOOTSTRAP_SEED;
  std::size_t draws = 0;
  for (const Row& row : rows) {
    std::uint32_t u = 0;
    while (draws < row.draw) {
      u = bootstrap_draw(state);
      ++draws;
    }
    EXPECT_EQ(state, row.state) << row.element;
    EXPECT_EQ(u, row.u) << row.element;
    EXPECT_EQ(bits(model().block[block_index(row.offset)]), row.weight_bits) << row.element;
  }
}

// Every weight is the next draw in file order, the biases take none, and
// the padding after each row stays +0.
TEST_F(ModelTest, FillDrawsOncePerWeightInFileOrder) {
  const TacticalModel& m = model();
  std::uint32_t state = BOOTSTRAP_SEED;
  auto check = [&](const float* weights, int rows, int cols, int stride, float scale, const char* name) {
    for (int r = 0; r < rows; ++r) {
      const float* row = weights + static_cast<std::size_t>(r) * stride;
      for (int c = 0; c < cols; ++c) {
        const float expected = bootstrap_weight(bootstrap_draw(state), scale);
        ASSERT_EQ(bits(row[c]), bits(expected)) << name << "[" << r << "][" << c << "]";
      }
      for (int c = cols; c < stride; ++c) ASSERT_EQ(bits(row[c]), 0u) << name << " padding " << r << " " << c;
    }
  };
  check(m.w1, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE, W1_SCALE, "w1");
  check(m.w2, HIDDEN2_SIZE, HIDDEN1_SIZE, W2_STRIDE, W23_SCALE, "w2");
  check(m.w3, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE, W23_SCALE, "w3");
}

// The table's first rows tell the exact steps apart from near variants.
TEST(Bootstrap, NearVariantsGiveOtherBits) {
  EXPECT_EQ(bits(bootstrap_weight(10652350, W1_SCALE)), 0x3CB0DADCu);
  const double wide = (static_cast<double>(10652350) / 16777215.0 * 2.0 - 1.0) * static_cast<double>(W1_SCALE);
  EXPECT_EQ(bits(static_cast<float>(wide)), 0x3CB0DADAu);

  EXPECT_EQ(bits(bootstrap_weight(14427163, W1_SCALE)), 0x3D6BE18Fu);
  const float reciprocal = 1.0f / 16777215.0f;
  float x = static_cast<float>(14427163) * reciprocal;
  x = x + x;
  x = x - 1.0f;
  EXPECT_EQ(bits(x * W1_SCALE), 0x3D6BE192u);
}

// Over every possible draw: the ends are exactly -scale and +scale, the
// weight never decreases, never is 0, and crosses zero between 8388607 and 8388608.
TEST(Bootstrap, DrawRangeAndMonotonicity) {
  for (const float scale : {W1_SCALE, W23_SCALE}) {
    EXPECT_EQ(bits(bootstrap_weight(0, scale)), bits(-scale));
    EXPECT_EQ(bits(bootstrap_weight(16777215, scale)), bits(scale));
    float previous = bootstrap_weight(0, scale);
    std::uint32_t zeros = 0;
    std::uint32_t decreases = 0;
    std::uint32_t last_negative = 0;
    std::uint32_t first_positive = 0;
    for (std::uint32_t u = 1; u <= 0xFFFFFFu; ++u) {
      const float weight = bootstrap_weight(u, scale);
      if (weight == 0.0f) ++zeros;
      if (weight < previous) ++decreases;
      if (previous < 0.0f && weight > 0.0f) {
        last_negative = u - 1;
        first_positive = u;
      }
      previous = weight;
    }
    EXPECT_EQ(zeros, 0u);
    EXPECT_EQ(decreases, 0u);
    EXPECT_EQ(last_negative, 8388607u);
    EXPECT_EQ(first_positive, 8388608u);
  }
}

// A calloc that fails on one chosen call and records what it hands out and
// what comes back.
struct AllocationLog {
  int fail_call = 0;
  int calls = 0;
  std::vector<void*> handed_out;
  std::vector<void*> released;
};
AllocationLog allocation_log;

void* counting_calloc(std::size_t count, std::size_t size) {
  ++allocation_log.calls;
  if (allocation_log.calls == allocation_log.fail_call) return nullptr;
  void* block = std::calloc(count, size);
  allocation_log.handed_out.push_back(block);
  return block;
}

void logging_free(void* block) {
  allocation_log.released.push_back(block);
  std::free(block);
}

TEST(ModelCreate, AnyFailedAllocationReleasesTheOthersAndLeavesTheRecordNull) {
  for (int fail_call = 1; fail_call <= 5; ++fail_call) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << fail_call);
    allocation_log = AllocationLog{};
    allocation_log.fail_call = fail_call;
    TacticalModel model;
    model.block = reinterpret_cast<float*>(&allocation_log);  // overwritten without being looked at
    EXPECT_EQ(model_create_with(model, counting_calloc, logging_free), 0);
    EXPECT_EQ(allocation_log.calls, 5);  // all five requested before any is tested
    EXPECT_EQ(allocation_log.released, allocation_log.handed_out);
    EXPECT_EQ(allocation_log.handed_out.size(), 4u);
    for (float* field : {model.block, model.w1, model.b1, model.w2, model.b2, model.w3, model.b3, model.hidden1,
                         model.hidden2, model.grad_hidden1, model.grad_hidden2}) {
      EXPECT_EQ(field, nullptr);
    }
    model_destroy(model);  // a record left null is released without effect
  }
}

TEST(ModelCreate, DestroyReleasesAndNullsTheRecord) {
  TacticalModel model;
  model_destroy(model);
  EXPECT_EQ(model.block, nullptr);

  allocation_log = AllocationLog{};
  ASSERT_EQ(model_create_with(model, counting_calloc, logging_free), 1);
  EXPECT_EQ(allocation_log.calls, 5);
  EXPECT_TRUE(allocation_log.released.empty());
  model_destroy(model);
  EXPECT_EQ(model.block, nullptr);
  EXPECT_EQ(model.w3, nullptr);
  EXPECT_EQ(model.grad_hidden2, nullptr);
}

}  // namespace
