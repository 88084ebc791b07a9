// Every SIMD target against the reference kernels, bit for bit: the kernels
// called directly on small ragged shapes, and whole forward passes and
// training steps of the real network on trained weights and hostile inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/forward.h"
#include "model/kernels.h"
#include "model/kernels/parameter_update.h"
#include "model/kernels/targets.h"
#include "model/model.h"
#include "support/bits.h"
#include "train/train_step.h"

namespace {

using fixtures::bits;

// The one NaN these tests feed in is the machine's own default NaN, the one
// that inf - inf or 0 * inf produce. When two NaNs meet, the result keeps the
// payload of one operand, and which one depends on the operand order the
// compiler picked for a commutative add or multiply; with a single NaN bit
// pattern in play every order gives the same bits.
// (x86-64 makes 0xFFC00000, 64-bit ARM 0x7FC00000; taken at run time, since
// a compiler folds a constant inf - inf into a NaN of its own.)
float machine_default_nan() {
  volatile float inf = std::numeric_limits<float>::infinity();
  return inf - inf;
}
const float DEFAULT_NAN = machine_default_nan();
const float INF = std::numeric_limits<float>::infinity();

struct Target {
  const char* name;
  const Kernels& (*kernels)();
};

// Every target this build has.
const std::vector<Target> TARGETS = {
#ifdef MORVANE_TARGET_AVX512
    {"avx512", avx512_kernels},
#endif
#ifdef MORVANE_TARGET_AVX2
    {"avx2", avx2_kernels},
#endif
#ifdef MORVANE_TARGET_NEON
    {"neon", neon_kernels},
#endif
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

bool is_supported(const Kernels& kernels) {
  for (const Kernels* k : supported_kernels()) {
    if (k == &kernels) return true;
  }
  return false;
}

// "" when both blocks hold the same bits, else where and how they first differ.
std::string first_mismatch(const float* expected, const float* actual, std::size_t count) {
  if (std::memcmp(expected, actual, count * sizeof(float)) == 0) return "";
  for (std::size_t i = 0; i < count; ++i) {
    const auto e = bits(expected[i]);
    const auto a = bits(actual[i]);
    if (e != a) {
      char text[160];
      std::snprintf(text, sizeof text, "first mismatch at %zu of %zu: expected %a (0x%08x), got %a (0x%08x)", i, count,
                    expected[i], e, actual[i], a);
      return text;
    }
  }
  return "";
}

#define EXPECT_SAME_BITS(expected, actual, count) \
  EXPECT_EQ(first_mismatch((expected), (actual), (count)), "") << #actual

// Which unusual values a draw may give besides ordinary ones.
enum Mix : unsigned { PLAIN = 0, ZEROS_AND_SUBNORMALS = 1, NEAR_OVERFLOW = 2, NON_FINITE = 4, ALL = 7 };

// Values for the kernels: mostly ordinary, with a share of signed zeros and
// subnormals, values near the overflow threshold, the default NaN and
// infinities, as `mix` allows.
class Values {
 public:
  explicit Values(std::uint32_t seed) : engine_(seed) {}

  float next(unsigned mix, float scale = 1.0f) {
    const int kind = static_cast<int>(engine_() % 100);
    const float sign = (engine_() & 1) ? 1.0f : -1.0f;
    if ((mix & ZEROS_AND_SUBNORMALS) && kind < 4) return sign * 0.0f;
    if ((mix & ZEROS_AND_SUBNORMALS) && kind < 8) {
      return sign * std::bit_cast<float>(static_cast<std::uint32_t>(engine_() % 0x007FFFFF + 1));
    }
    if ((mix & NEAR_OVERFLOW) && kind >= 8 && kind < 10) return sign * 3.0e38f;
    if ((mix & NON_FINITE) && kind >= 10 && kind < 12) return DEFAULT_NAN;
    if ((mix & NON_FINITE) && kind >= 12 && kind < 14) return sign * INF;
    return std::uniform_real_distribution<float>(-scale, scale)(engine_);
  }

  std::vector<float> many(std::size_t count, unsigned mix, float scale = 1.0f) {
    std::vector<float> values(count);
    for (float& v : values) v = next(mix, scale);
    return values;
  }

 private:
  std::mt19937 engine_;
};

struct Shape {
  int rows;
  int cols;
};

// 1x1 and the odd sizes hit every ragged row group and column tail; 33x35
// and 40x302 run full blocks followed by partial ones, as the network does.
const Shape SHAPES[] = {{1, 1}, {3, 17}, {17, 33}, {20, 5}, {7, 980}, {16, 16}, {33, 35}, {40, 302}, {9, 3891}};

class KernelTarget : public ::testing::TestWithParam<Target> {
 protected:
  const Kernels& target() const { return GetParam().kernels(); }
};

#define SKIP_IF_UNSUPPORTED() \
  if (!is_supported(target())) GTEST_SKIP() << GetParam().name << " is not supported by this CPU"

TEST_P(KernelTarget, DenseForwardMatchesReferenceOnRaggedShapes) {
  SKIP_IF_UNSUPPORTED();
  const Kernels& reference = reference_kernels();
  std::uint32_t seed = 11;
  for (const Shape shape : SHAPES) {
    for (const unsigned mix : {ZEROS_AND_SUBNORMALS, ALL}) {
      Values values(seed++);
      const auto w = values.many(std::size_t(shape.rows) * shape.cols, mix);
      const auto b = values.many(shape.rows, mix);
      const auto x = values.many(shape.cols, mix);
      for (const bool rectify : {false, true}) {
        SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " mix " << mix << " rectify " << rectify);
        std::vector<float> expected(shape.rows), actual(shape.rows);
        std::vector<float> expected_sums(shape.rows), actual_sums(shape.rows);
        reference.dense_forward(w.data(), b.data(), x.data(), expected.data(), expected_sums.data(), shape.rows,
                                shape.cols, shape.cols, rectify);
        target().dense_forward(w.data(), b.data(), x.data(), actual.data(), actual_sums.data(), shape.rows, shape.cols,
                               shape.cols, rectify);
        EXPECT_SAME_BITS(expected.data(), actual.data(), expected.size());
        EXPECT_SAME_BITS(expected_sums.data(), actual_sums.data(), expected_sums.size());
        target().dense_forward(w.data(), b.data(), x.data(), actual.data(), nullptr, shape.rows, shape.cols, shape.cols,
                               rectify);
        EXPECT_SAME_BITS(expected.data(), actual.data(), expected.size());
      }
    }
  }
}

// Sums that come out as -0.0 (a bias of -0 plus products of -0) must be
// rectified to +0.0, as the reference does; a "not below zero" test keeps -0.
TEST_P(KernelTarget, DenseForwardRectifiesNegativeZeroSums) {
  SKIP_IF_UNSUPPORTED();
  for (const Shape shape : {Shape{19, 21}, Shape{3, 302}}) {
    const std::vector<float> w(std::size_t(shape.rows) * shape.cols, -0.75f);
    const std::vector<float> b(shape.rows, -0.0f);
    const std::vector<float> x(shape.cols, 0.0f);
    std::vector<float> expected(shape.rows), actual(shape.rows);
    reference_kernels().dense_forward(w.data(), b.data(), x.data(), expected.data(), nullptr, shape.rows, shape.cols,
                                      shape.cols, true);
    target().dense_forward(w.data(), b.data(), x.data(), actual.data(), nullptr, shape.rows, shape.cols, shape.cols,
                           true);
    EXPECT_EQ(bits(expected[0]), 0u);
    EXPECT_SAME_BITS(expected.data(), actual.data(), expected.size());
  }
}

TEST_P(KernelTarget, BackwardUpdateAndUpdateMatchReferenceOnRaggedShapes) {
  SKIP_IF_UNSUPPORTED();
  const Kernels& reference = reference_kernels();
  std::uint32_t seed = 101;
  for (const Shape shape : SHAPES) {
    for (const unsigned mix : {ZEROS_AND_SUBNORMALS, ALL}) {
      SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " mix " << mix);
      Values values(seed++);
      const auto w = values.many(std::size_t(shape.rows) * shape.cols, mix);
      auto b = values.many(shape.rows, mix);
      const auto x = values.many(shape.cols, mix);
      const auto acc = values.many(shape.cols, mix);
      auto g = values.many(shape.rows, mix);
      // Rows whose step is exactly zero, rows whose step underflows to +0 or
      // -0 (with eta 1e-9), and a gradient of -0; the bias
      // of -0 beside them would turn +0 if a -0 step were subtracted.
      for (std::size_t r = 0; r < g.size(); r += 3) g[r] = 0.0f;
      if (g.size() > 4) {
        g[1] = 1e-37f;
        g[2] = -1e-37f;
        g[4] = -0.0f;
        b[2] = -0.0f;
        b[4] = -0.0f;
      }
      const float eta = 1e-9f;

      // The forward sums of these weights, which let a target skip quiet rows
      // it can prove finite; the skip is allowed only while acc holds no -0.
      std::vector<float> sums(shape.rows), out(shape.rows);
      reference.dense_forward(w.data(), b.data(), values.many(shape.cols, mix).data(), out.data(), sums.data(),
                              shape.rows, shape.cols, shape.cols, false);
      auto acc_without_negative_zero = acc;
      for (float& a : acc_without_negative_zero) a = a == 0.0f ? 0.0f : a;
      const std::vector<float> acc_of_negative_zeros(acc.size(), -0.0f);

      struct Call {
        const char* name;
        const std::vector<float>& acc;
        const float* sums;
      };
      for (const Call call : {Call{"no sums", acc, nullptr}, Call{"sums", acc, sums.data()},
                              Call{"sums, acc without -0", acc_without_negative_zero, sums.data()},
                              Call{"sums, acc all -0", acc_of_negative_zeros, sums.data()}}) {
        SCOPED_TRACE(call.name);
        auto w_expected = w, b_expected = b, acc_expected = call.acc;
        auto w_actual = w, b_actual = b, acc_actual = call.acc;
        reference.backward_update(w_expected.data(), b_expected.data(), g.data(), eta, x.data(), acc_expected.data(),
                                  shape.rows, shape.cols, shape.cols, call.sums);
        target().backward_update(w_actual.data(), b_actual.data(), g.data(), eta, x.data(), acc_actual.data(),
                                 shape.rows, shape.cols, shape.cols, call.sums);
        EXPECT_SAME_BITS(w_expected.data(), w_actual.data(), w.size());
        EXPECT_SAME_BITS(b_expected.data(), b_actual.data(), b.size());
        EXPECT_SAME_BITS(acc_expected.data(), acc_actual.data(), acc.size());
      }

      auto w_expected = w, b_expected = b;
      auto w_actual = w, b_actual = b;
      reference.update(w_expected.data(), b_expected.data(), g.data(), eta, x.data(), shape.rows, shape.cols,
                       shape.cols);
      target().update(w_actual.data(), b_actual.data(), g.data(), eta, x.data(), shape.rows, shape.cols, shape.cols);
      EXPECT_SAME_BITS(w_expected.data(), w_actual.data(), w.size());
      EXPECT_SAME_BITS(b_expected.data(), b_actual.data(), b.size());
    }
  }
}

