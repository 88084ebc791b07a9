// End-to-end tests of morvane-tool with model files: eval, predict, inspect
// of a model and curve, against a model the real trainer made and against an
// all-zero model whose figures are known by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "model/model_file.h"
#include "support/fixtures.h"
#include "support/sha256.h"
#include "support/tool_support.h"
#include "train/train_step.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using tool_support::count_of;
using tool_support::run_tool;

std::string text_of(const std::string& path) {
  const auto bytes = fixtures::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

void write_text(const std::string& path, const std::string& text) {
  fixtures::write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// A model file of the right shape whose every parameter is +0.0, cut to
// `bytes` bytes and with `header` in front.
void write_model(const std::string& path, const ModelFileHeader& header = make_model_file_header(),
                 std::uint64_t bytes = MODEL_FILE_BYTES) {
  std::vector<unsigned char> image(bytes, 0);
  std::memcpy(image.data(), &header, std::min<std::uint64_t>(bytes, sizeof header));
  fixtures::write_bytes(path, image);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One small training run shared by the tests: 30 synthetic records, one
// epoch; the validation records are 0, 10 and 20.
class ToolWithTrainedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    data_ = dir_->file("data.mvd");
    model_ = dir_->file("model.bin");
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "30", "--seed", "3"}).exit_code, 0);
    const RunResult trained = fixtures::run_trainer({"--input", data_, "--output", model_, "--epochs", "1"});
    ASSERT_EQ(trained.exit_code, 0) << trained.err;
    log_ = trained.out;
  }
  static void TearDownTestSuite() { delete dir_; }

  // "C/E (P%)" of the trainer's last epoch line.
  static std::string trainer_validation(const std::string& log) {
    std::smatch match;
    std::string last;
    for (const std::string& line : lines_of(log)) {
      if (std::regex_search(line, match, std::regex("validation=(\\d+/\\d+ \\([0-9.]+%\\))"))) last = match[1];
    }
    return last;
  }

  static TempDir* dir_;
  static std::string data_, model_, log_;
};
TempDir* ToolWithTrainedModel::dir_ = nullptr;
std::string ToolWithTrainedModel::data_, ToolWithTrainedModel::model_, ToolWithTrainedModel::log_;

TEST_F(ToolWithTrainedModel, EvalAgreesWithTheTrainersValidationLine) {
  const std::string expected = trainer_validation(log_);
  ASSERT_NE(expected, "") << log_;
  const RunResult eval = run_tool({"eval", "--model", model_, "--input", data_});
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  EXPECT_NE(eval.out.find("\nAccuracy: " + expected + "\n"), std::string::npos) << eval.out << log_;
  EXPECT_NE(eval.out.find("Confusion matrix (rows: true class, columns: predicted class)\n"), std::string::npos);

  // The same under a sample limit, which moves the split's end.
  const std::string limited_model = dir_->file("limited.bin");
  const RunResult trained =
      fixtures::run_trainer({"--input", data_, "--output", limited_model, "--epochs", "1", "--max-samples", "21"});
  ASSERT_EQ(trained.exit_code, 0);
  const RunResult limited = run_tool({"eval", "--model", limited_model, "--input", data_, "--max-samples", "21"});
  EXPECT_NE(limited.out.find("\nAccuracy: " + trainer_validation(trained.out) + "\n"), std::string::npos)
      << limited.out << trained.out;
}

// Under an address-space limit eval either works as it does without one or
// says that memory ran short; a whole model file is never called cut short.
// 32,000 KB leave room for the model's one 20 MB block, 12,000 KB do not.
TEST_F(ToolWithTrainedModel, EvalUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  auto eval_within = [&](const std::string& kilobytes) {
    return fixtures::run("/bin/sh", {"-c", "ulimit -v " + kilobytes + " && exec '" MORVANE_TOOL_PATH
                                           "' eval --model '" + model_ + "' --input '" + data_ + "'"});
  };
  const RunResult unlimited = run_tool({"eval", "--model", model_, "--input", data_});
  ASSERT_EQ(unlimited.exit_code, 0) << unlimited.err;
  const RunResult roomy = eval_within("32000");
  EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
  EXPECT_EQ(roomy.out, unlimited.out);
  const RunResult tight = eval_within("12000");
  EXPECT_EQ(tight.exit_code, 1);
  EXPECT_EQ(tight.out, "");
  EXPECT_EQ(tight.err, "morvane-tool eval: out of memory: the model needs 20000000 bytes of parameters\n");
}

