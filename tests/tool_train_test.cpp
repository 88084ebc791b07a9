// End-to-end tests of `morvane-tool train`: the trainer's bytes on the same
// engine, the best model and early stopping, folds, seeds and shuffling, the
// refusals of its command line, and exact resumption after a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::lines_of;
using fixtures::read_bytes;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using tool_support::run_tool;

RunResult train(const std::string& data, const std::string& model, std::vector<std::string> more = {},
                std::vector<std::string> env = {}) {
  std::vector<std::string> args{"train", "--input", data, "--output", model, "--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  return fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .env = env, .timeout_seconds = 120});
}

// A figure of a JSON line, as written.
std::string field(const std::string& line, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("\"" + name + "\":([^,}]*)"))) return "";
  return match[1];
}

// The metrics without the two figures that depend on the clock.
std::string without_clock(const std::string& text) {
  return std::regex_replace(text, std::regex("\"(seconds|samples_per_second)\":[-0-9.e+]+"), "\"$1\":T");
}

std::vector<std::string> epoch_lines(const std::string& metrics) {
  std::vector<std::string> epochs;
  for (const std::string& line : lines_of(metrics)) {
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
  settings.push_back("ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  return settings;
}

std::set<std::string> files_in(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  return names;
}

// 80 noisy records that a high learning rate overfits by its third epoch.
class ToolTrain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    data_ = dir_->file("data.mvd");
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "80", "--seed", "5", "--noise", "1.0"}).exit_code, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  static TempDir* dir_;
  static std::string data_;
};
TempDir* ToolTrain::dir_ = nullptr;
std::string ToolTrain::data_;