// The fused w1 update and next forward against the reference's update
// followed by its forward pass: ragged shapes, the first layer's own shape,
// whole row groups without a step (the sweep must still take their sums on
// the weights as they stand), NaN and infinities in both inputs.
TEST_P(KernelTarget, UpdateForwardMatchesUpdateThenForward) {
  SKIP_IF_UNSUPPORTED();
  const Kernels& reference = reference_kernels();
  std::vector<Shape> shapes(std::begin(SHAPES), std::end(SHAPES));
  shapes.push_back({37, 302});
  shapes.push_back({3891, 302});
  std::uint32_t seed = 301;
  for (const Shape shape : shapes) {
    for (const unsigned mix : {ZEROS_AND_SUBNORMALS, ALL}) {
      SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " mix " << mix);
      Values values(seed++);
      const auto w = values.many(std::size_t(shape.rows) * shape.cols, mix);
      const auto b = values.many(shape.rows, mix);
      const auto x = values.many(shape.cols, mix);
      const auto next_x = values.many(shape.cols, mix);
      auto g = values.many(shape.rows, mix);
      for (std::size_t r = 0; r < g.size(); r += 3) g[r] = 0.0f;
      for (std::size_t r = 16; r < g.size() && r < 48; ++r) g[r] = r % 2 ? 0.0f : -0.0f;  // quiet groups
      for (const float eta : {0.01f, 1e-9f}) {
        auto w_expected = w, b_expected = b, w_actual = w, b_actual = b;
        std::vector<float> out_expected(shape.rows, 7.0f), out_actual(shape.rows, 7.0f);
        reference.update(w_expected.data(), b_expected.data(), g.data(), eta, x.data(), shape.rows, shape.cols,
                         shape.cols);
        reference.dense_forward(w_expected.data(), b_expected.data(), next_x.data(), out_expected.data(), nullptr,
                                shape.rows, shape.cols, shape.cols, true);
        target().update_forward(w_actual.data(), b_actual.data(), g.data(), eta, x.data(), next_x.data(),
                                out_actual.data(), shape.rows, shape.cols, shape.cols);
        EXPECT_SAME_BITS(w_expected.data(), w_actual.data(), w.size());
        EXPECT_SAME_BITS(b_expected.data(), b_actual.data(), b.size());
        EXPECT_SAME_BITS(out_expected.data(), out_actual.data(), out_expected.size());
      }
    }
  }
}

