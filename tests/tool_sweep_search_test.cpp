// The search of morvane-tool sweep plan: configurations drawn from
// distributions, the same on every machine for a seed, refused where train
// would refuse a value, and a sweep that grows without losing its runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"
#include "sweep/sampling.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using tool_support::run_tool;

// The "settings" object of each line of a plan.
std::vector<std::string> settings_of(const std::string& plan) {
  std::vector<std::string> settings;
  for (const std::string& line : lines_of(plan)) {
    // Each plan line must hold a "settings" object, since nothing here handles a line without one.
    const std::size_t start = line.find("\"settings\":");
    // The key with its quotes and colon is 11 characters, so start + 11 is the opening brace.
    // Taking off 10 rather than 11 keeps the closing brace in the text. The first '}' after the
    // key ends the object, so this works only while the settings are flat and no value contains a
    // brace.
    settings.push_back(line.substr(start + 11, line.find('}', start) - start - 10));
  }
  return settings;
}

// Gives each test a temporary folder of its own with a small data file, and runs the real tool on
// it. Only the path of the sweep folder is set here; the folder itself is left to the tool, so a
// test can check that a refused plan created nothing.
class SweepSearch : public ::testing::Test {
 protected:
  // The count of 50 is part of the expected texts below: the cost lines speak of passes over 50
  // records. A failed assertion here keeps the test body from running.
  void SetUp() override {
    const RunResult synth = run_tool({"synth", "--out", data_, "--count", "50", "--seed", "2"});
    ASSERT_EQ(synth.exit_code, 0) << synth.err;
  }
  // Hands back the result unchecked, because many tests expect a refusal. The options go last,
  // after the input and output folder.
  RunResult plan(const std::string& folder, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"sweep", "plan", "--input", data_, "--out", folder};
    args.insert(args.end(), options.begin(), options.end());
    return run_tool(args);
  }

  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both initializers call dir_.file().
  TempDir dir_;
  std::string data_ = dir_.file("data.mvd");
  std::string sweep_ = dir_.file("sweep");
};

