// The C library behind morvane.h: its outputs against morvane-tool predict
// and the core's one-record forward pass, bit for bit, for batch sizes
// around the batch's edge, from several threads at once; and its one-line
// reasons for models it cannot load.
#include <gtest/gtest.h>
#include <morvane.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "model/forward.h"
#include "model/model_file.h"
#include "support/bits.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"
#include "train/train_step.h"
#include "train/validation_pass.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;

struct ModelCloser {
  void operator()(morvane_model* model) const { morvane_free(model); }
};
using LoadedModel = std::unique_ptr<morvane_model, ModelCloser>;

// Holds what the tests share: one synthesized data file, one model trained from it, and the
// records read back into memory. The tests only read these, so they can run in any order; a test
// that needs another model or bad input builds its own.
class Library : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test. The order matters: the trainer reads the file synth
  // writes, and records_ is filled from that same file, so record r in memory is record r in the
  // file.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    model_ = dir_->file("model.bin");
    data_ = dir_->file("data.mvd");
    ASSERT_EQ(tool_support::run_tool({"synth", "--out", data_, "--count", "300", "--seed", "8"}).exit_code, 0);
    // One epoch, with no other training flag given: the in-memory training test sets the same
    // epoch count and compares its model with this file, so the two must change together.
    ASSERT_EQ(fixtures::run_trainer({"--input", data_, "--output", model_, "--epochs", "1"}).exit_code, 0);
    records_ = new std::vector<SampleRecord>;
    OpenedDataset dataset = open_dataset(data_.c_str());
    ASSERT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
    SampleRecord record;
    while (read_sample(dataset.file.get(), record)) records_->push_back(record);
    // The reading loop ends whenever read_sample gives false, whatever the cause, so the count is
    // what tells a full read from one that stopped early.
    ASSERT_EQ(records_->size(), 300u);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so a setup that stopped at a failed assertion before
    // filling these can still be torn down.
    delete records_;
    delete dir_;
  }

  // Lays records end to end, INPUT_SIZE floats apiece, as morvane_predict takes them. Counts
  // beyond the stored records wrap round: with 300 records, row 300 is record 0 again. The records
  // must have been loaded, since the wrap divides by their number.
  static std::vector<float> features(std::size_t count) {
    std::vector<float> all;
    for (std::size_t r = 0; r < count; ++r) {
      const SampleRecord& record = (*records_)[r % records_->size()];
      all.insert(all.end(), record.features, record.features + INPUT_SIZE);
    }
    return all;
  }

  // Labels in file order, one per stored record, so they line up with the rows of
  // features(records_->size()) but not with those of another count.
  static std::vector<std::int32_t> labels() {
    std::vector<std::int32_t> all;
    for (const SampleRecord& record : *records_) all.push_back(record.label);
    return all;
  }

  static TempDir* dir_;
  static std::string model_, data_;
  static std::vector<SampleRecord>* records_;
};
TempDir* Library::dir_ = nullptr;
std::string Library::model_, Library::data_;
std::vector<SampleRecord>* Library::records_ = nullptr;

using fixtures::bits;

// predict's classes and probabilities, and the library's, agree to the bit.
TEST_F(Library, OutputsArePredictsBitForBit) {
  char error[128];
  LoadedModel model(morvane_load(model_.c_str(), error, sizeof error));
  ASSERT_TRUE(model) << error;
  const std::size_t count = records_->size();
  const auto input = features(count);
  std::vector<float> probabilities(count * CLASS_COUNT);
  std::vector<std::int32_t> classes(count);
  // The null in third place leaves the scores out; probabilities and classes are filled by the
  // same call.
  ASSERT_EQ(morvane_predict(model.get(), input.data(), count, nullptr, probabilities.data(), classes.data()), 0);

  const RunResult predicted = tool_support::run_tool({"predict", "--model", model_, "--input", data_});
  ASSERT_EQ(predicted.exit_code, 0) << predicted.err;
  const std::vector<std::string> rows = fixtures::lines_of(predicted.out);
  ASSERT_EQ(rows.size(), count + 1);  // and the header
  for (std::size_t r = 0; r < count; ++r) {
    std::vector<std::string> cells;
    // Row 0 is the header, so record r is on row r + 1. Column 3 holds the class and the
    // probabilities start at column 4: class 1 is cell 4, class 2 cell 5. A row with too few cells
    // makes at() throw, which fails the test instead of reading past the end.
    std::istringstream in(rows[r + 1]);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    EXPECT_EQ(classes[r], std::stoi(cells.at(3))) << "record " << r;
    for (int k = 0; k < CLASS_COUNT; ++k) {
      // The printed decimal is turned back into a float before comparing, so this also requires
      // predict to print enough digits to give back the exact value.
      EXPECT_EQ(bits(probabilities[r * CLASS_COUNT + k]), bits(std::strtof(cells.at(4 + k).c_str(), nullptr)))
          << "record " << r << " class " << k + 1;
    }
  }
}

