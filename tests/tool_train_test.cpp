// End-to-end tests of `morvane-tool train`: the trainer's bytes on the same
// engine, the best model and early stopping, folds, seeds and shuffling, the
// refusals of its command line, and exact resumption after a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/model_file.h"
#include "run/state.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sha256.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::lines_of;
using fixtures::read_bytes;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using tool_support::run_tool;

// Runs the tool as a child process in temporary folders and mostly compares whole files: two runs
// that should learn the same thing must leave identical model bytes. train() builds and runs the
// command line, while field, epoch_lines and without_clock take figures out of the JSON lines it
// prints. The ToolTrain tests share one read-only data file of 80 records, so a test that changes
// its input works on a copy. For the resumption tests, signal_shim makes the environment that
// stops a run at a chosen point; the same command with --resume must then finish it.
RunResult train(const std::string& data, const std::string& model, std::vector<std::string> more = {},
                std::vector<std::string> env = {}) {
  std::vector<std::string> args{"train", "--input", data, "--output", model, "--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  // A run that hangs is cut off after two minutes.
  return fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .env = env, .timeout_seconds = 120});
}

// A figure of a JSON line, as written.
std::string field(const std::string& line, const std::string& name) {
  // Takes the first match in the line and reads up to the next comma or closing brace. A string
  // keeps its quotes, so callers compare with "\"early_stop\"", and a missing name gives an empty
  // string. A value that itself holds a comma or brace would be cut short.
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("\"" + name + "\":([^,}]*)"))) return "";
  return match[1];
}

// A JSON document without the white space between its tokens (strings
// here hold none).
std::string compact_json(const std::string& text) {
  std::string compact;
  for (const char c : text) {
    if (c != ' ' && c != '\n') compact += c;
  }
  return compact;
}

// The metrics without the two figures that depend on the clock.
std::string without_clock(const std::string& text) {
  // $1 puts the matched name back, so "seconds":0.52 becomes "seconds":T, and two runs can be
  // compared as text.
  return std::regex_replace(text, std::regex("\"(seconds|samples_per_second)\":[-0-9.e+]+"), "\"$1\":T");
}

std::vector<std::string> epoch_lines(const std::string& metrics) {
  std::vector<std::string> epochs;
  for (const std::string& line : lines_of(metrics)) {
    // Relies on "type" being the first member of each metrics line.
    if (line.starts_with("{\"type\":\"epoch\"")) epochs.push_back(line);
  }
  return epochs;
}

// The environment that preloads the signal shim with `settings`. Under
// AddressSanitizer the shim comes before the sanitizer's runtime, which the
// runtime only accepts when told to.
std::vector<std::string> signal_shim(std::vector<std::string> settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back("LD_PRELOAD=" MORVANE_SIGNAL_AT_PATH);
  // Options already set for the sanitizer are kept in front, because this entry sets the same
  // variable.
  settings.push_back("ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  return settings;
}

// Names of one level only, with folders listed like files.
std::set<std::string> files_in(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  return names;
}

// 80 noisy records that a high learning rate overfits by its third epoch.
class ToolTrain : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not per test. ToolTrainResume derives from this class and is a
  // suite of its own, so the set-up and tear-down run again for it with a new folder.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    data_ = dir_->file("data.mvd");
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "80", "--seed", "5", "--noise", "1.0"}).exit_code, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // A pointer, so that the folder is created and deleted by the suite's set-up and tear-down and
  // not during static initialization and program exit.
  static TempDir* dir_;
  static std::string data_;
};
TempDir* ToolTrain::dir_ = nullptr;
std::string ToolTrain::data_;

// The separate trainer program is the reference: for the same options the tool must write the same
// model, with one thread or three.
TEST_F(ToolTrain, WritesTheTrainersModelOnAnyThreadCount) {
  TempDir here;
  // Of 75 records every tenth (0, 10, ..., 70) is held out, 8 in all, which leaves the 67 trained
  // that the console line must show.
  const RunResult trainer = fixtures::run_trainer(
      {"--input", data_, "--output", here.file("trainer.bin"), "--epochs", "2", "--max-samples", "75"});
  ASSERT_EQ(trainer.exit_code, 0) << trainer.err;
  for (const std::string threads : {"1", "3"}) {
    const std::string model = here.file("tool" + threads + ".bin");
    const RunResult tool = train(data_, model, {"--epochs", "2", "--max-samples", "75", "--threads", threads});
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    // EXPECT_TRUE around the comparison keeps a mismatch from printing two whole models.
    EXPECT_TRUE(read_bytes(model) == read_bytes(here.file("trainer.bin"))) << threads << " threads";
    EXPECT_EQ(tool.err, "");
    // The state file is there for resuming, so a finished run must not leave one.
    EXPECT_FALSE(std::filesystem::exists(model + ".state"));
    // The console shows the metrics' figures; the trainer's epoch line the same loss and accuracy.
    EXPECT_NE(tool.out.find("Epoch 2: trained 67, loss "), std::string::npos) << tool.out;
  }
}

// Golden runs: a model trained by one release is the very model the next
// trains from the same data and options. The data's digest is pinned too, so
// a change of synth shows as itself. Any change to these digests changes what
// users' runs give, and must be announced as such.
TEST_F(ToolTrain, GoldenRunsGiveThePinnedModels) {
  EXPECT_EQ(fixtures::sha256_file_hex(data_), "b099c7ff7098e104343e520c829adab91a76394b6212b12856058e7612ce5470");
  const struct {
    std::vector<std::string> options;
    const char* digest;
  } runs[] = {
      {{"--epochs", "1"}, "b3b478cf323bb9741223c16df37a6aa296d617256b8d3952e0d987b647a09426"},
      {{"--epochs", "2", "--shuffle", "7"}, "d5d934037672657cdb1c82fa564ff531f32f72936721fb669258a6ccf340e89c"},
      {{"--epochs", "1", "--folds", "4", "--fold", "1"},
       "da555f0e46702a24838663c5d9f6f7e528809abaf25acd74ce22bdf171b84d32"},
  };
  for (const auto& run : runs) {
    TempDir here;
    std::vector<std::string> options = run.options;
    options.insert(options.end(), {"--threads", "2"});
    ASSERT_EQ(train(data_, here.file("m.bin"), options).exit_code, 0);
    EXPECT_EQ(fixtures::sha256_file_hex(here.file("m.bin")), run.digest) << options[2];
  }
}

