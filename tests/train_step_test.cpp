#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/bits.h"
#include "train/train_step.h"

namespace {

using fixtures::bits;

constexpr float FLOAT_MAX = std::numeric_limits<float>::max();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();

// A second, deliberately naive training step: every stage in the stated
// order, one scalar loop per stage, and the update applied to every row
// with no exception. The step under test must give the same bits for
// finite inputs.
float literal_train_step(TacticalModel& m, const float* x, std::int32_t label, float eta, float s, float cw) {
  auto rectify = [](float v) { return v > 0.0f ? v : 0.0f; };
  auto clamp = [](float v, float low, float high) { return v < low ? low : v > high ? high : v; };

  for (int i = 0; i < HIDDEN1_SIZE; ++i) {
    float a = m.b1[i];
    for (int f = 0; f < INPUT_SIZE; ++f) a = a + m.w1[i * W1_STRIDE + f] * x[f];
    m.hidden1[i] = rectify(a);
  }
  for (int i = 0; i < HIDDEN2_SIZE; ++i) {
    float a = m.b2[i];
    for (int j = 0; j < HIDDEN1_SIZE; ++j) a = a + m.w2[i * W2_STRIDE + j] * m.hidden1[j];
    m.hidden2[i] = rectify(a);
  }
  float score[CLASS_COUNT];
  for (int k = 0; k < CLASS_COUNT; ++k) {
    float a = m.b3[k];
    for (int j = 0; j < HIDDEN2_SIZE; ++j) a = a + m.w3[k * W3_STRIDE + j] * m.hidden2[j];
    score[k] = a;
  }

  float top = score[0];
  for (int k = 1; k < CLASS_COUNT; ++k) top = score[k] > top ? score[k] : top;
  float e[CLASS_COUNT];
  float sum = 0.0f;
  for (int k = 0; k < CLASS_COUNT; ++k) {
    e[k] = static_cast<float>(std::exp(static_cast<double>(clamp(score[k] - top, -40.0f, 0.0f))));
    sum = sum + e[k];
  }
  if (sum <= 0.0f) return 0.0f;
  const int y = label - 1;
  float g[CLASS_COUNT];
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const float p = e[k] / sum;
    const float t = k == y ? 1.0f - s : s / 6.0f;
    g[k] = (p - t) * cw;
  }
  const float loss = -logf(clamp(e[y] / sum, 1e-7f, 1.0f));

  for (int j = 0; j < HIDDEN2_SIZE; ++j) {
    float a = 0.0f;
    for (int k = 0; k < CLASS_COUNT; ++k) a = a + g[k] * m.w3[k * W3_STRIDE + j];
    m.grad_hidden2[j] = clamp(a * (m.hidden2[j] > 0.0f ? 1.0f : 0.0f), -1.0f, 1.0f);
  }
  for (int i = 0; i < HIDDEN1_SIZE; ++i) {
    float a = 0.0f;
    for (int j = 0; j < HIDDEN2_SIZE; ++j) a = a + m.w2[j * W2_STRIDE + i] * m.grad_hidden2[j];
    m.grad_hidden1[i] = clamp(a * (m.hidden1[i] > 0.0f ? 1.0f : 0.0f), -1.0f, 1.0f);
  }

  for (int k = 0; k < CLASS_COUNT; ++k) {
    for (int j = 0; j < HIDDEN2_SIZE; ++j) {
      m.w3[k * W3_STRIDE + j] = m.w3[k * W3_STRIDE + j] - (g[k] * eta) * m.hidden2[j];
    }
    m.b3[k] = m.b3[k] - g[k] * eta;
  }
  for (int j = 0; j < HIDDEN2_SIZE; ++j) {
    for (int i = 0; i < HIDDEN1_SIZE; ++i) {
      m.w2[j * W2_STRIDE + i] = m.w2[j * W2_STRIDE + i] - (m.grad_hidden2[j] * eta) * m.hidden1[i];
    }
    m.b2[j] = m.b2[j] - m.grad_hidden2[j] * eta;
  }
  for (int i = 0; i < HIDDEN1_SIZE; ++i) {
    for (int f = 0; f < INPUT_SIZE; ++f) {
      m.w1[i * W1_STRIDE + f] = m.w1[i * W1_STRIDE + f] - (m.grad_hidden1[i] * eta) * x[f];
    }
    m.b1[i] = m.b1[i] - m.grad_hidden1[i] * eta;
  }
  return loss;
}

using Step = float (*)(TacticalModel&, const float*, std::int32_t, float, float, float);

struct Entry {
  const char* name;
  Step step;
};
void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.name; }