// Every batch size, across the batch's edge, gives each record what the
// core's one-record forward pass gives it; any output may be left out.
TEST_F(Library, EveryCountMatchesTheOneRecordForwardPass) {
  LoadedModel model(morvane_load(model_.c_str(), nullptr, 0));
  ASSERT_TRUE(model);
  ModelOwner reference;
  // These core functions report success as 1, while morvane_predict reports it as 0.
  ASSERT_EQ(model_create(reference.model), 1);
  ASSERT_EQ(load_model_file(model_.c_str(), reference.model), 1);

  // The counts sit at and just past RECORD_PATH_LIMIT, then one below, at and one above
  // FORWARD_BATCH; the last is three times FORWARD_BATCH and 5 more. Spelling out std::size_t
  // gives the list the single element type it needs.
  for (const std::size_t count : {std::size_t{1}, std::size_t{RECORD_PATH_LIMIT}, std::size_t{RECORD_PATH_LIMIT + 1},
                                  std::size_t{FORWARD_BATCH - 1}, std::size_t{FORWARD_BATCH},
                                  std::size_t{FORWARD_BATCH + 1}, std::size_t{3 * FORWARD_BATCH + 5}}) {
    const auto input = features(count);
    std::vector<float> scores(count * CLASS_COUNT), probabilities(count * CLASS_COUNT);
    std::vector<std::int32_t> classes(count);
    ASSERT_EQ(morvane_predict(model.get(), input.data(), count, scores.data(), probabilities.data(), classes.data()),
              0);
    for (std::size_t r = 0; r < count; ++r) {
      float expected_scores[CLASS_COUNT], expected_probabilities[CLASS_COUNT];
      // The expected values start from this record's features alone, so a result that depended on
      // its neighbours in the call would show. Probabilities and class both derive from these
      // scores.
      model_forward(reference.model, input.data() + r * INPUT_SIZE, expected_scores);
      softmax_probabilities(expected_scores, expected_probabilities);
      for (int k = 0; k < CLASS_COUNT; ++k) {
        // Comparing bits is stricter than comparing floats: 0.0f equals -0.0f as a float but not
        // here, and a NaN can match itself.
        ASSERT_EQ(bits(scores[r * CLASS_COUNT + k]), bits(expected_scores[k])) << count << " " << r;
        ASSERT_EQ(bits(probabilities[r * CLASS_COUNT + k]), bits(expected_probabilities[k])) << count << " " << r;
      }
      ASSERT_EQ(classes[r], predict_class(expected_scores));
    }
    // Each output alone is the same as with the others.
    std::vector<float> scores_only(count * CLASS_COUNT);
    std::vector<std::int32_t> classes_only(count);
    ASSERT_EQ(morvane_predict(model.get(), input.data(), count, scores_only.data(), nullptr, nullptr), 0);
    ASSERT_EQ(morvane_predict(model.get(), input.data(), count, nullptr, nullptr, classes_only.data()), 0);
    EXPECT_EQ(std::memcmp(scores_only.data(), scores.data(), scores.size() * sizeof(float)), 0);
    EXPECT_EQ(classes_only, classes);
  }
  // Zero records succeed even without input or outputs. Once a record is asked for, a null input
  // gives -1, and so does a null model.
  EXPECT_EQ(morvane_predict(model.get(), nullptr, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(morvane_predict(model.get(), nullptr, 1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(morvane_predict(nullptr, features(1).data(), 1, nullptr, nullptr, nullptr), -1);
}

// Every fixture record, and records holding NaN, infinities and -0.0, asked
// one at a time (the one-record pass) get the bits of one call over all of
// them (the batch).
TEST_F(Library, OneRecordAtATimeIsTheBatchBitForBit) {
  LoadedModel model(morvane_load(model_.c_str(), nullptr, 0));
  ASSERT_TRUE(model);
  std::vector<float> input = features(records_->size());
  const float INF = std::numeric_limits<float>::infinity();
  for (const float special : {std::numeric_limits<float>::quiet_NaN(), INF, -INF, -0.0f}) {
    // Four special values at three places, the first, an inner and the last feature, make 12
    // records. With the 300 stored ones and the all -0.0 record below, 313 are compared.
    for (const int at : {0, 150, INPUT_SIZE - 1}) {
      // A fresh copy of record 0 each time, so just one feature differs from it. The copy is also
      // needed because a vector may not insert a range of its own elements into itself.
      std::vector<float> record(input.begin(), input.begin() + INPUT_SIZE);
      record[at] = special;
      input.insert(input.end(), record.begin(), record.end());
    }
  }
  std::vector<float> all_negative_zero(INPUT_SIZE, -0.0f);
  input.insert(input.end(), all_negative_zero.begin(), all_negative_zero.end());
  const std::size_t count = input.size() / INPUT_SIZE;
  std::vector<float> batch(count * CLASS_COUNT);
  ASSERT_EQ(morvane_predict(model.get(), input.data(), count, batch.data(), nullptr, nullptr), 0);
  for (std::size_t r = 0; r < count; ++r) {
    float one[CLASS_COUNT];
    ASSERT_EQ(morvane_predict(model.get(), input.data() + r * INPUT_SIZE, 1, one, nullptr, nullptr), 0);
    for (int k = 0; k < CLASS_COUNT; ++k) ASSERT_EQ(bits(one[k]), bits(batch[r * CLASS_COUNT + k])) << r << " " << k;
  }
}

// Threads sharing one model each get the bits a lone call gets, in batches
// and one record at a time.
TEST_F(Library, ThreadsShareOneModel) {
  LoadedModel model(morvane_load(model_.c_str(), nullptr, 0));
  ASSERT_TRUE(model);
  const std::size_t count = 150;
  const auto input = features(count);
  std::vector<float> alone(count * CLASS_COUNT);
  ASSERT_EQ(morvane_predict(model.get(), input.data(), count, alone.data(), nullptr, nullptr), 0);

  constexpr int THREADS = 4;
  std::vector<std::vector<float>> results(THREADS, std::vector<float>(count * CLASS_COUNT));
  // Starts at -9, which is not the 0 expected at the end, so a thread that never stored a result
  // counts as a failure.
  std::vector<int> statuses(THREADS, -9);
  {
    // The inner block ends the life of the jthreads, which joins them, so the checks below read
    // results no thread is still writing.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // t is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads. A thread writes just its own statuses[t] and
      // results[t], so no lock is needed.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3 && statuses[t] != 1; ++round) {
          statuses[t] = morvane_predict(model.get(), input.data(), count, results[t].data(), nullptr, nullptr);
        }
        for (std::size_t r = 0; r < count && statuses[t] == 0; ++r) {
          float one[CLASS_COUNT];
          statuses[t] = morvane_predict(model.get(), input.data() + r * INPUT_SIZE, 1, one, nullptr, nullptr);
          // 9 marks a record whose lone result differs from the batch's. Being nonzero, it ends
          // the loop and stays in statuses[t] for the check after the join.
          if (std::memcmp(one, results[t].data() + r * CLASS_COUNT, sizeof one) != 0) statuses[t] = 9;
        }
      });
    }
  }
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(statuses[t], 0);
    EXPECT_EQ(std::memcmp(results[t].data(), alone.data(), alone.size() * sizeof(float)), 0) << "thread " << t;
  }
}

