// How `sweep run` lays out its runs when the command line does not: the
// candidates for a machine, the choice from measured rates (rounds of runs
// included), the line that says it, the measurement itself end to end, and
// `sweep plan --measure-pace`. A layout never changes a byte of the runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "support/fixtures.h"
#include "support/sweep_support.h"
#include "support/text.h"
#include "support/tool_support.h"
#include "sweep/layout.h"
#include "sweep/layout_measure.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using tool_support::count_of;
using tool_support::run_tool;

std::string layouts_text(const std::vector<Layout>& layouts) {
  std::string text;
  for (const Layout& layout : layouts) {
    if (!text.empty()) text += ' ';
    text += std::to_string(layout.jobs);
    text += 'x';
    text += std::to_string(layout.threads);
  }
  return text;
}

TEST(SweepLayout, CandidatesFillTheMachineWithoutIdleSlots) {
  const struct {
    std::uint64_t cpus, runs;
    std::string layouts;
  } cases[] = {
      {6, 18, "6x1 3x2 2x3 1x6"},
      {15, 100, "15x1 7x2 5x3 3x5 1x15"},
      {16, 16, "16x1 8x2 4x4 2x8 1x16"},
      {6, 2, "2x3 1x6"},
      {6, 1, "1x6"},
      {1, 5, "1x1"},
      {2, 9, "2x1 1x2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layouts_text(candidate_layouts(c.cpus, c.runs)), c.layouts) << c.cpus << " CPUs, " << c.runs << " runs";
  }
}

TEST(SweepLayout, TheChoiceTrainsTheRunsLeftSoonest) {
  const double nan = std::nan("");
  const struct {
    std::vector<MeasuredLayout> measured;
    std::uint64_t runs;
    std::optional<std::size_t> chosen;
  } cases[] = {
      // The figures of a 6-CPU machine where one-thread runs contend most.
      {{{{6, 1}, 2718}, {{3, 2}, 3900}, {{2, 3}, 4400}, {{1, 6}, 4861}}, 18, 3},
      {{{{6, 1}, 6000}, {{3, 2}, 3900}, {{1, 6}, 4861}}, 18, 0},
      // 5 runs: 4 at a time needs a second round for one run.
      {{{{4, 1}, 3000}, {{2, 3}, 2800}, {{1, 6}, 2000}}, 4, 0},
      {{{{4, 1}, 3000}, {{2, 3}, 2800}, {{1, 6}, 2000}}, 5, 1},
      // A tie goes to fewer runs at a time.
      {{{{2, 3}, 3000}, {{1, 6}, 3000}}, 2, 1},
      // More runs at a time than are left, or no rate: passed over.
      {{{{6, 1}, 9000}, {{1, 6}, 100}}, 3, 1},
      {{{{3, 2}, 0}, {{2, 3}, nan}, {{1, 6}, 10}}, 3, 2},
      {{{{6, 1}, 9000}}, 2, std::nullopt},
      {{}, 2, std::nullopt},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    EXPECT_EQ(choose_layout(cases[n].measured, cases[n].runs), cases[n].chosen) << "case " << n;
  }
}

TEST(SweepLayout, TheLineNamesTheChoiceAndWhatItBeat) {
  const std::vector<MeasuredLayout> measured = {{{6, 1}, 2718.2}, {{3, 2}, 3900}, {{1, 6}, 4861.4}};
  EXPECT_EQ(layout_text(measured[2].layout) + " " + measured_text(measured, 2),
            "1 run at a time, 6 threads each (measured 4861 samples/s in all, against 2718 for 6 x 1 and 3900 for "
            "3 x 2)");
  EXPECT_EQ(layout_text({2, 1}), "2 runs at a time, 1 thread each");
  EXPECT_EQ(measured_text(std::span(measured).first(1), 0), "(measured 2718 samples/s in all)");
}

TEST(SweepLayout, GivenRatesAreReadOrRefused) {
  std::string error;
  const auto read = parse_measured_layouts("6x1=2718,1x6=4861.5", error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].layout, (Layout{1, 6}));
  EXPECT_EQ((*read)[1].rate, 4861.5);
  for (const char* bad : {"", "6x1", "6x1=", "0x1=5", "6x0=5", "6*1=5", "6x1=-3", "6x1=inf", "6x1=5,", "x1=5"}) {
    EXPECT_FALSE(parse_measured_layouts(bad, error)) << bad;
  }
  EXPECT_FALSE(parse_measured_layouts("6x1=5,3y2=4", error));
  EXPECT_EQ(error, "'3y2=4' is not RUNSxTHREADS=SAMPLES_A_SECOND");
}