// The literal reference kernels and the entry point the program uses.
const Entry ENTRIES[] = {
    {"reference", [](TacticalModel& m, const float* x, std::int32_t label, float eta, float s,
                     float cw) { return train_sample_with(reference_kernels(), m, x, label, eta, s, cw); }},
    {"default", train_sample},
};

// Features with positive, negative, zero and -0.0 values.
std::vector<float> sample_features(std::uint32_t seed) {
  std::vector<float> features(INPUT_SIZE);
  std::uint32_t state = seed;
  for (float& feature : features) {
    state = state * 747796405u + 2891336453u;
    const std::uint32_t r = state >> 8;
    feature = r % 11 == 0 ? 0.0f : r % 13 == 0 ? -0.0f : static_cast<float>(r) / 8388608.0f - 1.0f;
  }
  return features;
}

class TrainStepTest : public testing::TestWithParam<Entry> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(model_create(tested_.model), 1);
    ASSERT_EQ(model_create(literal_.model), 1);
  }
  static void TearDownTestSuite() {
    model_destroy(tested_.model);
    model_destroy(literal_.model);
  }

  static TacticalModel& model() { return tested_.model; }
  static TacticalModel& literal_model() { return literal_.model; }
  static void zero_parameters(TacticalModel& m) { std::memset(m.block, 0, BLOCK_FLOATS * sizeof(float)); }
  static void bootstrap_parameters(TacticalModel& m) {
    zero_parameters(m);
    bootstrap_fill(m);
  }
  static float& w2(int j, int i) { return model().w2[j * W2_STRIDE + i]; }
  static float& w3(int k, int j) { return model().w3[k * W3_STRIDE + j]; }

  float step(const float* x, std::int32_t label, float eta, float s, float cw) {
    return GetParam().step(model(), x, label, eta, s, cw);
  }

  static ModelOwner tested_;
  static ModelOwner literal_;
};
ModelOwner TrainStepTest::tested_;
ModelOwner TrainStepTest::literal_;

// With every weight 0 the seven scores are the output biases; with equal
// scores every probability is 1/7, and with a learning rate of 1 each output
// bias moves by exactly minus its gradient (p - t) x class_weight.
TEST_P(TrainStepTest, SmoothedTargetsAndClassWeightShapeTheGradientButNotTheLoss) {
  EXPECT_EQ(bits(1.0f - 0.05f), bits(0.94999999f));
  EXPECT_EQ(bits(0.05f / 6.0f), bits(0.0083333338f));
  struct Case {
    float smoothing;
    float class_weight;
    float on_target;
    float off_target;
  };
  const Case cases[] = {
      {0.0f, 1.0f, 1.0f, 0.0f},
      {0.05f, 1.0f, 0.94999999f, 0.0083333338f},
      {0.05f, 4.0f, 0.94999999f, 0.0083333338f},
      {0.3f, 0.25f, 1.0f - 0.3f, 0.3f / 6.0f},
  };
  const std::vector<float> features = sample_features(1);
  const float probability = 1.0f / 7.0f;
  const float equal_loss = -std::log(probability);
  EXPECT_EQ(bits(equal_loss), bits(1.9459101f));  // about 1.94591
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "smoothing " << c.smoothing << ", class weight " << c.class_weight);
    zero_parameters(model());
    const float loss = step(features.data(), 3, 1.0f, c.smoothing, c.class_weight);
    EXPECT_EQ(bits(loss), bits(equal_loss));
    for (int k = 0; k < CLASS_COUNT; ++k) {
      const float target = k == 2 ? c.on_target : c.off_target;
      EXPECT_EQ(bits(model().b3[k]), bits(0.0f - (probability - target) * c.class_weight)) << "class " << k;
    }
    if (c.class_weight == 4.0f) {
      EXPECT_GT(model().b3[2], 3.0f);  // the output gradient is never clamped
    }
  }
}

// A class 60 below the top still gets exp(-40) / S: its differences are
// clamped at -40, not left to underflow. A true class that far down gives
// the loss floor -logf(1e-7) = 16.118095.
TEST_P(TrainStepTest, FarScoresAreClampedAndTheLossFloorsAt16_118095) {
  const std::vector<float> features = sample_features(2);
  const float floor_loss = -std::log(1e-7f);
  EXPECT_EQ(bits(floor_loss), bits(16.118095f));
  const float far = static_cast<float>(std::exp(-40.0));
  const float far_probability = far / 6.0f;  // 1+1+far+1+1+1+1 rounds to 6
  for (const std::int32_t label : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "label " << label);
    zero_parameters(model());
    model().b2[0] = 1.0f;  // hidden2[0] = 1 carries score 2 through w3, leaving b3 at 0
    w3(2, 0) = -60.0f;
    const float loss = step(features.data(), label, 1.0f, 0.0f, 1.0f);
    if (label == 3) {
      EXPECT_EQ(bits(loss), bits(floor_loss));
    } else {
      EXPECT_EQ(bits(loss), bits(-std::log(1.0f / 6.0f)));
      EXPECT_EQ(bits(model().b3[2]), bits(0.0f - far_probability));
    }
  }
}

