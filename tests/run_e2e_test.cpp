// The whole run, end to end: the built trainer on small files made here, with
// its exact console output, exit code and model file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "model/forward.h"
#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/passes.h"
#include "support/sha256.h"
#include "support/text.h"
#include "train/training_pass.h"
#include "train/validation_pass.h"

namespace {

using fixtures::Record;
using fixtures::RunResult;
using Bytes = std::vector<unsigned char>;

const std::string FRESH = "Starting from deterministic bootstrap weights.\n";
const std::string RESUMED = "Resuming from existing trained weights.\n";
const std::string NOT_USABLE = "Existing model was not usable; starting from deterministic bootstrap weights.\n";

// The seven lines of the run summary.
std::string summary(const std::string& input, const std::string& output, std::uint64_t valid, std::uint64_t train,
                    std::uint64_t validation, int epochs, const char* rates = "0.00005000, label smoothing: 0.050") {
  return "Morvane 5M tactical trainer\nInput:  " + input + "\nOutput: " + output +
         "\nSamples: " + std::to_string(valid) + " (train " + std::to_string(train) + " / validation " +
         std::to_string(validation) +
         ")\nTopology: 302 -> 3891 -> 980 -> 7 = 5000000 parameters\nLearning rate: " + rates +
         ", epochs: " + std::to_string(epochs) + "\nCPU mode: single-threaded / standard C runtime only\n";
}

// The "Epoch N complete: ..." lines of a run's standard output, each with
// its line end.
std::vector<std::string> epoch_lines(const std::string& out) {
  std::vector<std::string> found;
  for (const std::string& line : fixtures::lines_of(out)) {
    if (line.find(" complete: trained=") != std::string::npos) found.push_back(line + "\n");
  }
  return found;
}

double loss_of(const std::string& epoch_line) {
  return std::strtod(epoch_line.c_str() + epoch_line.find("loss=") + 5, nullptr);
}

// A fixed small dataset, every value exact in single precision, with a
// pattern per class: 21 records, 18 on the training side, 3 held out.
std::vector<Record> pinned_records() {
  std::vector<Record> records(21);
  for (int n = 0; n < 21; ++n) {
    records[n].label = n % CLASS_COUNT + 1;
    for (int f = 0; f < INPUT_SIZE; ++f) {
      const float pattern = f % CLASS_COUNT == n % CLASS_COUNT ? 1.0f : 0.0f;
      records[n].features[f] = pattern + static_cast<float>((n * 31 + f * 17) % 23 - 11) / 16.0f;
    }
  }
  return records;
}

// What a run must print and leave behind, computed here from the library's
// stages: census, bootstrap, then per epoch a training and a validation pass.
struct Expected {
  std::string out;
  Bytes model;
};

Expected run_in_process(const std::string& input, const std::string& output, int epochs) {
  TrainerOptions options;
  options.input_path = input.c_str();
  options.output_path = output.c_str();
  options.epoch_count = epochs;
  DatasetCensus census{};
  EXPECT_EQ(count_dataset(options, census), 1);
  ModelOwner owner;
  EXPECT_EQ(model_create(owner.model), 1);
  Expected expected;
  expected.out =
      summary(input, output, census.valid_samples, census.training_samples, census.validation_samples, epochs) + FRESH;
  for (int epoch = 1; epoch <= epochs; ++epoch) {
    std::uint64_t trained = 0, correct = 0, evaluated = 0;
    double loss_sum = 0.0;
    EXPECT_EQ(fixtures::train_pass(options, census, owner.model, epoch, trained, loss_sum), 1);
    EXPECT_EQ(fixtures::validate_pass(options, owner.model, correct, evaluated), 1);
    char line[200];
    std::snprintf(line, sizeof line, "Epoch %d complete: trained=%llu loss=%.6f, validation=%llu/%llu (%.2f%%)\n",
                  epoch, static_cast<unsigned long long>(trained), loss_sum / static_cast<double>(trained),
                  static_cast<unsigned long long>(correct), static_cast<unsigned long long>(evaluated),
                  static_cast<double>(correct) * 100.0 / static_cast<double>(evaluated));
    expected.out += line;
  }
  expected.out += "Training complete. Model saved to " + output + "\n";
  const ModelFileHeader header = make_model_file_header();
  const auto* header_bytes = reinterpret_cast<const unsigned char*>(&header);
  std::vector<float> params(PARAMETER_COUNT);
  copy_parameters_out(owner.model, params);
  const auto* param_bytes = reinterpret_cast<const unsigned char*>(params.data());
  expected.model.assign(header_bytes, header_bytes + sizeof header);
  expected.model.insert(expected.model.end(), param_bytes, param_bytes + PARAMETER_COUNT * sizeof(float));
  return expected;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A run that has finished: what it printed and the model file it left.
struct FinishedRun {
  std::string path;
  RunResult result;
  Bytes model;
};

// The pinned dataset and the runs over it that several tests share, each
// made once per test process and only when a test first needs it.
class SharedRuns {
  fixtures::TempDir dir_;  // first: `data` names a file in it

 public:
  std::string data = dir_.file("data.mvd");

  SharedRuns() { fixtures::write_dataset(data, pinned_records()); }
  const FinishedRun& one() const { return finished(one_, 1); }
  const FinishedRun& two() const { return finished(two_, 2); }

 private:
  const FinishedRun& finished(std::optional<FinishedRun>& slot, int epochs) const {
    if (!slot) {
      const std::string path = dir_.file("epochs" + std::to_string(epochs) + ".bin");
      RunResult result = fixtures::run_trainer({"--input", data, "--output", path, "--epochs", std::to_string(epochs)});
      slot = FinishedRun{path, result, fixtures::read_bytes(path)};
    }
    return *slot;
  }

  mutable std::optional<FinishedRun> one_;
  mutable std::optional<FinishedRun> two_;
};

const SharedRuns& shared() {
  static const SharedRuns runs;
  return runs;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(fixtures::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fixtures::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fixtures::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(fixtures::sha256_hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // A file's digest is its bytes' digest, whatever blocks it is read in.
  fixtures::TempDir here;
  fixtures::write_text(here.file("a"), std::string(1000, 'a'));
  EXPECT_EQ(fixtures::sha256_file_hex(here.file("a")),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  std::string long_text;
  for (int n = 0; long_text.size() < (3u << 20) + 7; ++n) long_text += std::to_string(n);
  fixtures::write_text(here.file("long"), long_text);
  EXPECT_EQ(fixtures::sha256_file_hex(here.file("long")), fixtures::sha256_hex(long_text));
  EXPECT_EQ(fixtures::sha256_file_hex(here.file("missing")), "");
}

// The whole console output of a two-epoch run, and its model file, equal what
// the library's stages compute in this process.
TEST(Run, ShortRunPrintsExactlyWhatItsStagesComputed) {
  const SharedRuns& runs = shared();
  const Expected expected = run_in_process(runs.data, runs.two().path, 2);
  EXPECT_EQ(runs.two().result.exit_code, 0);
  EXPECT_EQ(runs.two().result.err, "");
  EXPECT_EQ(runs.two().result.out, expected.out);
  EXPECT_TRUE(runs.two().model == expected.model);
  EXPECT_FALSE(exists(runs.two().path + ".tmp"));
  EXPECT_EQ(epoch_lines(runs.two().result.out).size(), 2u);
}

TEST(Run, SameDataAndOptionsGiveByteIdenticalModelFiles) {
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const RunResult again =
      fixtures::run_trainer({"--input", runs.data, "--output", here.file("two.bin"), "--epochs", "2"});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(epoch_lines(again.out), epoch_lines(runs.two().result.out));
  EXPECT_TRUE(fixtures::read_bytes(here.file("two.bin")) == runs.two().model);
}

// Any change to the arithmetic (bootstrap, forward pass, training step, class
// weights, record order) changes this digest.
TEST(Run, PinnedModelAfterOneEpoch) {
  const SharedRuns& runs = shared();
  ASSERT_EQ(runs.one().result.exit_code, 0);
  ASSERT_EQ(runs.one().model.size(), MODEL_FILE_BYTES);
  EXPECT_EQ(fixtures::sha256_hex(runs.one().model.data(), runs.one().model.size()),
            "6a3a3dd65d656d45a21ceb891518c14653b17ff51b4a80cbf7968434ccb5deba");
  EXPECT_EQ(epoch_lines(runs.one().result.out),
            (std::vector<std::string>{"Epoch 1 complete: trained=18 loss=1.869335, validation=1/3 (33.33%)\n"}));
}

// Resuming from the one-epoch model and training one more epoch is the same
// as training two: the parameters are all an epoch hands on.
TEST(Run, ResumeContinuesFromTheModelTheEarlierRunLeft) {
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string model = here.file("m.bin");
  fixtures::write_bytes(model, runs.one().model);
  const RunResult resumed =
      fixtures::run_trainer({"--input", runs.data, "--output", model, "--epochs", "1", "--resume"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  const std::string epoch2 = epoch_lines(runs.two().result.out).at(1);
  EXPECT_EQ(resumed.out, summary(runs.data, model, 21, 18, 3, 1) + RESUMED + "Epoch 1" + epoch2.substr(7) +
                             "Training complete. Model saved to " + model + "\n");
  EXPECT_LT(loss_of(epoch_lines(resumed.out).at(0)), loss_of(epoch_lines(runs.one().result.out).at(0)));
  EXPECT_TRUE(fixtures::read_bytes(model) == runs.two().model);
}

// A model file that cannot be adopted never ends the run: it starts afresh.
TEST(Run, ResumeWithoutAUsableModelStartsFromBootstrapWeights) {
  const SharedRuns& runs = shared();
  struct Case {
    const char* what;
    std::size_t bytes;  // how much of the one-epoch model stands at the output path
  };
  const Case cases[] = {{"no file", 0}, {"one byte short", MODEL_FILE_BYTES - 1}};
  for (const Case& c : cases) {
    fixtures::TempDir here;
    const std::string model = here.file("m.bin");
    if (c.bytes > 0) fixtures::write_bytes(model, Bytes(runs.one().model.begin(), runs.one().model.begin() + c.bytes));
    const RunResult result =
        fixtures::run_trainer({"--input", runs.data, "--output", model, "--epochs", "1", "--resume"});
    EXPECT_EQ(result.exit_code, 0) << c.what;
    EXPECT_EQ(result.out, summary(runs.data, model, 21, 18, 3, 1) + NOT_USABLE +
                              epoch_lines(runs.one().result.out).at(0) + "Training complete. Model saved to " + model +
                              "\n")
        << c.what;
    EXPECT_TRUE(fixtures::read_bytes(model) == runs.one().model) << c.what;
  }
}

// The options that change what is read and held out show in the summary's
// counts and in the epoch line, which has no validation part when nothing
// was evaluated.
TEST(Run, SplitAndSampleLimitShowInSummaryAndEpochLine) {
  const SharedRuns& runs = shared();
  struct Case {
    std::vector<std::string> options;
    std::string samples_line;
    std::string epoch_pattern;
  };
  const Case cases[] = {
      {{"--no-validation"},
       "Samples: 21 (train 21 / validation 0)\n",
       R"(Epoch 1 complete: trained=21 loss=\d+\.\d{6}\n)"},
      {{"--max-samples", "15"},
       "Samples: 15 (train 13 / validation 2)\n",
       R"(Epoch 1 complete: trained=13 loss=\d+\.\d{6}, validation=[0-2]/2 \((0\.00|50\.00|100\.00)%\)\n)"},
      {{"--max-samples", "11", "--no-validation"},
       "Samples: 11 (train 11 / validation 0)\n",
       R"(Epoch 1 complete: trained=11 loss=\d+\.\d{6}\n)"},
  };
  for (const Case& c : cases) {
    fixtures::TempDir here;
    std::vector<std::string> args{"--input", runs.data, "--output", here.file("m.bin"), "--epochs", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = fixtures::run_trainer(args);
    EXPECT_EQ(result.exit_code, 0) << c.options[0];
    const std::vector<std::string> lines = fixtures::lines_of(result.out);
    ASSERT_EQ(lines.size(), 10u) << result.out;
    EXPECT_EQ(lines[3] + "\n", c.samples_line);
    EXPECT_EQ(lines[7] + "\n", FRESH);
    EXPECT_TRUE(std::regex_match(lines[8] + "\n", std::regex(c.epoch_pattern))) << lines[8];
    EXPECT_EQ(lines[9], "Training complete. Model saved to " + here.file("m.bin"));
    EXPECT_TRUE(result.out.ends_with("\n"));
  }
}

// Nine validation records, seven of them labelled with the class the trained
// model will predict. The training records are all of class 1 and outnumber
// the rest, so class 1's weight is clamped to 0.25 whatever the validation
// labels are, and the model the run trains does not depend on them.
TEST(Run, SevenOfNineRightShowsAsSeventySevenPointSevenEight) {
  fixtures::TempDir here;
  const std::string data = here.file("data.mvd");
  std::vector<Record> records = fixtures::records_with_labels(std::vector<std::int32_t>(81, 0));
  const std::vector<Record> patterns = fixtures::learnable_records(81, 5);
  for (int n = 1; n <= 15; ++n) {
    if (n == 10) continue;
    records[n] = patterns[n];
    records[n].label = 1;
  }
  for (int n = 0; n <= 80; n += 10) records[n] = patterns[n];
  fixtures::write_dataset(data, records);

  TrainerOptions options;
  options.input_path = data.c_str();
  options.output_path = "unused.bin";
  DatasetCensus census{};
  ASSERT_EQ(count_dataset(options, census), 1);
  float weights[CLASS_COUNT];
  compute_class_weights(census, weights);
  ASSERT_EQ(weights[0], 0.25f);
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  std::uint64_t trained = 0;
  double loss_sum = 0.0;
  ASSERT_EQ(fixtures::train_pass(options, census, owner.model, 1, trained, loss_sum), 1);
  ASSERT_EQ(trained, 14u);
  for (int n = 0, held = 0; n <= 80; n += 10, ++held) {
    float scores[CLASS_COUNT];
    model_forward(owner.model, records[n].features.data(), scores);
    const std::int32_t predicted = predict_class(scores);
    records[n].label = held < 7 ? predicted : predicted % CLASS_COUNT + 1;
  }
  fixtures::write_dataset(data, records);
  ASSERT_EQ(count_dataset(options, census), 1);
  compute_class_weights(census, weights);
  ASSERT_EQ(weights[0], 0.25f);

  const RunResult result = fixtures::run_trainer({"--input", data, "--output", here.file("m.bin"), "--epochs", "1"});
  EXPECT_EQ(result.exit_code, 0);
  const std::vector<std::string> epochs = epoch_lines(result.out);
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      epochs[0], std::regex(R"(Epoch 1 complete: trained=14 loss=\d+\.\d{6}, validation=7/9 \(77\.78%\)\n)")))
      << epochs[0];
}

// On a small learnable set the mean loss falls from epoch to epoch and the
// held-out accuracy ends well above chance (1 in 7).
TEST(Run, ModelLearns) {
  fixtures::TempDir here;
  const std::string data = here.file("data.mvd");
  fixtures::write_dataset(data, fixtures::learnable_records(70));
  const RunResult result = fixtures::run_trainer(
      {"--input", data, "--output", here.file("m.bin"), "--epochs", "3", "--learning-rate", "0.0005"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> epochs = epoch_lines(result.out);
  ASSERT_EQ(epochs.size(), 3u);
  for (std::size_t e = 1; e < epochs.size(); ++e) EXPECT_LT(loss_of(epochs[e]), loss_of(epochs[e - 1])) << epochs[e];
  const std::string& last = epochs.back();
  const unsigned long correct = std::strtoul(last.c_str() + last.find("validation=") + 11, nullptr, 10);
  EXPECT_GE(correct, 5u) << last;  // of 7; chance is 1
}

// Failures after the run summary: what is printed, the exit code, and the
// model file left behind.
TEST(Run, FailuresAfterTheSummary) {
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string lone = here.file("lone.mvd");
  fixtures::write_dataset(lone, fixtures::records_with_labels({3}));  // record 0 only: held out
  const std::string nowhere = here.file("missing-dir/m.bin");
  const std::string model = here.file("m.bin");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"every record held out",
       {"--input", lone, "--output", model},
       6,
       summary(lone, model, 1, 0, 1, 10) + FRESH,
       "Training failed during epoch 1.\n"},
      {"output folder missing",
       {"--input", runs.data, "--output", nowhere, "--epochs", "2"},
       8,
       summary(runs.data, nowhere, 21, 18, 3, 2) + FRESH + epoch_lines(runs.one().result.out).at(0),
       "Unable to create '" + nowhere + ".tmp': No such file or directory\nUnable to save checkpoint '" + nowhere +
           "'.\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = fixtures::run_trainer(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_FALSE(exists(model)) << c.what;
    EXPECT_FALSE(exists(here.file("missing-dir"))) << c.what;
  }
}

// Both streams into one log, as a user's "2>&1" makes them: the failure's
// lines come after the epoch line they follow.
TEST(Run, MergedLogKeepsTheOrderOfEvents) {
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string nowhere = here.file("missing-dir/m.bin");
  const RunResult result =
      fixtures::run({.args = {"--input", runs.data, "--output", nowhere, "--epochs", "1"}, .stderr_to_stdout = true});
  EXPECT_EQ(result.exit_code, 8);
  EXPECT_EQ(result.out, summary(runs.data, nowhere, 21, 18, 3, 1) + FRESH + epoch_lines(runs.one().result.out).at(0) +
                            "Unable to create '" + nowhere + ".tmp': No such file or directory\n" +
                            "Unable to save checkpoint '" + nowhere + "'.\n");
}

// A model that cannot be allocated: the summary, then the message, exit
// code 5. The address-space limit lets the census run but not the 20 MB.
TEST(Run, ModelThatCannotBeAllocatedEndsWithExitCodeFive) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string model = here.file("m.bin");
  const RunResult result =
      fixtures::run({.args = {"--input", runs.data, "--output", model}, .address_space_limit = 12000 * 1024});
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_EQ(result.out, summary(runs.data, model, 21, 18, 3, 10));
  EXPECT_EQ(result.err, "Unable to allocate the 5M model (about 20 MB of weights plus scratch buffers).\n");
  EXPECT_FALSE(exists(model));
}

// A resumed run needs no more memory than a fresh one: under an address-space
// limit that leaves room for one 20 MB block and not for two, the model file
// is still adopted, never taken for unusable and overwritten.
TEST(Run, ResumeUnderAMemoryLimitAdoptsTheModel) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string model = here.file("m.bin");
  fixtures::write_bytes(model, runs.one().model);
  const RunResult resumed =
      fixtures::run({.args = {"--input", runs.data, "--output", model, "--epochs", "1", "--resume"},
                     .address_space_limit = 32000 * 1024});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  const std::string epoch2 = epoch_lines(runs.two().result.out).at(1);
  EXPECT_EQ(resumed.out, summary(runs.data, model, 21, 18, 3, 1) + RESUMED + "Epoch 1" + epoch2.substr(7) +
                             "Training complete. Model saved to " + model + "\n");
  EXPECT_TRUE(fixtures::read_bytes(model) == runs.two().model);
}

// A model that has diverged is reported after its epoch line and never
// replaces the model file that stands at the output path.
TEST(Run, NonFiniteParametersNeverReplaceTheModelFile) {
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string huge = here.file("huge.mvd");
  std::vector<Record> records = pinned_records();
  for (Record& record : records) record.features[0] = 1e38f;
  fixtures::write_dataset(huge, records);
  Bytes nan_model = runs.one().model;
  const float nan = std::nanf("");
  std::memcpy(nan_model.data() + 28 + B3_OFFSET * sizeof(float), &nan, sizeof nan);

  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> options;
    Bytes before;  // the model file at the output path when the run starts
  };
  const Case cases[] = {
      {"learning rate 1e30", runs.data, {"--learning-rate", "1e30"}, runs.one().model},
      {"a feature of 1e38", huge, {}, runs.one().model},
      {"resumed from a model holding NaN", runs.data, {"--resume"}, nan_model},
  };
  for (const Case& c : cases) {
    const std::string model = here.file("m.bin");
    fixtures::write_bytes(model, c.before);
    std::vector<std::string> args{"--input", c.data, "--output", model, "--epochs", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = fixtures::run_trainer(args);
    EXPECT_EQ(result.exit_code, 8) << c.what;
    EXPECT_EQ(result.err,
              "Model parameters are not finite after epoch 1; the model file was not replaced.\n"
              "Unable to save checkpoint '" +
                  model + "'.\n")
        << c.what;
    const std::vector<std::string> lines = fixtures::lines_of(result.out);
    ASSERT_EQ(lines.size(), 9u) << c.what << "\n" << result.out;
    EXPECT_TRUE(result.out.ends_with("\n")) << c.what;
    EXPECT_EQ(lines[8].rfind("Epoch 1 complete: trained=18 loss=", 0), 0u) << lines[8];
    EXPECT_TRUE(fixtures::read_bytes(model) == c.before) << c.what;
    EXPECT_FALSE(exists(model + ".tmp")) << c.what;
  }
}

// Paths that would make a checkpoint replace the training data: refused
// before anything else is read or printed.
TEST(Run, RefusesToWriteTheModelOverTheTrainingData) {
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string data = here.file("d.mvd");
  const std::string temporary_named = here.file("m.bin.tmp");
  fixtures::write_bytes(data, fixtures::read_bytes(runs.data));
  fixtures::write_bytes(temporary_named, fixtures::read_bytes(runs.data));
  std::filesystem::create_hard_link(data, here.file("link.mvd"));
  const Bytes original = fixtures::read_bytes(runs.data);

  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {data, data},
      {data, (here.path() / "." / "d.mvd").string()},
      {data, here.file("link.mvd")},
      {temporary_named, here.file("m.bin")},
  };
  for (const Case& c : cases) {
    const RunResult result = fixtures::run_trainer({"--input", c.input, "--output", c.output});
    EXPECT_EQ(result.exit_code, 2) << c.output;
    EXPECT_EQ(result.out, "") << c.output;
    EXPECT_EQ(result.err, "Refusing to write the model over the training data '" + c.input + "'.\n");
    EXPECT_TRUE(fixtures::read_bytes(c.input) == original) << c.input;
  }
  EXPECT_FALSE(exists(here.file("m.bin")));
}

// The training data changes just before one open of it, through a preloaded
// fopen (support/open_fault.c): open 1 is the census, then each epoch opens
// the file for training and for validation. The pinned file holds 21
// records, 18 on the training side and 3 held out. Each pass goes by what it
// finds: a pass that cannot read the file ends the run with its exit code,
// and one that reads a shorter or longer file trains or counts what it reads.
struct DataFault {
  const char* name;
  int open;
  std::string action;  // the shim's: "fail", "corrupt", "size:<bytes>" or "double"
  int exit_code;
  std::string err;
  bool first_epoch_as_before;             // epoch 1 trains and saves as the undisturbed run does
  std::vector<std::string> later_epochs;  // patterns of the epoch lines after that
};

void PrintTo(const DataFault& fault, std::ostream* out) { *out << fault.action << " at open " << fault.open; }

std::string bytes_for(int records, int extra = 0) {
  return "size:" + std::to_string(sizeof(DatasetHeader) + RECORD_BYTES * records + extra);
}

// An epoch line's pattern: with a validation part over `held_out` records,
// or without one.
std::string epoch_pattern(int epoch, int trained, int held_out) {
  std::string line =
      "Epoch " + std::to_string(epoch) + " complete: trained=" + std::to_string(trained) + " loss=[0-9]+\\.[0-9]{6}";
  if (held_out > 0) line += ", validation=[0-9]+/" + std::to_string(held_out) + " \\([0-9.]+%\\)";
  return line + "\n";
}

class TrainingDataFault : public ::testing::TestWithParam<DataFault> {};

TEST_P(TrainingDataFault, RunGoesByWhatEachPassFinds) {
  const DataFault& c = GetParam();
  const SharedRuns& runs = shared();
  fixtures::TempDir here;
  const std::string data = here.file("data.mvd");
  const std::string model = here.file("m.bin");
  fixtures::write_bytes(data, fixtures::read_bytes(runs.data));
  // Under AddressSanitizer the preloaded shim comes before the sanitizer's
  // runtime, which the runtime only accepts when told to.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const RunResult result =
      fixtures::run_trainer({"--input", data, "--output", model, "--epochs", "2"},
                            {"LD_PRELOAD=" MORVANE_OPEN_FAULT_PATH, "MORVANE_FAULT_PATH=" + data,
                             "MORVANE_FAULT_OPEN=" + std::to_string(c.open), "MORVANE_FAULT_ACTION=" + c.action,
                             "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_EQ(result.err, c.err);

  std::string start = summary(data, model, 21, 18, 3, 2) + FRESH;
  if (c.first_epoch_as_before) start += epoch_lines(runs.one().result.out).at(0);
  ASSERT_TRUE(result.out.starts_with(start)) << result.out;
  std::string rest = result.out.substr(start.size());
  const std::string saved = "Training complete. Model saved to " + model + "\n";
  if (c.exit_code == 0) {
    ASSERT_TRUE(rest.ends_with(saved)) << result.out;
    rest.resize(rest.size() - saved.size());
  }
  std::string later;
  for (const std::string& pattern : c.later_epochs) later += pattern;
  EXPECT_TRUE(std::regex_match(rest, std::regex(later))) << rest;

  if (c.exit_code == 0) {
    EXPECT_EQ(std::filesystem::file_size(model), MODEL_FILE_BYTES);
  } else if (c.first_epoch_as_before) {
    EXPECT_TRUE(fixtures::read_bytes(model) == runs.one().model);
  } else {
    EXPECT_FALSE(exists(model));
  }
  EXPECT_FALSE(exists(model + ".tmp"));
}

const std::string TRAINING_1 = "Training failed during epoch 1.\n";
const std::string VALIDATION_1 = "Validation failed during epoch 1.\n";
const std::string TRAINING_2 = "Training failed during epoch 2.\n";
const std::string VALIDATION_2 = "Validation failed during epoch 2.\n";

INSTANTIATE_TEST_SUITE_P(
    BetweenPasses, TrainingDataFault,
    ::testing::Values(
        DataFault{"GoneBeforeTraining", 2, "fail", 6, TRAINING_1, false, {}},
        DataFault{"EmptiedBeforeTraining", 2, bytes_for(0), 6, TRAINING_1, false, {}},
        DataFault{"GrownBeforeTraining", 2, "double", 0, "", false, {epoch_pattern(1, 37, 5), epoch_pattern(2, 37, 5)}},
        DataFault{"GoneBeforeValidation", 3, "fail", 7, VALIDATION_1, false, {}},
        DataFault{"HeaderSpoiltBeforeValidation", 3, "corrupt", 7, VALIDATION_1, false, {}},
        DataFault{"HeaderCutBeforeValidation", 3, "size:31", 7, VALIDATION_1, false, {}},
        DataFault{"PartRecordBeforeValidation",
                  3,
                  bytes_for(3, 100),
                  0,
                  "",
                  false,
                  {epoch_pattern(1, 18, 1), epoch_pattern(2, 2, 1)}},
        DataFault{"GoneBeforeSecondTraining", 4, "fail", 6, TRAINING_2, true, {}},
        DataFault{"HeaderSpoiltBeforeSecondTraining", 4, "corrupt", 6, TRAINING_2, true, {}},
        DataFault{"EmptiedBeforeSecondTraining", 4, bytes_for(0), 6, TRAINING_2, true, {}},
        DataFault{"ShrunkBeforeSecondTraining", 4, bytes_for(5), 0, "", true, {epoch_pattern(2, 4, 1)}},
        DataFault{"GoneBeforeSecondValidation", 5, "fail", 7, VALIDATION_2, true, {}},
        DataFault{"EmptiedBeforeSecondValidation", 5, bytes_for(0), 0, "", true, {epoch_pattern(2, 18, 0)}}),
    [](const ::testing::TestParamInfo<DataFault>& info) { return std::string(info.param.name); });

// The one long run of the suite: a pass of 25,000 trained samples prints a
// progress line after the 10,000th and the 20,000th, flushed as they come,
// and none at its end. No line comes before the 10,000th sample either, so
// this one run also shows that a pass of 9,999 prints none: such a pass is
// this one cut short, and the end of a pass prints nothing. Features of zero
// make each step as cheap as a step can be. Only the rate is masked; the
// losses are pinned.
TEST(Run, ProgressLinesAfterEveryTenThousandTrainedSamples) {
  fixtures::TempDir here;
  const std::string data = here.file("data.mvd");
  const std::string model = here.file("m.bin");
  std::vector<std::int32_t> labels(25000);  // classes 1 to 3 only, so the output biases learn and the loss falls
  for (std::size_t n = 0; n < labels.size(); ++n) labels[n] = static_cast<std::int32_t>(n % 3) + 1;
  fixtures::write_dataset(data, fixtures::records_with_labels(labels));

  const RunResult result = fixtures::run_trainer(
      {"--input", data, "--output", model, "--epochs", "1", "--no-validation", "--learning-rate", "0.001"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  const std::string masked =
      std::regex_replace(result.out, std::regex(R"(, \d+\.\d samples/sec\n)"), ", R samples/sec\n");
  EXPECT_EQ(masked, summary(data, model, 25000, 25000, 0, 1, "0.00100000, label smoothing: 0.050") + FRESH +
                        "Epoch 1: 10000/25000 training samples, loss 1.678236, R samples/sec\n"
                        "Epoch 1: 20000/25000 training samples, loss 1.542559, R samples/sec\n"
                        "Epoch 1 complete: trained=25000 loss=1.497889\n"
                        "Training complete. Model saved to " +
                        model + "\n");
}

}  // namespace