// eval's mean loss is the mean of the losses the training step returns for
// the same parameters, bit for bit. With a learning rate of 0 the step
// changes no parameter, so one model serves every record.
TEST_F(ToolWithTrainedModel, EvalLossIsTheTrainingStepsLoss) {
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  ASSERT_EQ(load_model_file(model_.c_str(), owner.model), 1);
  OpenedDataset dataset = open_dataset(data_.c_str());
  ASSERT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
  SampleRecord record;
  double loss_sum = 0.0;
  std::uint64_t count = 0;
  for_each_valid_record(dataset.file.get(), 0, record, [&](std::uint64_t, const SampleRecord& sample) {
    loss_sum += static_cast<double>(train_sample(owner.model, sample.features, sample.label, 0.0f, 0.05f, 1.0f));
    ++count;
  });
  ASSERT_EQ(count, 30u);
  const double expected = loss_sum / static_cast<double>(count);

  const RunResult json = run_tool({"eval", "--model", model_, "--input", data_, "--split", "all", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(json.out, match, std::regex("\"mean_loss\": ([-+.e0-9]+)")));
  const double mean_loss = std::strtod(std::string(match[1]).c_str(), nullptr);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(mean_loss), std::bit_cast<std::uint64_t>(expected))
      << match[1] << " vs " << expected;
}

TEST_F(ToolWithTrainedModel, EvalSplitsAndJson) {
  const struct {
    const char* split;
    int evaluated;
  } cases[] = {{"validation", 3}, {"training", 27}, {"all", 30}};
  for (const auto& c : cases) {
    const RunResult json = run_tool({"eval", "--model", model_, "--input", data_, "--split", c.split, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
    for (const char* key : {"model", "input", "split", "evaluated", "correct", "accuracy", "mean_loss", "classes",
                            "class", "precision", "recall", "f1", "support", "confusion"}) {
      EXPECT_TRUE(tool_support::has_key(json.out, key)) << key;
    }
    EXPECT_NE(json.out.find("\"evaluated\": " + std::to_string(c.evaluated) + ","), std::string::npos) << json.out;
    EXPECT_EQ(count_of(json.out, "\"support\": "), 7u);

    // The text gives the same counts, and its matrix sums to them.
    const RunResult text = run_tool({"eval", "--model", model_, "--input", data_, "--split", c.split});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text.out, match, std::regex("Accuracy: (\\d+)/(\\d+) ")));
    EXPECT_EQ(std::stoi(match[2]), c.evaluated);
    EXPECT_NE(json.out.find("\"correct\": " + std::string(match[1]) + ","), std::string::npos);
    const auto lines = lines_of(text.out);
    const auto matrix =
        std::find(lines.begin(), lines.end(), "Confusion matrix (rows: true class, columns: predicted class)");
    ASSERT_EQ(lines.end() - matrix, 9);
    int sum = 0;
    for (auto row = matrix + 2; row != lines.end(); ++row) {
      std::istringstream cells(*row);
      int value = 0;
      cells >> value;  // the true class
      while (cells >> value) sum += value;
    }
    EXPECT_EQ(sum, c.evaluated);
  }
}

TEST_F(ToolWithTrainedModel, PredictMatchesEvalRowForRow) {
  const std::string out = dir_->file("predictions.csv");
  const RunResult predict = run_tool({"predict", "--model", model_, "--input", data_, "--out", out});
  ASSERT_EQ(predict.exit_code, 0) << predict.err;
  const auto rows = lines_of(text_of(out));
  ASSERT_EQ(rows.size(), 31u);
  EXPECT_EQ(rows[0], "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7");
  int correct = 0, evaluated = 0;
  for (std::size_t n = 1; n < rows.size(); ++n) {
    std::vector<std::string> cells;
    std::istringstream in(rows[n]);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 11u) << rows[n];
    EXPECT_EQ(cells[0], std::to_string(n - 1));
    EXPECT_EQ(cells[2], (n - 1) % 10 == 0 ? "validation" : "training");
    double total = 0;
    for (int k = 4; k < 11; ++k) total += std::stod(cells[k]);
    EXPECT_NEAR(total, 1.0, 1e-5);
    if (cells[2] == "validation") {
      ++evaluated;
      correct += cells[1] == cells[3] ? 1 : 0;
    }
  }
  const std::string expected = trainer_validation(log_);
  EXPECT_EQ(expected.substr(0, expected.find(' ')), std::to_string(correct) + "/" + std::to_string(evaluated));
}