// The sweep as threads run it: rows in blocks, columns in blocks, each block
// of rows walking the column blocks in order and each column block visited
// by the row blocks in increasing order, the biases updated with the first
// column block only. Every acc[c] still adds its rows in increasing r, so the
// result is the one sweep's, bit for bit.
TEST_P(KernelTarget, BackwardUpdateInRowAndColumnBlocksMatchesOneSweep) {
  SKIP_IF_UNSUPPORTED();
  struct Blocks {
    int rows, cols, row_block, col_block;
  };
  std::uint32_t seed = 501;
  for (const Blocks blocks :
       {Blocks{9, 3891, 4, 128}, Blocks{33, 35, 16, 16}, Blocks{40, 302, 7, 40}, Blocks{5, 17, 5, 3}}) {
    SCOPED_TRACE(testing::Message() << blocks.rows << "x" << blocks.cols << " in " << blocks.row_block << "x"
                                    << blocks.col_block);
    Values values(seed++);
    const auto w = values.many(std::size_t(blocks.rows) * blocks.cols, ALL);
    const auto b = values.many(blocks.rows, ALL);
    const auto x = values.many(blocks.cols, ALL);
    auto g = values.many(blocks.rows, ZEROS_AND_SUBNORMALS);
    for (std::size_t r = 0; r < g.size(); r += 2) g[r] = 0.0f;  // quiet rows the sums let a target skip
    std::vector<float> sums(blocks.rows), out(blocks.rows);
    reference_kernels().dense_forward(w.data(), b.data(), x.data(), out.data(), sums.data(), blocks.rows, blocks.cols,
                                      blocks.cols, false);
    const float eta = 0.5f;

    auto w_expected = w, b_expected = b;
    std::vector<float> acc_expected(blocks.cols, 0.0f);
    reference_kernels().backward_update(w_expected.data(), b_expected.data(), g.data(), eta, x.data(),
                                        acc_expected.data(), blocks.rows, blocks.cols, blocks.cols, sums.data());

    auto w_actual = w, b_actual = b;
    std::vector<float> acc_actual(blocks.cols, 0.0f);
    for (int c = 0; c < blocks.cols; c += blocks.col_block) {
      const int width = std::min(blocks.col_block, blocks.cols - c);
      for (int r = 0; r < blocks.rows; r += blocks.row_block) {
        const int height = std::min(blocks.row_block, blocks.rows - r);
        target().backward_update(w_actual.data() + std::size_t(r) * blocks.cols + c,
                                 c == 0 ? b_actual.data() + r : nullptr, g.data() + r, eta, x.data() + c,
                                 acc_actual.data() + c, height, width, blocks.cols, sums.data() + r);
      }
    }
    EXPECT_SAME_BITS(w_expected.data(), w_actual.data(), w.size());
    EXPECT_SAME_BITS(b_expected.data(), b_actual.data(), b.size());
    EXPECT_SAME_BITS(acc_expected.data(), acc_actual.data(), acc_expected.size());
  }
}

