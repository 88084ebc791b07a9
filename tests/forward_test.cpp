#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "model/forward.h"
#include "model/model.h"
#include "support/bits.h"

namespace {

using fixtures::bits;

constexpr float BIG = 134217728.0f;          // 2^27: adding 1 to it changes nothing
constexpr float ONE_PLUS = 1.0f + 0x1p-12f;  // its square rounds differently when fused
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();

using Forward = void (*)(TacticalModel&, const float*, float*);

struct Entry {
  const char* name;
  Forward forward;
};
void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.name; }

// The one-record pass on a model only read, its activations copied back to
// the model's vectors so that every test here reads them as it reads the
// others'; the scratch starts out full of NaN, so nothing left unwritten
// passes.
void record_forward(TacticalModel& model, const float* features, float* scores) {
  auto scratch = std::make_unique<RecordScratch>();
  std::fill(std::begin(scratch->hidden1), std::end(scratch->hidden1), NAN_VALUE);
  std::fill(std::begin(scratch->hidden2), std::end(scratch->hidden2), NAN_VALUE);
  model_forward_record(best_kernels(), model, features, scores, *scratch);
  std::copy(std::begin(scratch->hidden1), std::end(scratch->hidden1), model.hidden1);
  std::copy(std::begin(scratch->hidden2), std::end(scratch->hidden2), model.hidden2);
}

// The literal reference kernels, the entry point the program uses, and the
// one-record pass of the library and the server.
const Entry ENTRIES[] = {
    {"reference", [](TacticalModel& m, const float* f, float* s) { model_forward_with(reference_kernels(), m, f, s); }},
    {"default", model_forward},
    {"record", record_forward},
};

class ForwardTest : public testing::TestWithParam<Entry> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(model_create(owner_.model), 1); }
  static void TearDownTestSuite() { model_destroy(owner_.model); }

  static TacticalModel& model() { return owner_.model; }
  static void zero_parameters() { std::memset(model().block, 0, BLOCK_FLOATS * sizeof(float)); }
  static void bootstrap_parameters() {
    zero_parameters();
    bootstrap_fill(model());
  }
  void forward(const float* features, float* scores) { GetParam().forward(model(), features, scores); }

  static float& w1(int i, int j) { return model().w1[i * W1_STRIDE + j]; }
  static float& w2(int i, int j) { return model().w2[i * W2_STRIDE + j]; }
  static float& w3(int i, int j) { return model().w3[i * W3_STRIDE + j]; }

  static ModelOwner owner_;
};
ModelOwner ForwardTest::owner_;

// 302 terms whose left-to-right sum differs from any reordering or split
// into partial sums: 2^27 swallows the first 150 ones, cancels, and only
// the last 150 count; the last is 1 + 2^-12 so that a fused product shows.
std::vector<float> order_terms() {
  std::vector<float> terms(INPUT_SIZE, 1.0f);
  terms[0] = BIG;
  terms[151] = -BIG;
  terms[301] = ONE_PLUS;
  return terms;
}
constexpr float ORDERED_SUM = 150.0f + 0x1p-12f;  // reversed, the same terms give 144