TEST_F(ToolTrain, KeepsTheBestEpochAndStopsWhenPatienceRunsOut) {
  TempDir here;
  const std::string model = here.file("m.bin");
  const std::string best = here.file("best.bin");
  const RunResult run = train(data_, model,
                              {"--epochs", "6", "--learning-rate", "0.002", "--patience", "1", "--keep-best", best,
                               "--metrics", "-", "--threads", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;  // run, three epochs, end
  EXPECT_EQ(field(lines[1], "best"), "true");
  EXPECT_EQ(field(lines[2], "best"), "true");
  EXPECT_EQ(field(lines[3], "best"), "false");
  EXPECT_EQ(field(lines[4], "reason"), "\"early_stop\"");
  EXPECT_EQ(field(lines[4], "best_epoch"), "2");
  EXPECT_EQ(field(lines[4], "best_value"), field(lines[2], "validation_loss"));
  for (const std::string& line : lines) EXPECT_TRUE(tool_support::is_json(line)) << line;
  EXPECT_NE(
      run.err.find("Stopping early after epoch 3: no improvement in validation loss for 1 epoch (best: epoch 2)\n"),
      std::string::npos)
      << run.err;

  // The kept model is the model of a plain two-epoch run.
  const std::string two = here.file("two.bin");
  ASSERT_EQ(train(data_, two, {"--epochs", "2", "--learning-rate", "0.002"}).exit_code, 0);
  EXPECT_TRUE(read_bytes(best) == read_bytes(two));

  // The run record says the same.
  const std::string record = text_of(model + ".json");
  EXPECT_TRUE(tool_support::is_json(record)) << record;
  EXPECT_EQ(field(record, "status"), "\"early_stop\"");
  EXPECT_EQ(field(record, "version"), "\"" + tool_support::tool_version() + "\"");  // the build's
  EXPECT_EQ(field(record, "epochs_trained"), "3");
  EXPECT_NE(record.find("\"best\":{\"epoch\":2,\"monitor\":\"loss\",\"value\":" + field(lines[2], "validation_loss")),
            std::string::npos)
      << record;

  // Accuracy ties at 3 of 8: the earlier epoch stays the best.
  const RunResult ties = train(
      data_, here.file("acc.bin"),
      {"--epochs", "6", "--learning-rate", "0.002", "--patience", "1", "--monitor", "accuracy", "--metrics", "-"});
  ASSERT_EQ(ties.exit_code, 0) << ties.err;
  EXPECT_EQ(field(lines_of(ties.out).back(), "best_epoch"), "1") << ties.out;
  EXPECT_EQ(epoch_lines(ties.out).size(), 2u);
}

// Checks one epoch's figures in three places: the metrics file, the console line and a separate
// eval of the saved model.
TEST_F(ToolTrain, MetricsAgreeWithEval) {
  TempDir here;
  const std::string model = here.file("m.bin");
  const RunResult run = train(data_, model, {"--epochs", "1", "--metrics", here.file("m.jsonl")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // at(0) throws when there is no epoch line, which fails the test instead of reading past the
  // end.
  const std::string epoch = epoch_lines(text_of(here.file("m.jsonl"))).at(0);
  char console[160];
  // Rebuilds the console line from the JSON figures, rounded as the console rounds them: an
  // accuracy of 0.375, 3 of 8, reads 37.50%.
  std::snprintf(console, sizeof console,
                "Epoch 1: trained 72, loss %.6f, validation %s/8 (%.2f%%), validation loss %.6f",
                std::stod(field(epoch, "train_loss")), field(epoch, "correct").c_str(),
                100 * std::stod(field(epoch, "accuracy")), std::stod(field(epoch, "validation_loss")));
  EXPECT_NE(run.out.find(console), std::string::npos) << run.out << console;
  // No --split is given, so eval must by default score the same 8 held-out records that train
  // validated on.
  const RunResult eval = run_tool({"eval", "--model", model, "--input", data_, "--json"});
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  EXPECT_NE(eval.out.find("\"mean_loss\": " + field(epoch, "validation_loss")), std::string::npos) << eval.out;
  EXPECT_NE(eval.out.find("\"accuracy\": " + field(epoch, "accuracy")), std::string::npos) << eval.out << epoch;
}

// The run record is found again inside both export formats, each in its own encoding.
TEST_F(ToolTrain, ExportCarriesTheRunRecord) {
  TempDir here;
  const std::string model = here.file("m.bin");
  ASSERT_EQ(train(data_, model, {"--epochs", "1"}).exit_code, 0);
  std::string record = text_of(model + ".json");
  ASSERT_TRUE(record.ends_with("}\n")) << record;
  // The exports hold the record without its final newline.
  record.pop_back();
  ASSERT_EQ(run_tool({"export", "--model", model, "--out", here.file("m.safetensors")}).exit_code, 0);
  ASSERT_EQ(run_tool({"export", "--model", model, "--out", here.file("m.onnx")}).exit_code, 0);
  // A safetensors header is JSON, so the record sits in it as a string with its quotes escaped.
  // The ONNX file holds it as plain text, which is why the search there uses `record` unchanged.
  const std::string quoted = std::regex_replace(record, std::regex("\""), "\\\"");
  EXPECT_NE(text_of(here.file("m.safetensors")).find("\"morvane_run\":\"" + quoted + "\""), std::string::npos);
  const std::string onnx = text_of(here.file("m.onnx"));
  EXPECT_NE(onnx.find("morvane_run"), std::string::npos);
  EXPECT_NE(onnx.find(record), std::string::npos);
  // The model comes back byte for byte all the same.
  ASSERT_EQ(run_tool({"import", "--in", here.file("m.safetensors"), "--out", here.file("back.bin")}).exit_code, 0);
  EXPECT_TRUE(read_bytes(here.file("back.bin")) == read_bytes(model));
}

// Which records train and which validate: the counts of the epoch line.
struct SplitCase {
  std::vector<std::string> options;
  // Text and not numbers, because they are compared with what field() returns.
  std::string trained;
  std::string validated;
};

// With --folds F and --fold K, a record is held out when its index mod F is K. An invalid record
// keeps its index but counts in neither group, so in the cases that split the input the two counts
// add up to 21.
TEST(ToolTrainSplit, FoldsHoldOutTheRecordsWhoseIndexLeavesK) {
  TempDir here;
  // 23 records; those at 5 and 11 are invalid (index mod 3: 2 and 2).
  std::vector<std::int32_t> labels;
  // The labels run from 1 to 7 in turn; 9 lies outside that range and makes the record invalid.
  for (int n = 0; n < 23; ++n) labels.push_back(n == 5 || n == 11 ? 9 : 1 + n % 7);
  fixtures::write_dataset(here.file("d.mvd"), fixtures::records_with_labels(labels));
  // The label 0 is invalid, so three of these four records validate.
  fixtures::write_dataset(here.file("v.mvd"), fixtures::records_with_labels({1, 0, 2, 3}));
  const std::vector<SplitCase> cases{
      {{}, "18", "3"},                               // 0, 10, 20
      {{"--folds", "3", "--fold", "2"}, "16", "5"},  // 2, 8, 14, 17, 20 (5 and 11 invalid)
      {{"--folds", "3", "--fold", "0"}, "13", "8"},  // 0, 3, ..., 21
      {{"--no-validation"}, "21", "0"},
      {{"--validation-data", here.file("v.mvd")}, "21", "3"},
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> options{"--epochs", "1", "--metrics", "-"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    // Each case writes over the same model file, and without --resume it starts afresh.
    const RunResult run = train(here.file("d.mvd"), here.file("m.bin"), options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string epoch = epoch_lines(run.out).at(0);
    EXPECT_EQ(field(epoch, "trained"), c.trained) << epoch;
    EXPECT_EQ(field(epoch, "validation_records"), c.validated) << epoch;
  }
}

// A seed sets the initial weights and --shuffle the order of the records; either must change the
// model, and repeating the value must give the same bytes on another thread count.
TEST_F(ToolTrain, SeedsChooseTheStartAndShuffleTheOrder) {
  TempDir here;
  // Uses EXPECT because a gtest ASSERT returns void and this lambda returns the model's bytes.
  const auto model_of = [&](const std::string& name, std::vector<std::string> options) {
    options.insert(options.end(), {"--epochs", "1"});
    const RunResult run = train(data_, here.file(name), options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return read_bytes(here.file(name));
  };
  const auto plain = model_of("plain.bin", {});
  const auto seeded = model_of("seed7.bin", {"--seed", "7"});
  EXPECT_FALSE(seeded == plain);
  EXPECT_TRUE(model_of("seed7again.bin", {"--seed", "7", "--threads", "3"}) == seeded);
  const auto shuffled = model_of("shuffled.bin", {"--shuffle", "11", "--threads", "1"});
  EXPECT_FALSE(shuffled == plain);
  EXPECT_TRUE(model_of("shuffled3.bin", {"--shuffle", "11", "--threads", "3"}) == shuffled);
  EXPECT_FALSE(model_of("shuffled12.bin", {"--shuffle", "12"}) == shuffled);
}

// Unshuffled, the last steps of each epoch see only the highest labels, and the model drifts
// towards predicting those. Shuffling mixes the classes, which the number of different predictions
// shows.
TEST(ToolTrainShuffle, AClassSortedFileTrainsToEveryClassWhenShuffled) {
  TempDir here;
  // synth's records, sorted by label.
  ASSERT_EQ(run_tool({"synth", "--out", here.file("data.mvd"), "--count", "280", "--seed", "4"}).exit_code, 0);
  const auto bytes = read_bytes(here.file("data.mvd"));
  std::vector<std::vector<unsigned char>> records;
  // The file is a 32-byte header followed by records of RECORD_BYTES each; the bound leaves out an
  // incomplete record at the end.
  for (std::size_t at = 32; at + RECORD_BYTES <= bytes.size(); at += RECORD_BYTES) {
    records.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + RECORD_BYTES));
  }
  // The label follows INPUT_SIZE four-byte inputs. Labels here run from 1 to 7, so comparing its
  // first byte is enough in a little-endian file. The stable sort keeps synth's order within a
  // class.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a[INPUT_SIZE * 4] < b[INPUT_SIZE * 4]; });
  // The header can be copied unchanged, since the same records follow in another order.
  std::vector<unsigned char> sorted(bytes.begin(), bytes.begin() + 32);
  for (const auto& record : records) sorted.insert(sorted.end(), record.begin(), record.end());
  fixtures::write_bytes(here.file("sorted.mvd"), sorted);
  const auto predicted_classes = [&](const std::string& model) {
    const RunResult predict = run_tool({"predict", "--model", model, "--input", here.file("sorted.mvd")});
    std::set<std::string> classes;
    for (const std::string& line : lines_of(predict.out)) {
      std::smatch match;
      // Takes the single digit in the fourth column. Lines that don't begin with a number, such as
      // a heading, don't match.
      if (std::regex_match(line, match, std::regex("[0-9]+,[0-9]+,[a-z]+,([0-9]),.*"))) classes.insert(match[1]);
    }
    return classes.size();
  };
  const std::vector<std::string> options{"--epochs", "2", "--learning-rate", "0.0005", "--no-validation"};
  std::vector<std::string> shuffled = options;
  shuffled.insert(shuffled.end(), {"--shuffle", "1"});
  ASSERT_EQ(train(here.file("sorted.mvd"), here.file("plain.bin"), options).exit_code, 0);
  ASSERT_EQ(train(here.file("sorted.mvd"), here.file("shuffled.bin"), shuffled).exit_code, 0);
  // A bound and not an exact count: the collapse is what matters, not which classes are left.
  EXPECT_LE(predicted_classes(here.file("plain.bin")), 2u);
  EXPECT_EQ(predicted_classes(here.file("shuffled.bin")), 7u);
}

// A refusal: exit 2, its one line, and nothing written.
struct Refusal {
  std::vector<std::string> options;
  std::string message;
};

TEST_F(ToolTrain, RefusesUnusableCommandLinesBeforeWritingAnything) {
  TempDir here;
  const std::string data = here.file("d.mvd");
  fixtures::write_bytes(data, read_bytes(data_));
  std::filesystem::create_directory(here.file("folder"));
  const std::string model = here.file("m.bin");
  const std::vector<Refusal> cases{
      {{"--learning-rate", "1e-3x"}, "--learning-rate needs a number above 0, not '1e-3x'"},
      {{"--label-smoothing", "1"}, "--label-smoothing needs a number from 0 to below 1, not '1'"},
      {{"--epochs", "0"}, "--epochs needs a whole number from 1 to 2147483647, not '0'"},
      {{"--threads", "0"}, "--threads needs a whole number from 1 to 256, or auto, not '0'"},
      {{"--seed", "4294967296"}, "--seed needs a whole number from 0 to 4294967295, not '4294967296'"},
      {{"--seed", "-1"}, "--seed needs a whole number from 0 to 4294967295, not '-1'"},
      {{"--patience", "2", "--no-validation"}, "--patience needs a validation, and --no-validation has none"},
      {{"--keep-best", "b.bin", "--no-validation"}, "--keep-best needs a validation, and --no-validation has none"},
      {{"--fold", "10"}, "--fold needs a whole number from 0 to 9 (below --folds 10), not '10'"},
      {{"--folds", "1"}, "--folds needs a whole number from 2 to 18446744073709551615, not '1'"},
      {{"--monitor", "f1"}, "--monitor needs 'loss' or 'accuracy', not 'f1'"},
      {{"--folds", "5", "--validation-data", data},
       "--folds splits the input, but --validation-data validates on another file"},
      {{"--keep-best", model}, "--keep-best '" + model + "' is also --output"},
      {{"--metrics", model + ".state"}, "--metrics '" + model + ".state' is also the state file"},
      {{"--metrics", data}, "--metrics '" + data + "' is the input '" + data + "'; writing it would destroy it"},
      {{"--keep-best", here.file("folder")},
       "--keep-best '" + here.file("folder") + "' is not a regular file; only a regular file is replaced"},
      {{"--metrics", "/dev/null"}, "--metrics '/dev/null' is not a regular file; only a regular file is replaced"},
      {{"--keep-best", here.file("gone/b.bin")},
       "--keep-best '" + here.file("gone/b.bin") + "': the folder '" + here.file("gone") + "' does not exist"},
      // A save removes what stands at its temporary file's name.
      {{"--keep-best", model + ".tmp"},
       "--keep-best '" + model + ".tmp' is the temporary file of --output '" + model + "'; its saves would remove it"},
      {{"--metrics", model + ".state.tmp"},
       "--metrics '" + model + ".state.tmp' is the temporary file of the state file '" + model +
           ".state'; its saves would remove it"},
      {{"--keep-best", here.file("b.bin"), "--metrics", here.file("b.bin.tmp")},
       "--metrics '" + here.file("b.bin.tmp") + "' is the temporary file of --keep-best '" + here.file("b.bin") +
           "'; its saves would remove it"},
      {{"--keep-best", here.file("b.bin"), "--metrics", here.file("b.bin.json")},
       "--metrics '" + here.file("b.bin.json") + "' is also the best model's run record"},
      // A validation with no record would keep no best model and never stop early.
      {{"--folds", "1000", "--fold", "999", "--keep-best", here.file("b.bin")},
       "--keep-best needs a validation, and fold 999 of 1000 of '" + data + "' holds no valid record"},
      {{"--folds", "1000", "--fold", "999", "--patience", "2"},
       "--patience needs a validation, and fold 999 of 1000 of '" + data + "' holds no valid record"},
      {{"--batch-size", "0"}, "--batch-size needs a whole number from 1 to 4096, not '0'"},
      {{"--optimizer", "lion"}, "--optimizer needs sgd, momentum, nesterov, adam or adamw, not 'lion'"},
      {{"--optimizer", "momentum", "--momentum", "1"}, "--momentum needs a number from 0 to below 1, not '1'"},
      {{"--momentum", "0.5"}, "--momentum goes with --optimizer momentum or nesterov"},
      {{"--optimizer", "nesterov", "--beta2", "0.9"}, "--beta2 goes with --optimizer adam or adamw"},
      {{"--optimizer", "adam", "--epsilon", "0"}, "--epsilon needs a number above 0, not '0'"},
      {{"--weight-decay", "-0.1"}, "--weight-decay needs a number of at least 0, not '-0.1'"},
      {{"--schedule", "exponential"}, "--schedule needs constant, step, cosine, linear or plateau, not 'exponential'"},
      {{"--epochs", "3", "--warmup-epochs", "3.5"}, "--warmup-epochs needs a number from 0 to the epochs, not '3.5'"},
      {{"--final-rate", "0.1"}, "--final-rate goes with --schedule cosine or linear"},
      {{"--schedule", "cosine", "--decay-every", "2"}, "--decay-every goes with --schedule step"},
      {{"--schedule", "step", "--decay-factor", "0"}, "--decay-factor needs a number above 0 up to 1, not '0'"},
      {{"--schedule", "plateau", "--no-validation"},
       "--schedule plateau needs a validation, and --no-validation has none"},
      {{"--metrics", model + ".optimizer"}, "--metrics '" + model + ".optimizer' is also the optimizer's state file"},
  };
  for (const Refusal& c : cases) {
    const RunResult run = train(data, model, c.options);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    // A refused resume is no mistake of form: no hint to read the help.
    const std::string hint = c.message.starts_with("--resume:") ? "" : "Try 'morvane-tool train --help'.\n";
    EXPECT_EQ(run.err, "morvane-tool train: " + c.message + "\n" + hint);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(files_in(here), (std::set<std::string>{"d.mvd", "folder"})) << c.message;
  }
}

// Where a signal stops the run: after the nth record read (the census reads
// 80, each training and validation pass 80 more), or at the nth rename.
struct StopPoint {
  std::string name;
  std::string variable;
  int at;
  int signal = SIGTERM;
  std::string signal_name = "SIGTERM";
};

class ToolTrainResume : public ToolTrain, public ::testing::WithParamInterface<StopPoint> {};

// Three epochs with a checkpoint every 30 trained records, a kept best model
// and metrics.
std::vector<std::string> resumable_run(const TempDir& here) {
  // Both the whole and the stopped run use this list, each with its own folder. An epoch trains 72
  // of the 80 records, so with a checkpoint every 30 there are some in the middle of each epoch.
  return {"--epochs",           "3",
          "--learning-rate",    "0.002",
          "--checkpoint-every", "30",
          "--keep-best",        here.file("best.bin"),
          "--metrics",          here.file("m.jsonl"),
          "--threads",          "2"};
}

// The files of resumable_run(here), resumed to its end, are those of
// resumable_run(whole), never stopped (the metrics but for the clock).
void expect_the_run_never_stopped(const TempDir& here, const TempDir& whole) {
  EXPECT_TRUE(read_bytes(here.file("m.bin")) == read_bytes(whole.file("m.bin")));
  EXPECT_TRUE(read_bytes(here.file("best.bin")) == read_bytes(whole.file("best.bin")));
  const std::string metrics =
      std::regex_replace(text_of(here.file("m.jsonl")), std::regex(here.path().string()), whole.path().string());
  EXPECT_EQ(without_clock(metrics), without_clock(text_of(whole.file("m.jsonl"))));
  EXPECT_FALSE(std::filesystem::exists(here.file("m.bin") + ".state"));
}

TEST_P(ToolTrainResume, GoesOnToTheBytesOfARunNeverStopped) {
  const StopPoint& point = GetParam();
  TempDir whole, here;
  ASSERT_EQ(train(data_, whole.file("m.bin"), resumable_run(whole)).exit_code, 0);

  const std::string model = here.file("m.bin");
  const RunResult stopped = train(
      data_, model, resumable_run(here),
      signal_shim({point.variable + "=" + std::to_string(point.at), "MORVANE_SIGNAL=" + std::to_string(point.signal)}));
  ASSERT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
  EXPECT_TRUE(std::regex_search(stopped.out, std::regex("Interrupted by " + point.signal_name +
                                                        " in epoch [0-9]: saved .*m.bin and .*m.bin.state; "
                                                        "resume with the same command and --resume.\n$")))
      << stopped.out;
  EXPECT_NE(text_of(model + ".json").find("\"status\":\"interrupted\""), std::string::npos);

  std::vector<std::string> again = resumable_run(here);
  again.insert(again.end(), {"--resume", "--threads", "1"});  // the thread count is free to change
  const RunResult resumed = train(data_, model, again);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  expect_the_run_never_stopped(here, whole);
}

INSTANTIATE_TEST_SUITE_P(
    Points, ToolTrainResume,
    ::testing::Values(StopPoint{"InsideATrainingPass", "MORVANE_SIGNAL_AFTER_RECORDS", 80 + 50},
                      StopPoint{"InsideAValidationPass", "MORVANE_SIGNAL_AFTER_RECORDS", 80 + 80 + 80 + 80 + 40},
                      StopPoint{"DuringACheckpointsWrite", "MORVANE_SIGNAL_AT_RENAME", 2},
                      // A closed terminal or session sends SIGHUP.
                      StopPoint{"ByAHangUp", "MORVANE_SIGNAL_AFTER_RECORDS", 80 + 50, SIGHUP, "SIGHUP"}),
    [](const auto& info) { return info.param.name; });

// --stop-after ends a run at an epoch's end as a stop signal would, and the
// resumed run, to a later stop or to its end, has the bytes of one never
// stopped. A stop past the last epoch changes nothing.
TEST_F(ToolTrain, StopAfterAnEpochResumesToTheBytesOfARunNeverStopped) {
  TempDir whole, here;
  ASSERT_EQ(train(data_, whole.file("m.bin"), resumable_run(whole)).exit_code, 0);
  const std::string model = here.file("m.bin");
  for (const char* epoch : {"1", "2"}) {
    std::vector<std::string> args = resumable_run(here);
    args.insert(args.end(), {"--stop-after", epoch});
    if (epoch[0] == '2') args.push_back("--resume");
    const RunResult stopped = train(data_, model, args);
    ASSERT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find(std::string("Stopped after epoch ") + epoch + ": saved " + model), std::string::npos)
        << stopped.out;
    EXPECT_NE(text_of(model + ".json").find("\"status\":\"paused\""), std::string::npos);
    EXPECT_EQ(epoch_lines(text_of(here.file("m.jsonl"))).size(), static_cast<std::size_t>(epoch[0] - '0'));
  }
  std::vector<std::string> last = resumable_run(here);
  last.insert(last.end(), {"--resume", "--stop-after", "3"});
  const RunResult resumed = train(data_, model, last);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  expect_the_run_never_stopped(here, whole);
}

// With every option of how a step learns at its default, the tool is the
// trainer; a mini-batch run with momentum or AdamW and a schedule gives the
// same bytes on one thread and on three, and leaves no optimizer's state
// behind once it ends.
TEST_F(ToolTrain, MiniBatchRunsDoNotDependOnTheThreadCount) {
  TempDir here;
  const RunResult trainer = fixtures::run_trainer(
      {"--input", data_, "--output", here.file("trainer.bin"), "--epochs", "2", "--max-samples", "75"});
  ASSERT_EQ(trainer.exit_code, 0) << trainer.err;
  const RunResult defaults = train(data_, here.file("defaults.bin"),
                                   {"--epochs", "2", "--max-samples", "75", "--batch-size", "1", "--optimizer", "sgd",
                                    "--weight-decay", "0", "--schedule", "constant", "--warmup-epochs", "0"});
  ASSERT_EQ(defaults.exit_code, 0) << defaults.err;
  EXPECT_TRUE(read_bytes(here.file("defaults.bin")) == read_bytes(here.file("trainer.bin")));

  const std::vector<std::vector<std::string>> runs = {
      {"--batch-size", "7", "--optimizer", "nesterov", "--learning-rate", "0.01", "--schedule", "step", "--decay-every",
       "0.5", "--decay-factor", "0.5"},
      {"--batch-size", "16", "--optimizer", "adamw", "--learning-rate", "0.001", "--weight-decay", "0.05", "--schedule",
       "cosine", "--warmup-epochs", "0.5", "--final-rate", "0.1"},
  };
  for (const std::vector<std::string>& learning : runs) {
    std::vector<std::vector<unsigned char>> models;
    for (const std::string threads : {"1", "3"}) {
      std::vector<std::string> options{"--epochs", "2", "--threads", threads, "--metrics", here.file("m.jsonl")};
      options.insert(options.end(), learning.begin(), learning.end());
      const RunResult run = train(data_, here.file("m.bin"), options);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      models.push_back(read_bytes(here.file("m.bin")));
      EXPECT_FALSE(std::filesystem::exists(here.file("m.bin.optimizer")));
      // Each epoch's line carries its rate; the run line the settings.
      const std::vector<std::string> epochs = epoch_lines(text_of(here.file("m.jsonl")));
      ASSERT_EQ(epochs.size(), 2u);
      EXPECT_NE(field(epochs[0], "learning_rate"), field(epochs[1], "learning_rate"));
      EXPECT_NE(text_of(here.file("m.bin.json")).find("\"optimizer\":\"" + learning[3] + "\""), std::string::npos);
    }
    EXPECT_TRUE(models[0] == models[1]) << learning[3];
    EXPECT_FALSE(models[0] == read_bytes(here.file("trainer.bin")));
  }
}

// inspect and report read how a model was trained from the run record beside
// it: the optimizer, batch and schedule in one line, each epoch's rate in
// another (inspect --json: the same as fields); a damaged record is named and
// the model still described.
TEST_F(ToolTrain, InspectAndReportShowHowTheModelWasTrained) {
  struct Case {
    std::vector<std::string> learning;
    std::string training, rates;
    std::string json;  // inspect --json's "training" after its path, compact
  };
  const std::vector<Case> cases = {
      {{},
       "batch 1, sgd, constant schedule",
       "1: 5e-05, 2: 5e-05",
       R"("batch_size":1,"optimizer":"sgd","momentum":0.9,"beta1":0.9,"beta2":0.999,"epsilon":1e-08,)"
       R"("weight_decay":0,"learning_rate":5e-05,"schedule":"constant","warmup_epochs":0,"final_rate":0,)"
       R"("decay_every":0,"decay_factor":0.1,"plateau_patience":2,)"
       R"("rates":[{"epoch":1,"learning_rate":5e-05},{"epoch":2,"learning_rate":5e-05}])"},
      {{"--batch-size", "7", "--optimizer", "nesterov", "--learning-rate", "0.01", "--weight-decay", "0.001",
        "--schedule", "step", "--decay-every", "1", "--decay-factor", "0.5"},
       "batch 7, nesterov (momentum 0.9, weight_decay 0.001), step schedule (x0.5 every 1 epochs)",
       "1: 0.01, 2: 0.005",
       R"("batch_size":7,"optimizer":"nesterov","momentum":0.9,"beta1":0.9,"beta2":0.999,"epsilon":1e-08,)"
       R"("weight_decay":0.001,"learning_rate":0.01,"schedule":"step","warmup_epochs":0,"final_rate":0,)"
       R"("decay_every":1,"decay_factor":0.5,"plateau_patience":2,)"
       R"("rates":[{"epoch":1,"learning_rate":0.01},{"epoch":2,"learning_rate":0.005}])"},
      {{"--batch-size", "16", "--optimizer", "adamw", "--learning-rate", "0.001", "--schedule", "cosine",
        "--warmup-epochs", "0.5", "--final-rate", "0.1"},
       "batch 16, adamw (beta1 0.9, beta2 0.999, epsilon 1e-08), cosine schedule (warm-up 0.5 "
       "epochs, final rate x0.1)",
       // 72 training records: 5 steps an epoch, 3 of warm-up; epoch 2 starts
       // a third of the way down the cosine, at 0.1 + 0.9 * 0.75 of the rate.
       "1: 0.000333333, 2: 0.000775",
       R"("batch_size":16,"optimizer":"adamw","momentum":0.9,"beta1":0.9,"beta2":0.999,"epsilon":1e-08,)"
       R"("weight_decay":0,"learning_rate":0.001,"schedule":"cosine","warmup_epochs":0.5,)"
       R"("final_rate":0.10000000149011612,"decay_every":0,"decay_factor":0.1,"plateau_patience":2,)"
       R"("rates":[{"epoch":1,"learning_rate":0.00033333336},{"epoch":2,"learning_rate":0.000775}])"},
  };
  for (const Case& c : cases) {
    TempDir here;
    const std::string model = here.file("m.bin");
    std::vector<std::string> options{"--epochs", "2"};
    options.insert(options.end(), c.learning.begin(), c.learning.end());
    ASSERT_EQ(train(data_, model, options).exit_code, 0);
    const RunResult inspect = run_tool({"inspect", model});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    const std::string shown = "\nRun record: " + model + ".json\nTraining: " + c.training + "\nRate per epoch: ";
    ASSERT_NE(inspect.out.find(shown), std::string::npos) << inspect.out;
    EXPECT_TRUE(inspect.out.ends_with(shown + c.rates + "\n")) << inspect.out;
    const RunResult json = run_tool({"inspect", model, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(compact_json(json.out).find(R"("training":{"run_record":")" + model + ".json\"," + c.json + "}}"),
              std::string::npos)
        << json.out;
    ASSERT_EQ(run_tool({"report", "--model", model, "--out", here.file("r.html")}).exit_code, 0);
    EXPECT_NE(text_of(here.file("r.html")).find("<dt>Training</dt><dd>" + c.training + "</dd>"), std::string::npos)
        << c.training;
  }
  TempDir here;
  const std::string model = here.file("m.bin");
  ASSERT_EQ(train(data_, model, {"--epochs", "1"}).exit_code, 0);
  fixtures::write_text(model + ".json", "{\"version\":");
  const RunResult damaged = run_tool({"inspect", model});
  EXPECT_EQ(damaged.exit_code, 0);
  EXPECT_EQ(damaged.out.find("Run record"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.err.find(model + ".json"), std::string::npos) << damaged.err;
  const RunResult damaged_json = run_tool({"inspect", model, "--json"});
  EXPECT_EQ(damaged_json.exit_code, 0);
  EXPECT_TRUE(tool_support::is_json(damaged_json.out)) << damaged_json.out;
  EXPECT_NE(compact_json(damaged_json.out).find(R"("training":null})"), std::string::npos) << damaged_json.out;
}

// A mini-batch run stopped twice part-way (once inside a training pass,
// once inside a validation pass) and resumed each time ends with the bytes
// of a run never stopped: its optimizer's state waits in M.optimizer.
TEST_F(ToolTrain, MiniBatchRunResumesToTheBytesOfARunNeverStopped) {
  TempDir whole, here;
  const auto options = [](const TempDir& dir) {
    return std::vector<std::string>{
        "--epochs",        "3",     "--batch-size",       "8",    "--optimizer", "adamw",
        "--learning-rate", "0.002", "--weight-decay",     "0.01", "--schedule",  "cosine",
        "--warmup-epochs", "1",     "--checkpoint-every", "16",   "--metrics",   dir.file("m.jsonl")};
  };
  ASSERT_EQ(train(data_, whole.file("m.bin"), options(whole)).exit_code, 0);
  const std::string model = here.file("m.bin");
  for (const int records : {80 + 50, 80 + 80 + 40}) {  // the census first, then a training pass, a validation pass
    std::vector<std::string> again = options(here);
    if (std::filesystem::exists(model + ".state")) again.push_back("--resume");
    const RunResult stopped =
        train(data_, model, again, signal_shim({"MORVANE_SIGNAL_AFTER_RECORDS=" + std::to_string(records)}));
    ASSERT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
    EXPECT_TRUE(std::filesystem::exists(model + ".optimizer"));
  }
  std::vector<std::string> last = options(here);
  last.push_back("--resume");
  const RunResult resumed = train(data_, model, last);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(read_bytes(model) == read_bytes(whole.file("m.bin")));
  const std::string metrics =
      std::regex_replace(text_of(here.file("m.jsonl")), std::regex(here.path().string()), whole.path().string());
  EXPECT_EQ(without_clock(metrics), without_clock(text_of(whole.file("m.jsonl"))));
  EXPECT_FALSE(std::filesystem::exists(model + ".optimizer"));
}

// An exact resume needs the optimizer's state that goes with the state file.
TEST_F(ToolTrain, MiniBatchResumeRefusesAMissingOrForeignOptimizerState) {
  TempDir here;
  const std::string model = here.file("m.bin");
  const std::vector<std::string> options{"--epochs", "2", "--batch-size", "8", "--optimizer", "momentum"};
  const RunResult stopped = train(data_, model, options, signal_shim({"MORVANE_SIGNAL_AFTER_RECORDS=130"}));
  ASSERT_EQ(stopped.exit_code, 3) << stopped.err;
  const auto optimizer_bytes = read_bytes(model + ".optimizer");
  // inspect tells what it holds.
  const RunResult inspected = run_tool({"inspect", model + ".optimizer"});
  EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("Optimizer: momentum, steps taken "), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.out.find("velocity:\nview"), std::string::npos) << inspected.out;

  std::vector<std::string> resume = options;
  resume.push_back("--resume");
  std::filesystem::remove(model + ".optimizer");
  RunResult run = train(data_, model, resume);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--resume: the optimizer's state '" + model + ".optimizer' is missing"), std::string::npos)
      << run.err;
  auto damaged = optimizer_bytes;
  damaged[damaged.size() / 2] ^= 1;
  fixtures::write_bytes(model + ".optimizer", damaged);
  run = train(data_, model, resume);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("' is damaged or cut short"), std::string::npos) << run.err;
  fixtures::write_bytes(model + ".optimizer", optimizer_bytes);
  EXPECT_EQ(train(data_, model, resume).exit_code, 0);
}

TEST_F(ToolTrain, SigkillLeavesNoFileHalfWritten) {
  for (const int milliseconds : {400, 1100, 1900}) {
    TempDir here;
    const std::string model = here.file("m.bin");
    std::vector<std::string> args{"train",    "--input",     data_,
                                  "--output", model,         "--quiet",
                                  "--epochs", "3",           "--checkpoint-every",
                                  "10",       "--keep-best", here.file("best.bin")};
    {
      fixtures::BackgroundChild child({.program = MORVANE_TOOL_PATH, .args = args});
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      child.kill_and_wait(SIGKILL);
    }
    for (const std::string& path : {model, here.file("best.bin")}) {
      if (std::filesystem::exists(path)) {
        EXPECT_EQ(std::filesystem::file_size(path), MODEL_FILE_BYTES) << path;
      }
    }
    // Whatever instant the kill came at, a resume goes on.
    args.push_back("--resume");
    const RunResult resumed = run_tool(args);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  }
}

// Two epochs of 18 records with a checkpoint every 10, a kept best model and
// metrics, and the bytes a run of them never stopped leaves.
class ToolTrainKilled : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    data_ = dir_->file("d.mvd");
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "24", "--seed", "5", "--noise", "1.0"}).exit_code, 0);
    const RunResult whole = train(data_, dir_->file("m.bin"), options(*dir_));
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::vector<std::string> options(const TempDir& here) {
    std::vector<std::string> all{"--epochs",         epochs_,     "--checkpoint-every", "10",      "--keep-best",
                                 here.file("b.bin"), "--metrics", here.file("m.jsonl"), "--folds", "4",
                                 "--threads",        "2"};
    all.insert(all.end(), learning_.begin(), learning_.end());
    return all;
  }
  // The files a run leaves in `here` that must equal a run's never stopped.
  static void expect_whole_run(const TempDir& here, const std::string& context) {
    for (const std::string name : {"m.bin", "b.bin"}) {
      EXPECT_TRUE(read_bytes(here.file(name)) == read_bytes(dir_->file(name))) << name << " " << context;
    }
    const auto metrics = [](const TempDir& in) {
      const std::string text = std::regex_replace(text_of(in.file("m.jsonl")), std::regex(in.path().string()), "D");
      return without_clock(std::regex_replace(text, std::regex(dir_->path().string()), "D"));
    };
    EXPECT_EQ(metrics(here), metrics(*dir_)) << context;
    EXPECT_EQ(field(text_of(here.file("m.bin.json")), "status"), "\"completed\"") << context;
    EXPECT_FALSE(std::filesystem::exists(here.file("m.bin.state"))) << context;
    EXPECT_FALSE(std::filesystem::exists(here.file("m.bin.optimizer"))) << context;
    EXPECT_FALSE(std::filesystem::exists(here.file("m.bin.optimizer.pending"))) << context;
  }

  static void kill_at_every_commit();

  static TempDir* dir_;
  static std::string data_;
  static std::vector<std::string> learning_;  // how each step learns; none: the trainer's step
  static const char* epochs_;
};
TempDir* ToolTrainKilled::dir_ = nullptr;
std::string ToolTrainKilled::data_;
std::vector<std::string> ToolTrainKilled::learning_;
const char* ToolTrainKilled::epochs_ = "2";