// Rows `stride` floats apart with NaN in the gaps between them, as the model
// lays out its weights, against the reference on rows side by side: every
// kernel of every supported target (the reference too) gives the same bits
// and leaves the gaps as they are.
TEST(PaddedRows, EveryKernelMatchesPackedRowsAndLeavesTheGaps) {
  const Kernels& reference = reference_kernels();
  std::uint32_t seed = 701;
  for (const Shape shape : SHAPES) {
    const int stride = (shape.cols + 16) / 16 * 16;  // always a gap, a 64-byte line as a whole
    const std::size_t rows = shape.rows;
    Values values(seed++);
    const auto w = values.many(rows * shape.cols, ALL);
    const auto b = values.many(rows, ALL);
    const auto x = values.many(shape.cols, ALL);
    const auto next_x = values.many(shape.cols, ALL);
    const auto acc = values.many(shape.cols, ZEROS_AND_SUBNORMALS);
    auto g = values.many(rows, ZEROS_AND_SUBNORMALS);
    for (std::size_t r = 0; r < rows; r += 3) g[r] = 0.0f;
    const float eta = 0.01f;
    auto padded = [&](const std::vector<float>& packed) {
      std::vector<float> out(rows * stride, DEFAULT_NAN);
      for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(packed.begin() + r * shape.cols, shape.cols, out.begin() + r * stride);
      }
      return out;
    };
    const auto w_padded = padded(w);

    // What each kernel gives on packed rows.
    std::vector<float> forward(rows), sums(rows), forward_next(rows);
    reference.dense_forward(w.data(), b.data(), x.data(), forward.data(), sums.data(), shape.rows, shape.cols,
                            shape.cols, true);
    auto w_updated = w, b_updated = b;
    reference.update(w_updated.data(), b_updated.data(), g.data(), eta, x.data(), shape.rows, shape.cols, shape.cols);
    reference.dense_forward(w_updated.data(), b_updated.data(), next_x.data(), forward_next.data(), nullptr, shape.rows,
                            shape.cols, shape.cols, true);
    auto w_swept = w, b_swept = b, acc_swept = acc;
    reference.backward_update(w_swept.data(), b_swept.data(), g.data(), eta, x.data(), acc_swept.data(), shape.rows,
                              shape.cols, shape.cols, sums.data());

    for (const Kernels* kernels : supported_kernels()) {
      SCOPED_TRACE(testing::Message() << kernels->name << " " << shape.rows << "x" << shape.cols << " stride "
                                      << stride);
      std::vector<float> out(rows), out_sums(rows);
      kernels->dense_forward(w_padded.data(), b.data(), x.data(), out.data(), out_sums.data(), shape.rows, shape.cols,
                             stride, true);
      EXPECT_SAME_BITS(forward.data(), out.data(), rows);
      EXPECT_SAME_BITS(sums.data(), out_sums.data(), rows);

      auto w_moved = w_padded, b_moved = b;
      kernels->update(w_moved.data(), b_moved.data(), g.data(), eta, x.data(), shape.rows, shape.cols, stride);
      EXPECT_SAME_BITS(padded(w_updated).data(), w_moved.data(), w_moved.size());
      EXPECT_SAME_BITS(b_updated.data(), b_moved.data(), rows);

      w_moved = w_padded, b_moved = b;
      kernels->update_forward(w_moved.data(), b_moved.data(), g.data(), eta, x.data(), next_x.data(), out.data(),
                              shape.rows, shape.cols, stride);
      EXPECT_SAME_BITS(padded(w_updated).data(), w_moved.data(), w_moved.size());
      EXPECT_SAME_BITS(forward_next.data(), out.data(), rows);

      w_moved = w_padded, b_moved = b;
      auto acc_moved = acc;
      kernels->backward_update(w_moved.data(), b_moved.data(), g.data(), eta, x.data(), acc_moved.data(), shape.rows,
                               shape.cols, stride, sums.data());
      EXPECT_SAME_BITS(padded(w_swept).data(), w_moved.data(), w_moved.size());
      EXPECT_SAME_BITS(b_swept.data(), b_moved.data(), rows);
      EXPECT_SAME_BITS(acc_swept.data(), acc_moved.data(), acc.size());

      const int count = 9;  // every input the same: each lane must give the single-input result
      std::vector<float> xT(std::size_t(shape.cols) * count), outT(rows * count);
      for (int c = 0; c < shape.cols; ++c) std::fill_n(xT.begin() + std::size_t(c) * count, count, x[c]);
      kernels->dense_forward_batch(w_padded.data(), b.data(), xT.data(), outT.data(), shape.rows, shape.cols, stride,
                                   count, count, true);
      for (int n = 0; n < count; ++n) {
        std::vector<float> lane(rows);
        for (std::size_t r = 0; r < rows; ++r) lane[r] = outT[r * count + n];
        EXPECT_SAME_BITS(forward.data(), lane.data(), rows);
      }
      if (HasFailure()) return;
    }
  }
}