// For finite scores S is at least 1, so the guard never fires: even scores
// FLT_MAX apart (a difference of -inf, clamped to -40) still train. A NaN
// score gives a NaN sum, which the ordered test lets through as well.
TEST_P(TrainStepTest, GuardNeverFiresForFiniteOrNanScores) {
  const std::vector<float> features = sample_features(3);
  zero_parameters(model());
  model().b3[0] = FLOAT_MAX;
  model().b3[1] = -FLOAT_MAX;
  const float loss = step(features.data(), 2, 1.0f, 0.0f, 1.0f);
  EXPECT_EQ(bits(loss), bits(16.118095f));
  const float far = static_cast<float>(std::exp(-40.0));
  float sum = 1.0f;
  for (int k = 1; k < CLASS_COUNT; ++k) sum = sum + far;
  EXPECT_EQ(bits(model().b3[2]), bits(0.0f - far / sum));

  zero_parameters(model());
  model().b3[4] = NAN_VALUE;
  EXPECT_TRUE(std::isnan(step(features.data(), 1, 1.0f, 0.0f, 1.0f)));
  for (int k = 0; k < CLASS_COUNT; ++k) EXPECT_TRUE(std::isnan(model().b3[k])) << k;
}

// Masked sums beyond [-1, 1] are stored as exactly 1 and -1 in both hidden
// layers; a unit whose activation is 0 gets 0 and keeps its incoming weights.
TEST_P(TrainStepTest, HiddenGradientsAreClampedToExactlyOne) {
  const std::vector<float> features = sample_features(4);
  zero_parameters(model());
  const float tiny = 0x1p-20f;
  model().b1[0] = tiny;
  model().b1[1] = tiny;
  model().b2[0] = tiny;
  model().b2[1] = tiny;
  model().b2[2] = -1.0f;  // inactive even with its incoming weight below
  w2(0, 0) = 1000.0f;     // grad_hidden1[0] = 1000 x grad_hidden2[0]
  w2(1, 1) = 1000.0f;     // grad_hidden1[1] = 1000 x grad_hidden2[1]
  w2(2, 0) = 0.5f;
  w3(0, 0) = -1000.0f;  // with label 1, g[0] is about -6/7
  w3(0, 1) = 1000.0f;
  w3(0, 2) = 1000.0f;
  step(features.data(), 1, 0.5f, 0.0f, 1.0f);
  EXPECT_EQ(bits(model().grad_hidden2[0]), bits(1.0f));
  EXPECT_EQ(bits(model().grad_hidden2[1]), bits(-1.0f));
  EXPECT_EQ(model().grad_hidden2[2], 0.0f);
  EXPECT_EQ(bits(model().grad_hidden1[0]), bits(1.0f));
  EXPECT_EQ(bits(model().grad_hidden1[1]), bits(-1.0f));
  EXPECT_EQ(bits(w2(2, 0)), bits(0.5f));
  EXPECT_EQ(bits(model().b2[2]), bits(-1.0f));
  EXPECT_EQ(bits(model().b2[0]), bits(tiny - 1.0f * 0.5f));
  EXPECT_EQ(bits(model().b1[1]), bits(tiny - -1.0f * 0.5f));
}

// The side-by-side clamp gives, unit by unit, the bits of the one-unit rule
// (sum times the rectifier's derivative, clamped to [-1, 1], NaN kept) for
// every pairing of awkward sums and activations, in whole lane groups and in
// the tail, from any first unit.
TEST(HiddenGradients, MatchTheOneUnitRuleOnEveryAwkwardValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.0f,           -0.0f,      1.0f,      -1.0f,    0x1.000002p0f, -0x1.000002p0f,
                                  0x1.fffffep-1f, -0x1p-149f, 0x1p-149f, 2.5f,     -7.0f,         FLOAT_MAX,
                                  -FLOAT_MAX,     inf,        -inf,      NAN_VALUE};
  std::vector<float> sums, activations;
  for (const float sum : values) {
    for (const float activation : values) {
      sums.push_back(sum);
      activations.push_back(activation);
    }
  }
  const auto one_unit = [](float sum, float activation) {
    const float masked = sum * (activation > 0.0f ? 1.0f : 0.0f);
    return masked < -1.0f ? -1.0f : masked > 1.0f ? 1.0f : masked;
  };
  const int count = static_cast<int>(sums.size());
  for (const int first : {0, 1, 3}) {
    for (const int end : {count, count - 1, count - 2, first + 3}) {
      std::vector<float> grad = sums;
      hidden_gradients(grad.data(), activations.data(), first, end);
      for (int i = 0; i < count; ++i) {
        const float expected = i < first || i >= end ? sums[i] : one_unit(sums[i], activations[i]);
        ASSERT_EQ(bits(grad[i]), bits(expected)) << "unit " << i << " of [" << first << ", " << end << ")";
      }
    }
  }
}