// eval and predict run their forward passes in batches on several threads.
// On 700 records (NaN features and invalid labels among them: several rounds
// of reading at one thread, ragged batches at three and seven), every thread
// count gives the bytes that the one-record-at-a-time tool gave before
// batching, pinned here as digests (with the file names as "model.bin" and
// "many.mvd").
TEST_F(ToolWithTrainedModel, EvalAndPredictGiveTheSameBytesOnAnyThreadCount) {
  const std::string many = dir_->file("many.mvd");
  ASSERT_EQ(run_tool({"synth", "--out", many, "--count", "700", "--seed", "11", "--nan", "0.02", "--invalid", "0.02"})
                .exit_code,
            0);
  const auto digest = [&](std::string text) {
    for (const auto& [path, name] : {std::pair{model_, "model.bin"}, std::pair{many, "many.mvd"}}) {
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
      {{"eval", "--model", model_, "--input", many, "--split", "all"},
       "6be5e2595864efea08feaf3f56b15dfae226c308a66f91163a5bca7c1f290768"},
      {{"eval", "--model", model_, "--input", many, "--json"},
       "faa5f415555d63cd5b3c3969e82b3aa28ac217dc59bf8f617bbac105295f326c"},
      {{"predict", "--model", model_, "--input", many},
       "87ef112ec61f13a1f9168f97760dff0377c2da2334078066d188ea5375a5b6b6"},
  };
  for (const auto& c : cases) {
    for (const char* threads : {"1", "2", "3", "7", ""}) {
      std::vector<std::string> args = c.args;
      if (*threads != 0) args.insert(args.end(), {"--threads", threads});
      SCOPED_TRACE(testing::Message() << args[0] << " " << args.back() << " threads " << threads);
      const RunResult result = run_tool(args);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(digest(result.out), c.digest) << result.out.substr(0, 400);
    }
  }
}

TEST_F(ToolWithTrainedModel, InspectModelShowsEveryView) {
  const RunResult text = run_tool({"inspect", model_});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Model file: " + model_ +
                               "\nHeader: magic DMV5, version 1, topology 302 -> 3891 -> 980 -> 7, 5000000 parameters\n"
                               "Size: 20000028 bytes\n",
                           0),
            0u)
      << text.out;
  for (const char* view : {"\nw1     1175082 ", "\nb1        3891 ", "\nw2     3813180 ", "\nb2         980 ",
                           "\nw3        6860 ", "\nb3           7 "}) {
    EXPECT_NE(text.out.find(view), std::string::npos) << view;
  }
  const RunResult json = run_tool({"inspect", model_, "--json"});
  ASSERT_EQ(json.exit_code, 0);
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  for (const char* key : {"kind", "header", "parameter_count", "file_bytes", "views", "w1", "b1", "w2", "b2", "w3",
                          "b3", "min", "max", "mean", "std", "nan", "inf"}) {
    EXPECT_TRUE(tool_support::has_key(json.out, key)) << key;
  }
}

