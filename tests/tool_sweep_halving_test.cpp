// Successive halving with the real train command: the synchronous decisions
// are the same bytes whatever the number of runners and however often the
// runner is killed; the configuration that goes to its end has the bytes of
// its train command run alone; a rule or a state that cannot hold is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sweep_support.h"
#include "support/text.h"
#include "support/tool_support.h"
#include "sweep/halving.h"

namespace {

using fixtures::lines_of;
using fixtures::read_bytes;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using sweep_support::events_of;
using sweep_support::plan_args;
using sweep_support::text_if_any;
using sweep_support::wait_until;
using tool_support::count_of;
using tool_support::run_tool;

// 4 sampled learning rates x 2 folds, 3 epochs, rungs at 1 and 2, halved:
// 4 configurations at rung 0, 2 at rung 1, 1 to the end.
const std::vector<std::string> HALVING = {"--sample",    "learning-rate=log-uniform:1e-4:1e-1",
                                          "--samples",   "4",
                                          "--folds",     "2",
                                          "--epochs",    "3",
                                          "--rungs",     "1,2",
                                          "--reduction", "2"};

class SweepHalving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    data_ = dir_->file("data.mvd");
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "200", "--seed", "4"}).exit_code, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  static RunResult plan(const std::string& folder, std::vector<std::string> options = HALVING) {
    options.insert(options.begin(), {"sweep", "plan", "--input", data_, "--out", folder});
    return run_tool(options);
  }

  static TempDir* dir_;
  static std::string data_;
};
TempDir* SweepHalving::dir_ = nullptr;
std::string SweepHalving::data_;