// The same parameters and the same sample on the reference and on a target.
struct TwinModels {
  ModelOwner reference;
  ModelOwner target;
  TwinModels() {
    EXPECT_EQ(model_create(reference.model), 1);
    EXPECT_EQ(model_create(target.model), 1);
  }
  void load(const std::vector<float>& params) {
    copy_parameters_in(reference.model, params);
    copy_parameters_in(target.model, params);
  }
};

void expect_same_state(const TacticalModel& expected, const TacticalModel& actual) {
  EXPECT_SAME_BITS(expected.hidden1, actual.hidden1, HIDDEN1_SIZE);
  EXPECT_SAME_BITS(expected.hidden2, actual.hidden2, HIDDEN2_SIZE);
  EXPECT_SAME_BITS(expected.grad_hidden1, actual.grad_hidden1, HIDDEN1_SIZE);
  EXPECT_SAME_BITS(expected.grad_hidden2, actual.grad_hidden2, HIDDEN2_SIZE);
  EXPECT_SAME_BITS(expected.block, actual.block, BLOCK_FLOATS);
}

// Bootstrap weights moved by a few dozen ordinary steps with the reference
// kernels, so that biases are non-zero and rows differ in activity.
const std::vector<float>& trained_parameters() {
  static const std::vector<float> params = [] {
    ModelOwner owner;
    EXPECT_EQ(model_create(owner.model), 1);
    Values values(7);
    for (int step = 0; step < 24; ++step) {
      const auto features = values.many(INPUT_SIZE, PLAIN);
      train_sample_with(reference_kernels(), owner.model, features.data(), 1 + step % CLASS_COUNT, 0.01f, 0.05f, 1.5f);
    }
    std::vector<float> params(PARAMETER_COUNT);
    copy_parameters_out(owner.model, params);
    return params;
  }();
  return params;
}

struct Scenario {
  const char* name;
  float feature_scale;
  float learning_rate;
  float planted[3];         // put into one feature at each of the three steps (0: none)
  bool extreme_parameters;  // non-finite and extreme values planted in the weights
};

const Scenario SCENARIOS[] = {
    {"ordinary", 1.0f, 0.01f, {0.0f, 0.0f, 0.0f}, false},
    {"large steps", 4.0f, 0.5f, {0.0f, 0.0f, 0.0f}, false},
    {"near overflow", 1.0f, 0.01f, {3.0e38f, -3.0e38f, 1.0e38f}, false},
    {"non-finite features", 1.0f, 0.01f, {DEFAULT_NAN, INF, -INF}, false},
    {"extreme weights", 1.0f, 0.01f, {0.0f, 0.0f, 0.0f}, true},
};

TEST_P(KernelTarget, TrainingStepsMatchReferenceOnTheNetwork) {
  SKIP_IF_UNSUPPORTED();
  TwinModels twins;
  std::uint32_t seed = 1001;
  for (const Scenario& scenario : SCENARIOS) {
    SCOPED_TRACE(scenario.name);
    std::vector<float> params = trained_parameters();
    Values values(seed++);
    if (scenario.extreme_parameters) {
      for (std::size_t i = 0; i < PARAMETER_COUNT; i += 997) params[i] = values.next(ALL, 0.1f);
      params[W2_OFFSET + 5 * std::size_t{HIDDEN1_SIZE} + 3890] = INF;  // a w2 row's last column, in the tail
      params[B1_OFFSET - 1] = DEFAULT_NAN;                             // the last weight of w1
    }
    twins.load(params);
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      auto features = values.many(INPUT_SIZE, ZEROS_AND_SUBNORMALS, scenario.feature_scale);
      if (scenario.planted[step] != 0.0f) features[37 + 100 * step] = scenario.planted[step];
      float expected_scores[CLASS_COUNT], actual_scores[CLASS_COUNT];
      model_forward_with(reference_kernels(), twins.reference.model, features.data(), expected_scores);
      model_forward_with(target(), twins.target.model, features.data(), actual_scores);
      EXPECT_SAME_BITS(expected_scores, actual_scores, CLASS_COUNT);

      const int label = 1 + (step * 3) % CLASS_COUNT;
      const float expected_loss = train_sample_with(reference_kernels(), twins.reference.model, features.data(), label,
                                                    scenario.learning_rate, 0.05f, 2.0f);
      const float actual_loss =
          train_sample_with(target(), twins.target.model, features.data(), label, scenario.learning_rate, 0.05f, 2.0f);
      EXPECT_EQ(bits(expected_loss), bits(actual_loss));
      expect_same_state(twins.reference.model, twins.target.model);
      if (HasFailure()) return;  // one report is enough; later steps only repeat it
    }
  }
}