// Every layer is set up to show the same faults: the terms above summed
// through signed weights (unit 302 of each hidden layer, output 0), a -0.0
// sum (unit 303, output 3), the bias as the first addend rather than the
// last (unit 304, output 2), and a product rounded before it is added
// (unit 305, output 4). Identity rows carry the magnitudes to the next layer.
TEST_P(ForwardTest, EveryLayerAddsBiasFirstThenOneRoundedProductAtATime) {
  zero_parameters();
  const std::vector<float> terms = order_terms();
  std::vector<float> features(INPUT_SIZE);
  for (int f = 0; f < INPUT_SIZE; ++f) features[f] = std::fabs(terms[f]);
  auto sign = [&](int j) { return terms[j] < 0.0f ? -1.0f : 1.0f; };

  const int rows[] = {HIDDEN1_SIZE, HIDDEN2_SIZE};
  float* biases[] = {model().b1, model().b2};
  auto weight = [&](int layer, int i, int j) -> float& { return layer == 0 ? w1(i, j) : w2(i, j); };
  for (int layer = 0; layer < 2; ++layer) {
    for (int j = 0; j < INPUT_SIZE; ++j) {
      weight(layer, j, j) = 1.0f;
      weight(layer, 302, j) = sign(j);
    }
    biases[layer][303] = -0.0f;
    for (int j = 0; j < (layer == 0 ? INPUT_SIZE : HIDDEN1_SIZE); ++j) weight(layer, 303, j) = -0.0f;
    biases[layer][304] = BIG;
    weight(layer, 304, 0) = -1.0f;
    weight(layer, 304, 1) = 1.0f;
    biases[layer][305] = -1.0f;
    weight(layer, 305, 301) = ONE_PLUS;
    ASSERT_LT(305, rows[layer]);
  }
  for (int j = 0; j < INPUT_SIZE; ++j) {
    w3(0, j) = sign(j);
    w3(1, j) = -sign(j);
  }
  for (int j = 0; j < HIDDEN2_SIZE; ++j) w3(3, j) = -0.0f;
  model().b3[2] = BIG;
  w3(2, 0) = -1.0f;
  w3(2, 1) = 1.0f;
  model().b3[3] = -0.0f;
  model().b3[4] = -1.0f;
  w3(4, 301) = ONE_PLUS;
  model().b3[5] = 0.5f;

  float scores[CLASS_COUNT];
  forward(features.data(), scores);

  for (const float* hidden : {model().hidden1, model().hidden2}) {
    const int count = hidden == model().hidden1 ? HIDDEN1_SIZE : HIDDEN2_SIZE;
    for (int i = 0; i < count; ++i) {
      float expected = 0.0f;
      if (i < INPUT_SIZE) expected = features[i];
      if (i == 302) expected = ORDERED_SUM;
      if (i == 304) expected = 1.0f;
      if (i == 305) expected = 0x1p-11f;
      ASSERT_EQ(bits(hidden[i]), bits(expected)) << (hidden == model().hidden1 ? "hidden1[" : "hidden2[") << i << "]";
    }
  }
  const float expected_scores[CLASS_COUNT] = {ORDERED_SUM, -ORDERED_SUM, 1.0f, -0.0f, 0x1p-11f, 0.5f, 0.0f};
  for (int k = 0; k < CLASS_COUNT; ++k) EXPECT_EQ(bits(scores[k]), bits(expected_scores[k])) << "score " << k;
}

TEST_P(ForwardTest, ZeroFeaturesOnBootstrapWeightsAndZeroWeightsGiveZeroScores) {
  float scores[CLASS_COUNT];
  bootstrap_parameters();
  const std::vector<float> zeros(INPUT_SIZE, 0.0f);
  forward(zeros.data(), scores);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) ASSERT_EQ(bits(model().hidden1[i]), 0u) << i;
  for (int i = 0; i < HIDDEN2_SIZE; ++i) ASSERT_EQ(bits(model().hidden2[i]), 0u) << i;
  for (int k = 0; k < CLASS_COUNT; ++k) EXPECT_EQ(bits(scores[k]), 0u) << k;

  zero_parameters();
  std::vector<float> features(INPUT_SIZE);
  for (int f = 0; f < INPUT_SIZE; ++f) features[f] = (f % 2 ? -1.5f : 3.0e30f) * static_cast<float>(f);
  forward(features.data(), scores);
  for (int k = 0; k < CLASS_COUNT; ++k) EXPECT_EQ(bits(scores[k]), 0u) << k;
}

// A NaN feature makes every first-layer sum NaN: hidden1 is all +0.0, each
// second-layer unit is its rectified bias, and the features no longer matter.
TEST_P(ForwardTest, NanFeatureSilencesTheFirstLayer) {
  bootstrap_parameters();
  for (int i = 0; i < HIDDEN2_SIZE; ++i) {
    model().b2[i] = i % 3 == 0 ? -0.25f : i % 3 == 1 ? 0.001f * static_cast<float>(i) : -0.0f;
  }
  for (int k = 0; k < CLASS_COUNT; ++k) model().b3[k] = 0.125f * static_cast<float>(k);
  std::vector<float> features(INPUT_SIZE, 0.0f);
  features[17] = NAN_VALUE;
  float scores[CLASS_COUNT];
  forward(features.data(), scores);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) ASSERT_EQ(bits(model().hidden1[i]), 0u) << i;
  for (int i = 0; i < HIDDEN2_SIZE; ++i) {
    const float rectified = model().b2[i] > 0.0f ? model().b2[i] : 0.0f;
    ASSERT_EQ(bits(model().hidden2[i]), bits(rectified)) << i;
  }

  for (int f = 0; f < INPUT_SIZE; ++f) features[f] = 0.01f * static_cast<float>(f % 13) - 0.05f;
  features[300] = -NAN_VALUE;
  float other_scores[CLASS_COUNT];
  forward(features.data(), other_scores);
  for (int k = 0; k < CLASS_COUNT; ++k) {
    EXPECT_EQ(bits(other_scores[k]), bits(scores[k])) << k;
    EXPECT_TRUE(std::isfinite(scores[k])) << k;
  }
}