// The measurement trains the run's step alone: what shapes it (batch,
// optimizer, shuffled reads) stays; output, validation, schedule, stopping
// rules and the run's own bounds go.
TEST(SweepLayout, TheMeasuredStepKeepsWhatShapesAStep) {
  PlannedRun run;
  run.args = {"train",           "--input",   "/d.mvd",          "--output",
              "model.bin",       "--metrics", "metrics.jsonl",   "--no-validation",
              "--keep-best",     "best.bin",  "--max-samples",   "20",
              "--learning-rate", "1e-3",      "--batch-size",    "64",
              "--optimizer",     "adam",      "--weight-decay",  "0.01",
              "--schedule",      "cosine",    "--warmup-epochs", "1",
              "--seed",          "3",         "--folds",         "2",
              "--fold",          "1",         "--shuffle",       "7",
              "--epochs",        "4",         "--patience",      "2"};
  EXPECT_EQ(step_arguments(run),
            (std::vector<std::string>{"train", "--input", "/d.mvd", "--batch-size", "64", "--optimizer", "adam",
                                      "--weight-decay", "0.01", "--shuffle", "7"}));
}

class SweepLayoutRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "200", "--seed", "3"}).exit_code, 0);
    std::filesystem::create_directories(temporary_);
  }
  void plan(const std::string& sweep, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"sweep", "plan", "--input", data_, "--out", sweep};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult planned = run_tool(args);
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
  }
  RunResult tool(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + temporary_);
    return fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .env = env, .unset = {"MORVANE_THREADS"}});
  }
  std::string cpus_text() const { return std::to_string(usable_cpus()); }

  TempDir dir_;
  std::string data_ = dir_.file("data.mvd");
  std::string temporary_ = dir_.file("tmp");
};

// The real measurement on a mini-batch plan: it says what it chose, trains
// within the machine, leaves no temporary behind, and the runs and the
// leaderboard have the bytes of a fixed layout.
TEST_F(SweepLayoutRun, TheMeasuredLayoutChangesNoByte) {
  const std::vector<std::string> grid = {"--learning-rate", "1e-3,1e-2", "--batch-size", "1,8", "--epochs", "1"};
  const std::string measured = dir_.file("measured"), fixed = dir_.file("fixed");
  plan(measured, grid);
  plan(fixed, grid);
  const RunResult chose = tool({"sweep", "run", measured});
  ASSERT_EQ(chose.exit_code, 0) << chose.out << chose.err;
  const std::string line = lines_of(chose.out).at(0);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      line, parts,
      std::regex(
          R"(sweep run: (\d+) runs? at a time, (\d+) threads? each \((measured \d+ samples/s in all.*|1 CPU)\))")))
      << line;
  const int jobs = std::stoi(parts[1]), threads = std::stoi(parts[2]);
  EXPECT_LE(jobs * threads, usable_cpus()) << line;
  EXPECT_LE(jobs, 4) << line;
  EXPECT_EQ(parts[3] == "1 CPU", usable_cpus() == 1) << line;
  EXPECT_TRUE(std::filesystem::is_empty(temporary_));

  const RunResult alone = tool({"sweep", "run", fixed, "--jobs", "1", "--threads", "1"});
  ASSERT_EQ(alone.exit_code, 0) << alone.out << alone.err;
  EXPECT_EQ(count_of(alone.out, " at a time"), 0u) << alone.out;
  for (const char* id : {"0000", "0001", "0002", "0003"}) {
    EXPECT_EQ(text_of(measured + "/runs/" + id + "/model.bin"), text_of(fixed + "/runs/" + id + "/model.bin")) << id;
  }
  const RunResult board = tool({"sweep", "report", measured, "--csv"});
  ASSERT_EQ(board.exit_code, 0) << board.err;
  EXPECT_EQ(board.out, tool({"sweep", "report", fixed, "--csv"}).out);
}