// One version for the whole build: the library's is the tool's.
TEST(LibraryVersion, IsTheToolsVersion) {
  const std::string tool = tool_support::tool_version();
  // Without this, two empty strings would compare equal and the test would pass.
  ASSERT_FALSE(tool.empty());
  EXPECT_STREQ(morvane_version(), tool.c_str());
}

// Gives the loader five paths it must refuse, for five different reasons, and compares the whole
// message, so a change to the wording in the library has to be made here too.
TEST_F(Library, UnloadableModelsGiveOneLineReasons) {
  const std::string missing = dir_->file("missing.bin");
  const std::string text = dir_->file("text.bin");
  fixtures::write_bytes(text, std::vector<unsigned char>(100, 'x'));
  const std::string other = dir_->file("other.bin");
  ModelFileHeader header = make_model_file_header();
  header.version = 2;
  // Full size and zero-filled after the header, so the version is what sets this file apart, not
  // its length.
  std::vector<unsigned char> image(MODEL_FILE_BYTES);
  std::memcpy(image.data(), &header, sizeof header);
  fixtures::write_bytes(other, image);
  const std::string cut = dir_->file("cut.bin");
  // A fresh header undoes the version change, leaving the length, one byte short, as the fault.
  // The expected message spells out both sizes, so a change to MODEL_FILE_BYTES changes that text
  // as well.
  header = make_model_file_header();
  std::memcpy(image.data(), &header, sizeof header);
  image.resize(MODEL_FILE_BYTES - 1);
  fixtures::write_bytes(cut, image);

  auto quoted = [](const std::string& path) { return std::string("'").append(path).append("'"); };
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {missing, "cannot open model " + quoted(missing) + ": No such file or directory"},
      {text, quoted(text) + " is not a model file"},
      {other, quoted(other) + " is a model file of another version or shape"},
      {cut, quoted(cut) + " is cut short: 20000027 bytes, a model file holds 20000028"},
      {dir_->path().string(), quoted(dir_->path().string()) + " is not a regular file"},
  };
  for (const auto& c : cases) {
    char error[512];
    // Filling the buffer first exposes a missing terminator: the string read back would run on
    // into '#' characters and differ from the reason.
    std::memset(error, '#', sizeof error);
    EXPECT_EQ(morvane_load(c.path.c_str(), error, sizeof error), nullptr) << c.path;
    EXPECT_EQ(std::string(error), c.reason);
  }
  // A short buffer gets the reason's start, ended; none at all is fine too.
  char error[8];
  EXPECT_EQ(morvane_load(missing.c_str(), error, sizeof error), nullptr);
  // Eight bytes hold seven characters and the terminator, so the text ends after the space in
  // "cannot ".
  EXPECT_EQ(std::string(error), "cannot ");
  EXPECT_EQ(morvane_load(missing.c_str(), nullptr, 0), nullptr);
  morvane_free(nullptr);
}

