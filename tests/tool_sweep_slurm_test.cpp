// The sweep as a Slurm job array on a one-node cluster of this machine
// (scripts/slurm-local.sh): every run's model and metrics are those of the
// same sweep run locally, byte for byte (the metrics without their clock
// fields), including a task stopped part-way with SIGTERM and requeued.
// Needs root and Slurm; skipped without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/readme_blocks.h"
#include "support/sweep_support.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using sweep_support::events_of;
using sweep_support::text_if_any;
using sweep_support::wait_until;
using sweep_support::without_clock;
using tool_support::count_of;
using tool_support::run_tool;

const std::string SCRIPT = std::string(MORVANE_SOURCE_DIR) + "/scripts/slurm-local.sh";

// A one-node cluster for the test's lifetime.
class LocalCluster {
 public:
  // The outcome is kept instead of asserted, because GoogleTest's ASSERT macros return from the
  // function and cannot be used in a constructor. The test has to check started() itself.
  explicit LocalCluster(std::string folder) : folder_(std::move(folder)) {
    const RunResult started = fixtures::run({.program = "/bin/bash", .args = {SCRIPT, "start", folder_}});
    started_ = started.exit_code == 0;
    error_ = started.out + started.err;
  }
  ~LocalCluster() {
    // Runs also when a failed ASSERT leaves the test early, so the daemons do not outlive it. A
    // cluster that did not start is not stopped.
    if (started_) fixtures::run({.program = "/bin/bash", .args = {SCRIPT, "stop", folder_}});
  }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  // Slurm's programs read SLURM_CONF to find their configuration, so whatever should reach this
  // cluster, the tool's own submit included, needs this entry in its environment.
  std::string conf() const { return "SLURM_CONF=" + folder_ + "/slurm.conf"; }
  // Runs a Slurm command against this cluster.
  RunResult command(const std::string& program, const std::vector<std::string>& args) const {
    return fixtures::run({.program = "/usr/bin/" + program, .args = args, .env = {conf()}});
  }

 private:
  std::string folder_;
  bool started_ = false;
  std::string error_;
};

// Skips the test when this machine cannot start a cluster.
#define SKIP_WITHOUT_SLURM()                                                                                         \
  do {                                                                                                               \
    if (::geteuid() != 0) GTEST_SKIP() << "the one-node cluster's daemons run as root";                              \
    for (const char* program : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged", "/usr/bin/sbatch"}) { \
      if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed";                         \
    }                                                                                                                \
  } while (false)