TEST_F(SweepHalving, SynchronousDecisionsDoNotDependOnTheRunnersOrOnKills) {
  TempDir here;
  std::string decisions, leaderboard;
  for (const char* jobs : {"1", "2", "4"}) {
    const std::string sweep = here.file(std::string("jobs") + jobs);
    ASSERT_EQ(plan(sweep).exit_code, 0);
    const RunResult run = run_tool({"sweep", "run", sweep, "--jobs", jobs, "--status-every", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The status lines (one runner takes more than a second), as they were.
    for (const std::string& line : lines_of(run.out)) {
      if (line.find(" runs done; ") == std::string::npos) continue;
      EXPECT_TRUE(std::regex_match(line, std::regex("sweep run: [0-8] of 8 runs done; running( 000[0-7] \\(epoch "
                                                    "[1-3] of 3\\),?)+; (about [0-9]+ s left at most|the time "
                                                    "left is known after the first epoch)")))
          << line;
    }
    if (std::string(jobs) == "1") {
      EXPECT_GE(count_of(run.out, " runs done; "), 1u) << run.out;
    }
    EXPECT_EQ(lines_of(run.out).back(),
              "sweep run: 2 of 8 runs finished (2 now), 6 pruned, 0 failed, 0 interrupted, 0 left to another runner");
    EXPECT_EQ(count_of(run.out, "pruned at rung 0"), 2u) << run.out;
    EXPECT_EQ(count_of(run.out, "goes on at rung 1"), 1u) << run.out;
    const std::string made = text_of(sweep + "/rungs.jsonl");
    EXPECT_EQ(lines_of(made).size(), 6u);
    if (decisions.empty()) decisions = made;
    EXPECT_EQ(made, decisions) << jobs << " runners";
    const RunResult csv = run_tool({"sweep", "report", sweep, "--csv"});
    EXPECT_EQ(csv.exit_code, 0) << csv.err;
    if (leaderboard.empty()) leaderboard = csv.out;
    EXPECT_EQ(csv.out, leaderboard) << jobs << " runners";
    const RunResult again = run_tool({"sweep", "run", sweep});
    EXPECT_EQ(again.out,
              "sweep run: 2 of 8 runs finished (0 now), 6 pruned, 0 failed, 0 interrupted, 0 left to another runner\n");
  }

  // A runner killed outright at several moments: before the first rung, and
  // once a rung is decided. Its runs save as they go (SIGTERM from their
  // parent's death); the next runner goes on from there.
  const std::string sweep = here.file("killed");
  ASSERT_EQ(plan(sweep).exit_code, 0);
  const std::string log = here.file("runner.log");
  const std::vector<std::function<bool()>> moments = {
      [&] { return count_of(text_if_any(sweep + "/runs/0002/train.log"), "Epoch 1:") >= 1; },
      [&] { return !text_if_any(sweep + "/rungs.jsonl").empty(); },
      [&] { return count_of(text_if_any(log), "goes on at rung 1") >= 1; },
  };
  for (const auto& moment : moments) {
    fixtures::BackgroundChild runner(
        {.program = MORVANE_TOOL_PATH, .args = {"sweep", "run", sweep, "--jobs", "2"}, .stdout_path = log});
    ASSERT_TRUE(wait_until([&] { return moment() || count_of(text_if_any(log), "sweep run: ") > 0; }));
    runner.kill_and_wait(SIGKILL);
    EXPECT_EQ(count_of(text_of(log), "sweep run: "), 0u) << "the runner ended before it was killed";
    ASSERT_TRUE(wait_until([&] {
      return run_tool({"sweep", "report", sweep}).out.find("running") == std::string::npos;
    }));
  }
  const RunResult last = run_tool({"sweep", "run", sweep, "--jobs", "3"});
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  EXPECT_EQ(text_of(sweep + "/rungs.jsonl"), decisions);
  EXPECT_EQ(run_tool({"sweep", "report", sweep, "--csv"}).out, leaderboard);

  // The configuration that went to its end ends with the bytes of its train
  // command run alone, straight through.
  const auto lines = lines_of(text_of(sweep + "/plan.jsonl"));
  std::size_t finished = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string id = lines[n].substr(7, 4);
    const std::string record = text_of(sweep + "/runs/" + id + "/model.bin.json");
    if (record.find("\"status\":\"completed\"") == std::string::npos) continue;
    ++finished;
    const std::string alone = here.file("alone" + id);
    std::filesystem::create_directories(alone);
    std::string command = "cd '" + alone + "' && exec '" + std::string(MORVANE_TOOL_PATH) + "'";
    for (const std::string& arg : plan_args(lines[n])) command += " '" + arg + "'";
    const RunResult train = fixtures::run({.program = "/bin/sh", .args = {"-c", command + " --quiet"}});
    ASSERT_EQ(train.exit_code, 0) << train.err;
    EXPECT_TRUE(read_bytes(alone + "/model.bin") == read_bytes(sweep + "/runs/" + id + "/model.bin")) << id;
    EXPECT_EQ(events_of(text_of(sweep + "/runs/" + id + "/metrics.jsonl")),
              events_of(text_of(alone + "/metrics.jsonl")))
        << id;
  }
  EXPECT_EQ(finished, 2u);
}

// The report shows each pruned run with its rung and figure, each rung's
// decisions, and the pruned configurations ranked by how far they got.
TEST_F(SweepHalving, TheReportShowsPrunedRunsAndTheRungs) {
  TempDir here;
  const std::string sweep = here.file("sweep");
  ASSERT_EQ(plan(sweep).exit_code, 0);
  const RunResult run = run_tool({"sweep", "run", sweep});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<RungDecision> decisions;
  for (const std::string& line : lines_of(text_of(sweep + "/rungs.jsonl"))) {
    const auto config = std::stoull(line.substr(line.find("\"config\":") + 9));
    decisions.push_back({static_cast<std::size_t>(line[8] - '0'), config, 0.0, line.find("promoted") != line.npos});
  }
  ASSERT_EQ(decisions.size(), 6u);
  const RunResult text = run_tool({"sweep", "report", sweep});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(count_of(text.out, "  pruned: pruned at rung 0 (epoch 1, validation loss "), 4u) << text.out;
  EXPECT_EQ(count_of(text.out, "  pruned: pruned at rung 1 (epoch 2, validation loss "), 2u) << text.out;
  // 8 runs of 3 epochs: 8 to rung 0, 4 to rung 1, 2 to the end.
  EXPECT_NE(text.out.find("\nRungs (synchronous, reduction 2, by validation loss):\n"
                          "  epochs trained: 14 of the 24 of every run to its end (58.3%)\n  rung 0, epoch 1, go on: " +
                          std::to_string(decisions[0].config) + " ("),
            std::string::npos)
      << text.out;
  // Ranked: the finished configuration, then the one pruned at rung 1, then
  // those pruned at rung 0.
  const auto rows = lines_of(text.out);
  EXPECT_TRUE(rows[3].starts_with("   1       " + std::to_string(decisions[4].config) + "    2/2")) << rows[3];
  EXPECT_TRUE(rows[4].starts_with("   2       " + std::to_string(decisions[5].config) + "    0/2")) << rows[4];
  EXPECT_NE(text.out.find("learning_rate"), std::string::npos);

  const RunResult json = run_tool({"sweep", "report", sweep, "--json"});
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  EXPECT_NE(json.out.find("\"pruned_runs\": 6"), std::string::npos) << json.out;
  EXPECT_EQ(count_of(json.out, "\"decision\": \"pruned\""), 3u);
  EXPECT_NE(json.out.find("\"best_command\": [\n    \"morvane-tool\",\n    \"train\""), std::string::npos);
  const RunResult html = run_tool({"sweep", "report", sweep, "--html"});
  EXPECT_NE(html.out.find("<h2>Rungs</h2>"), std::string::npos);
  // The curves' labels name the pruned runs so, none as stopped.
  EXPECT_GE(count_of(html.out, ", pruned)"), 6u);
  EXPECT_EQ(count_of(html.out, ", stopped)"), 0u);
}

TEST_F(SweepHalving, AsynchronousPromotesWithoutWaitingAndEndsEveryConfiguration) {
  TempDir here;
  std::vector<std::string> options = HALVING;
  options.push_back("--asynchronous");
  ASSERT_EQ(plan(here.file("async"), options).exit_code, 0);
  EXPECT_EQ(text_of(here.file("async") + "/halving.json"),
            "{\"rungs\":[1,2],\"reduction\":2,\"mode\":\"asynchronous\",\"monitor\":\"loss\"}\n");
  const RunResult run = run_tool({"sweep", "run", here.file("async"), "--jobs", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Every configuration is decided at rung 0; each run is finished or pruned.
  const std::string decisions = text_of(here.file("async") + "/rungs.jsonl");
  EXPECT_EQ(count_of(decisions, "\"rung\":0,"), 4u) << decisions;
  EXPECT_NE(lines_of(run.out).back().find(" pruned, 0 failed, 0 interrupted"), std::string::npos) << run.out;
}

TEST_F(SweepHalving, RulesThatCannotHoldAreRefusedBeforeAnythingIsWritten) {
  TempDir here;
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--epochs", "3", "--rungs", "1,4"}, "--rungs '1,4' refused: rung 4 is past --epochs 3"},
      {{"--rungs", "11"}, "--rungs '11' refused: rung 11 is past --epochs 10"},
      {{"--epochs", "3", "--rungs", "2,1"}, "--rungs '1' refused: the rungs must be increasing epochs"},
      {{"--epochs", "3", "--rungs", "0"}, "--rungs '0' refused: a rung must be a whole number of epochs from 1"},
      {{"--epochs", "3", "--rungs", "1", "--reduction", "1"},
       "--reduction '1' refused: a reduction factor must be a whole number of at least 2"},
      {{"--epochs", "3", "--reduction", "2"}, "--reduction goes with --rungs"},
      {{"--epochs", "3", "--asynchronous"}, "--asynchronous goes with --rungs"},
      {{"--epochs", "3", "--rungs", "1", "--patience", "2"},
       "--rungs stops runs at its own rungs; it cannot go with --patience"},
      {{"--epochs", "3", "--rungs", "1", "--no-validation"},
       "--rungs compares validation figures; it cannot go with --no-validation"},
      {{"--sample", "epochs=int:1:4", "--samples", "8", "--rungs", "2"},
       "--rungs '2' refused: rung 2 is past --epochs 1"},
  };
  for (const auto& c : cases) {
    const RunResult result = plan(here.file("refused"), c.options);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_EQ(lines_of(result.err)[0], "morvane-tool sweep plan: " + c.message);
    EXPECT_FALSE(std::filesystem::exists(here.file("refused"))) << c.message;
  }
  // A halved sweep and a grid are other sweeps to each other.
  ASSERT_EQ(plan(here.file("grid"), {"--epochs", "3"}).exit_code, 0);
  const RunResult other = plan(here.file("grid"));
  EXPECT_EQ(lines_of(other.err)[0], "morvane-tool sweep plan: '" + here.file("grid") +
                                        "' already holds a sweep without rungs; plan into a new folder, or remove it");
  // --array-task submits the next parts of a halved sweep: a grid has none.
  const RunResult grid_task = run_tool({"sweep", "run", here.file("grid"), "--task", "0", "--array-task"});
  EXPECT_EQ(grid_task.exit_code, 2);
  EXPECT_EQ(lines_of(grid_task.err)[0],
            "morvane-tool sweep run: --array-task is for one --task of a sweep halved at rungs");
  // On Slurm, arrays of one task a run, each adding --array-task.
  ASSERT_EQ(plan(here.file("halved")).exit_code, 0);
  const RunResult slurm =
      run_tool({"sweep", "slurm", here.file("halved"), "--max-parallel", "3", "--cpus-per-task", "2"});
  EXPECT_EQ(slurm.exit_code, 0) << slurm.err;
  const std::string script = text_of(here.file("halved") + "/sweep.sbatch");
  EXPECT_NE(script.find("#SBATCH --array=0,1,2,3,4,5,6,7%3\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --cpus-per-task=2\n"), std::string::npos) << script;
  EXPECT_NE(script.find("' --task \"$SLURM_ARRAY_TASK_ID\" --threads 2 --array-task\n"), std::string::npos) << script;
  // The parts the script holds are recorded, so that no task submits them again.
  EXPECT_EQ(lines_of(text_of(here.file("halved") + "/slurm/submitted.jsonl"))[7], "{\"run\":7,\"to\":1,\"job\":\"\"}");
}

// One task a run, as a job array runs them: each trains its run to its next
// rung and exits, and the task that ends a rung decides it. Run in waves, in
// reverse plan order, the tasks take the runner's decisions to the byte.
TEST_F(SweepHalving, TasksOfOneRunEachTakeTheRunnersDecisions) {
  TempDir here;
  const std::string tasks = here.file("tasks"), runner = here.file("runner");
  ASSERT_EQ(plan(tasks).exit_code, 0);
  ASSERT_EQ(plan(runner).exit_code, 0);
  ASSERT_EQ(run_tool({"sweep", "run", runner, "--jobs", "2"}).exit_code, 0);
  std::string log;
  for (int wave = 0; wave < 3; ++wave) {
    for (int n = 7; n >= 0; --n) {
      const RunResult task = run_tool({"sweep", "run", tasks, "--task", std::to_string(n)});
      ASSERT_EQ(task.exit_code, 0) << task.out << task.err;
      log += task.out;
    }
  }
  EXPECT_EQ(text_of(tasks + "/rungs.jsonl"), text_of(runner + "/rungs.jsonl"));
  EXPECT_EQ(run_tool({"sweep", "report", tasks, "--csv"}).out, run_tool({"sweep", "report", runner, "--csv"}).out);
  // The last of a rung's runs to arrive decided it: run 0000 in each wave.
  EXPECT_NE(log.find("run 0000: stopped at its rung, epoch 1\nconfig "), std::string::npos) << log;
  EXPECT_NE(log.find("sweep run: run 0007 at its rung, waiting for the decision\n"), std::string::npos) << log;
  // Each part was trained once: 8 runs to rung 1, 4 to rung 2, 2 to the end.
  EXPECT_EQ(count_of(log, ": started\n") + count_of(log, ": resumed\n"), 14u) << log;

  // Asynchronous: a configuration goes on as its last run arrives, if it
  // is among the best so far; the tasks end every run, finished or pruned.
  const std::string asynchronous = here.file("asynchronous");
  std::vector<std::string> options = HALVING;
  options.push_back("--asynchronous");
  ASSERT_EQ(plan(asynchronous, options).exit_code, 0);
  for (int wave = 0; wave < 3; ++wave) {
    for (int n = 0; n < 8; ++n) {
      const RunResult task = run_tool({"sweep", "run", asynchronous, "--task", std::to_string(n)});
      ASSERT_EQ(task.exit_code, 0) << task.out << task.err;
    }
  }
  EXPECT_EQ(run_tool({"sweep", "report", asynchronous}).exit_code, 0);
  EXPECT_EQ(count_of(text_of(asynchronous + "/rungs.jsonl"), "\"rung\":0,"), 4u);
}

// A state file edited by hand so that it no longer follows from the runs or
// the rule is refused, naming its line and field, before any run starts.
TEST_F(SweepHalving, AnInconsistentRungStateIsRefusedWithItsLineAndField) {
  TempDir here;
  const std::string sweep = here.file("sweep");
  ASSERT_EQ(plan(sweep, {"--sample", "learning-rate=log-uniform:1e-4:1e-1", "--samples", "4", "--epochs", "2",
                         "--rungs", "1", "--reduction", "2"})
                .exit_code,
            0);
  ASSERT_EQ(run_tool({"sweep", "run", sweep}).exit_code, 0);
  const std::string good = text_of(sweep + "/rungs.jsonl");
  auto lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  auto with = [&lines](std::size_t at, const std::string& from, const std::string& to) {
    std::string text;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      std::string line = lines[n];
      if (n == at) line.replace(line.find(from), from.size(), to);
      text += line + "\n";
    }
    return text;
  };
  const std::string path = sweep + "/rungs.jsonl";
  const struct {
    std::string text, message;
  } cases[] = {
      {with(1, "\"promoted\"", "\"pruned\""), path + ":2: \"decision\": the rule says \"promoted\""},
      {with(3, "\"pruned\"", "\"promoted\""), path + ":4: \"decision\": the rule says \"pruned\""},
      {with(0, "\"figure\":", "\"figure\":1"), ""},
      {with(2, "\"epoch\":1", "\"epoch\":2"), path + ":3: \"epoch\" must be 1, the epoch of rung 0"},
      {with(2, "\"rung\":0", "\"rung\":1"), path + ":3: \"rung\" must be a rung of halving.json, 0 to 0"},
      {with(2, "\"config\":", "\"config\":9"), path + ":3: \"config\" must be a configuration of the plan"},
      {with(2, "\"decision\":\"pruned\"", "\"decision\":\"maybe\""),
       path + ":3: \"decision\" must be \"promoted\" or \"pruned\""},
      {good + lines[0] + "\n", path + ":5: \"config\" is decided twice at rung 0"},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    const RunResult run = run_tool({"sweep", "run", sweep});
    EXPECT_EQ(run.exit_code, 1) << c.text;
    if (c.message.empty()) {
      EXPECT_TRUE(run.err.starts_with("morvane-tool sweep run: " + path +
                                      ":1: \"figure\": the runs' mean validation "
                                      "loss at epoch 1 is "))
          << run.err;
    } else {
      EXPECT_EQ(run.err, "morvane-tool sweep run: " + c.message + "\n");
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(text_of(path), c.text);
  }
}

}  // namespace
