// End-to-end tests of morvane-tool sweep run with the real train command:
// every run of a sweep gives the bytes of its train command run alone, a
// second call does nothing, and a runner stopped part-way (SIGTERM, or
// killed outright) continues its runs on the next call to the same bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sweep_support.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using sweep_support::events_of;
using sweep_support::plan_args;
using sweep_support::text_if_any;
using sweep_support::wait_until;
using sweep_support::without_clock;
using tool_support::count_of;
using tool_support::run_tool;

class SweepRun : public ::testing::Test {
 protected:
  void make_data(const std::string& count) {
    const RunResult synth = run_tool({"synth", "--out", data_, "--count", count, "--seed", "5"});
    ASSERT_EQ(synth.exit_code, 0) << synth.err;
  }
  void plan(const std::vector<std::string>& grid) {
    std::vector<std::string> args = {"sweep", "plan", "--input", data_, "--out", sweep_};
    args.insert(args.end(), grid.begin(), grid.end());
    const RunResult planned = run_tool(args);
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
  }
  std::string run_file(const std::string& id, const std::string& name) const {
    return sweep_ + "/runs/" + id + "/" + name;
  }
  // Runs the train command of plan line `index` alone, in a folder of its own,
  // one thread, as `sweep run` does; checks that the sweep's run has its bytes.
  void expect_same_as_alone(std::size_t index, bool resumed) {
    const std::string line = lines_of(text_of(sweep_ + "/plan.jsonl"))[index];
    const std::string id = line.substr(7, 4);
    const std::string alone = dir_.file("alone-" + id);
    std::filesystem::create_directories(alone);
    std::string command = "cd '" + alone + "' && exec '" + std::string(MORVANE_TOOL_PATH) + "'";
    for (const std::string& arg : plan_args(line)) command += " '" + arg + "'";
    const RunResult trained = fixtures::run({.program = "/bin/sh", .args = {"-c", command + " --threads 1"}});
    ASSERT_EQ(trained.exit_code, 0) << trained.err;
    EXPECT_EQ(text_of(run_file(id, "model.bin")), text_of(alone + "/model.bin")) << "run " << id;
    const std::string swept = text_of(run_file(id, "metrics.jsonl")), own = text_of(alone + "/metrics.jsonl");
    if (resumed) {
      EXPECT_EQ(events_of(swept), events_of(own)) << "run " << id;
    } else {
      EXPECT_EQ(without_clock(swept), without_clock(own)) << "run " << id;
    }
  }

  TempDir dir_;
  std::string data_ = dir_.file("data.mvd");
  std::string sweep_ = dir_.file("sweep");
};

TEST_F(SweepRun, EveryRunEqualsItsTrainCommandAloneAndASecondCallDoesNothing) {
  make_data("1500");
  plan({"--learning-rate", "1e-5,5e-5", "--epochs", "2", "--folds", "2"});
  const RunResult swept = run_tool({"sweep", "run", sweep_, "--jobs", "4"});
  ASSERT_EQ(swept.exit_code, 0) << swept.out << swept.err;
  for (const char* id : {"0000", "0001", "0002", "0003"}) {
    EXPECT_EQ(count_of(swept.out, std::string("run ") + id + ": started\n"), 1u) << swept.out;
    EXPECT_EQ(count_of(swept.out, std::string("run ") + id + ": completed\n"), 1u) << swept.out;
  }
  EXPECT_EQ(lines_of(swept.out).back(),
            "sweep run: 4 of 4 runs finished (4 now), 0 failed, 0 interrupted, 0 left to another runner");
  expect_same_as_alone(1, false);
  expect_same_as_alone(2, false);

  const std::string model = text_of(run_file("0003", "model.bin"));
  const RunResult again = run_tool({"sweep", "run", sweep_});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "sweep run: 4 of 4 runs finished (0 now), 0 failed, 0 interrupted, 0 left to another runner\n");
  const RunResult task = run_tool({"sweep", "run", sweep_, "--task", "3"});
  EXPECT_EQ(task.exit_code, 0);
  EXPECT_EQ(task.out,
            "run 0003: already finished\n"
            "sweep run: 1 of 1 runs finished (0 now), 0 failed, 0 interrupted, 0 left to another runner\n");
  EXPECT_EQ(text_of(run_file("0003", "model.bin")), model);
  EXPECT_EQ(run_tool({"sweep", "report", sweep_}).exit_code, 0);

  const RunResult past = run_tool({"sweep", "run", sweep_, "--task", "4"});
  EXPECT_EQ(past.exit_code, 2);
  EXPECT_EQ(lines_of(past.err)[0],
            "morvane-tool sweep run: --task 4 is past the plan's last run (the plan has 4 runs, tasks 0 to 3)");
}