// Given rates (the tests' hook) choose among the layouts that fit the runs
// left; a layout on the command line, or in MORVANE_THREADS, is kept as given.
TEST_F(SweepLayoutRun, GivenRatesChooseAndAGivenLayoutIsKept) {
  const std::string fallback = std::to_string(std::min(usable_cpus(), 2)) + (usable_cpus() == 1 ? " run" : " runs") +
                               " at a time, 1 thread each (not measured: ";
  const struct {
    std::vector<std::string> options, env;
    std::string line;       // empty: no layout line
    bool together = false;  // the two runs start before either ends
  } cases[] = {
      {{},
       {"MORVANE_SWEEP_RATES=4x1=100,2x2=90,1x4=50"},
       "sweep run: 2 runs at a time, 2 threads each (measured 90 samples/s in all, against 50 for 1 x 4)",
       true},
      {{},
       {"MORVANE_SWEEP_RATES=2x2=40,1x4=50"},
       "sweep run: 1 run at a time, 4 threads each (measured 50 samples/s in all, against 40 for 2 x 2)"},
      {{}, {"MORVANE_SWEEP_RATES=4x1=100"}, "sweep run: " + fallback + "no measured layout trains 2 runs)"},
      {{},
       {"MORVANE_SWEEP_RATES=fast"},
       "sweep run: " + fallback + "MORVANE_SWEEP_RATES: 'fast' is not RUNSxTHREADS=SAMPLES_A_SECOND)"},
      {{"--jobs", "1"}, {"MORVANE_SWEEP_RATES=2x1=9"}, ""},
      {{"--threads", "1"}, {"MORVANE_SWEEP_RATES=2x1=9"}, ""},
      {{}, {"MORVANE_SWEEP_RATES=2x1=9", "MORVANE_THREADS=1"}, ""},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const std::string sweep = dir_.file("given" + std::to_string(n));
    plan(sweep, {"--seeds", "1,2", "--epochs", "1", "--max-samples", "40"});
    std::vector<std::string> args = {"sweep", "run", sweep};
    args.insert(args.end(), cases[n].options.begin(), cases[n].options.end());
    const RunResult run = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .env = cases[n].env});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    if (cases[n].line.empty()) {
      EXPECT_EQ(count_of(run.out, " at a time"), 0u) << run.out;
      continue;
    }
    EXPECT_EQ(lines.at(0), cases[n].line);
    if (cases[n].line.find("(measured") == std::string::npos) continue;
    EXPECT_EQ(lines.at(2), cases[n].together ? "run 0001: started" : "run 0000: completed") << run.out;
  }
}

// A stop signal while the layouts are measured: the measurement ends, its
// folder goes, and nothing starts.
TEST_F(SweepLayoutRun, AStopDuringTheMeasurementStartsNothing) {
  if (usable_cpus() == 1) GTEST_SKIP() << "one CPU has one layout: nothing is measured";
  const std::string sweep = dir_.file("stopped"), log = dir_.file("stopped.log");
  plan(sweep, {"--seeds", "1,2", "--epochs", "1"});
  fixtures::BackgroundChild runner({.program = MORVANE_TOOL_PATH,
                                    .args = {"sweep", "run", sweep},
                                    .env = {"TMPDIR=" + temporary_},
                                    .unset = {"MORVANE_THREADS"},
                                    .stdout_path = log});
  ASSERT_TRUE(sweep_support::wait_until([this] { return !std::filesystem::is_empty(temporary_); }));
  const int status = runner.kill_and_wait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(lines_of(text_of(log)).back(),
            "sweep run: 0 of 2 runs finished (0 now), 0 failed, 0 interrupted, 0 left to another runner");
  EXPECT_FALSE(std::filesystem::exists(sweep + "/runs/0000/train.log"));
  EXPECT_TRUE(std::filesystem::is_empty(temporary_));
}