// Infinities follow IEEE 754: +inf passes the rectifier, -inf and NaN sums
// become +0.0, and the output layer, with no rectifier, keeps them.
TEST_P(ForwardTest, InfiniteFeaturesFollowIeeeArithmetic) {
  zero_parameters();
  std::vector<float> features(INPUT_SIZE, 0.5f);
  features[0] = INF;
  features[1] = -INF;
  // Every unit sees both infinities: a zero weight on either makes its sum NaN.
  for (int i = 0; i < HIDDEN1_SIZE; ++i) {
    w1(i, 0) = 1.0f;
    w1(i, 1) = 1.0f;  // inf - inf = NaN
  }
  w1(0, 1) = -1.0f;      // +inf
  w1(1, 0) = -1.0f;      // -inf
  w2(0, 0) = 1.0f;       // +inf
  w2(1, 0) = -2.0f;      // -inf
  w3(0, 0) = 1.0f;       // +inf
  w3(1, 0) = -1.0f;      // -inf
  model().b3[2] = 3.0f;  // 0 x inf: NaN
  for (int k = 3; k < CLASS_COUNT; ++k) w3(k, 0) = -0.5f * static_cast<float>(k);
  float scores[CLASS_COUNT];
  forward(features.data(), scores);

  EXPECT_EQ(bits(model().hidden1[0]), bits(INF));
  for (int i = 1; i < HIDDEN1_SIZE; ++i) ASSERT_EQ(bits(model().hidden1[i]), 0u) << i;
  EXPECT_EQ(bits(model().hidden2[0]), bits(INF));
  for (int i = 1; i < HIDDEN2_SIZE; ++i) ASSERT_EQ(bits(model().hidden2[i]), 0u) << i;  // -inf, NaN
  EXPECT_EQ(bits(scores[0]), bits(INF));
  EXPECT_EQ(bits(scores[1]), bits(-INF));
  EXPECT_TRUE(std::isnan(scores[2]));
  for (int k = 3; k < CLASS_COUNT; ++k) EXPECT_EQ(bits(scores[k]), bits(-INF)) << k;
}

TEST_P(ForwardTest, ChangesNoParameterAndNoGradientScratch) {
  bootstrap_parameters();
  for (int k = 0; k < CLASS_COUNT; ++k) model().b3[k] = -2.0f;
  const std::vector<float> before(model().block, model().block + BLOCK_FLOATS);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) model().grad_hidden1[i] = 7.0f;
  for (int i = 0; i < HIDDEN2_SIZE; ++i) model().grad_hidden2[i] = 7.0f;
  std::vector<float> features(INPUT_SIZE);
  for (int f = 0; f < INPUT_SIZE; ++f) features[f] = static_cast<float>(f % 7) - 3.0f;
  float scores[CLASS_COUNT];
  forward(features.data(), scores);
  EXPECT_EQ(std::memcmp(before.data(), model().block, BLOCK_FLOATS * sizeof(float)), 0);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) ASSERT_EQ(model().grad_hidden1[i], 7.0f);
  for (int i = 0; i < HIDDEN2_SIZE; ++i) ASSERT_EQ(model().grad_hidden2[i], 7.0f);
  EXPECT_LT(scores[0], 0.0f);  // negative scores stay negative: no rectifier on the output
}

INSTANTIATE_TEST_SUITE_P(Entries, ForwardTest, testing::ValuesIn(ENTRIES),
                         [](const testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

}  // namespace
