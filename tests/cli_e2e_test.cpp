// The trainer as a user meets it: the command line, the usage text, the
// census of the training-data file and the run summary, checked on the real
// executable through its exact output and exit code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"

namespace {

using fixtures::records_with_labels;
using fixtures::run_trainer;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::write_dataset;

std::string usage(const std::string& program) {
  return "Morvane 5M tactical decision trainer (pure C)\n"
         "\n"
         "Usage:\n"
         "  " +
         program +
         " --input <dataset.mvd> --output <model.bin> [options]\n"
         "\n"
         "Options:\n"
         "  --epochs <n>              Training epochs (default: 10)\n"
         "  --learning-rate <value>   SGD learning rate (default: 0.00005000)\n"
         "  --label-smoothing <value> Label smoothing (default: 0.050)\n"
         "  --resume                  Continue from an existing .bin file\n"
         "  --max-samples <n>         Limit samples read per epoch (default: all)\n"
         "  --no-validation           Disable the deterministic 1-in-10 validation split\n"
         "\n"
         "The trainer uses one CPU thread, no external libraries, and no Python runtime.\n";
}

std::string unknown(const std::string& arg) { return "Unknown or incomplete option: " + arg + "\n"; }

std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "] ";
  return text;
}

// The first `count` lines of `text`, or all of it when it has fewer.
std::string first_lines(const std::string& text, int count) {
  std::size_t end = 0;
  for (int n = 0; n < count && end != std::string::npos; ++n) {
    end = text.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string summary(const std::string& input, const std::string& output, const std::string& samples,
                    const std::string& rates) {
  return "Morvane 5M tactical trainer\n"
         "Input:  " +
         input + "\nOutput: " + output + "\nSamples: " + samples +
         "\n"
         "Topology: 302 -> 3891 -> 980 -> 7 = 5000000 parameters\n"
         "Learning rate: " +
         rates + "\nCPU mode: single-threaded / standard C runtime only\n";
}

// ---------------------------------------------------------------- command line

struct RefusedCase {
  std::vector<std::string> args;
  int exit_code;
  std::string error;
};

// The command lines that end with the usage text, one of each kind (the
// parser's own tests hold every case of each): nothing given, help, an
// unknown option, an incomplete one, a path missing, a value refused.
TEST(CommandLine, UsageOutcomes) {
  const std::vector<RefusedCase> cases = {
      {{}, 2, ""},
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--bogus", "--help"}, 2, unknown("--bogus")},
      {{"--input", "d.mvd", "--output"}, 2, unknown("--output")},
      {{"--input", "d.mvd"}, 2, ""},
      // The usage text shows the built-in defaults, not what was given.
      {{"--input", "d.mvd", "--output", "m.bin", "--learning-rate", "0.5", "--label-smoothing", "0.2", "--epochs", "0"},
       2,
       ""},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const RunResult result = run_trainer(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, usage(MORVANE_TRAIN_PATH));
  }
}

TEST(CommandLine, ProgramNameIsPrintedUnchanged) {
  TempDir dir;
  const std::string link = dir.file("my trainer %s %d");
  std::filesystem::create_symlink(std::filesystem::absolute(MORVANE_TRAIN_PATH), link);
  const RunResult result = fixtures::run({.program = link, .args = {"-h"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, usage(link));
}

// Command lines that are accepted go on to the census, which here fails on a
// missing file, so nothing is trained. (The parser's own tests hold every
// accepted value.)
TEST(CommandLine, AcceptedCommandLinesReachTheCensus) {
  TempDir dir;
  const std::string missing = dir.file("missing.mvd");
  const std::string model = dir.file("model.bin");
  const std::vector<std::vector<std::string>> extras = {
      {},
      // Values at the edges of what the parser accepts, each option given.
      {"--epochs", "99999999999", "--learning-rate", "3e38", "--label-smoothing", "0.999", "--max-samples", "-1",
       "--resume", "--no-validation", "--output", ""},
  };
  for (const auto& extra : extras) {
    std::vector<std::string> args = {"--input", missing, "--output", model};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(shown(extra));
    const RunResult result = run_trainer(args);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.err, "Unable to open training data '" + missing + "': " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// ---------------------------------------------------------------- census failures

TEST(Census, FailuresEndWithExitCode4AndNoSummary) {
  TempDir dir;
  const std::string model = dir.file("model.bin");
  const std::string missing = dir.file("no such %s.mvd");
  const std::string bad_version = dir.file("version2.mvd");
  const std::string short_file = dir.file("short.mvd");
  const std::string header_only = dir.file("header-only.mvd");
  const std::string all_invalid = dir.file("all-invalid.mvd");
  const std::string late_valid = dir.file("late-valid.mvd");

  DatasetHeader header = make_dataset_header();
  header.version = 2;
  write_dataset(bad_version, records_with_labels({1, 2, 3}), header);
  {
    const DatasetHeader good = make_dataset_header();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&good);
    fixtures::write_bytes(short_file, std::vector<unsigned char>(bytes, bytes + 31));
  }
  write_dataset(header_only, {});
  write_dataset(all_invalid, records_with_labels({0, 8, -1}), make_dataset_header(), 100);
  write_dataset(late_valid, records_with_labels({0, 9, 1, 1}));

  struct Case {
    std::string input;
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, {}, "Unable to open training data '" + missing + "': " + std::strerror(ENOENT) + "\n"},
      {bad_version, {}, "Invalid Morvane tactical training header in '" + bad_version + "'.\n"},
      {short_file, {}, "Invalid Morvane tactical training header in '" + short_file + "'.\n"},
      {header_only, {}, ""},
      {all_invalid, {}, ""},
      {late_valid, {"--max-samples", "2"}, ""},  // the valid records lie beyond the limit
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", c.input, "--output", model, "--epochs", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(shown(args));
    const RunResult result = run_trainer(args);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(model));
  }
}

// ---------------------------------------------------------------- run summary

// The summary's figures. The file holds one valid record, record 0, which is
// held out for validation, so the run ends right after the summary without
// training anything; only the seven summary lines are compared here.
TEST(Summary, ShowsPathsAndRates) {
  TempDir dir;
  const std::string input = dir.file("data %s.mvd");
  const std::string model = dir.file("model %d.bin");
  write_dataset(input, records_with_labels({4}));

  struct Case {
    std::vector<std::string> extra;
    std::string rates;
  };
  const std::vector<Case> cases = {
      {{}, "0.00005000, label smoothing: 0.050, epochs: 10"},
      {{"--learning-rate", "0.001", "--label-smoothing", "0.1"}, "0.00100000, label smoothing: 0.100, epochs: 10"},
      {{"--learning-rate", "1e-9", "--epochs", "3.9"}, "0.00000000, label smoothing: 0.050, epochs: 3"},
      {{"--label-smoothing", "0", "--epochs", "99999999999"}, "0.00005000, label smoothing: 0.000, epochs: 2147483647"},
      {{"--learning-rate", "0x1p-4", "--label-smoothing", "0.9999"}, "0.06250000, label smoothing: 1.000, epochs: 10"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", input, "--output", model};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(shown(c.extra));
    const RunResult result = run_trainer(args);
    EXPECT_EQ(first_lines(result.out, 7), summary(input, model, "1 (train 0 / validation 1)", c.rates));
  }
}

// The census figures on line 4, from runs that train one epoch on a few
// records.
TEST(Summary, CensusFigures) {
  TempDir dir;
  const std::string model = dir.file("model.bin");
  const std::string cycling = dir.file("cycling.mvd");  // 25 valid records and a part record
  const std::string nine_first = dir.file("nine-first.mvd");

  std::vector<std::int32_t> labels;
  for (int n = 0; n < 25; ++n) labels.push_back(n % 7 + 1);
  write_dataset(cycling, records_with_labels(labels), make_dataset_header(), 1211);
  std::vector<std::int32_t> nine_then_ones(11, 1);
  nine_then_ones[0] = 9;
  write_dataset(nine_first, records_with_labels(nine_then_ones));

  struct Case {
    std::string input;
    std::vector<std::string> extra;
    std::string samples;
  };
  const std::vector<Case> cases = {
      {cycling, {}, "25 (train 22 / validation 3)"},
      {cycling, {"--no-validation"}, "25 (train 25 / validation 0)"},
      {cycling, {"--max-samples", "5"}, "5 (train 4 / validation 1)"},
      {cycling, {"--max-samples", "0"}, "25 (train 22 / validation 3)"},
      {nine_first, {}, "10 (train 9 / validation 1)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", c.input, "--output", model, "--epochs", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(shown(args));
    const RunResult result = run_trainer(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(first_lines(result.out, 7),
              summary(c.input, model, c.samples, "0.00005000, label smoothing: 0.050, epochs: 1"));
  }
}

}  // namespace