TEST_F(ToolWithTrainedModel, CurveDrawsOnePointPerEpoch) {
  const std::string log = dir_->file("run.log");
  write_text(log, log_);
  const std::string svg = dir_->file("curve.svg");
  const RunResult one = run_tool({"curve", log, "--out", svg});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "Drew 1 epochs (1 with validation accuracy) to " + svg + "\n");
  const std::string drawn = text_of(svg);
  EXPECT_EQ(drawn.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_EQ(drawn.substr(drawn.size() - 7), "</svg>\n");
  EXPECT_EQ(count_of(drawn, "class=\"loss-point\""), 1u);
  EXPECT_EQ(count_of(drawn, "class=\"accuracy-point\""), 1u);

  // Two runs in one log, progress lines between, an epoch without validation.
  write_text(log,
             "Morvane 5M tactical trainer\n"
             "Epoch 1: 10000/20000 training samples, loss 1.200000, 900.0 samples/sec\n"
             "Epoch 1 complete: trained=20000 loss=1.100000, validation=1500/2000 (75.00%)\n"
             "Epoch 2 complete: trained=20000 loss=0.800000, validation=1700/2000 (85.00%)\n"
             "Training complete. Model saved to m.bin\n"
             "Epoch 1 complete: trained=22000 loss=0.700000\n"
             "Epoch 2 complete: trained=20000 loss=0.600000, validation=1800/2000 (90.00%)\n");
  const RunResult four = run_tool({"curve", log, "--out", svg, "--title", "A & B"});
  ASSERT_EQ(four.exit_code, 0) << four.err;
  EXPECT_EQ(four.out, "Drew 4 epochs (3 with validation accuracy) to " + svg + "\n");
  const std::string chart = text_of(svg);
  EXPECT_EQ(count_of(chart, "class=\"loss-point\""), 4u);
  EXPECT_EQ(count_of(chart, "class=\"accuracy-point\""), 3u);
  for (const char* label : {">A &amp; B<", ">Epoch<", ">Mean training loss<", ">Validation accuracy<",
                            ">mean training loss<", ">validation accuracy<", ">100%<"}) {
    EXPECT_NE(chart.find(label), std::string::npos) << label;
  }
  EXPECT_FALSE(std::filesystem::exists(svg + ".tmp"));
}

TEST(ToolCurve, LogsWithoutEpochLinesAreRefused) {
  TempDir dir;
  write_text(dir.file("empty.log"), "Unable to open training data 'x': No such file or directory\n");
  const struct {
    std::string log;
    std::string err;
  } cases[] = {
      {dir.file("empty.log"),
       "morvane-tool curve: no epoch lines ('Epoch N complete: ...') in '" + dir.file("empty.log") + "'\n"},
      {dir.file("none.log"),
       "morvane-tool curve: cannot open '" + dir.file("none.log") + "': No such file or directory\n"},
      {"-", "morvane-tool curve: no epoch lines ('Epoch N complete: ...') in '-'\n"},  // standard input is empty
  };
  for (const auto& c : cases) {
    const RunResult result = run_tool({"curve", c.log, "--out", dir.file("c.svg")});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.svg")));
  }
}

// ---- an all-zero model: every score 0, every probability 1/7 ----

class ToolWithZeroModel : public ::testing::Test {
 protected:
  void SetUp() override {
    write_model(model_);
    // Labels 1..7 repeating, with an invalid label at index 3 and a part record.
    std::vector<std::int32_t> labels;
    for (int n = 0; n < 21; ++n) labels.push_back(n % 7 + 1);
    labels[3] = 0;
    fixtures::write_dataset(data_, fixtures::records_with_labels(labels), make_dataset_header(), 10);
  }
  TempDir dir_;
  std::string model_ = dir_.file("zero.bin"), data_ = dir_.file("d.mvd");
};