// Steps that leave their w1 update to the next step's forward pass, flushed
// now after one step, now after two or three (as a pass end, a validation
// pass or a checkpoint would), against plain reference steps: every loss,
// activation and gradient along the way, and every parameter once flushed.
TEST_P(KernelTarget, FusedStepsMatchPlainReferenceSteps) {
  SKIP_IF_UNSUPPORTED();
  TwinModels twins;
  PendingUpdate pending;
  std::uint32_t seed = 2001;
  for (const Scenario& scenario : SCENARIOS) {
    SCOPED_TRACE(scenario.name);
    std::vector<float> params = trained_parameters();
    Values values(seed++);
    if (scenario.extreme_parameters) {
      for (std::size_t i = 0; i < PARAMETER_COUNT; i += 997) params[i] = values.next(ALL, 0.1f);
      params[B1_OFFSET - 1] = DEFAULT_NAN;
    }
    twins.load(params);
    const int flush_after = static_cast<int>(seed % 3);  // 0, 1 or 2: a flush mid-way, and one at the end
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      auto features = values.many(INPUT_SIZE, ZEROS_AND_SUBNORMALS, scenario.feature_scale);
      if (scenario.planted[step] != 0.0f) features[37 + 100 * step] = scenario.planted[step];
      const int label = 1 + (step * 5) % CLASS_COUNT;
      const float expected_loss = train_sample_with(reference_kernels(), twins.reference.model, features.data(), label,
                                                    scenario.learning_rate, 0.05f, 2.0f);
      const float actual_loss = train_sample_fused(target(), twins.target.model, pending, features.data(), label,
                                                   scenario.learning_rate, 0.05f, 2.0f);
      features.assign(INPUT_SIZE, DEFAULT_NAN);  // the pending update must hold its own copy
      EXPECT_EQ(bits(expected_loss), bits(actual_loss));
      EXPECT_SAME_BITS(twins.reference.model.hidden1, twins.target.model.hidden1, HIDDEN1_SIZE);
      EXPECT_SAME_BITS(twins.reference.model.grad_hidden1, twins.target.model.grad_hidden1, HIDDEN1_SIZE);
      EXPECT_SAME_BITS(twins.reference.model.w2, twins.target.model.w2, BLOCK_FLOATS - W2_LAYOUT.block_offset);
      if (step == flush_after || step == 2) {
        flush_update(target(), twins.target.model, pending);
        EXPECT_FALSE(pending.pending);
        expect_same_state(twins.reference.model, twins.target.model);
      }
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, KernelTarget, ::testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KernelTarget);  // a build with the reference alone

// ---- the batched forward: one input per lane ----

// Batch sizes around both vector widths and the 4-vector tile (64 lanes at
// AVX-512), and odd ones.
const int BATCH_SIZES[] = {1, 7, 8, 9, 15, 16, 17, 33, 63, 64, 65, 77};

// dense_forward_batch on every supported target, the reference included,
// against dense_forward of the reference on each input alone. The rows of xT
// and outT are longer than the batch, and what lies past it must stay as it is.
TEST(BatchForward, EachInputMatchesTheSingleInputReference) {
  const Kernels& reference = reference_kernels();
  constexpr float UNTOUCHED = 12345.0f;
  std::uint32_t seed = 501;
  for (const Shape shape : SHAPES) {
    for (const unsigned mix : {ZEROS_AND_SUBNORMALS, ALL}) {
      Values values(seed++);
      const auto w = values.many(std::size_t(shape.rows) * shape.cols, mix);
      const auto b = values.many(shape.rows, mix);
      const int most = BATCH_SIZES[std::size(BATCH_SIZES) - 1];
      const auto inputs = values.many(std::size_t(most) * shape.cols, mix);  // input n at n * cols
      for (const int count : BATCH_SIZES) {
        const int stride = count + 3;
        std::vector<float> xT(std::size_t(shape.cols) * stride, UNTOUCHED);
        for (int n = 0; n < count; ++n) {
          for (int c = 0; c < shape.cols; ++c)
            xT[std::size_t(c) * stride + n] = inputs[std::size_t(n) * shape.cols + c];
        }
        for (const bool rectify : {false, true}) {
          std::vector<float> expected(std::size_t(shape.rows) * stride, UNTOUCHED), one(shape.rows);
          for (int n = 0; n < count; ++n) {
            reference.dense_forward(w.data(), b.data(), &inputs[std::size_t(n) * shape.cols], one.data(), nullptr,
                                    shape.rows, shape.cols, shape.cols, rectify);
            for (int r = 0; r < shape.rows; ++r) expected[std::size_t(r) * stride + n] = one[r];
          }
          for (const Kernels* kernels : supported_kernels()) {
            SCOPED_TRACE(testing::Message() << kernels->name << " " << shape.rows << "x" << shape.cols << " mix " << mix
                                            << " batch " << count << " rectify " << rectify);
            std::vector<float> actual(expected.size(), UNTOUCHED);
            kernels->dense_forward_batch(w.data(), b.data(), xT.data(), actual.data(), shape.rows, shape.cols,
                                         shape.cols, count, stride, rectify);
            EXPECT_SAME_BITS(expected.data(), actual.data(), expected.size());
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

// A sum of -0.0 (bias -0, products -0) is +0.0 after the rectifier and stays
// -0.0 without it, in every lane.
TEST(BatchForward, RectifiesNegativeZeroSums) {
  const int rows = 5, cols = 600, count = 19;  // two column blocks, a partial vector
  const std::vector<float> w(std::size_t(rows) * cols, -0.75f), b(rows, -0.0f), xT(std::size_t(cols) * count, 0.0f);
  for (const Kernels* kernels : supported_kernels()) {
    SCOPED_TRACE(kernels->name);
    for (const bool rectify : {false, true}) {
      std::vector<float> out(std::size_t(rows) * count, 1.0f);
      kernels->dense_forward_batch(w.data(), b.data(), xT.data(), out.data(), rows, cols, cols, count, count, rectify);
      const std::vector<float> expected(out.size(), rectify ? 0.0f : -0.0f);
      EXPECT_SAME_BITS(expected.data(), out.data(), out.size());
    }
  }
}

// ---- the mini-batch step's products ----

// batch_backward and batch_gradient_update on every supported target against
// the reference, bit for bit: every height of a tile's last rows (1 to 7 and
// 13 rows), column ranges that start inside a line, cross a block of 128 or
// end in a partial vector, and gradients by record or by unit. Where a value
// is NaN or infinite the update takes its one-parameter path; columns outside
// [c0, c1) must stay as they are.
TEST(BatchProducts, EveryTileHeightAndColumnRangeMatchesTheReference) {
  const Kernels& reference = reference_kernels();
  struct Columns {
    int c0, c1;
  };
  const Columns COLUMNS[] = {{0, 1}, {0, 64}, {16, 147}, {3, 200}};
  const int ROW_COUNTS[] = {1, 2, 3, 4, 5, 6, 7, 13};
  const int COUNTS[] = {1, 7, 65};
  constexpr long STRIDE = 208;
  UpdateConstants adam;
  adam.kind = OptimizerKind::adam;
  adam.rate = 0.01f;
  adam.beta1 = 0.9f, adam.one_minus_beta1 = 0.1f, adam.beta2 = 0.999f, adam.one_minus_beta2 = 0.001f;
  adam.correction1 = 0.1f, adam.correction2 = 0.001f, adam.epsilon = 1e-8f;
  UpdateConstants sgd;
  sgd.rate = 0.01f;
  std::uint32_t seed = 900;
  for (const unsigned mix : {ZEROS_AND_SUBNORMALS, ALL}) {
    for (const int rows : ROW_COUNTS) {
      for (const int count : COUNTS) {
        Values values(seed++);
        const auto grad = values.many(std::size_t(rows) * count, mix);  // by unit: grad_row = count
        const auto x = values.many(std::size_t(count) * STRIDE, mix);
        const auto w = values.many(std::size_t(rows) * STRIDE, mix);
        const auto m = values.many(w.size(), mix), v = values.many(w.size(), PLAIN, 0.5f);
        for (const Columns cols : COLUMNS) {
          // backward: out(r, c) = sum over t < count of x(t, c) x grad(r, t)
          std::vector<float> expected(std::size_t(rows) * STRIDE, 7.0f), actual = expected;
          reference.batch_backward(grad.data(), count, 1, x.data(), STRIDE, expected.data(), STRIDE, rows, cols.c0,
                                   cols.c1, count);
          for (UpdateConstants c : {adam, sgd}) {
            c.count = static_cast<float>(count);
            const bool slots = c.kind == OptimizerKind::adam;
            for (const bool by_unit : {true, false}) {
              // The same gradients read as units x records or records x units.
              std::vector<float> g = grad;
              if (!by_unit) {
                for (int r = 0; r < rows; ++r) {
                  for (int n = 0; n < count; ++n) g[std::size_t(n) * rows + r] = grad[std::size_t(r) * count + n];
                }
              }
              const long grad_row = by_unit ? count : 1, grad_inner = by_unit ? 1 : rows;
              auto w_expected = w, m_expected = m, v_expected = v;
              reference.batch_gradient_update(c, w_expected.data(), slots ? m_expected.data() : nullptr,
                                              slots ? v_expected.data() : nullptr, STRIDE, g.data(), grad_row,
                                              grad_inner, x.data(), STRIDE, rows, cols.c0, cols.c1, count);
              for (const Kernels* kernels : supported_kernels()) {
                SCOPED_TRACE(testing::Message() << kernels->name << " mix " << mix << " rows " << rows << " count "
                                                << count << " columns " << cols.c0 << ".." << cols.c1 << " "
                                                << (slots ? "adam" : "sgd") << (by_unit ? " by unit" : " by record"));
                auto w_actual = w, m_actual = m, v_actual = v;
                kernels->batch_gradient_update(c, w_actual.data(), slots ? m_actual.data() : nullptr,
                                               slots ? v_actual.data() : nullptr, STRIDE, g.data(), grad_row,
                                               grad_inner, x.data(), STRIDE, rows, cols.c0, cols.c1, count);
                EXPECT_SAME_BITS(w_expected.data(), w_actual.data(), w.size());
                EXPECT_SAME_BITS(m_expected.data(), m_actual.data(), m.size());
                EXPECT_SAME_BITS(v_expected.data(), v_actual.data(), v.size());
                if (slots && by_unit) {  // once for each shape
                  kernels->batch_backward(grad.data(), count, 1, x.data(), STRIDE, actual.data(), STRIDE, rows, cols.c0,
                                          cols.c1, count);
                  EXPECT_SAME_BITS(expected.data(), actual.data(), expected.size());
                }
                if (HasFailure()) return;
              }
            }
          }
        }
      }
    }
  }
}

// batch_transpose on every target: whole squares of every vector width and
// ragged edges on both sides, each value moved as it is (NaN and -0 among
// them) and nothing outside the range written.
TEST(BatchProducts, TransposeMovesEveryValueAndNothingElse) {
  struct Range {
    int r0, r1, c0, c1;
  };
  const Range RANGES[] = {{0, 1, 0, 1}, {0, 16, 0, 16}, {3, 37, 5, 70}, {0, 33, 16, 48}, {8, 12, 0, 37}};
  constexpr long IN_ROW = 75, OUT_ROW = 41;
  Values values(950);
  const auto in = values.many(std::size_t(40) * IN_ROW, ALL);
  for (const Range range : RANGES) {
    std::vector<float> expected(std::size_t(75) * OUT_ROW, 3.0f);
    reference_kernels().batch_transpose(in.data(), IN_ROW, expected.data(), OUT_ROW, range.r0, range.r1, range.c0,
                                        range.c1);
    for (const Kernels* kernels : supported_kernels()) {
      SCOPED_TRACE(testing::Message() << kernels->name << " rows " << range.r0 << ".." << range.r1 << " columns "
                                      << range.c0 << ".." << range.c1);
      std::vector<float> actual(expected.size(), 3.0f);
      kernels->batch_transpose(in.data(), IN_ROW, actual.data(), OUT_ROW, range.r0, range.r1, range.c0, range.c1);
      EXPECT_SAME_BITS(expected.data(), actual.data(), expected.size());
    }
  }
}

// Whole batches through the network on every supported target: each record's
// scores and both activation vectors are those of the reference's
// single-record pass, with trained and with extreme weights, and records that
// carry NaN, infinities, -0.0, subnormals and values near overflow.
TEST(BatchForward, NetworkBatchesMatchSingleRecordPasses) {
  const int most = BATCH_SIZES[std::size(BATCH_SIZES) - 1];
  ModelOwner single;
  ASSERT_EQ(model_create(single.model), 1);
  ForwardBatch batch;
  ASSERT_TRUE(forward_batch_create(batch, most));
  std::uint32_t seed = 2001;
  for (const bool extreme : {false, true}) {
    SCOPED_TRACE(extreme ? "extreme weights" : "trained weights");
    std::vector<float> params = trained_parameters();
    Values values(seed++);
    if (extreme) {
      for (std::size_t i = 0; i < PARAMETER_COUNT; i += 997) params[i] = values.next(ALL, 0.1f);
      params[W2_OFFSET + 5 * std::size_t{HIDDEN1_SIZE} + 3890] = INF;
      params[B1_OFFSET - 1] = DEFAULT_NAN;
    }
    copy_parameters_in(single.model, params);

    std::vector<std::vector<float>> records, scores, hidden1, hidden2;
    for (int n = 0; n < most; ++n) {
      records.push_back(values.many(INPUT_SIZE, n % 4 == 3 ? ALL : ZEROS_AND_SUBNORMALS));
      scores.emplace_back(CLASS_COUNT);
      model_forward_with(reference_kernels(), single.model, records.back().data(), scores.back().data());
      hidden1.emplace_back(single.model.hidden1, single.model.hidden1 + HIDDEN1_SIZE);
      hidden2.emplace_back(single.model.hidden2, single.model.hidden2 + HIDDEN2_SIZE);
    }
    for (const Kernels* kernels : supported_kernels()) {
      for (const int count : {1, 7, 9, 17, 64, most}) {
        if (kernels == &reference_kernels() && count > 17) continue;  // the literal loops are slow
        SCOPED_TRACE(testing::Message() << kernels->name << " batch " << count);
        for (int n = 0; n < count; ++n) set_batch_features(batch, n, records[n].data());
        model_forward_batch_with(*kernels, single.model, batch, count);
        for (int n = 0; n < count; ++n) {
          SCOPED_TRACE(testing::Message() << "record " << n);
          float actual[CLASS_COUNT];
          batch_scores(batch, n, actual);
          EXPECT_SAME_BITS(scores[n].data(), actual, CLASS_COUNT);
          std::vector<float> lane1(HIDDEN1_SIZE), lane2(HIDDEN2_SIZE);
          for (int u = 0; u < HIDDEN1_SIZE; ++u) lane1[u] = batch.hidden1[std::size_t(u) * batch.stride + n];
          for (int u = 0; u < HIDDEN2_SIZE; ++u) lane2[u] = batch.hidden2[std::size_t(u) * batch.stride + n];
          EXPECT_SAME_BITS(hidden1[n].data(), lane1.data(), HIDDEN1_SIZE);
          EXPECT_SAME_BITS(hidden2[n].data(), lane2.data(), HIDDEN2_SIZE);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Which SIMD targets this CPU runs is the dispatcher's probe; the test prints
// them rather than asking the same probe again.
TEST(KernelDispatch, ReferenceIsLastAndBestIsFirst) {
  const auto targets = supported_kernels();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), &reference_kernels());
  EXPECT_EQ(&best_kernels(), targets.front());
  std::printf("kernels this CPU runs, best first:");
  for (const Kernels* kernels : targets) std::printf(" %s", kernels->name);
  std::printf("\n");
#ifdef MORVANE_TARGET_NEON
  EXPECT_TRUE(is_supported(neon_kernels()));  // every 64-bit ARM CPU has NEON
#endif
}

}  // namespace