// The same with mini-batches, AdamW and a schedule over one epoch (a save
// inside it and one at its end): the optimizer's state commits with the model.
class ToolTrainKilledMiniBatch : public ToolTrainKilled {
 protected:
  static void SetUpTestSuite() {
    learning_ = {"--batch-size", "4", "--optimizer", "adamw", "--learning-rate", "0.001", "--schedule", "cosine"};
    epochs_ = "1";
    ToolTrainKilled::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ToolTrainKilled::TearDownTestSuite();
    learning_.clear();
    epochs_ = "2";
  }
};

// SIGKILL just before each rename of the run in turn (the state's on either
// side of the model's, the kept best model's, the records'): resumed, every
// one ends with the bytes of the run never stopped, and the same command
// with --resume once more leaves them as they are.
TEST_F(ToolTrainKilled, AtEveryCommitResumesToTheBytesOfARunNeverStopped) { kill_at_every_commit(); }
TEST_F(ToolTrainKilledMiniBatch, AtEveryCommitResumesToTheBytesOfARunNeverStopped) { kill_at_every_commit(); }

void ToolTrainKilled::kill_at_every_commit() {
  int kills = 0;
  int renames = 0;
  for (int rename = 1; rename < 100; ++rename, ++renames) {
    TempDir here;
    const std::string model = here.file("m.bin");
    const RunResult killed = train(data_, model, options(here),
                                   signal_shim({"MORVANE_SIGNAL_AT_RENAME=" + std::to_string(rename),
                                                "MORVANE_SIGNAL=" + std::to_string(SIGKILL)}));
    if (killed.signal == 0) {
      ASSERT_EQ(killed.exit_code, 0) << killed.err;  // past the run's last rename
      break;
    }
    ++kills;
    std::vector<std::string> again = options(here);
    again.push_back("--resume");
    const RunResult resumed = train(data_, model, again);
    ASSERT_EQ(resumed.exit_code, 0) << "killed at rename " << rename << ": " << resumed.out << resumed.err;
    expect_whole_run(here, "killed at rename " + std::to_string(rename));
    const RunResult requeued = train(data_, model, again);
    EXPECT_EQ(requeued.exit_code, 0) << requeued.err;
    EXPECT_EQ(requeued.out, "Nothing to resume: the run of '" + model + "' completed with these options and data.\n");
    expect_whole_run(here, "run again after rename " + std::to_string(rename));
  }
  EXPECT_GT(kills, 15);  // every save of the run, each commit of it

  // A stop signal that comes while the last epoch is being saved (the state
  // naming the coming model, the model, the state naming it alone, the
  // records) finds nothing left to stop: the run completes with 0.
  for (int from_end = 0; from_end < 5; ++from_end) {
    TempDir here;
    const RunResult run = train(data_, here.file("m.bin"), options(here),
                                signal_shim({"MORVANE_SIGNAL_AT_RENAME=" + std::to_string(renames - from_end)}));
    EXPECT_EQ(run.exit_code, 0) << from_end << run.out << run.err;
    expect_whole_run(here, "SIGTERM at the rename " + std::to_string(from_end) + " before the last");
  }
}