TEST_F(ToolWithZeroModel, EvalFiguresByHand) {
  // Validation records 0, 10, 20 have labels 1, 4, 7; ties go to class 1;
  // the loss of each is -logf(1/7).
  const RunResult result = run_tool({"eval", "--model", model_, "--input", data_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Model: " + model_ + "\nData:  " + data_ +
                            " (validation records)\n"
                            "Accuracy: 1/3 (33.33%)\n"
                            "Mean loss: 1.945910\n"
                            "\n"
                            "class precision    recall        F1   support\n"
                            "    1    0.3333    1.0000    0.5000         1\n"
                            "    2         -         -         -         0\n"
                            "    3         -         -         -         0\n"
                            "    4         -    0.0000    0.0000         1\n"
                            "    5         -         -         -         0\n"
                            "    6         -         -         -         0\n"
                            "    7         -    0.0000    0.0000         1\n"
                            "\n"
                            "Confusion matrix (rows: true class, columns: predicted class)\n"
                            "true\\pred      1      2      3      4      5      6      7\n"
                            "        1      1      0      0      0      0      0      0\n"
                            "        2      0      0      0      0      0      0      0\n"
                            "        3      0      0      0      0      0      0      0\n"
                            "        4      1      0      0      0      0      0      0\n"
                            "        5      0      0      0      0      0      0      0\n"
                            "        6      0      0      0      0      0      0      0\n"
                            "        7      1      0      0      0      0      0      0\n");

  const RunResult all = run_tool({"eval", "--model", model_, "--input", data_, "--split", "all", "--max-samples", "8"});
  EXPECT_NE(all.out.find("(all records, --max-samples 8)\nAccuracy: 2/7 (28.57%)\n"), std::string::npos) << all.out;
  const RunResult training =
      run_tool({"eval", "--model", model_, "--input", data_, "--split", "training", "--no-validation"});
  EXPECT_NE(training.out.find("Accuracy: 3/20 (15.00%)\n"), std::string::npos) << training.out;
}

TEST_F(ToolWithZeroModel, PredictRowsByHand) {
  // Every record gets a row; the invalid label at index 3 is on neither side of the split.
  const RunResult result = run_tool({"predict", "--model", model_, "--input", data_, "--max-samples", "5"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string sevenths = ",0.142857149,0.142857149,0.142857149,0.142857149,0.142857149,0.142857149,0.142857149\n";
  EXPECT_EQ(result.out,
            "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n"
            "0,1,validation,1" +
                sevenths + "1,2,training,1" + sevenths + "2,3,training,1" + sevenths + "3,0,none,1" + sevenths +
                "4,5,training,1" + sevenths);
  const RunResult all_training =
      run_tool({"predict", "--model", model_, "--input", data_, "--max-samples", "1", "--no-validation"});
  EXPECT_EQ(all_training.out, "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n0,1,training,1" + sevenths);
}

TEST_F(ToolWithZeroModel, InspectModelFiguresByHand) {
  const RunResult result = run_tool({"inspect", model_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(
      result.out.find("view     count            min            max           mean            std    nan    inf\n"
                      "w1     1175082              0              0              0              0      0      0\n"),
      std::string::npos)
      << result.out;
  EXPECT_NE(
      result.out.find("\nb3           7              0              0              0              0      0      0\n"),
      std::string::npos);
}

TEST(ToolThreads, ThreadCountIsAWholeNumberFrom1To256) {
  for (const char* command : {"eval", "predict"}) {
    const RunResult help = run_tool({command, "--help"});
    EXPECT_NE(help.out.find("\n  --threads N "), std::string::npos) << help.out;
    for (const char* value : {"0", "257", "-1", "two", "", "4 "}) {
      const RunResult result = run_tool({command, "--model", "m.bin", "--input", "d.mvd", "--threads", value});
      EXPECT_EQ(result.exit_code, 2) << command << " " << value;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "morvane-tool " + std::string(command) +
                                ": --threads needs a whole number from 1 to 256, not '" + value +
                                "'\nTry 'morvane-tool " + command + " --help'.\n");
    }
  }
}

TEST_F(ToolWithZeroModel, UnusableModelsAndInputsExitWith1) {
  ModelFileHeader version2 = make_model_file_header();
  version2.version = 2;
  write_model(dir_.file("v2.bin"), version2);
  write_model(dir_.file("short.bin"), make_model_file_header(), MODEL_FILE_BYTES - 1);
  const std::string none = dir_.file("none.bin");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"eval", "--model", none, "--input", data_},
       "morvane-tool eval: cannot open model '" + none + "': No such file or directory\n"},
      {{"eval", "--model", data_, "--input", data_}, "morvane-tool eval: '" + data_ + "' is not a model file\n"},
      {{"eval", "--model", dir_.file("v2.bin"), "--input", data_},
       "morvane-tool eval: '" + dir_.file("v2.bin") +
           "' is a model file of another version or shape (version 2, 302-3891-980-7, 5000000 parameters)\n"},
      {{"predict", "--model", dir_.file("short.bin"), "--input", data_},
       "morvane-tool predict: '" + dir_.file("short.bin") +
           "' is cut short: 20000027 bytes, a model file holds 20000028\n"},
      {{"inspect", dir_.file("short.bin")},
       "morvane-tool inspect: '" + dir_.file("short.bin") +
           "' is cut short: 20000027 bytes, a model file holds 20000028\n"},
      {{"eval", "--model", model_, "--input", model_},
       "morvane-tool eval: '" + model_ + "' is not a training-data file (bad or short 32-byte header)\n"},
      {{"eval", "--model", model_, "--input", data_, "--no-validation"},
       "morvane-tool eval: no valid record of '" + data_ +
           "' on the validation side (--no-validation leaves no validation side)\n"},
      {{"predict", "--model", model_, "--input", data_, "--out", dir_.file("no/p.csv")},
       "morvane-tool predict: cannot create '" + dir_.file("no/p.csv.tmp") + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = run_tool(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// predict refuses an output that is its model or its data, through the
// temporary file too; the inputs keep every byte.
TEST_F(ToolWithZeroModel, PredictNeverWritesOverItsInputs) {
  const std::string copy = dir_.file("p.csv.tmp");
  std::filesystem::copy_file(data_, copy);
  const std::string destroy = "; writing it would destroy it\nTry 'morvane-tool predict --help'.\n";
  const struct {
    std::string input, out, err;
  } cases[] = {
      {data_, model_, "morvane-tool predict: --out '" + model_ + "' is the input '" + model_ + "'" + destroy},
      {copy, dir_.file("p.csv"),
       "morvane-tool predict: the temporary file '" + copy + "' of --out is the input '" + copy + "'" + destroy},
  };
  for (const auto& c : cases) {
    const auto model_bytes = fixtures::read_bytes(model_), data_bytes = fixtures::read_bytes(c.input);
    const RunResult result =
        tool_support::run_tool_limited({"predict", "--model", model_, "--input", c.input, "--out", c.out});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(fixtures::read_bytes(model_) == model_bytes);
    EXPECT_TRUE(fixtures::read_bytes(c.input) == data_bytes);
  }
}

// A standard output that cannot be written fails every command that prints
// its result there, with the reason.
TEST_F(ToolWithZeroModel, FullStandardOutputFailsWithTheReason) {
  const std::vector<std::string> cases[] = {
      {"eval", "--model", model_, "--input", data_},
      {"eval", "--model", model_, "--input", data_, "--json"},
      {"inspect", model_},
      {"inspect", model_, "--json"},
      {"predict", "--model", model_, "--input", data_},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const RunResult result = tool_support::run_tool_into_full_device(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "morvane-tool " + args[0] + ": cannot write to standard output: " + std::strerror(ENOSPC) + "\n");
  }
}

// The JSON of eval names paths of any bytes in valid UTF-8.
TEST_F(ToolWithZeroModel, EvalJsonNamesAPathOfAnyBytesInValidUtf8) {
  const std::string odd = dir_.file("m\x80\xc3.bin");
  std::filesystem::copy_file(model_, odd);
  const RunResult result = run_tool({"eval", "--model", odd, "--input", data_, "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(tool_support::is_json(result.out));
  EXPECT_TRUE(tool_support::is_xml_text(result.out));
  EXPECT_NE(result.out.find("\"model\": \"" + dir_.file("m\xEF\xBF\xBD\xEF\xBF\xBD.bin") + "\""), std::string::npos)
      << result.out;
}

// A title, or a log's name, with control characters or bytes that are not
// UTF-8 still gives an SVG that an XML reader accepts: the control
// characters are left out, the other bytes become U+FFFD.
TEST(ToolCurve, TitlesOfAnyBytesGiveValidXml) {
  TempDir dir;
  const std::string log = dir.file("run\x07\xff.log");
  write_text(log, "Epoch 1 complete: trained=10 loss=1.000000, validation=1/2 (50.00%)\n");
  const struct {
    std::vector<std::string> extra;
    std::string title;  // as it must stand in the SVG
  } cases[] = {
      {{}, "Training curve: " + dir.file("run\xEF\xBF\xBD.log")},
      {{"--title", "a\001b\033[31mc\300<\t>"}, "ab[31mc\xEF\xBF\xBD&lt;\t&gt;"},
      {{"--title", "caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbf!"}, "caf\xc3\xa9 \xe2\x82\xac !"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"curve", log, "--out", dir.file("c.svg")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult result = run_tool(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string svg = text_of(dir.file("c.svg"));
    EXPECT_TRUE(tool_support::is_xml_text(svg));
    EXPECT_NE(svg.find("font-size=\"16\">" + c.title + "</text>"), std::string::npos) << svg.substr(0, 400);
  }
}

}  // namespace
