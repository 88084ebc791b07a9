// The sweep lines of doc/tool.md, run as they are written on a small dataset: a
// plan of 20 runs, the local run, the leaderboard and the fold models as one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/readme_blocks.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using tool_support::count_of;
using tool_support::run_tool;

// Any change to the sweep block, or to the tool's wording of these messages, has to be matched by
// the strings and counts below.
TEST(ToolSweepReadme, TheLocalSweepLinesRunAsWritten) {
  const std::string script = fixtures::readme_block("sweep");
  ASSERT_NE(script.find("morvane-tool sweep plan"), std::string::npos) << "no sweep block in doc/tool.md";
  TempDir dir;
  ASSERT_EQ(run_tool({"synth", "--out", dir.file("data.mvd"), "--count", "300", "--seed", "4"}).exit_code, 0);
  ASSERT_EQ(run_tool({"synth", "--out", dir.file("test.mvd"), "--count", "60", "--seed", "9"}).exit_code, 0);
  // The built tool's folder comes first, so the bare name morvane-tool in the script finds this
  // build; the system folders supply any other commands.
  const std::string path = std::filesystem::path(MORVANE_TOOL_PATH).parent_path().string() + ":/usr/bin:/bin";
  // With set -e the first failing line ends the script with its status; without it the shell would
  // return only the last command's status. The cd makes relative paths land in the temporary
  // folder.
  const RunResult run = fixtures::run(
      {.program = "/bin/sh", .args = {"-c", "set -e\ncd '" + dir.file("") + "'\n" + script}, .env = {"PATH=" + path}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Planned 20 runs (4 configurations x 1 seed x 5 folds) in cv/plan.jsonl\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(count_of(run.out, ": completed\n"), 20u) << run.out;
  // The text runs across the newline, so the report's first line must directly follow the runner's
  // last one.
  EXPECT_NE(run.out.find("sweep run: 20 of 20 runs finished (20 now), 0 failed, 0 interrupted, 0 left to another "
                         "runner\nSweep cv: 20 runs, 20 finished\n"),
            std::string::npos)
      << run.out;
  // One row for each of the 4 configurations, with all 5 folds finished.
  EXPECT_EQ(count_of(run.out, "  5/5  "), 4u) << run.out;
  // Five lines: a header and the 4 configurations.
  EXPECT_EQ(count_of(text_of(dir.file("leaderboard.csv")), "\n"), 5u);
  EXPECT_EQ(count_of(text_of(dir.file("sweep.html")), "<polyline class=\"validation-loss\""), 20u);
  // The first configuration's fold models as one.
  std::string models;
  // Folds vary fastest in the run numbering, so configuration one owns runs 0000 to 0004. The
  // fixed "000" prefix holds only for single-digit numbers.
  for (int fold = 0; fold < 5; ++fold) models += " cv/runs/000" + std::to_string(fold) + "/model.bin";
  // The match stops before the accuracy's value, which is left unchecked.
  EXPECT_NE(run.out.find("Models: 5, used as one (the mean of their probabilities):" + models +
                         "\nData:  test.mvd (test data: every record)\nAccuracy: "),
            std::string::npos)
      << run.out;
}

}  // namespace
