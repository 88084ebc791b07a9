// The training pass, the validation pass and the epoch loop, in process.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/forward.h"
#include "support/bits.h"
#include "support/fixtures.h"
#include "support/passes.h"
#include "train/train_step.h"
#include "train/training_pass.h"
#include "train/training_run.h"
#include "train/validation_pass.h"

namespace {

using fixtures::Record;

using fixtures::bits;

// Records whose features differ from one record to the next, so that the
// network's predictions differ too.
std::vector<Record> varied_records(std::size_t count) { return fixtures::learnable_records(count, 7); }

TrainerOptions options_for(const std::string& path, std::uint64_t sample_limit = 0, std::uint64_t interval = 10) {
  TrainerOptions options;
  options.input_path = path.c_str();
  options.output_path = "unused.bin";
  options.sample_limit = sample_limit;
  options.validation_interval = interval;
  return options;
}

struct Model {
  ModelOwner owner;
  Model() { EXPECT_EQ(model_create(owner.model), 1); }
  TacticalModel& get() { return owner.model; }
};

// The class each record is predicted to be by the model as it stands.
std::vector<std::int32_t> predictions(TacticalModel& model, const std::vector<Record>& records) {
  std::vector<std::int32_t> classes;
  float scores[CLASS_COUNT];
  for (const Record& record : records) {
    model_forward(model, record.features.data(), scores);
    classes.push_back(predict_class(scores));
  }
  return classes;
}

// train --shuffle's order is part of what a seed means: a model trained with
// it must come out the same from any later build. Pinned from the order the
// first shuffling trainer drew (seed 11, epochs 1 and 2).
TEST(ShuffledEpochs, KeepTheOrderEveryEarlierBuildDrew) {
  std::vector<std::uint64_t> items;
  for (std::uint64_t n = 100; n < 112; ++n) items.push_back(n);
  EXPECT_EQ(shuffled_for_epoch(items, 11, 1),
            (std::vector<std::uint64_t>{108, 106, 104, 101, 110, 105, 102, 109, 107, 103, 111, 100}));
  EXPECT_EQ(shuffled_for_epoch(items, 11, 2),
            (std::vector<std::uint64_t>{107, 109, 103, 108, 105, 111, 110, 104, 101, 100, 106, 102}));
  EXPECT_EQ(shuffled_for_epoch(std::span(items).first(1), 11, 1), (std::vector<std::uint64_t>{100}));
  EXPECT_TRUE(shuffled_for_epoch({}, 11, 1).empty());
}

TEST(ClassWeights, CountsAgainstTheTotalWithClamping) {
  struct Case {
    std::uint64_t valid;
    std::uint64_t count;
    std::uint32_t expected_bits;
  };
  const Case cases[] = {
      {700, 100, bits(1.0f)},   // 700 / 700
      {700, 10, bits(4.0f)},    // 10, clamped to 4
      {700, 700, bits(0.25f)},  // about 0.142857, clamped to 0.25
      {700, 0, bits(1.0f)},     // an empty class
      {1000, 57, 0x402066a8},   // 1000 / 399 in single precision: 2.5062656
  };
  for (const Case& c : cases) {
    DatasetCensus census{};
    census.valid_samples = c.valid;
    census.class_samples[4] = c.count;
    float weights[CLASS_COUNT];
    compute_class_weights(census, weights);
    EXPECT_EQ(bits(weights[4]), c.expected_bits) << c.valid << " / " << c.count;
    EXPECT_EQ(weights[0], 1.0f);  // the other classes are empty
  }
}

TEST(PredictClass, FirstStrictlyGreatestScoreWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float scores[CLASS_COUNT];
    std::int32_t expected;
  };
  const Case cases[] = {
      {"seven equal scores", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 1},
      {"classes 2 and 3 tie highest", {0.1f, 2.0f, 2.0f, 1.0f, -3.0f, 0.0f, 1.5f}, 2},
      {"the last class highest", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, 7},
      {"+0 and -0 are equal", {-0.0f, 0.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f}, 1},
      {"NaN for class 1", {nan, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f}, 1},
      {"NaN for class 4 is passed over", {1.0f, 2.0f, 3.0f, nan, 3.5f, 0.0f, -1.0f}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(predict_class(c.scores), c.expected) << c.what;
}

TEST(ValidationPass, NoValidationSplitNeverOpensTheFile) {
  Model model;
  const TrainerOptions options = options_for("/nonexistent/deleted.mvd", 0, 0);
  std::uint64_t correct = 99, evaluated = 99;
  EXPECT_EQ(fixtures::validate_pass(options, model.get(), correct, evaluated), 1);
  EXPECT_EQ(correct, 0u);
  EXPECT_EQ(evaluated, 0u);
}

TEST(ValidationPass, FailsWithZeroCountsWhenTheFileIsGoneOrItsHeaderBad) {
  fixtures::TempDir dir;
  DatasetHeader bad = make_dataset_header();
  bad.version = 2;
  fixtures::write_dataset(dir.file("bad.mvd"), fixtures::records_with_labels({1, 1}), bad);
  Model model;
  for (const std::string& path : {dir.file("missing.mvd"), dir.file("bad.mvd")}) {
    std::uint64_t correct = 99, evaluated = 99;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(fixtures::validate_pass(options_for(path), model.get(), correct, evaluated), 0) << path;
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(correct, 0u);
    EXPECT_EQ(evaluated, 0u);
  }
}

// Eleven records, predictions known in advance: which of them are evaluated,
// and whether each counts as correct.
TEST(ValidationPass, EvaluatesValidRecordsAtValidationIndicesWithinTheLimit) {
  fixtures::TempDir dir;
  const std::string path = dir.file("data.mvd");
  Model model;
  std::vector<Record> records = varied_records(11);
  const std::vector<std::int32_t> predicted = predictions(model.get(), records);
  const auto other = [](std::int32_t label) { return label % CLASS_COUNT + 1; };

  struct Case {
    const char* what;
    std::int32_t label0;   // the label of record 0
    std::int32_t label10;  // the label of record 10
    std::uint64_t sample_limit;
    std::uint64_t correct;
    std::uint64_t evaluated;
  };
  const Case cases[] = {
      {"records 0 and 10, both right", predicted[0], predicted[10], 0, 2, 2},
      {"records 0 and 10, one right", predicted[0], other(predicted[10]), 0, 1, 2},
      {"records 0 and 10, none right", other(predicted[0]), other(predicted[10]), 0, 0, 2},
      {"label 8 at index 0 leaves its place empty", 8, predicted[10], 0, 1, 1},
      {"label 0 at index 0", 0, other(predicted[10]), 0, 0, 1},
      {"sample limit 1 reads record 0 only", predicted[0], predicted[10], 1, 1, 1},
      {"sample limit 1 with record 0 invalid", 8, predicted[10], 1, 0, 0},
      {"sample limit 10 stops before record 10", predicted[0], predicted[10], 10, 1, 1},
  };
  for (const Case& c : cases) {
    records[0].label = c.label0;
    records[10].label = c.label10;
    fixtures::write_dataset(path, records);
    std::uint64_t correct = 99, evaluated = 99;
    EXPECT_EQ(fixtures::validate_pass(options_for(path, c.sample_limit), model.get(), correct, evaluated), 1) << c.what;
    EXPECT_EQ(correct, c.correct) << c.what;
    EXPECT_EQ(evaluated, c.evaluated) << c.what;
  }
}

// Records go through the network in batches of 64: limits that give one
// batch exactly, one and a record, and two and a part; two invalid labels
// leave gaps. The counts are those of each record's own forward pass.
TEST(ValidationPass, CountsRecordsOfSeveralBatchesAsTheirOwnForwardPassesWould) {
  fixtures::TempDir dir;
  const std::string path = dir.file("data.mvd");
  Model model;
  std::vector<Record> records = varied_records(1391);  // validation indices 0, 10, ..., 1390
  std::vector<bool> right(records.size(), false);
  float scores[CLASS_COUNT];
  for (std::size_t index = 0; index < records.size(); index += 10) {
    model_forward(model.get(), records[index].features.data(), scores);
    const std::int32_t predicted = predict_class(scores);
    right[index] = (index / 10) % 3 != 0;
    records[index].label = right[index] ? predicted : predicted % CLASS_COUNT + 1;
  }
  records[20].label = 0;
  records[650].label = 9;
  fixtures::write_dataset(path, records);

  for (const std::uint64_t limit : {640, 641, 651, 0}) {
    std::uint64_t expected_correct = 0, expected_evaluated = 0;
    for (std::size_t index = 0; index < (limit == 0 ? records.size() : limit); index += 10) {
      if (!is_valid_label(records[index].label)) continue;
      ++expected_evaluated;
      expected_correct += right[index] ? 1 : 0;
    }
    std::uint64_t correct = 99, evaluated = 99;
    EXPECT_EQ(fixtures::validate_pass(options_for(path, limit), model.get(), correct, evaluated), 1);
    EXPECT_EQ(evaluated, expected_evaluated) << "limit " << limit;
    EXPECT_EQ(correct, expected_correct) << "limit " << limit;
  }
}

TEST(ValidationPass, FileWithoutRecordsSucceedsWithNothingEvaluated) {
  fixtures::TempDir dir;
  const std::string path = dir.file("empty.mvd");
  fixtures::write_dataset(path, {}, make_dataset_header(), 700);  // a part record only
  Model model;
  std::uint64_t correct = 99, evaluated = 99;
  EXPECT_EQ(fixtures::validate_pass(options_for(path), model.get(), correct, evaluated), 1);
  EXPECT_EQ(evaluated, 0u);
}

// What the pass trains on: records read against the sample limit, the
// validation split, invalid labels. The census only feeds the class weights.
TEST(TrainingPass, TrainsValidTrainingSideRecordsWithinTheLimit) {
  fixtures::TempDir dir;
  const std::string path = dir.file("data.mvd");
  std::vector<Record> records = varied_records(25);
  records[3].label = 0;
  records[4].label = 8;
  records[5].label = -1;
  fixtures::write_dataset(path, records);

  struct Case {
    std::uint64_t sample_limit;
    std::uint64_t interval;
    int result;
    std::uint64_t trained;
  };
  const Case cases[] = {
      {20, 10, 1, 15},  // records 0 to 19: 0 and 10 held out, 3 to 5 invalid
      {4, 10, 1, 2},    // records 1 and 2
      {1, 10, 0, 0},    // record 0 only, a validation record
      {6, 0, 1, 3},     // no split: records 0 to 2
  };
  for (const Case& c : cases) {
    Model model;
    DatasetCensus census{};
    const TrainerOptions options = options_for(path, c.sample_limit, c.interval);
    ASSERT_EQ(count_dataset(options, census), 1);
    std::uint64_t trained = 99;
    double loss_sum = -1.0;
    EXPECT_EQ(fixtures::train_pass(options, census, model.get(), 1, trained, loss_sum), c.result) << c.sample_limit;
    EXPECT_EQ(trained, c.trained) << c.sample_limit;
    if (c.trained == 0) {
      EXPECT_EQ(loss_sum, 0.0);
    } else {
      EXPECT_GT(loss_sum, 0.0);  // every sample's loss is positive at the start
    }
  }
}

TEST(TrainingPass, SampleLimitTwentyTrainsEighteenOfTwentyFiveValidRecords) {
  fixtures::TempDir dir;
  const std::string path = dir.file("data.mvd");
  fixtures::write_dataset(path, varied_records(25));
  const TrainerOptions options = options_for(path, 20);
  DatasetCensus census{};
  ASSERT_EQ(count_dataset(options, census), 1);
  EXPECT_EQ(census.training_samples, 18u);
  Model model;
  std::uint64_t trained = 0;
  double loss_sum = 0.0;
  EXPECT_EQ(fixtures::train_pass(options, census, model.get(), 1, trained, loss_sum), 1);
  EXPECT_EQ(trained, 18u);
}

// The file cannot be opened or its header is bad: 0, nothing printed, the
// totals untouched. A good header with no records: 0, the totals zeroed.
TEST(TrainingPass, FailsWithoutTrainingAnything) {
  fixtures::TempDir dir;
  DatasetHeader bad = make_dataset_header();
  bad.record_bytes = 1208;
  fixtures::write_dataset(dir.file("bad.mvd"), varied_records(3), bad);
  fixtures::write_dataset(dir.file("header-only.mvd"), {});
  fixtures::write_dataset(dir.file("all-invalid.mvd"), fixtures::records_with_labels({1, 0, 8, 9}));
  struct Case {
    std::string path;
    bool totals_untouched;
  };
  const Case cases[] = {
      {dir.file("missing.mvd"), true},
      {dir.file("bad.mvd"), true},
      {dir.file("header-only.mvd"), false},
      {dir.file("all-invalid.mvd"), false},  // record 0 held out, the rest invalid
  };
  DatasetCensus census{};
  census.valid_samples = 1;
  census.class_samples[0] = 1;
  census.validation_samples = 1;
  Model model;
  for (const Case& c : cases) {
    std::uint64_t trained = 99;
    double loss_sum = -1.0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(fixtures::train_pass(options_for(c.path), census, model.get(), 1, trained, loss_sum), 0) << c.path;
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "") << c.path;
    EXPECT_EQ(trained, c.totals_untouched ? 99u : 0u) << c.path;
    EXPECT_EQ(loss_sum, c.totals_untouched ? -1.0 : 0.0) << c.path;
  }
}

// The loss sum is the sum of what train_sample returned, in double, with the
// class weights of the census: replaying the steps on a second model gives
// the same bits, and the same parameters.
TEST(TrainingPass, SumsTheStepLossesWithTheCensusClassWeights) {
  fixtures::TempDir dir;
  const std::string path = dir.file("data.mvd");
  std::vector<Record> records = varied_records(12);
  for (std::size_t n = 0; n < records.size(); ++n) records[n].label = n < 9 ? 2 : 5;  // unequal classes
  fixtures::write_dataset(path, records);
  const TrainerOptions options = options_for(path);
  DatasetCensus census{};
  ASSERT_EQ(count_dataset(options, census), 1);

  Model pass;
  std::uint64_t trained = 0;
  double loss_sum = 0.0;
  ASSERT_EQ(fixtures::train_pass(options, census, pass.get(), 1, trained, loss_sum), 1);

  float weights[CLASS_COUNT];
  compute_class_weights(census, weights);
  EXPECT_EQ(bits(weights[1]), bits(0.25f));  // 12 / 63, clamped
  EXPECT_EQ(bits(weights[4]), bits(12.0f / 21.0f));
  Model replay;
  double expected_sum = 0.0;
  for (std::size_t n = 1; n < records.size(); ++n) {
    if (n == 10) continue;
    const std::int32_t label = records[n].label;
    expected_sum +=
        static_cast<double>(train_sample(replay.get(), records[n].features.data(), label, options.learning_rate,
                                         options.label_smoothing, weights[label - 1]));
  }
  EXPECT_EQ(trained, 10u);
  EXPECT_EQ(bits(loss_sum), bits(expected_sum));
  EXPECT_EQ(std::memcmp(pass.get().block, replay.get().block, BLOCK_FLOATS * sizeof(float)), 0);
}

// The single thread carries each step's w1 update into the next step's
// forward pass; whatever cuts the pass (a sample limit mid-file, the end of
// the file, validation records between trained ones) the model it hands on
// to validation, a checkpoint or the next pass is that of plain steps, here
// over two passes, with NaN features and a record at a validation index last.
TEST(TrainingPass, LeavesThePlainStepsModelAtEveryEnd) {
  fixtures::TempDir dir;
  const std::string path = dir.file("data.mvd");
  std::vector<Record> records = varied_records(23);
  records[4].features[11] = std::numeric_limits<float>::quiet_NaN();
  records[7].features.assign(INPUT_SIZE, 0.0f);  // every first-layer unit from its bias alone
  records[13].label = 0;                         // invalid: skipped
  fixtures::write_dataset(path, records);

  struct Case {
    std::uint64_t sample_limit;
    std::uint64_t interval;
  };
  for (const Case c : {Case{0, 10}, Case{21, 10}, Case{17, 0}, Case{23, 3}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.sample_limit << " interval " << c.interval);
    const TrainerOptions options = options_for(path, c.sample_limit, c.interval);
    DatasetCensus census{};
    ASSERT_EQ(count_dataset(options, census), 1);
    float weights[CLASS_COUNT];
    compute_class_weights(census, weights);
    Model pass, replay;
    for (std::int32_t epoch = 1; epoch <= 2; ++epoch) {
      std::uint64_t trained = 0;
      double loss_sum = 0.0;
      ASSERT_EQ(fixtures::train_pass(options, census, pass.get(), epoch, trained, loss_sum), 1);
      double expected_sum = 0.0;
      const std::size_t end = c.sample_limit == 0 ? records.size() : c.sample_limit;
      for (std::size_t n = 0; n < end; ++n) {
        const std::int32_t label = records[n].label;
        if (label < 1 || label > CLASS_COUNT) continue;
        if (c.interval != 0 && n % c.interval == 0) continue;
        expected_sum +=
            static_cast<double>(train_sample_with(reference_kernels(), replay.get(), records[n].features.data(), label,
                                                  options.learning_rate, options.label_smoothing, weights[label - 1]));
      }
      EXPECT_EQ(bits(loss_sum), bits(expected_sum));
      EXPECT_EQ(std::memcmp(pass.get().block, replay.get().block, BLOCK_FLOATS * sizeof(float)), 0)
          << "epoch " << epoch;
    }
  }
}

// The run of epochs: every epoch in order from where it starts, each saved,
// until the last or until the epoch hook asks to stop. At the largest epoch
// count the command line accepts, a run at its last epoch ends after it
// instead of overflowing its counter (a 32-bit counter would wrap, or, being
// undefined, loop for ever).
TEST(TrainingRun, RunsEveryEpochInOrderUntilTheLastOrTheHookStopsIt) {
  constexpr std::int32_t MOST = std::numeric_limits<std::int32_t>::max();
  const struct {
    std::int32_t epochs, start, stop_after;
    std::vector<std::int32_t> seen;
    RunEnd end;
  } cases[] = {
      {5, 1, 0, {1, 2, 3, 4, 5}, RunEnd::completed},
      {5, 1, 2, {1, 2}, RunEnd::stopped},
      {MOST, MOST, 0, {MOST}, RunEnd::completed},
  };
  fixtures::TempDir dir;
  const std::string path = dir.file("d.mvd"), output = dir.file("m.bin");
  fixtures::write_dataset(path, varied_records(20));
  TrainerOptions options = options_for(path);
  options.output_path = output.c_str();
  DatasetCensus census{};
  ASSERT_EQ(count_dataset(options, census), 1);
  for (const auto& c : cases) {
    options.epoch_count = c.epochs;
    Model model;
    std::vector<std::int32_t> seen;
    RunHooks hooks;
    hooks.saved = [&](const EpochFigures& figures, const RunPosition&) {
      seen.push_back(figures.epoch);
      // A stop asked for, or an epoch past the expected ones (the fault).
      return figures.epoch == c.stop_after || seen.size() > c.seen.size() ? 1 : 0;
    };
    const RunResult result =
        run_training(setup_from_options(options, 1), census, model.get(), RunPosition{c.start}, hooks);
    EXPECT_EQ(result.end, c.end) << c.epochs << " from " << c.start;
    EXPECT_EQ(seen, c.seen) << c.epochs << " from " << c.start;
  }
}

}  // namespace