TEST_F(ToolTrain, WritesTheTrainersModelOnAnyThreadCount) {
  TempDir here;
  const RunResult trainer = fixtures::run_trainer(
      {"--input", data_, "--output", here.file("trainer.bin"), "--epochs", "2", "--max-samples", "75"});
  ASSERT_EQ(trainer.exit_code, 0) << trainer.err;
  for (const std::string threads : {"1", "3"}) {
    const std::string model = here.file("tool" + threads + ".bin");
    const RunResult tool = train(data_, model, {"--epochs", "2", "--max-samples", "75", "--threads", threads});
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_TRUE(read_bytes(model) == read_bytes(here.file("trainer.bin"))) << threads << " threads";
    EXPECT_EQ(tool.err, "");
    EXPECT_FALSE(std::filesystem::exists(model + ".state"));
    // The console shows the metrics' figures; the trainer's epoch line the same loss and accuracy.
    EXPECT_NE(tool.out.find("Epoch 2: trained 67, loss "), std::string::npos) << tool.out;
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

TEST_F(ToolTrain, MetricsAgreeWithEval) {
  TempDir here;
  const std::string model = here.file("m.bin");
  const RunResult run = train(data_, model, {"--epochs", "1", "--metrics", here.file("m.jsonl")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string epoch = epoch_lines(text_of(here.file("m.jsonl"))).at(0);
  char console[160];
  std::snprintf(console, sizeof console,
                "Epoch 1: trained 72, loss %.6f, validation %s/8 (%.2f%%), validation loss %.6f",
                std::stod(field(epoch, "train_loss")), field(epoch, "correct").c_str(),
                100 * std::stod(field(epoch, "accuracy")), std::stod(field(epoch, "validation_loss")));
  EXPECT_NE(run.out.find(console), std::string::npos) << run.out << console;
  const RunResult eval = run_tool({"eval", "--model", model, "--input", data_, "--json"});
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  EXPECT_NE(eval.out.find("\"mean_loss\": " + field(epoch, "validation_loss")), std::string::npos) << eval.out;
  EXPECT_NE(eval.out.find("\"accuracy\": " + field(epoch, "accuracy")), std::string::npos) << eval.out << epoch;
}

TEST_F(ToolTrain, ExportCarriesTheRunRecord) {
  TempDir here;
  const std::string model = here.file("m.bin");
  ASSERT_EQ(train(data_, model, {"--epochs", "1"}).exit_code, 0);
  std::string record = text_of(model + ".json");
  ASSERT_TRUE(record.ends_with("}\n")) << record;
  record.pop_back();
  ASSERT_EQ(run_tool({"export", "--model", model, "--out", here.file("m.safetensors")}).exit_code, 0);
  ASSERT_EQ(run_tool({"export", "--model", model, "--out", here.file("m.onnx")}).exit_code, 0);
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
  std::string trained;
  std::string validated;
};

TEST(ToolTrainSplit, FoldsHoldOutTheRecordsWhoseIndexLeavesK) {
  TempDir here;
  // 23 records; those at 5 and 11 are invalid (index mod 3: 2 and 2).
  std::vector<std::int32_t> labels;
  for (int n = 0; n < 23; ++n) labels.push_back(n == 5 || n == 11 ? 9 : 1 + n % 7);
  fixtures::write_dataset(here.file("d.mvd"), fixtures::records_with_labels(labels));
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
    const RunResult run = train(here.file("d.mvd"), here.file("m.bin"), options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string epoch = epoch_lines(run.out).at(0);
    EXPECT_EQ(field(epoch, "trained"), c.trained) << epoch;
    EXPECT_EQ(field(epoch, "validation_records"), c.validated) << epoch;
  }
}

TEST_F(ToolTrain, SeedsChooseTheStartAndShuffleTheOrder) {
  TempDir here;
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

TEST(ToolTrainShuffle, AClassSortedFileTrainsToEveryClassWhenShuffled) {
  TempDir here;
  // synth's records, sorted by label.
  ASSERT_EQ(run_tool({"synth", "--out", here.file("data.mvd"), "--count", "280", "--seed", "4"}).exit_code, 0);
  const auto bytes = read_bytes(here.file("data.mvd"));
  std::vector<std::vector<unsigned char>> records;
  for (std::size_t at = 32; at + RECORD_BYTES <= bytes.size(); at += RECORD_BYTES) {
    records.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + RECORD_BYTES));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a[INPUT_SIZE * 4] < b[INPUT_SIZE * 4]; });
  std::vector<unsigned char> sorted(bytes.begin(), bytes.begin() + 32);
  for (const auto& record : records) sorted.insert(sorted.end(), record.begin(), record.end());
  fixtures::write_bytes(here.file("sorted.mvd"), sorted);
  const auto predicted_classes = [&](const std::string& model) {
    const RunResult predict = run_tool({"predict", "--model", model, "--input", here.file("sorted.mvd")});
    std::set<std::string> classes;
    for (const std::string& line : lines_of(predict.out)) {
      std::smatch match;
      if (std::regex_match(line, match, std::regex("[0-9]+,[0-9]+,[a-z]+,([0-9]),.*"))) classes.insert(match[1]);
    }
    return classes.size();
  };
  const std::vector<std::string> options{"--epochs", "2", "--learning-rate", "0.0005", "--no-validation"};
  std::vector<std::string> shuffled = options;
  shuffled.insert(shuffled.end(), {"--shuffle", "1"});
  ASSERT_EQ(train(here.file("sorted.mvd"), here.file("plain.bin"), options).exit_code, 0);
  ASSERT_EQ(train(here.file("sorted.mvd"), here.file("shuffled.bin"), shuffled).exit_code, 0);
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
      {{"--resume"}, "--resume: there is no model to resume at '" + model + "': No such file or directory"},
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
};

class ToolTrainResume : public ToolTrain, public ::testing::WithParamInterface<StopPoint> {};

// Three epochs with a checkpoint every 30 trained records, a kept best model
// and metrics.
std::vector<std::string> resumable_run(const TempDir& here) {
  return {"--epochs",           "3",
          "--learning-rate",    "0.002",
          "--checkpoint-every", "30",
          "--keep-best",        here.file("best.bin"),
          "--metrics",          here.file("m.jsonl"),
          "--threads",          "2"};
}

TEST_P(ToolTrainResume, GoesOnToTheBytesOfARunNeverStopped) {
  const StopPoint& point = GetParam();
  TempDir whole, here;
  ASSERT_EQ(train(data_, whole.file("m.bin"), resumable_run(whole)).exit_code, 0);

  const std::string model = here.file("m.bin");
  const RunResult stopped =
      train(data_, model, resumable_run(here), signal_shim({point.variable + "=" + std::to_string(point.at)}));
  ASSERT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
  EXPECT_TRUE(std::regex_search(stopped.out,
                                std::regex("Interrupted by SIGTERM in epoch [0-9]: saved .*m.bin and .*m.bin.state; "
                                           "resume with the same command and --resume.\n$")))
      << stopped.out;
  EXPECT_NE(text_of(model + ".json").find("\"status\":\"interrupted\""), std::string::npos);

  std::vector<std::string> again = resumable_run(here);
  again.insert(again.end(), {"--resume", "--threads", "1"});  // the thread count is free to change
  const RunResult resumed = train(data_, model, again);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(read_bytes(model) == read_bytes(whole.file("m.bin")));
  EXPECT_TRUE(read_bytes(here.file("best.bin")) == read_bytes(whole.file("best.bin")));
  const std::string metrics =
      std::regex_replace(text_of(here.file("m.jsonl")), std::regex(here.path().string()), whole.path().string());
  EXPECT_EQ(without_clock(metrics), without_clock(text_of(whole.file("m.jsonl"))));
  EXPECT_FALSE(std::filesystem::exists(model + ".state"));
}

INSTANTIATE_TEST_SUITE_P(Points, ToolTrainResume,
                         ::testing::Values(StopPoint{"InsideATrainingPass", "MORVANE_SIGNAL_AFTER_RECORDS", 80 + 50},
                                           StopPoint{"InsideAValidationPass", "MORVANE_SIGNAL_AFTER_RECORDS",
                                                     80 + 80 + 80 + 80 + 40},
                                           StopPoint{"DuringACheckpointsWrite", "MORVANE_SIGNAL_AT_RENAME", 2}),
                         [](const auto& info) { return info.param.name; });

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
    // The state file, when there is one, is whole: a resume either goes on
    // from it or refuses a model saved after it, by its reason.
    if (!std::filesystem::exists(model + ".state")) continue;
    args.push_back("--resume");
    const RunResult resumed = run_tool(args);
    if (resumed.exit_code != 0) {
      EXPECT_EQ(resumed.exit_code, 2) << resumed.err;
      EXPECT_NE(resumed.err.find("is not the one '" + model + ".state' was saved with"), std::string::npos)
          << resumed.err;
    }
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
}

}  // namespace