// ---- training on records in memory ----

struct TrainedModel {
  int status = 0;
  // Owns the model that came out of the run; null when the run was refused.
  LoadedModel model;
  std::string error;
};

// Runs morvane_train without separate validation records and gathers its three results. The record
// count comes from labels, so features must hold at least labels.size() * INPUT_SIZE floats. The
// one user pointer is passed along for the callbacks.
TrainedModel train_on(const std::vector<float>& features, const std::vector<std::int32_t>& labels,
                      const morvane_train_options* options, morvane_epoch_callback on_epoch = nullptr,
                      morvane_stop_callback should_stop = nullptr, void* user = nullptr) {
  // Starts with text so that a test finding an empty error afterwards knows the library cleared
  // it.
  char error[256] = "untouched";
  morvane_model* model = nullptr;
  TrainedModel trained;
  trained.status = morvane_train(features.data(), labels.data(), labels.size(), nullptr, nullptr, 0, options, on_epoch,
                                 should_stop, user, &model, error, sizeof error);
  trained.model.reset(model);
  trained.error = error;
  return trained;
}

std::vector<unsigned char> model_bytes(const morvane_model* model) {
  // The first call, with no buffer, just returns the size; the second fills a buffer of that size.
  std::vector<unsigned char> bytes(morvane_model_bytes(model, nullptr, 0));
  morvane_model_bytes(model, bytes.data(), bytes.size());
  return bytes;
}

// The trainer's own run (its defaults: one epoch here, every tenth record
// held out) from the records in memory, on two threads: its model file's bytes.
TEST_F(Library, TrainingInMemoryIsTheTrainersRunByteForByte) {
  morvane_train_options options;
  morvane_train_defaults(&options);
  options.epochs = 1;
  // The thread count must not change the result: the bytes are still expected to equal the
  // trainer's file.
  options.threads = 2;
  std::vector<morvane_epoch> epochs;
  // The callback is a plain function pointer, so the lambda can capture nothing and reaches the
  // vector through user. It stores a copy of the epoch, and its 0 lets the run go on.
  const auto keep = [](const morvane_epoch* epoch, void* user) {
    static_cast<std::vector<morvane_epoch>*>(user)->push_back(*epoch);
    return 0;
  };
  const TrainedModel trained = train_on(features(records_->size()), labels(), &options, keep, nullptr, &epochs);
  ASSERT_EQ(trained.status, MORVANE_TRAIN_COMPLETED) << trained.error;
  EXPECT_EQ(trained.error, "");
  EXPECT_TRUE(model_bytes(trained.model.get()) == fixtures::read_bytes(model_));
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_EQ(epochs[0].epoch, 1);
  // Trained and held-out records together account for all 300; with every tenth held out that is
  // 270 and 30.
  EXPECT_EQ(epochs[0].trained + epochs[0].validation_records, 300u);
  EXPECT_EQ(epochs[0].best, 1);
  EXPECT_EQ(morvane_model_bytes(nullptr, nullptr, 0), 0u);
}