// A measurement whose train command fails gives today's one-thread layout
// and says why; the runs then fail on their own.
TEST_F(SweepLayoutRun, AFailedMeasurementSaysWhy) {
  if (usable_cpus() == 1) GTEST_SKIP() << "one CPU has one layout: nothing is measured";
  const std::string sweep = dir_.file("gone"), gone = dir_.file("gone.mvd");
  std::filesystem::copy_file(data_, gone);
  const RunResult planned = run_tool({"sweep", "plan", "--input", gone, "--out", sweep, "--seeds", "1,2"});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  std::filesystem::remove(gone);
  const RunResult run = tool({"sweep", "run", sweep});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(lines_of(run.out).at(0),
            "sweep run: 2 runs at a time, 1 thread each (not measured: the measuring train command exited 1: "
            "morvane-tool train: cannot read training data '" +
                gone + "': No such file or directory)");
  EXPECT_TRUE(std::filesystem::is_empty(temporary_));
}

// One run left takes every CPU without a measurement; a finished sweep
// prints no layout.
TEST_F(SweepLayoutRun, OneRunLeftTakesEveryCpu) {
  const std::string sweep = dir_.file("one");
  plan(sweep, {"--seeds", "1,2", "--epochs", "1", "--max-samples", "40"});
  ASSERT_EQ(tool({"sweep", "run", sweep, "--task", "0"}).exit_code, 0);
  const RunResult run = tool({"sweep", "run", sweep});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "sweep run: 1 run at a time, " + cpus_text() + (usable_cpus() == 1 ? " thread" : " threads") +
                " each (1 run left)\n"
                "run 0001: started\n"
                "run 0001: completed\n"
                "sweep run: 2 of 2 runs finished (1 now), 0 failed, 0 interrupted, 0 left to another runner\n");
  EXPECT_EQ(tool({"sweep", "run", sweep}).out,
            "sweep run: 2 of 2 runs finished (0 now), 0 failed, 0 interrupted, 0 left to another runner\n");
}

// The plan's cost at a measured pace: given rates, then a real measurement
// of a mini-batch plan; --pace beside it is refused and nothing is written.
TEST_F(SweepLayoutRun, APlanCostsItselfAtAMeasuredPace) {
  const std::string given = dir_.file("given");
  const RunResult planned = tool({"sweep", "plan", "--input", data_, "--out", given, "--seeds", "1,2", "--epochs", "3",
                                  "--max-samples", "50", "--measure-pace"},
                                 {"MORVANE_SWEEP_RATES=2x1=50,1x2=40"});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  EXPECT_EQ(lines_of(planned.out).at(1),
            "Cost: 6 epochs, each a pass over 50 records (300 records); about 6 s at 50 records/s");
  EXPECT_EQ(lines_of(planned.out).at(2),
            "Pace: 'sweep run' would train 2 runs at a time, 1 thread each (measured 50 samples/s in all, against 40 "
            "for 1 x 2)");

  const RunResult real =
      tool({"sweep", "plan", "--input", data_, "--out", dir_.file("real"), "--batch-size", "16", "--measure-pace"});
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_NE(lines_of(real.out).at(1).find(" records/s"), std::string::npos) << real.out;
  EXPECT_TRUE(lines_of(real.out).at(2).starts_with("Pace: 'sweep run' would train 1 run at a time, " + cpus_text()))
      << real.out;
  EXPECT_NE(lines_of(real.out).at(2).find("(measured "), std::string::npos) << real.out;
  EXPECT_TRUE(std::filesystem::is_empty(temporary_));

  const RunResult both =
      tool({"sweep", "plan", "--input", data_, "--out", dir_.file("both"), "--pace", "100", "--measure-pace"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(lines_of(both.err).at(0),
            "morvane-tool sweep plan: --measure-pace measures the pace that --pace gives; give one of them");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("both")));
}

}  // namespace
