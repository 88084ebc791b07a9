// End-to-end tests of morvane-tool's threads: eval and predict give the same
// bytes on any thread count, taken from --threads, else MORVANE_THREADS,
// else every CPU; every command that takes a thread count reads --threads and
// MORVANE_THREADS in one grammar, a whole number from 1 to 256 or auto. The
// name puts them in the ThreadSanitizer stage.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sha256.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using tool_support::run_tool;

// eval and predict run their forward passes in batches on several threads.
// On 700 records (NaN features and invalid labels among them: several rounds
// of reading at one thread, ragged batches at three and seven), scored by the
// model of a one-epoch run on 30 synthetic records, every thread count gives
// the bytes that the one-record-at-a-time tool gave before batching, pinned
// here as digests (with the file names as "model.bin" and "many.mvd"). The
// pins were renewed on purpose when eval's report gained the macro and
// weighted averages and when floats went to their shortest form; the
// probabilities kept their bits.
TEST(ToolThreads, EvalAndPredictGiveTheSameBytesOnAnyThreadCount) {
  TempDir dir;
  const std::string data = dir.file("data.mvd");
  const std::string model = dir.file("model.bin");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "30", "--seed", "3"}).exit_code, 0);
  const RunResult trained = fixtures::run_trainer({"--input", data, "--output", model, "--epochs", "1"});
  ASSERT_EQ(trained.exit_code, 0) << trained.err;
  const std::string many = dir.file("many.mvd");
  ASSERT_EQ(run_tool({"synth", "--out", many, "--count", "700", "--seed", "11", "--nan", "0.02", "--invalid", "0.02"})
                .exit_code,
            0);
  const auto digest = [&](std::string text) {
    for (const auto& [path, name] : {std::pair{model, "model.bin"}, std::pair{many, "many.mvd"}}) {
      for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
        text.replace(at, path.size(), name);
      }
    }
    return fixtures::sha256_hex(text);
  };
  const struct {
    std::vector<std::string> args;
    const char* digest;
  } cases[] = {
      {{"eval", "--model", model, "--input", many, "--split", "all"},
       "aaf8a4245440592839e2e0ace3c1b390327a2a629979d653cd22ce3c7edce1dc"},
      {{"eval", "--model", model, "--input", many, "--json"},
       "d7523cba7b5c0a79387a4255b59bee3d7de3d70f0bf53f6749a6022d5cf3affe"},
      {{"predict", "--model", model, "--input", many},
       "997ba8ecc18088d174565e4325ef672a0ac01974f72621c688995ff9cca56886"},
  };
  for (const auto& c : cases) {
    // --threads, else MORVANE_THREADS (which --threads overrides), else every CPU.
    const struct {
      const char* option;
      const char* variable;
    } counts[] = {{"1", nullptr},    {"2", nullptr}, {"3", "bad"}, {"7", nullptr},
                  {"auto", nullptr}, {"", nullptr},  {"", "3"},    {"", "auto"}};
    for (const auto& [threads, variable] : counts) {
      std::vector<std::string> args = c.args;
      if (*threads != 0) args.insert(args.end(), {"--threads", threads});
      SCOPED_TRACE(testing::Message() << args[0] << " " << args.back() << " threads " << threads << " MORVANE_THREADS "
                                      << (variable != nullptr ? variable : "unset"));
      std::vector<std::string> env, unset{"MORVANE_THREADS"};
      if (variable != nullptr) env.push_back(std::string("MORVANE_THREADS=") + variable), unset.clear();
      const RunResult result = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .env = env, .unset = unset});
      ASSERT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(digest(result.out), c.digest) << result.out.substr(0, 400);
    }
  }
}

// report (its page on standard output) and importance run the batched
// forward pass on several threads too, the importance's passes (one per
// column and the baseline) as one stream of batches that mix passes: every
// thread count gives the bytes of one thread, and the importance's CSV keeps
// the bytes pinned here. They were pinned anew when importance took the one
// seeded permutation of train --shuffle and shuffle (its columns, and its
// sample of records, are drawn below a bound as those draw).
TEST(ToolThreads, ReportAndImportanceGiveTheSameBytesOnAnyThreadCount) {
  TempDir dir;
  const std::string data = dir.file("data.mvd"), model = dir.file("model.bin"), many = dir.file("many.mvd");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "30", "--seed", "3"}).exit_code, 0);
  const RunResult trained = fixtures::run_trainer({"--input", data, "--output", model, "--epochs", "1"});
  ASSERT_EQ(trained.exit_code, 0) << trained.err;
  ASSERT_EQ(run_tool({"synth", "--out", many, "--count", "300", "--seed", "11", "--nan", "0.02"}).exit_code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"report", "--model", model, "--test", many, "--records", "9"},
      {"importance", "--model", model, "--test", many, "--records", "9", "--csv"},
  };
  const char* const importance_digest = "6c3cf1b32d1caebfe3c0bf01da268e527a2e99fedc018fc04895f442ab1eec60";
  for (const auto& command : commands) {
    std::string first;
    for (const char* threads : {"1", "2", "3", "7"}) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--threads", threads});
      SCOPED_TRACE(testing::Message() << args[0] << " threads " << threads);
      const RunResult result = run_tool(args);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      if (first.empty()) first = result.out;
      EXPECT_EQ(result.out, first);
      if (args[0] == "importance") {
        EXPECT_EQ(fixtures::sha256_hex(result.out), importance_digest);
      }
    }
  }
}