TEST_F(ToolTrain, ResumeRefusesAStateThatDoesNotMatch) {
  TempDir here;
  const std::string data = here.file("d.mvd");
  fixtures::write_bytes(data, read_bytes(data_));
  const std::string model = here.file("m.bin");
  const std::vector<std::string> options{"--epochs", "2", "--checkpoint-every", "30"};
  const RunResult stopped =
      train(data, model, options, signal_shim({"MORVANE_SIGNAL_AFTER_RECORDS=120", "MORVANE_SIGNAL=10"}));
  ASSERT_EQ(stopped.exit_code, 3) << stopped.err;
  EXPECT_NE(stopped.out.find("Interrupted by SIGUSR1 in epoch 1"), std::string::npos) << stopped.out;
  const auto model_bytes = read_bytes(model);
  const auto state_bytes = read_bytes(model + ".state");

  const auto refused = [&](const std::vector<std::string>& more, const std::string& message) {
    std::vector<std::string> args = options;
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--resume");
    const auto model_before = read_bytes(model);
    const RunResult run = train(data, model, args);
    EXPECT_EQ(run.exit_code, 2) << message;
    // Refused by what it found, not for its form: no hint to read the help.
    EXPECT_EQ(run.err, "morvane-tool train: --resume: " + message + "\n");
    EXPECT_TRUE(read_bytes(model) == model_before);
    EXPECT_TRUE(read_bytes(model + ".state") == state_bytes);
  };
  refused({"--learning-rate", "0.001"},
          "--learning-rate was 5e-05 in the interrupted run and is 0.001 now; resume with the options of the "
          "interrupted run");
  refused({"--seed", "3"},
          "--seed was 1447908417 in the interrupted run and is 3 now; resume with the options of the interrupted run");
  auto changed = read_bytes(data);
  changed[32 + 4] ^= 1;
  fixtures::write_bytes(data, changed);
  refused({}, "'" + data +
                  "' is not the training data of the interrupted run (96992 bytes then, 96992 now, or another "
                  "SHA-256)");
  fixtures::write_bytes(data, read_bytes(data_));
  auto other_model = model_bytes;
  other_model.back() ^= 1;
  fixtures::write_bytes(model, other_model);
  refused({}, "the model '" + model + "' is not the one '" + model +
                  ".state' was saved with; remove the state file to resume from the model alone");
  fixtures::write_bytes(model, model_bytes);
  // Any byte changed in the state, past its version too, is found.
  for (const std::size_t at : {std::size_t{20}, state_bytes.size() / 2, state_bytes.size() - 1}) {
    auto edited = state_bytes;
    edited[at] ^= 0x10;
    fixtures::write_bytes(model + ".state", edited);
    const RunResult run = train(data, model, {"--epochs", "2", "--checkpoint-every", "30", "--resume"});
    EXPECT_EQ(run.exit_code, 2) << at;
    EXPECT_NE(run.err.find("the state file '" + model + ".state' is damaged"), std::string::npos) << run.err;
    EXPECT_TRUE(read_bytes(model) == model_bytes);
  }
}