// The values are fixed here as text: a machine, compiler or C library whose
// draws differed in a bit would print another plan.
TEST_F(SweepSearch, SamplesAreTheSameTextForASeedAndOnlyGrow) {
  const std::vector<std::string> space = {"--sample",      "learning-rate=log-uniform:1e-5:1e-2",
                                          "--sample",      "label-smoothing=uniform:0:0.1",
                                          "--sample",      "epochs=int:1:3",
                                          "--sample",      "shuffle=choice:7,8",
                                          "--sample-seed", "5"};
  // Puts the shared options first and the caller's after them, so that a caller can repeat
  // --sample-seed and have its value come later. The argument is taken by value because it is
  // changed and returned.
  auto with = [&space](std::vector<std::string> more) {
    more.insert(more.begin(), space.begin(), space.end());
    return more;
  };
  const RunResult first = plan(sweep_, with({"--samples", "3", "--folds", "2"}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(lines_of(first.out)[0],
            "Planned 6 runs (3 configurations x 1 seed x 2 folds) in " + sweep_ + "/plan.jsonl");
  const std::string text = text_of(sweep_ + "/plan.jsonl");
  const auto settings = settings_of(text);
  // Fatal on purpose: the checks below index up to settings[4].
  ASSERT_EQ(settings.size(), 6u);
  EXPECT_EQ(settings[0], settings[1]);  // the folds of one sample
  EXPECT_EQ(
      settings[0],
      "{\"learning_rate\":\"2.229033e-05\",\"label_smoothing\":\"0.090637006\",\"epochs\":\"3\",\"shuffle\":\"8\"}");
  EXPECT_EQ(
      settings[2],
      "{\"learning_rate\":\"0.0003151704\",\"label_smoothing\":\"0.08448847\",\"epochs\":\"2\",\"shuffle\":\"7\"}");
  EXPECT_EQ(
      settings[4],
      "{\"learning_rate\":\"6.539336e-05\",\"label_smoothing\":\"0.030654516\",\"epochs\":\"1\",\"shuffle\":\"8\"}");
  // The third line is fold 0 of the second sample. Configurations count from 0 and the folds of
  // one share a number, hence config 1 and not 2.
  const auto line = lines_of(text)[2];
  EXPECT_NE(line.find("\"config\":1,"), std::string::npos) << line;

  // Another folder gets the same bytes but for its own paths; another seed other values.
  ASSERT_EQ(plan(dir_.file("again"), with({"--samples", "3", "--folds", "2"})).exit_code, 0);
  // The whole file is compared with nothing replaced, so the plan must not contain the path of the
  // folder it lies in.
  EXPECT_EQ(text_of(dir_.file("again") + "/plan.jsonl"), text);
  // The seed 6 follows the 5 that the shared options already give; the test relies on the later
  // one taking effect.
  ASSERT_EQ(plan(dir_.file("other"), with({"--samples", "3", "--folds", "2", "--sample-seed", "6"})).exit_code, 0);
  EXPECT_NE(settings_of(text_of(dir_.file("other") + "/plan.jsonl"))[0], settings[0]);

  // More samples keep the runs there and add theirs after them, once.
  std::filesystem::create_directories(sweep_ + "/runs/0000");
  // Stands for the record of a run already started. Its content is arbitrary; it only has to
  // survive the growth of the plan.
  write_text(sweep_ + "/runs/0000/model.bin.json", "kept\n");
  // 5 samples x 2 folds make 10 runs, of which 6 are planned already, so 4 are added.
  const RunResult grown = plan(sweep_, with({"--samples", "5", "--folds", "2"}));
  ASSERT_EQ(grown.exit_code, 0) << grown.err;
  EXPECT_EQ(grown.out, "Added 4 runs to " + sweep_ + "/plan.jsonl: 10 runs in all\n");
  const std::string larger = text_of(sweep_ + "/plan.jsonl");
  // The old plan must be a byte-for-byte prefix of the new one: run folders are named by id, so a
  // line that moved or changed would no longer match the results in its folder.
  EXPECT_TRUE(larger.starts_with(text));
  EXPECT_EQ(lines_of(larger).size(), 10u);
  EXPECT_EQ(text_of(sweep_ + "/runs/0000/model.bin.json"), "kept\n");
  const RunResult same = plan(sweep_, with({"--samples", "5", "--folds", "2"}));
  EXPECT_EQ(same.out, sweep_ + "/plan.jsonl already holds this plan: 10 runs\n");
  // Fewer samples are another plan.
  EXPECT_EQ(plan(sweep_, with({"--samples", "2", "--folds", "2"})).exit_code, 2);
  // The refused smaller plan must not have cut the file short.
  EXPECT_EQ(text_of(sweep_ + "/plan.jsonl"), larger);
}

// A plan says what it will cost: the epochs of its runs, each a pass over
// the data (capped by --max-samples, the validation file added), the epochs
// a halving rule leaves (9 + 3 x 2 + 1 x 3 for 9 configurations at rungs 1
// and 3 of 6, reduction 3), and a time at a stated pace.
TEST_F(SweepSearch, APlanStatesItsCost) {
  // First case: 2 rates x 3 folds x 2 epochs = 12 epochs of 20 records. Second: 18 x 50 = 900
  // records, at 6 a second 150 s or 2.5 min. Third: 6 configurations run one epoch and 3 go on;
  // the bound takes the three with 4 epochs, 6 + 3 x 3 = 15, since the scores decide which really
  // go on. Fourth: 3 first epochs and 1 more make 4, and the 50 validation records double each
  // pass to 100.
  const struct {
    std::vector<std::string> args;
    std::string cost;
  } cases[] = {
      {{"--learning-rate", "1e-3,1e-2", "--folds", "3", "--epochs", "2", "--max-samples", "20"},
       "Cost: 12 epochs, each a pass over 20 records (240 records); --pace R (records a second, the sweep's runs "
       "together) gives a time"},
      {{"--sample", "learning-rate=log-uniform:1e-4:1e-1", "--samples", "9", "--epochs", "6", "--rungs", "1,3",
        "--pace", "6"},
       "Cost: 18 epochs halved, of the 54 of every run to its end, each a pass over 50 records (900 records); "
       "about 2.5 min at 6 records/s"},
      {{"--learning-rate", "1e-3,1e-2,3e-2", "--epochs", "2,4", "--rungs", "1", "--reduction", "2", "--pace", "1e5"},
       "Cost: at most 15 epochs halved, of the 18 of every run to its end, each a pass over 50 records (750 "
       "records); about 0 s at 100000 records/s"},
      {{"--learning-rate", "1e-3,1e-2,3e-2", "--epochs", "2", "--rungs", "1", "--asynchronous", "--validation-data",
        data_},
       "Cost: about 4 epochs halved, of the 6 of every run to its end, each a pass over 100 records (400 records); "
       "--pace R (records a second, the sweep's runs together) gives a time"},
  };
  // Each case plans into a folder of its own, as a folder that already holds a sweep would refuse
  // a different plan.
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const RunResult planned = plan(dir_.file("cost" + std::to_string(n)), cases[n].args);
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    // The cost is the second line, after the count of runs. With at() a missing line throws
    // instead of reading past the end.
    EXPECT_EQ(lines_of(planned.out).at(1), cases[n].cost);
  }
}

// Each option draws from a stream of its own: a grid beside the samples, or
// another sampled option, leaves an option's values as they were.
TEST_F(SweepSearch, AGridMixesWithSamplesAndOptionsDrawApart) {
  const RunResult alone = plan(sweep_, {"--sample", "learning-rate=log-uniform:1e-4:1e-2", "--samples", "2"});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  const RunResult mixed =
      plan(dir_.file("mixed"), {"--sample", "learning-rate=log-uniform:1e-4:1e-2", "--sample", "patience=int:1:4",
                                "--samples", "2", "--label-smoothing", "0,0.05"});
  ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
  // 2 samples x 2 grid values of label smoothing count as 4 configurations.
  EXPECT_EQ(lines_of(mixed.out)[0],
            "Planned 4 runs (4 configurations x 1 seed x 1 fold) in " + dir_.file("mixed") + "/plan.jsonl");
  const auto alone_settings = settings_of(text_of(sweep_ + "/plan.jsonl"));
  const auto mixed_settings = settings_of(text_of(dir_.file("mixed") + "/plan.jsonl"));
  ASSERT_EQ(mixed_settings.size(), 4u);
  // The grid varies fastest within each sample.
  EXPECT_EQ(mixed_settings[0], "{\"label_smoothing\":\"0\",\"learning_rate\":\"0.00011260042\",\"patience\":\"1\"}");
  // Index 3 is the second sample with the second grid value. Grid options come first in the
  // settings and sampled ones follow, although the command line gives them the other way round.
  EXPECT_EQ(mixed_settings[3], "{\"label_smoothing\":\"0.05\",\"learning_rate\":\"0.00011542643\",\"patience\":\"3\"}");
  // Any of train's options is drawn, the mini-batch engine's among them.
  const RunResult engine = plan(dir_.file("engine"), {"--sample", "batch-size=int:1:64", "--sample",
                                                      "optimizer=choice:sgd,adam", "--samples", "3"});
  ASSERT_EQ(engine.exit_code, 0) << engine.err;
  // Option and value are separate strings in the planned arguments, so the pattern ends with the
  // quote that opens the value, whatever number was drawn.
  EXPECT_NE(text_of(dir_.file("engine") + "/plan.jsonl").find("\"--batch-size\",\""), std::string::npos);
  // The learning rates are those drawn without the grid and the patience.
  EXPECT_EQ(alone_settings[1], "{\"learning_rate\":\"0.00011542643\"}");
}

// Calls the sampling functions directly instead of the tool, as thousands of draws are needed to
// judge a distribution. The last argument of draw_values is the number of draws.
TEST(SweepSampling, DrawsStayInsideTheirBoundsAndReachBothEnds) {
  std::string error;
  const auto log_uniform = parse_distribution("log-uniform:1e-5:1e-1", error);
  ASSERT_TRUE(log_uniform) << error;
  const auto values = draw_values(*log_uniform, "learning-rate", 3, 4000);
  std::size_t below_1e_3 = 0;
  for (const std::string& text : values) {
    // Values and bounds are compared as floats, so a decimal text that rounds to the bound itself
    // counts as inside.
    const float value = std::stof(text);
    ASSERT_GE(value, 1e-5f) << text;
    ASSERT_LE(value, 1e-1f) << text;
    below_1e_3 += value < 1e-3f;
  }
  // Half the range of the logarithm lies below 1e-3.
  EXPECT_NEAR(static_cast<double>(below_1e_3) / 4000.0, 0.5, 0.03);

  const auto integer = parse_distribution("int:1:3", error);
  ASSERT_TRUE(integer) << error;
  const auto counts = draw_values(*integer, "epochs", 3, 300);
  // Both bounds of an int distribution are included, so 1 and 3 must turn up as well as 2.
  for (const char* end : {"1", "2", "3"}) EXPECT_NE(std::ranges::find(counts, end), counts.end()) << end;
  // The full 64-bit range holds 2^64 values, a count that itself wraps to 0 in 64 bits. It must
  // still parse and give draws.
  const auto everything = parse_distribution("int:0:18446744073709551615", error);
  ASSERT_TRUE(everything) << error;
  EXPECT_EQ(draw_values(*everything, "shuffle", 3, 2).size(), 2u);
}

TEST_F(SweepSearch, BoundsTheOptionCannotTakeAreRefusedAndNothingIsWritten) {
  // In each case options[1] is the argument of the first --sample; the checks below rely on that
  // position. An empty message marks the case whose full text is not fixed.
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--sample", "learning-rate=log-uniform:0:1e-3"}, "a log-uniform distribution needs bounds above 0"},
      {{"--sample", "learning-rate=uniform:0:1e-3"}, "--learning-rate needs a number above 0, not '0'"},
      {{"--sample", "label-smoothing=uniform:0:1"}, "--label-smoothing needs a number from 0 to below 1, not '1'"},
      {{"--sample", "patience=int:0:3"}, "--patience needs a whole number from 1 to 4294967295, not '0'"},
      {{"--sample", "batch-size=int:0:8"}, "--batch-size needs a whole number from 1 to 4096, not '0'"},
      {{"--sample", "epochs=uniform:1:3"}, ""},
      {{"--sample", "learning-rate=uniform:1e-3:1e-4"}, "the lower bound must be below the upper one (as floats)"},
      {{"--sample", "epochs=int:3:1"}, "the lower bound must not be above the upper one"},
      {{"--sample", "learning-rate=normal:0:1"},
       "the distribution must be uniform:A:B, log-uniform:A:B, int:A:B or choice:V,W,..."},
      {{"--sample", "learning-rate=uniform:1e-3"}, "uniform needs two bounds, as in uniform:A:B"},
      {{"--sample", "epochs=choice:2,,3"}, "a choice needs values, as in choice:A,B"},
      {{"--sample", "epochs=choice:2,2"}, "the value '2' is listed twice"},
      {{"--sample", "learning-rate"}, "give NAME=DISTRIBUTION, as in learning-rate=log-uniform:1e-5:1e-3"},
      {{"--sample", "rate=uniform:0:1"}, "train has no option --rate that takes a value"},
      {{"--sample", "threads=int:1:4"}, "--threads cannot be drawn: the plan or the runner sets it"},
      {{"--sample", "epochs=int:1:3", "--epochs", "2,3"}, "--epochs is a list of the grid too"},
      {{"--sample", "shuffle=int:1:3", "--shuffle", "2"}, "--shuffle is given to every run too"},
      {{"--sample", "epochs=int:1:3", "--sample", "epochs=int:1:2"}, "--epochs is drawn by an earlier --sample"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    // Added to every case, so that a missing --samples is never the reason for the refusal.
    options.insert(options.end(), {"--samples", "4"});
    const RunResult result = plan(sweep_, options);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    const std::string& distribution = c.options[1];
    if (!c.message.empty()) {
      // With two --sample options the later one is at fault, so the error names options[3]. Where
      // options[2] is a grid or fixed option, the error still names the distribution. The size
      // check must come first, as most cases have only two options.
      const std::string& named = c.options.size() > 2 && c.options[2] == "--sample" ? c.options[3] : distribution;
      // A value train refuses is refused in train's own words.
      const bool trains_line = c.message.find(", not '") != std::string::npos;
      // The whole error output is compared. For epochs=int:3:1 it reads "--sample 'epochs=int:3:1'
      // refused: " and the message, while a message containing ", not '" stands without that
      // prefix.
      EXPECT_EQ(result.err, "morvane-tool sweep plan: " +
                                (trains_line ? c.message : "--sample '" + named + "' refused: " + c.message) +
                                "\nTry 'morvane-tool sweep plan --help'.\n");
    } else {
      // The bounds 1 and 3 would pass as whole numbers; it is a value between them that train
      // cannot take. The check stops at the opening quote, leaving that value open.
      EXPECT_NE(result.err.find("--epochs needs a whole number from 1 to 2147483647, not '"), std::string::npos)
          << result.err;
    }
    // This also lets the cases share one folder: each starts with no sweep there.
    EXPECT_FALSE(std::filesystem::exists(sweep_)) << c.message;
  }
  // Kept apart from the cases above because these are about --samples itself, which that loop adds
  // to every case.
  for (const auto& [options, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--samples", "3"}, "--samples draws from the distributions of --sample; give one"},
           {{"--sample", "epochs=int:1:3"}, "--sample needs --samples N, the number of samples to draw"},
           {{"--sample", "epochs=int:1:3", "--samples", "0"},
            "--samples '0' refused: it must be a whole number of at least 1"},
           {{"--sample", "epochs=int:1:3", "--samples", "11", "--max-runs", "10"},
            "the plan has 11 runs, more than --max-runs 10; raise --max-runs to plan it"},
       }) {
    const RunResult result = plan(sweep_, options);
    EXPECT_EQ(result.exit_code, 2) << message;
    // Only the first line is compared, which leaves out the help hint after it.
    EXPECT_EQ(lines_of(result.err)[0], "morvane-tool sweep plan: " + message);
    EXPECT_FALSE(std::filesystem::exists(sweep_)) << message;
  }
}

// A second, finer round is added after the runs there; planned runs are not
// planned twice, and a sweep of other data or a stray run folder is refused.
TEST_F(SweepSearch, AddingARoundKeepsTheRunsAndRefusesAnotherSweep) {
  // 2 rates x 2 folds give runs 0000 to 0003, with configurations 0 and 1.
  ASSERT_EQ(plan(sweep_, {"--learning-rate", "1e-4,1e-3", "--folds", "2"}).exit_code, 0);
  const std::string first = text_of(sweep_ + "/plan.jsonl");
  // The rate 1e-3 is planned already for both folds, so only 2e-3 adds runs: one for each fold.
  const RunResult added = plan(sweep_, {"--add", "--learning-rate", "1e-3,2e-3", "--folds", "2"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "Added 2 runs to " + sweep_ + "/plan.jsonl: 6 runs in all\n");
  const std::string both = text_of(sweep_ + "/plan.jsonl");
  ASSERT_TRUE(both.starts_with(first));
  const auto lines = lines_of(both);
  ASSERT_EQ(lines.size(), 6u);
  // Ids and configuration numbers both continue from the first round: the new rate is
  // configuration 2, not 0.
  EXPECT_TRUE(lines[4].starts_with("{\"id\":\"0004\",\"config\":2,\"settings\":{\"learning_rate\":\"2e-3\"}"))
      << lines[4];
  EXPECT_NE(lines[5].find("\"fold\":1,"), std::string::npos) << lines[5];
  const RunResult again = plan(sweep_, {"--add", "--learning-rate", "1e-3,2e-3", "--folds", "2"});
  EXPECT_EQ(again.out, sweep_ + "/plan.jsonl already holds this plan: 6 runs\n");

  const std::string other_data = dir_.file("other.mvd");
  ASSERT_EQ(run_tool({"synth", "--out", other_data, "--count", "20", "--seed", "3"}).exit_code, 0);
  // Calls the tool directly because plan() always passes the fixture's own data file.
  const RunResult other =
      run_tool({"sweep", "plan", "--input", other_data, "--out", sweep_, "--add", "--learning-rate", "5e-3"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_EQ(lines_of(other.err)[0], "morvane-tool sweep plan: '" + sweep_ +
                                        "' holds another sweep: its run 0000 does not train on the same data with "
                                        "the same options for every run");
  // A folder without a plan is refused, so a mistyped folder name does not start a new sweep.
  const RunResult nothing = plan(dir_.file("new"), {"--add", "--learning-rate", "5e-3"});
  EXPECT_EQ(lines_of(nothing.err)[0], "morvane-tool sweep plan: --add adds runs to a sweep, and '" + dir_.file("new") +
                                          "/plan.jsonl' holds none");
  // The plan ends at 0005, so 0006 is the folder the next added run would get; files already in it
  // would be mixed up with that run's.
  std::filesystem::create_directories(sweep_ + "/runs/0006");
  const RunResult stray = plan(sweep_, {"--add", "--learning-rate", "5e-3"});
  EXPECT_EQ(stray.exit_code, 2);
  EXPECT_EQ(lines_of(stray.err)[0], "morvane-tool sweep plan: '" + sweep_ +
                                        "/runs/0006' is there already but is no run of the plan: it belongs to "
                                        "another sweep; remove it, or plan into a new folder");
  // Neither refusal, for the other data or for the stray folder, may have touched the plan.
  EXPECT_EQ(text_of(sweep_ + "/plan.jsonl"), both);
}

}  // namespace