// One grammar for --threads and MORVANE_THREADS in every command that takes a
// thread count, and one refusal. (eval once refused "--threads auto" that
// train took, and train ignored MORVANE_THREADS: the old messages changed.)
TEST(ToolThreads, ThreadCountIsAWholeNumberFrom1To256OrAuto) {
  const struct {
    std::string name;
    std::vector<std::string> args;
  } commands[] = {
      {"eval", {"eval", "--model", "m.bin", "--input", "d.mvd"}},
      {"predict", {"predict", "--model", "m.bin", "--input", "d.mvd"}},
      {"importance", {"importance", "--model", "m.bin", "--input", "d.mvd"}},
      {"train", {"train", "--input", "d.mvd", "--output", "m.bin"}},
      {"sweep run", {"sweep", "run", "no-such-sweep"}},
  };
  for (const auto& command : commands) {
    std::vector<std::string> help(command.args.begin(), command.args.begin() + (command.args[0] == "sweep" ? 2 : 1));
    help.push_back("--help");
    const RunResult help_text = run_tool(help);
    EXPECT_NE(help_text.out.find("\n  --threads "), std::string::npos) << help_text.out;
    const std::string refusal = "morvane-tool " + command.name + ": ";
    const std::string hint = "'\nTry 'morvane-tool " + command.name + " --help'.\n";
    for (const char* value : {"0", "257", "-1", "two", "", "4 ", "Auto"}) {
      std::vector<std::string> args = command.args;
      args.insert(args.end(), {"--threads", value});
      const RunResult given = run_tool(args);
      EXPECT_EQ(given.exit_code, 2) << command.name << " " << value;
      EXPECT_EQ(given.out, "");
      EXPECT_EQ(given.err, refusal + "--threads needs a whole number from 1 to 256, or auto, not '" + value + hint);
      // Without --threads, MORVANE_THREADS in the same grammar, or the same refusal.
      const RunResult variable = fixtures::run(
          {.program = MORVANE_TOOL_PATH, .args = command.args, .env = {std::string("MORVANE_THREADS=") + value}});
      EXPECT_EQ(variable.exit_code, 2) << command.name << " " << value;
      EXPECT_EQ(variable.out, "");
      EXPECT_EQ(variable.err,
                refusal + "MORVANE_THREADS needs a whole number from 1 to 256, or auto, not '" + value + hint);
    }
  }
}

// A few records are answered one by one on the calling thread, more by the
// team in batches: the first N rows of a file are the same bytes either way,
// NaN features among them.
TEST(ToolThreads, PredictOfAFewRecordsIsTheirRowsOfTheWholeFile) {
  TempDir dir;
  const std::string data = dir.file("data.mvd");
  const std::string model = dir.file("model.bin");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "30", "--seed", "3"}).exit_code, 0);
  ASSERT_EQ(fixtures::run_trainer({"--input", data, "--output", model, "--epochs", "1"}).exit_code, 0);
  const std::string few = dir.file("few.mvd");
  ASSERT_EQ(run_tool({"synth", "--out", few, "--count", "40", "--seed", "5", "--nan", "0.3"}).exit_code, 0);
  const RunResult whole = run_tool({"predict", "--model", model, "--input", few, "--threads", "2"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const std::vector<std::string> rows = fixtures::lines_of(whole.out);
  for (const int count : {1, 6, 7}) {
    const RunResult part =
        run_tool({"predict", "--model", model, "--input", few, "--max-samples", std::to_string(count)});
    ASSERT_EQ(part.exit_code, 0) << part.err;
    const std::vector<std::string> expected(rows.begin(), rows.begin() + count + 1);
    EXPECT_EQ(fixtures::lines_of(part.out), expected) << count;
  }
}

// train takes its thread count as eval does: --threads, else MORVANE_THREADS.
TEST(ToolThreads, TrainObeysTheVariableAndTheOptionOverridesIt) {
  TempDir dir;
  const std::string data = dir.file("data.mvd");
  ASSERT_EQ(run_tool({"synth", "--out", data, "--count", "30", "--seed", "3"}).exit_code, 0);
  const auto threads_said = [&](std::vector<std::string> extra, const std::string& variable) {
    std::vector<std::string> args{"train", "--input", data, "--output", dir.file("m.bin"), "--epochs", "1", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult run =
        fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .env = {"MORVANE_THREADS=" + variable}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  };
  EXPECT_NE(threads_said({}, "3").find(", 3 threads\n"), std::string::npos);
  EXPECT_NE(threads_said({"--threads", "2"}, "3").find(", 2 threads\n"), std::string::npos);
}

}  // namespace