// A metrics file cut or removed since the stop would not end as the file of
// a run never stopped: the resume refuses it, and touches nothing.
TEST_F(ToolTrain, ResumeRefusesAMetricsFileChangedSinceTheStop) {
  TempDir here;
  const std::string model = here.file("m.bin");
  const std::string metrics = here.file("m.jsonl");
  const std::vector<std::string> options{"--epochs", "2", "--metrics", metrics};
  ASSERT_EQ(train(data_, model, options, signal_shim({"MORVANE_SIGNAL_AFTER_RECORDS=" + std::to_string(5 * 80 + 20)}))
                .exit_code,
            3);
  const std::string written = text_of(metrics);
  const std::size_t first_line = written.find('\n') + 1;
  ASSERT_LT(first_line, written.size());  // the run line and the first epoch's
  const std::string advice = "; restore it, or remove the state file to resume from the model alone";
  struct Change {
    std::string text;  // empty: the file removed
    std::string message;
  };
  const std::vector<Change> changes{
      {"", "the metrics file '" + metrics + "' is gone since the run was stopped"},
      {written.substr(0, first_line), "the metrics file '" + metrics + "' holds " + std::to_string(first_line) +
                                          " bytes, fewer than the " + std::to_string(written.size()) +
                                          " the interrupted run had written"},
      {std::string(written.size(), 'x'), "the metrics file '" + metrics + "' has no line ending at byte " +
                                             std::to_string(written.size()) +
                                             " after its first, where the interrupted run had got"},
  };
  for (const Change& change : changes) {
    std::filesystem::remove(metrics);
    if (!change.text.empty()) fixtures::write_bytes(metrics, {change.text.begin(), change.text.end()});
    std::vector<std::string> again = options;
    again.push_back("--resume");
    const RunResult run = train(data_, model, again);
    EXPECT_EQ(run.exit_code, 2) << change.message;
    EXPECT_EQ(run.err, "morvane-tool train: --resume: " + change.message + advice + "\n");  // no help hint
    EXPECT_EQ(std::filesystem::exists(metrics), !change.text.empty());
  }
}