// One sweep is planned twice with the same options, run once by Slurm and once by the local
// runner, and then compared run by run.
TEST(SweepSlurm, AJobArrayGivesTheBytesOfTheLocalSweepEvenWithATaskRequeued) {
  // This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
  // test body.
  SKIP_WITHOUT_SLURM();
  TempDir dir;
  const std::string data = dir.file("data.mvd"), on_slurm = dir.file("slurm"), here = dir.file("local");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "2000", "--seed", "8"}).exit_code, 0);
  // Two learning rates, two smoothing values and two folds make 8 runs, 0000 to 0007. Only the
  // output folder differs between the plans.
  for (const std::string& sweep : {on_slurm, here}) {
    const RunResult plan = run_tool({"sweep", "plan", "--input", data, "--out", sweep, "--learning-rate", "1e-5,5e-5",
                                     "--label-smoothing", "0,0.05", "--epochs", "2", "--folds", "2"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
  }
  // Declared after dir, so it is destroyed first: the daemons stop before the folder that holds
  // their files goes.
  LocalCluster cluster(dir.file("cluster"));
  ASSERT_TRUE(cluster.started()) << cluster.error();

  const RunResult submitted = fixtures::run(
      {.program = MORVANE_TOOL_PATH, .args = {"sweep", "slurm", on_slurm, "--submit"}, .env = {cluster.conf()}});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  // The first line of the output is the job's number. Slurm names one task of an array by job and
  // index, so task 5 of job 12 is 12_5.
  const std::string job = submitted.out.substr(0, submitted.out.find('\n'));
  ASSERT_FALSE(job.empty());

  // Task 5 is stopped part-way through its first epoch: Slurm sends SIGTERM,
  // the run saves its state, and the requeued task continues it.
  const std::string metrics = on_slurm + "/runs/0005/metrics.jsonl";
  // The "run" line in the metrics shows that training has begun; a requeue before that would find
  // nothing to interrupt.
  ASSERT_TRUE(wait_until([&] { return count_of(text_if_any(metrics), "\"type\":\"run\"") == 1; }, 240))
      << text_if_any(on_slurm + "/slurm/5.out");
  // Lets the run get into its first epoch. The wait must stay well below the run's length: a run
  // that finished first would never log the interruption expected below.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const RunResult requeued = cluster.command("scontrol", {"requeue", job + "_5"});
  ASSERT_EQ(requeued.exit_code, 0) << requeued.err;

  // Meanwhile, the same sweep here.
  const RunResult local = run_tool({"sweep", "run", here, "--jobs", "4"});
  ASSERT_EQ(local.exit_code, 0) << local.out << local.err;

  // Submitting returns before the tasks are done, so the report is asked again and again until its
  // exit code says that the whole sweep is finished.
  ASSERT_TRUE(wait_until(
      [&] {
        return run_tool({"sweep", "report", on_slurm}).exit_code == 0;
      },
      300))
      << run_tool({"sweep", "report", on_slurm}).out << cluster.command("squeue", {"-t", "all"}).out;
  const std::string task_log = text_of(on_slurm + "/slurm/5.out");
  // Exactly one interruption and one resumption prove that the requeue hit a run under way.
  // Without them, equal bytes would say nothing about continuing from a saved state.
  EXPECT_EQ(count_of(task_log, "run 0005: interrupted, its state saved\n"), 1u) << task_log;
  EXPECT_EQ(count_of(task_log, "run 0005: resumed\n"), 1u) << task_log;

  for (const char* id : {"0000", "0001", "0002", "0003", "0004", "0005", "0006", "0007"}) {
    const std::string a = on_slurm + "/runs/" + id + "/", b = here + "/runs/" + id + "/";
    EXPECT_EQ(text_of(a + "model.bin"), text_of(b + "model.bin")) << "run " << id;
    // Run 0005 wrote its metrics in two sittings, so its events are compared instead of the whole
    // text without the clock fields.
    if (std::string(id) == "0005") {
      EXPECT_EQ(events_of(text_of(a + "metrics.jsonl")), events_of(text_of(b + "metrics.jsonl")));
    } else {
      EXPECT_EQ(without_clock(text_of(a + "metrics.jsonl")), without_clock(text_of(b + "metrics.jsonl")))
          << "run " << id;
    }
  }
  const RunResult report = run_tool({"sweep", "report", on_slurm, "--csv"});
  // The two reports must agree as well, so the CSV may not depend on where the sweep ran.
  EXPECT_EQ(report.out, run_tool({"sweep", "report", here, "--csv"}).out);
}

// A sweep halved at rungs runs on Slurm as arrays of one task a run, at
// most two at once for its eight runs: no task waits for a rung; the task
// that ends a rung decides it and submits the runs that go on. With a task
// stopped part-way and requeued, the decisions, the models and the
// leaderboard are those of the same sweep run here.
TEST(SweepSlurm, AHalvedSweepTakesTheDecisionsOfTheLocalOneEvenRequeued) {
  SKIP_WITHOUT_SLURM();
  TempDir dir;
  const std::string data = dir.file("data.mvd"), on_slurm = dir.file("slurm"), here = dir.file("local");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "3000", "--seed", "8"}).exit_code, 0);
  for (const std::string& sweep : {on_slurm, here}) {
    const RunResult plan =
        run_tool({"sweep", "plan", "--input", data, "--out", sweep, "--sample", "learning-rate=log-uniform:1e-4:1e-1",
                  "--samples", "4", "--folds", "2", "--epochs", "3", "--rungs", "1,2", "--reduction", "2"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
  }
  LocalCluster cluster(dir.file("cluster"));
  ASSERT_TRUE(cluster.started()) << cluster.error();
  const RunResult submitted = fixtures::run({.program = MORVANE_TOOL_PATH,
                                             .args = {"sweep", "slurm", on_slurm, "--max-parallel", "2", "--submit"},
                                             .env = {cluster.conf()}});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  const std::string job = submitted.out.substr(0, submitted.out.find('\n'));
  ASSERT_FALSE(job.empty());
  EXPECT_NE(text_of(on_slurm + "/sweep.sbatch").find("#SBATCH --array=0,1,2,3,4,5,6,7%2\n"), std::string::npos);

  // Task 5 is stopped part-way through its first part and requeued.
  const std::string metrics = on_slurm + "/runs/0005/metrics.jsonl";
  ASSERT_TRUE(wait_until([&] { return count_of(text_if_any(metrics), "\"type\":\"run\"") == 1; }, 240))
      << text_if_any(on_slurm + "/slurm/5.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const RunResult requeued = cluster.command("scontrol", {"requeue", job + "_5"});
  ASSERT_EQ(requeued.exit_code, 0) << requeued.err;

  const RunResult local = run_tool({"sweep", "run", here, "--jobs", "2"});
  ASSERT_EQ(local.exit_code, 0) << local.out << local.err;
  ASSERT_TRUE(wait_until(
      [&] {
        return run_tool({"sweep", "report", on_slurm}).exit_code == 0 && cluster.command("squeue", {"-h"}).out.empty();
      },
      300))
      << run_tool({"sweep", "report", on_slurm}).out << cluster.command("squeue", {"-t", "all"}).out;
  EXPECT_EQ(text_of(on_slurm + "/rungs.jsonl"), text_of(here + "/rungs.jsonl"));
  EXPECT_EQ(run_tool({"sweep", "report", on_slurm, "--csv"}).out, run_tool({"sweep", "report", here, "--csv"}).out);
  for (const char* id : {"0000", "0001", "0002", "0003", "0004", "0005", "0006", "0007"}) {
    EXPECT_EQ(text_of(on_slurm + "/runs/" + id + "/model.bin"), text_of(here + "/runs/" + id + "/model.bin"))
        << "run " << id;
  }
  const std::string task_log = text_of(on_slurm + "/slurm/5.out");
  EXPECT_EQ(count_of(task_log, "run 0005: interrupted, its state saved\n"), 1u) << task_log;
  EXPECT_NE(task_log.find("run 0005: resumed\n"), std::string::npos) << task_log;
  // Each run's part was submitted once: 8 runs to rung 1, 2 configurations
  // (4 runs) to rung 2, 1 configuration (2 runs) to the end.
  std::vector<std::string> parts;
  for (const std::string& line : fixtures::lines_of(text_of(on_slurm + "/slurm/submitted.jsonl"))) {
    parts.push_back(line.substr(0, line.find(",\"job\"")));
  }
  EXPECT_EQ(parts.size(), 14u) << text_of(on_slurm + "/slurm/submitted.jsonl");
  std::ranges::sort(parts);
  EXPECT_EQ(std::ranges::adjacent_find(parts), parts.end());
}

// The document's Slurm block starts from a plan that exists, so the plan command is taken from the
// local sweep block and put in front of it.
TEST(SweepSlurm, TheReadmesSlurmLinesRunAsWritten) {
  SKIP_WITHOUT_SLURM();
  const std::string local = fixtures::readme_block("sweep"), script = fixtures::readme_block("sweep-slurm");
  const std::size_t plan_at = local.find("morvane-tool sweep plan");
  ASSERT_NE(plan_at, std::string::npos);
  ASSERT_NE(script.find("--submit"), std::string::npos);
  // Takes the plan command up to the next blank line. If none follows, the length is huge and
  // substr stops at the end of the block.
  const std::string plan = local.substr(plan_at, local.find("\n\n", plan_at) - plan_at);
  TempDir dir;
  ASSERT_EQ(run_tool({"synth", "--out", dir.file("data.mvd"), "--count", "300", "--seed", "4"}).exit_code, 0);
  LocalCluster cluster(dir.file("cluster"));
  ASSERT_TRUE(cluster.started()) << cluster.error();
  const std::string path = std::filesystem::path(MORVANE_TOOL_PATH).parent_path().string() + ":/usr/bin:/bin";
  const RunResult run = fixtures::run({.program = "/bin/sh",
                                       .args = {"-c", "set -e\ncd '" + dir.file("") + "'\n" + plan + "\n" + script},
                                       .env = {"PATH=" + path, cluster.conf()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // JOBID is a column heading of squeue, so the block's look at the queue did reach the cluster.
  EXPECT_NE(run.out.find("JOBID"), std::string::npos) << run.out;
  // The script ends while the array may still be running. Waiting here checks that the runs
  // finish, and does so before the cluster is stopped at the end of the test.
  ASSERT_TRUE(wait_until(
      [&] {
        return run_tool({"sweep", "report", dir.file("cv")}).exit_code == 0;
      },
      300))
      << run_tool({"sweep", "report", dir.file("cv")}).out;
}

}  // namespace