TEST_F(SweepRun, ARunnerStoppedPartWayContinuesItsRunsToTheSameBytes) {
  make_data("3000");
  plan({"--epochs", "2", "--seeds", "1,2"});
  const std::string log = dir_.file("runner.log");
  auto trained_an_epoch = [this] {
    return count_of(text_if_any(run_file("0000", "metrics.jsonl")), "\"type\":\"epoch\"") >= 1 &&
           count_of(text_if_any(run_file("0001", "metrics.jsonl")), "\"type\":\"epoch\"") >= 1;
  };
  {
    // SIGTERM: the runs save their state and the runner says so, exit 3.
    fixtures::BackgroundChild runner(
        {.program = MORVANE_TOOL_PATH, .args = {"sweep", "run", sweep_, "--jobs", "2"}, .stdout_path = log});
    ASSERT_TRUE(wait_until(trained_an_epoch));
    const int status = runner.kill_and_wait(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << text_of(log);
  }
  const std::string stopped = text_of(log);
  EXPECT_EQ(count_of(stopped, ": interrupted, its state saved\n"), 2u) << stopped;
  EXPECT_EQ(lines_of(stopped).back(),
            "sweep run: 0 of 2 runs finished (0 now), 0 failed, 2 interrupted, 0 left to another runner");
  const RunResult report = run_tool({"sweep", "report", sweep_});
  EXPECT_EQ(report.exit_code, 3);
  EXPECT_EQ(count_of(report.out, "  stopped: "), 2u) << report.out;

  {
    // Killed outright: its runs still save (they get SIGTERM when it dies).
    fixtures::BackgroundChild runner(
        {.program = MORVANE_TOOL_PATH, .args = {"sweep", "run", sweep_, "--jobs", "2"}, .stdout_path = log});
    ASSERT_TRUE(wait_until([&] { return count_of(text_if_any(log), ": resumed\n") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    runner.kill_and_wait(SIGKILL);
  }
  // Their train processes hold the locks until they have saved.
  ASSERT_TRUE(wait_until([this] {
    return run_tool({"sweep", "report", sweep_}).out.find("running") == std::string::npos;
  }));

  const RunResult finished = run_tool({"sweep", "run", sweep_, "--jobs", "2"});
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  expect_same_as_alone(0, true);
  expect_same_as_alone(1, true);
}

// A train process killed outright before its first save leaves a run record
// and the state of the run's start, with no model: the run resumes from its
// start, to the bytes of a run never stopped.
TEST_F(SweepRun, ARunKilledBeforeItsFirstSaveResumesFromItsStart) {
  make_data("3000");
  plan({"--epochs", "1"});
  const std::string line = lines_of(text_of(sweep_ + "/plan.jsonl"))[0];
  std::filesystem::create_directories(sweep_ + "/runs/0000");
  std::string command = "cd '" + sweep_ + "/runs/0000' && exec '" + std::string(MORVANE_TOOL_PATH) + "'";
  for (const std::string& arg : plan_args(line)) command += " '" + arg + "'";
  {
    fixtures::BackgroundChild train({.program = "/bin/sh", .args = {"-c", command + " --threads 1"}});
    ASSERT_TRUE(wait_until([this] { return std::filesystem::exists(run_file("0000", "model.bin.json")); }));
    train.kill_and_wait(SIGKILL);
  }
  ASSERT_FALSE(std::filesystem::exists(run_file("0000", "model.bin")));

  const RunResult swept = run_tool({"sweep", "run", sweep_});
  ASSERT_EQ(swept.exit_code, 0) << swept.out << swept.err;
  EXPECT_EQ(swept.out,
            sweep_support::one_run_layout_line() +
                "run 0000: resumed\n"
                "run 0000: completed\n"
                "sweep run: 1 of 1 runs finished (1 now), 0 failed, 0 interrupted, 0 left to another runner\n");
  expect_same_as_alone(0, false);
}

}  // namespace
