// eval and predict with several --model options: the models as one, by the
// mean of their probabilities added in the order given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using tool_support::run_tool;

// The fields of a CSV line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(line.substr(start, comma - start));
  }
  out.push_back(line.substr(start));
  return out;
}

class Ensemble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_EQ(run_tool({"synth", "--out", dir_->file("data.mvd"), "--count", "40", "--seed", "6"}).exit_code, 0);
    // Three different models: one, two and three epochs.
    for (const char* epochs : {"1", "2", "3"}) {
      const RunResult trained = fixtures::run_trainer(
          {"--input", dir_->file("data.mvd"), "--output", dir_->file(std::string("m") + epochs), "--epochs", epochs});
      ASSERT_EQ(trained.exit_code, 0) << trained.err;
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::vector<std::string> predict(const std::vector<std::string>& models) {
    std::vector<std::string> args = {"predict", "--test", dir_->file("data.mvd"), "--threads", "3"};
    for (const std::string& model : models) args.insert(args.end(), {"--model", dir_->file(model)});
    const RunResult run = run_tool(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return lines_of(run.out);
  }
  static TempDir* dir_;
};
TempDir* Ensemble::dir_ = nullptr;

TEST_F(Ensemble, PredictAveragesTheProbabilitiesInTheOrderGiven) {
  const auto a = predict({"m1"}), b = predict({"m2"}), c = predict({"m3"});
  const auto abc = predict({"m1", "m2", "m3"});
  ASSERT_EQ(abc.size(), 41u);
  EXPECT_EQ(abc[0], a[0]);  // the same header
  std::size_t differs = 0;
  for (std::size_t row = 1; row < abc.size(); ++row) {
    const auto fa = fields(a[row]), fb = fields(b[row]), fc = fields(c[row]), mean = fields(abc[row]);
    float expected[7];
    int best = 0;
    for (int k = 0; k < 7; ++k) {
      // Added one model after the other in float, then divided by the count.
      float sum = std::strtof(fa[4 + k].c_str(), nullptr);
      sum += std::strtof(fb[4 + k].c_str(), nullptr);
      sum += std::strtof(fc[4 + k].c_str(), nullptr);
      expected[k] = sum / 3.0f;
      EXPECT_EQ(std::strtof(mean[4 + k].c_str(), nullptr), expected[k]) << abc[row];
      if (expected[k] > expected[best]) best = k;
    }
    EXPECT_EQ(mean[3], std::to_string(best + 1)) << abc[row];
    if (mean[3] != fa[3]) ++differs;
  }
  EXPECT_GT(differs, 0u) << "the fixture's models should not all agree with the first";
  // The same models in the same order: the same bytes, on any thread count.
  EXPECT_EQ(predict({"m1", "m2", "m3"}), abc);
}

TEST_F(Ensemble, EvalScoresTheAverageAndNamesItsModels) {
  const RunResult one = run_tool({"eval", "--model", dir_->file("m2"), "--test", dir_->file("data.mvd")});
  // A model twice is the model alone: (p + p) / 2 is p.
  const RunResult twice =
      run_tool({"eval", "--model", dir_->file("m2"), "--model", dir_->file("m2"), "--test", dir_->file("data.mvd")});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(lines_of(twice.out)[0],
            "Models: 2, the mean of their probabilities: " + dir_->file("m2") + " " + dir_->file("m2"));
  EXPECT_EQ(twice.out.substr(twice.out.find('\n')), one.out.substr(one.out.find('\n')));

  const RunResult json = run_tool(
      {"eval", "--model", dir_->file("m1"), "--model", dir_->file("m3"), "--test", dir_->file("data.mvd"), "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(tool_support::is_json(json.out));
  EXPECT_NE(json.out.find("\"models\": [\n    \"" + dir_->file("m1") + "\",\n    \"" + dir_->file("m3") + "\"\n  ]"),
            std::string::npos)
      << json.out;

  const RunResult missing =
      run_tool({"eval", "--model", dir_->file("m1"), "--model", dir_->file("none"), "--test", dir_->file("data.mvd")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find(dir_->file("none")), std::string::npos) << missing.err;
}

}  // namespace