// A pipe or a device given as data is refused at once, before it is opened
// (an open of a pipe would wait for a writer, with the stop signals held).
TEST_F(ToolTrain, RefusesDataThatIsNotARegularFileWithoutWaiting) {
  TempDir here;
  const std::string fifo = here.file("fifo.mvd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string pipe_reason = "it is a pipe, and every pass reads the file from its start";
  const std::string device_reason = "it is not a regular file, and every pass reads the file from its start";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--input", fifo}, "cannot open training data '" + fifo + "': " + pipe_reason},
      {{"--input", "/dev/zero"}, "cannot open training data '/dev/zero': " + device_reason},
      {{"--input", data_, "--validation-data", fifo}, "cannot open validation data '" + fifo + "': " + pipe_reason},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"train", "--output", here.file("m.bin"), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .timeout_seconds = 20});
    EXPECT_EQ(run.exit_code, 1) << c.message;
    EXPECT_EQ(run.err, "morvane-tool train: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(here.file("m.bin.json")));
  }
}

// The kept best model and the metrics file are locked as the model is: a
// second run naming one of them refuses at once, naming the lock.
TEST_F(ToolTrain, RefusesASideOutputAnotherRunWrites) {
  TempDir here;
  for (const std::string option : {"--keep-best", "--metrics"}) {
    const std::string side = here.file("side");
    const int fd = ::open((side + ".lock").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const RunResult run = train(data_, here.file(option.substr(2) + ".bin"), {option, side});
    ::close(fd);
    EXPECT_EQ(run.exit_code, 2) << option;
    EXPECT_EQ(run.err, "morvane-tool train: another run is writing '" + side + "' (it holds '" + side + ".lock')\n");
    EXPECT_FALSE(std::filesystem::exists(side));
    std::filesystem::remove(side + ".lock");
  }
}

// The metrics file replaces a link standing at its path, as every other
// output does, and leaves what the link names as it was; and the kept best
// model carries its own record, with the data's names and label base.
TEST_F(ToolTrain, SideOutputsAreReplacedAndRecordedAsTheModelIs) {
  TempDir here;
  const std::string target = here.file("target.txt");
  fixtures::write_bytes(target, {'k', 'e', 'e', 'p', '\n'});
  std::filesystem::create_symlink(target, here.file("m.jsonl"));
  const RunResult run = train(data_, here.file("m.bin"),
                              {"--epochs", "1", "--metrics", here.file("m.jsonl"), "--keep-best", here.file("b.bin")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(text_of(target), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(here.file("m.jsonl")));
  EXPECT_NE(text_of(here.file("m.jsonl")).find("\"type\":\"end\""), std::string::npos);

  const std::string best = text_of(here.file("b.bin.json"));
  const std::string model = text_of(here.file("m.bin.json"));
  for (const std::string name : {"label_base", "names", "input"}) {
    EXPECT_EQ(field(best, name), field(model, name)) << name;
  }
  EXPECT_EQ(field(best, "status"), "\"best\"");
  EXPECT_EQ(field(best, "output"), "\"" + here.file("b.bin") + "\"");
}

// Validation data whose column names are not the training data's would be
// read column for column as another thing: refused, as eval refuses it.
TEST_F(ToolTrain, RefusesValidationDataWithOtherColumns) {
  TempDir here;
  const auto names = [](bool swapped) {
    std::string text;
    for (int f = 1; f <= 302; ++f) text.append("f").append(std::to_string(swapped && f <= 2 ? 3 - f : f)).append("\n");
    return text.append("label\n");
  };
  for (const auto& [file, swapped] : {std::pair{"d.mvd", false}, std::pair{"v.mvd", true}}) {
    fixtures::write_bytes(here.file(file), read_bytes(data_));
    const std::string text = names(swapped);
    fixtures::write_bytes(here.file(std::string(file) + ".names"), {text.begin(), text.end()});
  }
  const RunResult run = train(here.file("d.mvd"), here.file("m.bin"), {"--validation-data", here.file("v.mvd")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "morvane-tool train: the columns of '" + here.file("v.mvd") +
                         "' are not those of the training data: column 1 is 'f2' in " + here.file("v.mvd.names") +
                         " but 'f1' in " + here.file("d.mvd.names") + "\nTry 'morvane-tool train --help'.\n");
  EXPECT_FALSE(std::filesystem::exists(here.file("m.bin.json")));
}

// The speed of an epoch stopped and resumed counts the time before the stop:
// resumed two records before its end, it is not many times the next epoch's.
TEST_F(ToolTrain, AResumedEpochsSpeedCountsItsTimeBeforeTheStop) {
  TempDir here;
  const std::string model = here.file("m.bin");
  const std::vector<std::string> options{"--epochs", "2", "--metrics", here.file("m.jsonl"), "--threads", "1"};
  ASSERT_EQ(train(data_, model, options, signal_shim({"MORVANE_SIGNAL_AFTER_RECORDS=" + std::to_string(2 * 80 + 70)}))
                .exit_code,
            3);
  std::vector<std::string> again = options;
  again.push_back("--resume");
  ASSERT_EQ(train(data_, model, again).exit_code, 0);
  const std::vector<std::string> epochs = epoch_lines(text_of(here.file("m.jsonl")));
  ASSERT_EQ(epochs.size(), 2u);
  const double resumed = std::stod(field(epochs[0], "samples_per_second"));
  // Counted from the resume alone, the epoch would claim its 72 records in
  // the time of its last 2: some 36 times an honest epoch's rate. The honest
  // pace is the fastest of the next epoch and of a run never stopped, so that
  // one epoch slowed by other work on the machine does not decide.
  TempDir straight;
  std::vector<std::string> whole = options;
  whole[3] = straight.file("m.jsonl");
  ASSERT_EQ(train(data_, straight.file("m.bin"), whole).exit_code, 0);
  double honest = std::stod(field(epochs[1], "samples_per_second"));
  for (const std::string& epoch : epoch_lines(text_of(straight.file("m.jsonl"))))
    honest = std::max(honest, std::stod(field(epoch, "samples_per_second")));
  EXPECT_LT(resumed, 3 * honest) << epochs[0] << "\n" << epochs[1];
}

// A finished run asked to resume is left as it is; --continue trains on top
// of its model, and other options make another run of it.
TEST_F(ToolTrain, AFinishedRunIsResumedOnlyByName) {
  TempDir here;
  const std::string model = here.file("m.bin");
  ASSERT_EQ(train(data_, model, {"--epochs", "1"}).exit_code, 0);
  const auto finished = read_bytes(model);
  const std::string record = text_of(model + ".json");
  const RunResult again = train(data_, model, {"--epochs", "1", "--resume", "--threads", "3"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Nothing to resume: the run of '" + model + "' completed with these options and data.\n");
  EXPECT_TRUE(read_bytes(model) == finished);
  EXPECT_EQ(text_of(model + ".json"), record);
  for (const std::vector<std::string>& more : {std::vector<std::string>{"--epochs", "1", "--continue"},
                                               std::vector<std::string>{"--epochs", "2", "--resume"}}) {
    TempDir other;
    fixtures::write_bytes(other.file("m.bin"), finished);
    fixtures::write_bytes(other.file("m.bin.json"), {record.begin(), record.end()});
    const RunResult run = train(data_, other.file("m.bin"), more);
    EXPECT_EQ(run.exit_code, 0) << more[2];
    EXPECT_NE(run.out.find("Resuming from the model in " + other.file("m.bin")), std::string::npos) << run.out;
    EXPECT_FALSE(read_bytes(other.file("m.bin")) == finished) << more[2];
  }
}

// A save that fails says why, as every other command does; the earlier
// model file is untouched.
TEST_F(ToolTrain, AFailedSaveSaysWhy) {
  TempDir here;
  const std::string model = here.file("m.bin");
  std::vector<std::string> args{"train", "--input", data_, "--output", model, "--quiet", "--epochs", "1"};
  const RunResult run = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .file_size_limit = 1 << 20});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "morvane-tool train: cannot save the model to '" + model + "' in epoch 1: File too large\n");
  EXPECT_FALSE(std::filesystem::exists(model));
}

// Past its checksum, every field of the state is held to what a run of these
// options on this data reaches; one record trained in epoch 2 of 3 is the start.
TEST(TrainState, RefusesWhatNoRunReaches) {
  TrainCommand command;
  command.epochs = 3;
  DatasetCensus census{};
  census.training_samples = 18;
  RunSnapshot good;
  good.position = {2, 4, 3, 5.5, false};
  good.epochs.push_back({{1, 18, 30.0, 6, 2, 9.0, 0.5}, true});
  good.best = BestEpoch{1, 1.5};
  EXPECT_EQ(snapshot_problem(good, command, census, 24), "");
  struct Edit {
    std::function<void(RunSnapshot&)> change;
    std::string problem;
  };
  const std::vector<Edit> edits{
      {[](RunSnapshot& s) { s.position.epoch = 99; }, "the epoch 99 is outside the run's 3 epochs"},
      {[](RunSnapshot& s) { s.position.epoch = 0; }, "the epoch 0 is outside the run's 3 epochs"},
      {[](RunSnapshot& s) { s.position.epoch = 3; }, "it records 1 finished epochs at epoch 3"},
      {[](RunSnapshot& s) { s.position.next = 25; }, "the record 25 is past the 24 it may reach"},
      {[](RunSnapshot& s) { s.position.trained = 5; }, "it counts 5 records trained by record 4"},
      {[](RunSnapshot& s) { s.position.trained = std::uint64_t{1} << 60; },
       "it counts 1152921504606846976 records trained by record 4"},
      {[](RunSnapshot& s) { s.position.loss_sum = -1.0; }, "its place in epoch 2 is not one a run reaches"},
      {[](RunSnapshot& s) { s.epochs[0].figures.trained = 19; },
       "its figures of epoch 1 are not those of a run on this data"},
      {[](RunSnapshot& s) { s.epochs[0].figures.epoch = 2; },
       "its figures of epoch 1 are not those of a run on this data"},
      {[](RunSnapshot& s) { s.best->epoch = 2; }, "its best epoch 2 is not a finished epoch"},
      {[](RunSnapshot& s) { s.wall_seconds = -1.0; }, "its times are not times"},
  };
  for (const Edit& edit : edits) {
    RunSnapshot edited = good;
    edit.change(edited);
    EXPECT_EQ(snapshot_problem(edited, command, census, 24), edit.problem);
  }
  // In a shuffled run the place is one in the permutation of 18.
  command.shuffle = 7;
  good.position.next = 19;
  EXPECT_EQ(snapshot_problem(good, command, census, 24), "the record 19 is past the 18 it may reach");
}

// A state file of version 1 (no checksum, no save under way) written by the
// release before is still read: its one place is the committed one.
TEST(TrainState, ReadsAVersionOneFile) {
  std::string bytes("MVTSTATE");
  const auto put = [&bytes](const auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);  // little-endian, as the machines we run on
  };
  const auto text = [&](const std::string& value) {
    put(static_cast<std::uint32_t>(value.size()));
    bytes += value;
  };
  put(std::uint32_t{1});
  put(std::uint64_t{96992});
  text(std::string(64, 'a'));
  text("--epochs 2\n");
  text("0123456789abcdef");
  put(std::int32_t{1});     // epoch
  put(std::uint64_t{30});   // next
  put(std::uint64_t{27});   // trained
  put(3.5);                 // loss sum
  put(std::uint8_t{0});     // not trained whole
  put(std::uint8_t{1});     // a metrics file ...
  put(std::uint64_t{512});  // ... of 512 bytes
  put(1.25);                // wall seconds
  put(std::uint8_t{0});
  put(std::int32_t{0});
  put(0.0);
  put(std::uint32_t{0});  // no finished epoch
  ResumeState state;
  ASSERT_TRUE(parse_state(bytes, state));
  EXPECT_EQ(state.committed.model_digest, "0123456789abcdef");
  EXPECT_EQ(state.committed.position.next, 30u);
  EXPECT_EQ(state.committed.position.trained, 27u);
  EXPECT_EQ(state.committed.metrics_bytes, std::optional<std::uint64_t>(512));
  EXPECT_FALSE(state.pending);
  bytes.pop_back();
  EXPECT_FALSE(parse_state(bytes, state));
}

// What is written is read back, and any byte changed is found.
TEST(TrainState, ReadsBackWhatItWroteAndNothingChanged) {
  TempDir here;
  ResumeState state;
  state.input_bytes = 1234;
  state.input_sha256 = std::string(64, 'a');
  state.settings = "--epochs 3\n";
  state.committed.model_digest = "0123456789abcdef";
  state.committed.position = {2, 4, 3, 5.5, false};
  state.committed.metrics_bytes = 400;
  state.pending = state.committed;
  state.pending->position.next = 9;
  ASSERT_TRUE(write_state(here.file("s"), state));
  const auto bytes = read_bytes(here.file("s"));
  ResumeState read;
  ASSERT_TRUE(parse_state({bytes.begin(), bytes.end()}, read));
  EXPECT_EQ(read.committed.metrics_bytes, std::optional<std::uint64_t>(400));
  ASSERT_TRUE(read.pending);
  EXPECT_EQ(read.pending->position.next, 9u);
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    std::string edited(bytes.begin(), bytes.end());
    edited[at] = static_cast<char>(edited[at] ^ 1);
    EXPECT_FALSE(parse_state(edited, read)) << at;
  }
}

}  // namespace