// A callback stops the run: after an epoch, or inside one (polled between steps).
TEST_F(Library, CallbacksStopTheRunWithTheModelAsItStands) {
  morvane_train_options options;
  morvane_train_defaults(&options);
  options.epochs = 5;
  int epochs = 0;
  // The callback returns the count it has just raised, so its first call gives 1, which stops the
  // run: one epoch of the five is reported.
  const TrainedModel after_one = train_on(
      features(records_->size()), labels(), &options,
      [](const morvane_epoch*, void* user) { return ++*static_cast<int*>(user); }, nullptr, &epochs);
  EXPECT_EQ(after_one.status, MORVANE_TRAIN_STOPPED);
  EXPECT_NE(after_one.model, nullptr);
  EXPECT_EQ(epochs, 1);
  epochs = 0;
  // Here the epoch callback would let the run go on, as the comma yields 0 after counting. The
  // stop callback says 1 when first polled, so no epoch is completed and the count stays 0.
  const TrainedModel inside = train_on(
      features(records_->size()), labels(), &options,
      [](const morvane_epoch*, void* user) { return ++*static_cast<int*>(user), 0; }, [](void*) { return 1; }, &epochs);
  EXPECT_EQ(inside.status, MORVANE_TRAIN_STOPPED);
  EXPECT_NE(inside.model, nullptr);
  EXPECT_EQ(epochs, 0);
}

TEST_F(Library, TrainingRefusesWhatCannotMakeARun) {
  const std::vector<float> some = features(20);
  // This local hides the fixture's labels() for the rest of the test. Label 3 is valid and 0 is
  // not, as valid labels run from 1 to 7.
  const std::vector<std::int32_t> labels(20, 3), unlabelled(20, 0);
  std::vector<std::int32_t> none_held_out = labels;  // records 0 and 10 are the held-out ones
  // The other 18 records can still be trained on, so the refusal must come from the empty
  // validation and not from a lack of training records.
  none_held_out[0] = none_held_out[10] = 0;
  struct Case {
    void (*change)(morvane_train_options&);
    const std::vector<std::int32_t>* labels;
    std::string error;
  };
  // Each case makes its change to fresh defaults, so one rule is broken at a time. NaN fails every
  // ordered comparison, so a check for a rate at or below 0 would let it through. 4097 is one past
  // the limit, and the warm-up of 11 relies on the default epochs being fewer.
  const std::vector<Case> cases = {
      {[](morvane_train_options& o) { o.epochs = 0; }, &labels, "epochs must be at least 1"},
      {[](morvane_train_options& o) { o.learning_rate = std::numeric_limits<float>::quiet_NaN(); }, &labels,
       "learning_rate must be above 0"},
      {[](morvane_train_options& o) { o.batch_size = 4097; }, &labels, "batch_size must be from 1 to 4096"},
      {[](morvane_train_options& o) { o.optimizer = 9; }, &labels, "optimizer is unknown"},
      {[](morvane_train_options& o) { o.warmup_epochs = 11; }, &labels, "warmup_epochs must be from 0 to the epochs"},
      {[](morvane_train_options& o) { o.validation = 0, o.patience = 2; }, &labels, "patience needs a validation"},
      {[](morvane_train_options& o) { o.keep_best = 1; }, &none_held_out,
       "keep_best needs a validation, and the validation holds no valid record"},
      {[](morvane_train_options&) {}, &unlabelled, "no valid record to train on (labels 1 to 7, not all held out)"},
  };
  for (const Case& c : cases) {
    morvane_train_options options;
    morvane_train_defaults(&options);
    c.change(options);
    const TrainedModel refused = train_on(some, *c.labels, &options);
    EXPECT_EQ(refused.status, MORVANE_TRAIN_REFUSED) << c.error;
    EXPECT_EQ(refused.model, nullptr);
    EXPECT_EQ(refused.error, c.error);
  }
  char error[64];
  morvane_model* model = nullptr;
  // Called directly because train_on passes the vectors' own data. The three calls cover missing
  // features, validation features without their labels, and a count of zero.
  EXPECT_EQ(morvane_train(nullptr, labels.data(), 20, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &model,
                          error, sizeof error),
            MORVANE_TRAIN_REFUSED);
  EXPECT_STREQ(error, "no features or labels given");
  EXPECT_EQ(morvane_train(some.data(), labels.data(), 20, some.data(), nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                          &model, error, sizeof error),
            MORVANE_TRAIN_REFUSED);
  EXPECT_EQ(morvane_train(some.data(), labels.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                          &model, error, sizeof error),
            MORVANE_TRAIN_REFUSED);
  // One check serves all three calls: a refusal must leave the caller's pointer null, or there
  // would be a model here to free.
  EXPECT_EQ(model, nullptr);
}

}  // namespace
