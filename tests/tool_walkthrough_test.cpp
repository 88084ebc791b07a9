// The walkthroughs, run as they are written: the README's from one's own CSV
// files to predictions, on a small dataset shaped as a data frame writes it,
// and doc/tool.md's search for the best model.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// A CSV as pandas writes it: the index, named features, a label from 0.
void write_frame(const std::string& path, std::size_t count, std::uint32_t seed, bool labelled) {
  // Binary mode keeps each line ending a single newline on every platform.
  std::ofstream out(path, std::ios::binary);
  // The header starts with a comma, so the index column has an empty name. The import note
  // expected in the README test depends on that.
  for (int f = 0; f < INPUT_SIZE; ++f) out << ",px" << f;
  out << (labelled ? ",label\n" : "\n");
  const auto records = fixtures::learnable_records(count, seed);
  for (std::size_t n = 0; n < count; ++n) {
    out << n;
    for (float value : records[n].features) {
      char text[32];
      // Nine significant digits are enough for a float to come back with the same bits when the
      // text is parsed.
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
      out << ',' << text;
    }
    // Records count their labels from 1 and the frame from 0, so label 3 is written as 2.0.
    if (labelled) out << ',' << records[n].label - 1 << ".0";
    out << '\n';
  }
}

TEST(ToolWalkthrough, TheReadmesLinesRunAsWritten) {
  const std::string script = fixtures::page_block("README.md", "walkthrough");
  // An empty script would exit with 0, so the block is first checked for a command it must
  // contain.
  ASSERT_NE(script.find("morvane-tool from-csv"), std::string::npos) << "no walkthrough in the README";
  TempDir dir;
  write_frame(dir.file("train.csv"), 140, 1, true);
  write_frame(dir.file("test.csv"), 35, 2, true);
  write_frame(dir.file("new.csv"), 12, 3, false);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it. There is one name for each of the seven classes.
  std::ofstream(dir.file("classes.txt")) << "T-shirt\nTrouser\nPullover\nDress\nCoat\nSandal\nShirt\n";

  // The build's own directories come first, so its programs win over installed ones of the same
  // name. The system directories supply the shell's ordinary commands.
  const std::string path = std::filesystem::path(MORVANE_TOOL_PATH).parent_path().string() + ":" +
                           std::filesystem::path(MORVANE_TRAIN_PATH).parent_path().string() + ":/usr/bin:/bin";
  // With set -e the first failing command ends the script; otherwise the exit code would only
  // reflect the last one. The cd lets the page's relative file names land in the temporary
  // directory.
  const RunResult run = fixtures::run(
      {.program = "/bin/sh", .args = {"-c", "set -e\ncd '" + dir.file("") + "'\n" + script}, .env = {"PATH=" + path}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::string note =
      "morvane-tool from-csv: note: left out the first column, which has no name and holds the row numbers (an "
      "index, as pandas writes it); "
      "--ignore-column 1 says so and silences this note\n";
  // The whole error stream is compared, so one extra warning from any command fails the test.
  EXPECT_EQ(run.err, note + note + note);  // one per import
  EXPECT_NE(run.out.find("Imported 140 records from train.csv to train.mvd (label in column 304)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Imported 12 records from new.csv to new.mvd (unlabelled)\n"), std::string::npos);
  EXPECT_NE(run.out.find("Data:  test.mvd (test data: every record)\nAccuracy: "), std::string::npos) << run.out;
  // Only the total is fixed, since the number of correct predictions depends on the training.
  EXPECT_NE(run.out.find("/35 ("), std::string::npos);
  EXPECT_NE(run.out.find("Predicted 12 records of new.mvd to predictions.csv\n"), std::string::npos);
  const std::string predictions = text_of(dir.file("predictions.csv"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(predictions.rfind("index,label,split,predicted,p0,", 0), 0u);
  // An unlabelled row has an empty label and the split none, giving one match for each of the 12
  // records.
  EXPECT_EQ(tool_support::count_of(predictions, ",,none,"), 12u) << predictions;
  EXPECT_EQ(text_of(dir.file("train.mvd.names")).rfind("px0\npx1\n", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.file("curve.svg")));
}

// The PATH under which the walkthroughs find the programs of this build.
std::string build_path() {
  return std::filesystem::path(MORVANE_TOOL_PATH).parent_path().string() + ":" +
         std::filesystem::path(MORVANE_TRAIN_PATH).parent_path().string() + ":/usr/bin:/bin";
}

TEST(ToolWalkthrough, FindingTheBestModelRunsAsWritten) {
  const std::string script = fixtures::page_block("doc/tool.md", "best-model");
  ASSERT_NE(script.find("morvane-tool train"), std::string::npos) << "no best-model walkthrough in doc/tool.md";
  TempDir dir;
  // The script expects train.mvd to exist, and the fold sizes checked below follow from its 100
  // records.
  ASSERT_EQ(
      tool_support::run_tool({"synth", "--out", dir.file("train.mvd"), "--count", "100", "--seed", "2"}).exit_code, 0);
  const RunResult run = fixtures::run({.program = "/bin/sh",
                                       .args = {"-c", "set -e\ncd '" + dir.file("") + "'\n" + script},
                                       .env = {"PATH=" + build_path()},
                                       .timeout_seconds = 600});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Progress lines may or may not appear, so each is checked by its prefix, and an empty stream
  // passes too.
  for (const std::string& line : fixtures::lines_of(run.err)) {
    EXPECT_TRUE(line.starts_with("morvane-tool train: epoch ")) << line;  // progress, on a slow machine
  }
  EXPECT_NE(run.out.find("{\"type\":\"end\",\"reason\":"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("best.bin")));
  EXPECT_NE(text_of(dir.file("model.bin.json")).find("\"status\":"), std::string::npos);
  for (int k = 0; k < 5; ++k) {
    // 100 records: each fold holds out 20 of them.
    const std::string metrics = text_of(dir.file("fold" + std::to_string(k) + ".jsonl"));
    // The pattern runs on into the next key, so 80 must be the complete value: 100 records less
    // the 20 held out.
    EXPECT_EQ(tool_support::count_of(metrics, "\"trained\":80,\"train_loss\""), 1u) << metrics;
    EXPECT_EQ(tool_support::count_of(metrics, "\"validation_records\":20,"), 1u) << metrics;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("long.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("long.bin.state")));
}

}  // namespace