// Two chained steps from the bootstrap weights, with different options,
// match the naive step bit for bit: every parameter, both activations, both
// gradient vectors and the loss. Inactive units (zero steps) are among them.
TEST_P(TrainStepTest, MatchesANaiveStepBitForBit) {
  bootstrap_parameters(model());
  bootstrap_parameters(literal_model());
  struct Sample {
    std::uint32_t seed;
    std::int32_t label;
    float eta;
    float smoothing;
    float class_weight;
  };
  for (const Sample& sample : {Sample{5, 3, 0.01f, 0.05f, 1.7f}, Sample{6, 7, 5e-5f, 0.0f, 4.0f}}) {
    SCOPED_TRACE(testing::Message() << "label " << sample.label);
    const std::vector<float> x = sample_features(sample.seed);
    const float expected =
        literal_train_step(literal_model(), x.data(), sample.label, sample.eta, sample.smoothing, sample.class_weight);
    const float loss = step(x.data(), sample.label, sample.eta, sample.smoothing, sample.class_weight);
    EXPECT_EQ(bits(loss), bits(expected));
    struct Vector {
      const char* name;
      const float* tested;
      const float* literal;
      std::size_t count;
    };
    const TacticalModel& t = model();
    const TacticalModel& l = literal_model();
    int zero_gradients = 0;
    for (int i = 0; i < HIDDEN1_SIZE; ++i) zero_gradients += l.grad_hidden1[i] == 0.0f;
    EXPECT_GT(zero_gradients, 100);
    EXPECT_LT(zero_gradients, HIDDEN1_SIZE - 100);
    for (const Vector& v :
         {Vector{"block", t.block, l.block, BLOCK_FLOATS}, Vector{"hidden1", t.hidden1, l.hidden1, HIDDEN1_SIZE},
          Vector{"hidden2", t.hidden2, l.hidden2, HIDDEN2_SIZE},
          Vector{"grad_hidden1", t.grad_hidden1, l.grad_hidden1, HIDDEN1_SIZE},
          Vector{"grad_hidden2", t.grad_hidden2, l.grad_hidden2, HIDDEN2_SIZE}}) {
      if (std::memcmp(v.tested, v.literal, v.count * sizeof(float)) == 0) continue;
      for (std::size_t n = 0; n < v.count; ++n) {
        ASSERT_EQ(bits(v.tested[n]), bits(v.literal[n])) << v.name << "[" << n << "]";
      }
    }
  }
}

// A NaN feature makes every first-layer gradient 0. The plain update would
// still turn w1 into NaN, since 0 x NaN is NaN; zero steps leave the rows
// and their biases alone, so w1 and b1 keep their bits and the model stays finite.
TEST_P(TrainStepTest, NanFeatureLeavesTheFirstLayerAsItWas) {
  bootstrap_parameters(model());
  for (int i = 0; i < HIDDEN1_SIZE; ++i) model().b1[i] = 0.001f * static_cast<float>(i % 5);
  for (int j = 0; j < HIDDEN2_SIZE; ++j) model().b2[j] = 0.01f * static_cast<float>(j % 3);
  std::memcpy(literal_model().block, model().block, BLOCK_FLOATS * sizeof(float));
  const std::vector<float> first(model().w1, model().w2);  // w1 and b1
  std::vector<float> x = sample_features(7);
  x[5] = NAN_VALUE;

  step(x.data(), 4, 0.01f, 0.05f, 2.0f);
  EXPECT_EQ(std::memcmp(first.data(), model().w1, first.size() * sizeof(float)), 0);
  EXPECT_TRUE(all_parameters_finite(model()));
  EXPECT_NE(std::memcmp(model().b2, literal_model().b2, HIDDEN2_SIZE * sizeof(float)), 0);  // the rest trained

  literal_train_step(literal_model(), x.data(), 4, 0.01f, 0.05f, 2.0f);
  EXPECT_TRUE(std::isnan(literal_model().w1[5]));  // w1[0][5] meets the NaN
}

INSTANTIATE_TEST_SUITE_P(Entries, TrainStepTest, testing::ValuesIn(ENTRIES),
                         [](const testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

}  // namespace
