// End-to-end tests of morvane-tool with model files: eval, predict, inspect
// of a model and curve, against a model the real trainer made and against an
// all-zero model whose figures are known by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <tuple>

#include "model/model_file.h"
#include "support/bits.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"
#include "train/train_step.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using tool_support::count_of;
using tool_support::run_tool;

// A model file of the right shape whose every parameter is +0.0, cut to
// `bytes` bytes and with `header` in front.
void write_model(const std::string& path, const ModelFileHeader& header = make_model_file_header(),
                 std::uint64_t bytes = MODEL_FILE_BYTES) {
  // Zero bytes are what +0.0 is in memory, so a zeroed image needs no further filling to give an
  // all-zero model. With the default size the file holds 20,000,028 bytes, the header included.
  std::vector<unsigned char> image(bytes, 0);
  // The copy stops at the smaller of the two sizes, so a caller may ask for an image shorter than
  // the header without the copy running past its end; the file then holds only the front of the
  // header.
  std::memcpy(image.data(), &header, std::min<std::uint64_t>(bytes, sizeof header));
  fixtures::write_bytes(path, image);
}

// One small training run shared by the tests: 30 synthetic records, one
// epoch; the validation records are 0, 10 and 20.
class ToolWithTrainedModel : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so all its tests read one
  // trained model and one data file. A test must not write to data_ or model_; the tests below put
  // their own output under other names in the same directory.
  static void SetUpTestSuite() {
    // The directory is held by pointer so that it is created here and removed in
    // TearDownTestSuite, rather than living as a static object from program start to exit.
    dir_ = new TempDir;
    data_ = dir_->file("data.mvd");
    model_ = dir_->file("model.bin");
    // The seed fixes the synthetic records. Thirty of them give the 3 validation and 27 training
    // records that the tests below count on, so another count here means changing those figures
    // too.
    ASSERT_EQ(run_tool({"synth", "--out", data_, "--count", "30", "--seed", "3"}).exit_code, 0);
    const RunResult trained = fixtures::run_trainer({"--input", data_, "--output", model_, "--epochs", "1"});
    ASSERT_EQ(trained.exit_code, 0) << trained.err;
    // The trainer's standard output is kept whole: trainer_validation picks the accuracy out of
    // it, and the curve test writes it back to a file as a real log.
    log_ = trained.out;
  }
  static void TearDownTestSuite() { delete dir_; }

  // "C/E (P%)" of the trainer's last epoch line.
  static std::string trainer_validation(const std::string& log) {
    // The match holds iterators into the line it was made from, so the captured text is copied
    // into a string inside the loop, while that line still exists. Later lines overwrite earlier
    // ones, which leaves the last epoch's figures. A log with no validation figures gives an empty
    // string.
    std::smatch match;
    std::string last;
    for (const std::string& line : lines_of(log)) {
      if (std::regex_search(line, match, std::regex("validation=(\\d+/\\d+ \\([0-9.]+%\\))"))) last = match[1];
    }
    return last;
  }

  // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite.
  static TempDir* dir_;
  static std::string data_, model_, log_;
};
TempDir* ToolWithTrainedModel::dir_ = nullptr;
std::string ToolWithTrainedModel::data_, ToolWithTrainedModel::model_, ToolWithTrainedModel::log_;

// The trainer and eval each work out the split and the accuracy, and both write the result as "C/E
// (P%)", so the trainer's text can be looked up unchanged in eval's report. A difference in the
// split, the predictions or the rounding of the percentage shows up here.
TEST_F(ToolWithTrainedModel, EvalAgreesWithTheTrainersValidationLine) {
  const std::string expected = trainer_validation(log_);
  // Stops on a log without a validation line, which would otherwise appear further down as a
  // puzzling mismatch in eval's output.
  ASSERT_NE(expected, "") << log_;
  const RunResult eval = run_tool({"eval", "--model", model_, "--input", data_});
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  // Without --split, the report says which records it scored.
  EXPECT_EQ(eval.err, "morvane-tool eval: note: scored the validation side of '" + data_ +
                          "' only (every tenth record, as the trainer splits it); for a separate test file use "
                          "--test, for every record --split all\n");
  // With --test each record is scored and no split applies, so the note about the validation side
  // must be missing and standard error stays empty.
  const RunResult test = run_tool({"eval", "--model", model_, "--test", data_});
  EXPECT_EQ(test.err, "");
  EXPECT_NE(test.out.find("Data:  " + data_ + " (test data: every record)\nAccuracy: "), std::string::npos);
  EXPECT_NE(test.out.find("weighted avg "), std::string::npos);
  EXPECT_NE(eval.out.find("\nAccuracy: " + expected + "\n"), std::string::npos) << eval.out << log_;
  EXPECT_NE(eval.out.find("Confusion matrix (rows: true class, columns: predicted class)\n"), std::string::npos);

  // The same under a sample limit, which moves the split's end.
  const std::string limited_model = dir_->file("limited.bin");
  // Of the first 21 records, 0 to 20, the validation records are 0, 10 and 20, so the limit falls
  // right after a validation record. An end that is off by one would drop record 20 and change the
  // count from 3 to 2.
  const RunResult trained =
      fixtures::run_trainer({"--input", data_, "--output", limited_model, "--epochs", "1", "--max-samples", "21"});
  ASSERT_EQ(trained.exit_code, 0);
  // eval needs the same --max-samples as the trainer, or the two would split different ranges and
  // the figures could not be compared.
  const RunResult limited = run_tool({"eval", "--model", limited_model, "--input", data_, "--max-samples", "21"});
  EXPECT_NE(limited.out.find("\nAccuracy: " + trainer_validation(trained.out) + "\n"), std::string::npos)
      << limited.out << trained.out;
}

// Under an address-space limit eval either works as it does without one or
// says that memory ran short; a whole model file is never called cut short.
// The limits are counted from what the tool needs to start at all (its
// shared libraries): 32,000 KB more leave room for the model's one 20 MB
// block, 6,000 KB more do not.
TEST_F(ToolWithTrainedModel, EvalUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  // Runs the tool with its address space capped. The cap is passed in bytes, hence the factor
  // 1024; the cast comes first so that the product is formed in rlim_t and not in int.
  auto within = [&](int kilobytes, const std::vector<std::string>& args) {
    return fixtures::run(
        {.program = MORVANE_TOOL_PATH, .args = args, .address_space_limit = static_cast<rlim_t>(kilobytes) * 1024});
  };
  // Finds the smallest cap, in steps of 1,000 KB, under which --help still succeeds. If that is
  // 7,000 KB, the roomy run below gets 39,000 KB and the tight one 13,000 KB. The bound of 200,000
  // ends the search even when no cap works.
  int start = 2000;
  while (start < 200000 && within(start, {"--help"}).exit_code != 0) start += 1000;
  auto eval_within = [&](int kilobytes) {
    return within(start + kilobytes, {"eval", "--model", model_, "--input", data_});
  };
  // The run without a cap is the yardstick: under the roomy cap the report must be the same text,
  // not merely end with exit code 0.
  const RunResult unlimited = run_tool({"eval", "--model", model_, "--input", data_});
  ASSERT_EQ(unlimited.exit_code, 0) << unlimited.err;
  const RunResult roomy = eval_within(32000);
  EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
  EXPECT_EQ(roomy.out, unlimited.out);
  // The parameters take 20,000,000 bytes, about 19,531 KB, which lies between the two allowances
  // of 6,000 and 32,000 KB. If the tool's own memory needs grow, these two margins are what has to
  // move.
  const RunResult tight = eval_within(6000);
  EXPECT_EQ(tight.exit_code, 1);
  EXPECT_EQ(tight.out, "");
  EXPECT_EQ(tight.err, "morvane-tool eval: out of memory: the model needs 20000000 bytes of parameters\n");
}

// eval's mean loss is the mean of the losses the training step returns for
// the same parameters, bit for bit. With a learning rate of 0 the step
// changes no parameter, so one model serves every record.
TEST_F(ToolWithTrainedModel, EvalLossIsTheTrainingStepsLoss) {
  // The same model file is loaded in this process, so the training step can be called directly on
  // the parameters that eval reads in its own process. The model has to be created before the file
  // can be loaded into it; both calls return 1 on success.
  ModelOwner owner;
  ASSERT_EQ(model_create(owner.model), 1);
  ASSERT_EQ(load_model_file(model_.c_str(), owner.model), 1);
  OpenedDataset dataset = open_dataset(data_.c_str());
  ASSERT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
  SampleRecord record;
  double loss_sum = 0.0;
  std::uint64_t count = 0;
  // Records are visited in file order. Floating-point sums depend on the order of their terms, so
  // a bitwise comparison holds only if eval adds the same losses in the same order.
  for_each_valid_record(dataset.file.get(), 0, record, [&](std::uint64_t, const SampleRecord& sample) {
    // Each single-precision loss is widened before it is added. A sum kept in float would round
    // differently and lose the bitwise match.
    loss_sum += static_cast<double>(train_sample(owner.model, sample.features, sample.label, 0.0f, 0.05f, 1.0f));
    ++count;
  });
  // Proves that no record was passed over as invalid; the division below and eval's --split all
  // then cover the same 30 records.
  ASSERT_EQ(count, 30u);
  const double expected = loss_sum / static_cast<double>(count);

  // The JSON is read because the text report rounds the mean loss to six decimals, too few to
  // restore the double.
  const RunResult json = run_tool({"eval", "--model", model_, "--input", data_, "--split", "all", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(json.out, match, std::regex("\"mean_loss\": ([-+.e0-9]+)")));
  // The captured part is copied to a string since strtod needs text that ends in a null character.
  // The JSON number must carry enough digits to read back as the very same double.
  const double mean_loss = std::strtod(std::string(match[1]).c_str(), nullptr);
  EXPECT_EQ(fixtures::bits(mean_loss), fixtures::bits(expected)) << match[1] << " vs " << expected;
}

TEST_F(ToolWithTrainedModel, EvalSplitsAndJson) {
  // Of records 0 to 29 the validation side takes 0, 10 and 20, which leaves 27 for training; "all"
  // is the sum of both, since the synthetic data holds no invalid label.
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
    // The comma after the number is part of the search: without it "evaluated": 3 would also be
    // found in "evaluated": 30.
    EXPECT_NE(json.out.find("\"evaluated\": " + std::to_string(c.evaluated) + ","), std::string::npos) << json.out;
    // One support figure for each of the seven classes, including classes that do not occur among
    // the scored records.
    EXPECT_EQ(count_of(json.out, "\"support\": "), 7u);

    // The text gives the same counts, and its matrix sums to them.
    const RunResult text = run_tool({"eval", "--model", model_, "--input", data_, "--split", c.split});
    std::smatch match;
    // Captures the correct and the evaluated count. The first is then looked up in the JSON, so
    // both formats must agree without the test knowing how well the small model does.
    ASSERT_TRUE(std::regex_search(text.out, match, std::regex("Accuracy: (\\d+)/(\\d+) ")));
    EXPECT_EQ(std::stoi(match[2]), c.evaluated);
    EXPECT_NE(json.out.find("\"correct\": " + std::string(match[1]) + ","), std::string::npos);
    const auto lines = lines_of(text.out);
    // The search is for the whole line, not a part of it, so a heading with extra words is not
    // taken for the matrix.
    const auto matrix =
        std::find(lines.begin(), lines.end(), "Confusion matrix (rows: true class, columns: predicted class)");
    // The matrix ends the report: its title, the row of column numbers and seven class rows make 9
    // lines. If the title is missing the distance is 0, and the assertion stops the test before
    // the loop steps past the end.
    ASSERT_EQ(lines.end() - matrix, 9);
    int sum = 0;
    // Skips the title and the row of column numbers, so only the class rows are read.
    for (auto row = matrix + 2; row != lines.end(); ++row) {
      std::istringstream cells(*row);
      int value = 0;
      // The row's own class number has to be read and dropped first; left in, the seven of them
      // would add 1 + 2 + ... + 7 = 28 to the sum.
      cells >> value;  // the true class
      while (cells >> value) sum += value;
    }
    EXPECT_EQ(sum, c.evaluated);
  }
}

// Recomputes the accuracy from predict's rows and compares it with the trainer's log, which ties
// predict to the same split and the same predictions as eval in the test above.
TEST_F(ToolWithTrainedModel, PredictMatchesEvalRowForRow) {
  const std::string out = dir_->file("predictions.csv");
  const RunResult predict = run_tool({"predict", "--model", model_, "--input", data_, "--out", out});
  ASSERT_EQ(predict.exit_code, 0) << predict.err;
  const auto rows = lines_of(text_of(out));
  // A heading and one row for each of the 30 records.
  ASSERT_EQ(rows.size(), 31u);
  EXPECT_EQ(rows[0], "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7");
  int correct = 0, evaluated = 0;
  // Row n describes record n - 1 because row 0 is the heading, which is why the index and the
  // split are checked against n - 1.
  for (std::size_t n = 1; n < rows.size(); ++n) {
    std::vector<std::string> cells;
    std::istringstream in(rows[n]);
    // getline yields no cell after a trailing comma, so an empty last column would leave 10 cells
    // and be caught by the count check.
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 11u) << rows[n];
    EXPECT_EQ(cells[0], std::to_string(n - 1));
    EXPECT_EQ(cells[2], (n - 1) % 10 == 0 ? "validation" : "training");
    double total = 0;
    // Cells 4 to 10 are p1 to p7, after index, label, split and predicted.
    for (int k = 4; k < 11; ++k) total += std::stod(cells[k]);
    // The probabilities are printed from single precision, so seven rounded values add up to 1
    // only within a tolerance.
    EXPECT_NEAR(total, 1.0, 1e-5);
    if (cells[2] == "validation") {
      ++evaluated;
      // Label and prediction are compared as text, which works because predict writes both as
      // plain class numbers on the same base.
      correct += cells[1] == cells[3] ? 1 : 0;
    }
  }
  const std::string expected = trainer_validation(log_);
  // The trainer's text is cut at the first space, so "2/3 (66.67%)" becomes "2/3" before it is
  // compared with the counts gathered from the rows.
  EXPECT_EQ(expected.substr(0, expected.find(' ')), std::to_string(correct) + "/" + std::to_string(evaluated));
}

// Progress goes to standard error: with --progress a plain line a second and
// a closing line, with --quiet nothing, and on a terminal one line rewritten
// and cleared at the end. Standard output stays as it is.
TEST_F(ToolWithTrainedModel, LongCommandsShowTheirProgress) {
  // The commands form a chain around this file: synth writes it, to-csv turns it into big.csv,
  // from-csv turns that into again.mvd, and eval and predict read it. The loop must therefore keep
  // its order.
  const std::string big = dir_->file("big.mvd");
  const auto command = [&](const std::string& name) -> std::vector<std::string> {
    if (name == "synth") return {"synth", "--out", big, "--count", "16000", "--seed", "5"};
    if (name == "to-csv") return {"to-csv", "--in", big, "--out", dir_->file("big.csv")};
    if (name == "from-csv") return {"from-csv", "--in", dir_->file("big.csv"), "--out", dir_->file("again.mvd")};
    if (name == "eval") return {"eval", "--model", model_, "--test", big, "--threads", "1"};
    return {"predict", "--model", model_, "--test", big, "--threads", "1", "--out", dir_->file("p.csv")};
  };
  for (const std::string name : {"synth", "to-csv", "from-csv", "eval", "predict"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = command(name);
    // The option goes last on purpose: the second run replaces args.back(), so anything appended
    // after it would break the swap to --quiet.
    args.push_back("--progress");
    const RunResult shown = run_tool(args);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // from-csv reports a running count without a total, so its lines lack the " of 16000" that the
    // other four commands show.
    const std::string total = name == "from-csv" ? "" : " of 16000";
    // The percentage and the time left are optional in the pattern, because from-csv has no total
    // to work them out from and an estimate need not stand on each line.
    const std::regex periodic("morvane-tool " + name + ": [0-9]+" + total +
                              " records( \\([0-9]+%\\))?, [0-9]+ records/s(, about [0-9a-z ]+ left)?");
    // A run of 1.4 seconds closes with "morvane-tool eval: 16000 of 16000 records in 1.4 s (11429
    // records/s)". The seconds are captured for the timing checks below.
    const std::regex closing("morvane-tool " + name + ": 16000" + total +
                             " records in ([0-9]+\\.[0-9]) s \\([0-9]+ records/s\\)");
    const auto lines = lines_of(shown.err);
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    // The closing line has to be the last one, and the lines before it must fit the periodic form,
    // so nothing else may reach standard error.
    ASSERT_TRUE(std::regex_match(lines.back(), match, closing)) << lines.back();
    for (std::size_t n = 0; n + 1 < lines.size(); ++n) EXPECT_TRUE(std::regex_match(lines[n], periodic)) << lines[n];
    // A second passes before the first plain line, and one comes soon after.
    const double seconds = std::stod(match[1]);
    // The two checks leave a gap on purpose: a run of 1.0 to 1.5 seconds may or may not have
    // printed a periodic line, since the clock is read between pieces of work. Below 1.0 there
    // must be none, from 1.5 on at least one.
    if (lines.size() > 1) {
      EXPECT_GE(seconds, 1.0) << shown.err;
    }
    if (seconds >= 1.5) {
      EXPECT_GT(lines.size(), 1u) << shown.err;
    }

    // The same command runs again and writes its output file anew from the same input, so the next
    // command in the chain still finds what it needs.
    args.back() = "--quiet";
    const RunResult quiet = run_tool(args);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
    // Progress must not leak into standard output: the two runs have to print the same text there.
    EXPECT_EQ(quiet.out, shown.out);
  }
  // The chain closes the circle from data to CSV and back, so the re-imported file must equal the
  // first byte for byte.
  EXPECT_EQ(fixtures::read_bytes(dir_->file("again.mvd")), fixtures::read_bytes(big));

  // On a terminal: one line, rewritten, then cleared.
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give a terminal";
  // script(1) runs the command on a pseudo-terminal: -q drops its own messages, -e passes on the
  // command's exit code and -c takes the command line. eval's report goes to /dev/null, so what
  // script prints is the progress alone. The single quotes keep paths with spaces whole in the
  // shell.
  const RunResult terminal = fixtures::run(
      {.program = "/usr/bin/script",
       .args = {"-qec",
                "'" MORVANE_TOOL_PATH "' eval --model '" + model_ + "' --test '" + big + "' --threads 1 >/dev/null",
                "/dev/null"}});
  ASSERT_EQ(terminal.exit_code, 0) << terminal.err;
  // A newline would move the cursor down, and the next update could no longer overwrite the line.
  EXPECT_EQ(terminal.out.find('\n'), std::string::npos) << terminal.out;
  if (!terminal.out.empty()) {  // nothing when the run took less than a second
    // The output starts with a carriage return, which takes the cursor to column one before each
    // rewrite; rfind at position 0 tests for a prefix.
    EXPECT_EQ(terminal.out.rfind("\rmorvane-tool eval: ", 0), 0u) << terminal.out;
    // Carriage return followed by the terminal's erase-to-end-of-line sequence, which leaves an
    // empty line for whatever is printed next.
    EXPECT_TRUE(terminal.out.ends_with("\r\033[K")) << terminal.out;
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
  // The counts follow from the topology: 302 x 3891 = 1,175,082 weights, 3891 x 980 = 3,813,180
  // and 980 x 7 = 6,860, plus biases of 3,891, 980 and 7. Together they make 5,000,000 parameters
  // of 4 bytes, and the 28 bytes left of the file size are the header. The newline and the final
  // space in each text pin the name to the start of a row and the count to its full length.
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

// First the log of the real trainer, so that a change in its wording is noticed here, then a
// written log with lines that must not count as epochs.
TEST_F(ToolWithTrainedModel, CurveDrawsOnePointPerEpoch) {
  const std::string log = dir_->file("run.log");
  write_text(log, log_);
  const std::string svg = dir_->file("curve.svg");
  const RunResult one = run_tool({"curve", log, "--out", svg});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "Drew 1 epochs (1 with validation accuracy) to " + svg + "\n");
  const std::string drawn = text_of(svg);
  EXPECT_EQ(drawn.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  // The last seven characters, the final newline included, show that the drawing was written to
  // its end.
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
  // Of the written log only the four "complete" lines are epochs: the 10000/20000 progress line
  // and "Training complete" must be passed over. Three of the four carry validation figures.
  const RunResult four = run_tool({"curve", log, "--out", svg, "--title", "A & B"});
  ASSERT_EQ(four.exit_code, 0) << four.err;
  EXPECT_EQ(four.out, "Drew 4 epochs (3 with validation accuracy) to " + svg + "\n");
  const std::string chart = text_of(svg);
  EXPECT_EQ(count_of(chart, "class=\"loss-point\""), 4u);
  EXPECT_EQ(count_of(chart, "class=\"accuracy-point\""), 3u);
  // The ampersand of the title has to be escaped in XML. The labels in capitals and those in small
  // letters are separate texts in the chart, so both spellings are looked for.
  for (const char* label : {">A &amp; B<", ">Epoch<", ">Mean training loss<", ">Validation accuracy<",
                            ">mean training loss<", ">validation accuracy<", ">100%<"}) {
    EXPECT_NE(chart.find(label), std::string::npos) << label;
  }
  // The output directory must hold no temporary file once the chart has been written.
  EXPECT_EQ(tool_support::temporaries_in(std::filesystem::path(svg).parent_path()), "");
}

// A resumed run continues the epoch count and is marked; a fresh start begins
// again and is marked. The series comes out as
// CSV and JSON, and the accuracy axis spans the values.
TEST(ToolCurve, ResumedRunsContinueAndTheSeriesComesOutAsData) {
  TempDir dir;
  // The first log holds two epochs; the second resumes for one and then starts afresh. Joined,
  // they should read as epochs 1, 2 and 3 of run 1 followed by epoch 1 of run 2.
  const std::string first = dir.file("first.log"), resumed = dir.file("resumed.log"), svg = dir.file("c.svg"),
                    csv = dir.file("c.csv"), json = dir.file("c.json");
  write_text(first,
             "Starting from deterministic bootstrap weights.\n"
             "Epoch 1 complete: trained=900 loss=1.250000, validation=789/1000 (78.90%)\n"
             "Epoch 2 complete: trained=900 loss=0.900000, validation=805/1000 (80.50%)\n");
  write_text(resumed,
             "Resuming from existing trained weights.\n"
             "Epoch 1 complete: trained=900 loss=0.700000, validation=827/1000 (82.70%)\n"
             "Starting from deterministic bootstrap weights.\n"
             "Epoch 1 complete: trained=900 loss=1.300000\n");
  // A run split over several logs is read as one (several files are compared).
  const std::string joined = dir.file("joined.log");
  write_text(joined, text_of(first) + text_of(resumed));
  // One option is given as --csv=path and the other as --json path, so both spellings are covered.
  const RunResult result = run_tool({"curve", joined, "--out", svg, "--csv=" + csv, "--json", json});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Drew 4 epochs (3 with validation accuracy) to " + svg + ", " + csv + ", " + json + "\n");
  // "epoch" is the continued count and "log_epoch" the number in the log: the resumed line says
  // Epoch 1 but becomes epoch 3 of run 1. Accuracy is in percent, 827 of 1000 being 82.7. The last
  // epoch had no validation, so its three cells are empty and not 0.
  EXPECT_EQ(text_of(csv),
            "run,epoch,log_epoch,trained,loss,correct,evaluated,accuracy\n"
            "1,1,1,900,1.25,789,1000,78.9\n"
            "1,2,2,900,0.9,805,1000,80.5\n"
            "1,3,1,900,0.7,827,1000,82.7\n"
            "2,1,1,900,1.3,,,\n");
  const std::string data = text_of(json);
  EXPECT_TRUE(tool_support::is_json(data)) << data;
  // The line breaks and indentation are part of the expected text, so a change in the JSON layout
  // fails here as well as a wrong value. Missing validation figures are null, the counterpart of
  // the CSV's empty cells.
  EXPECT_NE(data.find("\"run\": 1,\n      \"epoch\": 3,\n      \"log_epoch\": 1,"), std::string::npos) << data;
  EXPECT_NE(data.find("\"correct\": null,\n      \"evaluated\": null,\n      \"accuracy\": null"), std::string::npos);

  const std::string chart = text_of(svg);
  // The log has two lines that announce a fresh start, but only the second begins a new run on the
  // chart; the first opens the series and gets no mark.
  EXPECT_EQ(count_of(chart, "class=\"new-run\""), 1u);
  EXPECT_EQ(count_of(chart, "class=\"resume\""), 1u);
  // 78.9 to 82.7 on an axis from 78 to 83, not 0 to 100.
  for (const char* label : {">78%<", ">83%<", ">3<", ">epoch 3: validation 82.70%<"}) {
    EXPECT_NE(chart.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(chart.find(">100%<"), std::string::npos);

  // Epoch numbers that start again without a fresh start continue too.
  write_text(first, "Epoch 1 complete: trained=9 loss=1.0\nEpoch 1 complete: trained=9 loss=0.5\n");
  // Two lines both numbered 1 with no start line between them are epochs 1 and 2 of a single run.
  // The command also shows that --csv alone is enough and no chart has to be drawn.
  ASSERT_EQ(run_tool({"curve", first, "--csv", csv}).exit_code, 0);
  EXPECT_EQ(text_of(csv),
            "run,epoch,log_epoch,trained,loss,correct,evaluated,accuracy\n1,1,1,9,1,,,\n1,2,1,9,0.5,,,\n");
  // Without validation there is no accuracy axis at all.
  ASSERT_EQ(run_tool({"curve", first, "--out", svg}).exit_code, 0);
  // "%<" would match a percent label of the axis, and the other texts its title, its legend entry
  // and its points, so the whole accuracy side is covered.
  const std::string bare = text_of(svg);
  for (const char* absent : {"%<", "Validation accuracy", "validation accuracy", "class=\"accuracy"}) {
    EXPECT_EQ(bare.find(absent), std::string::npos) << absent;
  }
}

// Several files are overlaid, each under its label: a trainer's log and the
// metrics file of a resumed run.
TEST(ToolCurve, SeveralRunsAreComparedOnOneChart) {
  TempDir dir;
  const std::string log = dir.file("a.log"), metrics = dir.file("b.jsonl"), svg = dir.file("c.svg"),
                    csv = dir.file("c.csv"), json = dir.file("c.json");
  // This log has no opening line at all, and its second epoch lacks validation figures.
  write_text(log,
             "Epoch 1 complete: trained=900 loss=1.250000, validation=789/1000 (78.90%)\n"
             "Epoch 2 complete: trained=900 loss=0.900000\n");
  // In the metrics file a null resumed_at stands for a fresh start and an object for a resumed
  // one. Epoch numbers go on after the resume here, so epoch 2 must stay 2; adding the earlier
  // count, as for a log that starts again at 1, would give 3.
  write_text(metrics,
             "{\"type\":\"run\",\"resumed_at\":null}\n"
             "{\"type\":\"epoch\",\"epoch\":1,\"trained\":90,\"train_loss\":1.5,\"validation_records\":10,"
             "\"correct\":5,\"accuracy\":0.5,\"validation_loss\":1.75,\"best\":true}\n"
             "{\"type\":\"run\",\"resumed_at\":{\"epoch\":1,\"record\":0}}\n"
             "{\"type\":\"epoch\",\"epoch\":2,\"trained\":90,\"train_loss\":1.25,\"validation_records\":10,"
             "\"correct\":6,\"accuracy\":0.6,\"validation_loss\":1.5,\"best\":true}\n");
  // One label for two files: it goes to the first, and the second falls back to its file name,
  // b.jsonl. The label holds characters that need escaping in the SVG but not in the CSV.
  const RunResult result =
      run_tool({"curve", log, metrics, "--label", "lr <1e-4> & more", "--out", svg, "--csv", csv, "--json", json});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "Drew 2 runs, 4 epochs (3 with validation accuracy) to " + svg + ", " + csv + ", " + json + "\n");
  // With several files the CSV gains a label column in front. The metrics file gives accuracy as a
  // fraction, so 0.5 there has to come out as 50 to agree with the percentages of the log.
  EXPECT_EQ(text_of(csv),
            "label,run,epoch,log_epoch,trained,loss,correct,evaluated,accuracy\n"
            "lr <1e-4> & more,1,1,1,900,1.25,789,1000,78.9\n"
            "lr <1e-4> & more,1,2,2,900,0.9,,,\n"
            "b.jsonl,1,1,1,90,1.5,5,10,50\n"
            "b.jsonl,1,2,2,90,1.25,6,10,60\n");
  EXPECT_TRUE(tool_support::is_json(text_of(json)));
  const std::string chart = text_of(svg);
  EXPECT_EQ(chart.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_TRUE(tool_support::is_xml_text(chart));
  for (const char* shown : {">lr &lt;1e-4&gt; &amp; more<", ">b.jsonl<", ">resumed<", ">validation loss<"}) {
    EXPECT_NE(chart.find(shown), std::string::npos) << shown;
  }
  // Only the metrics file was resumed. The counts that follow are one loss line for each file,
  // three accuracy points (one from the log, two from the metrics) and two validation-loss points,
  // which the log cannot supply.
  EXPECT_EQ(count_of(chart, "class=\"resume\""), 1u);
  EXPECT_EQ(count_of(chart, "<polyline class=\"train-loss\""), 2u);
  EXPECT_EQ(count_of(chart, "class=\"accuracy-point\""), 3u);
  EXPECT_EQ(count_of(chart, "class=\"validation-loss-point\""), 2u);

  // Two labels for one file are a mistake in the command line, so the exit code is 2 and a hint to
  // --help follows; the cases with exit code 1 in the next test concern the contents of files and
  // print no hint.
  const RunResult labels = run_tool({"curve", log, "--label", "a", "--label", "b", "--csv", csv});
  EXPECT_EQ(labels.exit_code, 2);
  EXPECT_EQ(labels.err,
            "morvane-tool curve: 2 labels for 1 files: give at most one --label per file, in the files' order\n"
            "Try 'morvane-tool curve --help'.\n");
}

TEST(ToolCurve, LogsWithoutEpochLinesAreRefused) {
  TempDir dir;
  write_text(dir.file("empty.log"), "Unable to open training data 'x': No such file or directory\n");
  // The empty.log file is written above, none.log is deliberately missing, and "-" stands for
  // standard input.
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
    // A refused log must not leave a chart behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.svg")));
  }
}

// ---- an all-zero model: every score 0, every probability 1/7 ----

class ToolWithZeroModel : public ::testing::Test {
 protected:
  // Runs before each test, so unlike the trained suite every test here gets its own directory,
  // model and data and may spoil them.
  void SetUp() override {
    write_model(model_);
    // Labels 1..7 repeating, with an invalid label at index 3 and a part record.
    std::vector<std::int32_t> labels;
    // Record n gets label n % 7 + 1: record 10 has 4, record 20 has 7, and label 1 stands at 0, 7
    // and 14. The figures worked out by hand below rest on this pattern.
    for (int n = 0; n < 21; ++n) labels.push_back(n % 7 + 1);
    labels[3] = 0;
    fixtures::write_dataset(data_, fixtures::records_with_labels(labels), make_dataset_header(), 10);
  }
  // The directory has to be declared before the paths: members are initialised in the order of
  // their declaration, and both paths are built from it.
  TempDir dir_;
  std::string model_ = dir_.file("zero.bin"), data_ = dir_.file("d.mvd");
};

// An all-zero model predicts class 1 for each record, so accuracy is simply the share of label 1
// and the whole report can be worked out on paper.
TEST_F(ToolWithZeroModel, EvalFiguresByHand) {
  // Validation records 0, 10, 20 have labels 1, 4, 7; ties go to class 1;
  // the loss of each is -logf(1/7).
  const RunResult result = run_tool({"eval", "--model", model_, "--input", data_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Class 1 is predicted three times and right once: precision 1/3, recall 1/1, F1 2 x (1/3) /
  // (4/3) = 0.5. Averaged over the three classes that occur, these give 0.1111, 0.3333 and 0.1667.
  // Each has support 1, so the weighted averages are the same. A dash marks a quotient with
  // nothing below the line: classes 4 and 7 are never predicted and show no precision, but do have
  // a recall of 0.
  EXPECT_EQ(result.out, "Model: " + model_ + "\nData:  " + data_ +
                            " (validation records)\n"
                            "Accuracy: 1/3 (33.33%)\n"
                            "Mean loss: 1.945910\n"
                            "\n"
                            "       class precision    recall        F1   support\n"
                            "           1    0.3333    1.0000    0.5000         1\n"
                            "           2         -         -         -         0\n"
                            "           3         -         -         -         0\n"
                            "           4         -    0.0000    0.0000         1\n"
                            "           5         -         -         -         0\n"
                            "           6         -         -         -         0\n"
                            "           7         -    0.0000    0.0000         1\n"
                            "\n"
                            // Over classes 1, 4 and 7, which occur; a precision of nothing predicted is 0.
                            "   macro avg    0.1111    0.3333    0.1667         3\n"
                            "weighted avg    0.1111    0.3333    0.1667         3\n"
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

  // The limit counts records and not valid ones: indices 0 to 7 hold labels 1 2 3 (0) 5 6 7 1, of
  // which seven are valid and two are 1, hence 2/7.
  const RunResult all = run_tool({"eval", "--model", model_, "--input", data_, "--split", "all", "--max-samples", "8"});
  EXPECT_NE(all.out.find("(all records, --max-samples 8)\nAccuracy: 2/7 (28.57%)\n"), std::string::npos) << all.out;
  // Without a validation side all 21 records belong to training; less the invalid one that leaves
  // 20, and label 1 occurs three times among them, hence 15.00%.
  const RunResult training =
      run_tool({"eval", "--model", model_, "--input", data_, "--split", "training", "--no-validation"});
  EXPECT_NE(training.out.find("Accuracy: 3/20 (15.00%)\n"), std::string::npos) << training.out;
}

// Class names, the normalised matrix, the averages with unequal supports,
// and the same in JSON. Records 0 to 9 of the zero model: labels 1 2 3 (0) 5
// 6 7 1 2 3, all predicted 1; --split all.
TEST_F(ToolWithZeroModel, EvalNamesAveragesAndNormalisedMatrix) {
  const std::string names = dir_.file("classes.txt");
  write_text(names, "T-shirt\nTrouser\nPullover\nDress\nCoat\nSandal\nAnkle boot\n");
  // The list ends with --class-names itself, so the next argument appended is its value. Nothing
  // may be added to base after it.
  const std::vector<std::string> base = {"eval",    "--model", model_,          "--input", data_,
                                         "--split", "all",     "--max-samples", "10",      "--class-names"};
  // The option takes either a file with one name a line or the names between commas. Both must
  // give the same report, including the name with a space in it.
  for (const std::string& given : {names, std::string("T-shirt,Trouser,Pullover,Dress,Coat,Sandal,Ankle boot")}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {given, "--normalize"});
    const RunResult result = run_tool(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string out = result.out;
    // Cuts off the lines above the table, which hold paths, so the rest can be compared as one
    // text.
    const auto report = out.substr(out.find("       class"));
    // Nine valid records with supports 2 2 2 0 1 1 1, all predicted class 1: precision 2/9 =
    // 0.2222, recall 1, F1 4/11 = 0.3636. The macro average divides by the six classes that occur:
    // 0.2222 / 6 = 0.0370. The weighted one multiplies by the support share: 0.2222 x 2/9 =
    // 0.0494. In the normalised matrix the row of class 4 shows dashes, since its support is 0.
    EXPECT_EQ(report,
              "       class precision    recall        F1   support\n"
              "     T-shirt    0.2222    1.0000    0.3636         2\n"
              "     Trouser         -    0.0000    0.0000         2\n"
              "    Pullover         -    0.0000    0.0000         2\n"
              "       Dress         -         -         -         0\n"
              "        Coat         -    0.0000    0.0000         1\n"
              "      Sandal         -    0.0000    0.0000         1\n"
              "  Ankle boot         -    0.0000    0.0000         1\n"
              "\n"
              "   macro avg    0.0370    0.1667    0.0606         9\n"
              "weighted avg    0.0494    0.2222    0.0808         9\n"
              "\n"
              "Classes: 1 T-shirt, 2 Trouser, 3 Pullover, 4 Dress, 5 Coat, 6 Sandal, 7 Ankle boot\n"
              "\n"
              "Confusion matrix (rows: true class, columns: predicted class)\n"
              "true\\pred      1      2      3      4      5      6      7\n"
              "        1      2      0      0      0      0      0      0\n"
              "        2      2      0      0      0      0      0      0\n"
              "        3      2      0      0      0      0      0      0\n"
              "        4      0      0      0      0      0      0      0\n"
              "        5      1      0      0      0      0      0      0\n"
              "        6      1      0      0      0      0      0      0\n"
              "        7      1      0      0      0      0      0      0\n"
              "\n"
              "Confusion matrix, each row divided by its support\n"
              "true\\pred      1      2      3      4      5      6      7\n"
              "        1  1.000  0.000  0.000  0.000  0.000  0.000  0.000\n"
              "        2  1.000  0.000  0.000  0.000  0.000  0.000  0.000\n"
              "        3  1.000  0.000  0.000  0.000  0.000  0.000  0.000\n"
              "        4      -      -      -      -      -      -      -\n"
              "        5  1.000  0.000  0.000  0.000  0.000  0.000  0.000\n"
              "        6  1.000  0.000  0.000  0.000  0.000  0.000  0.000\n"
              "        7  1.000  0.000  0.000  0.000  0.000  0.000  0.000\n");
  }
  std::vector<std::string> args = base;
  args.insert(args.end(), {names, "--normalize", "--json"});
  const RunResult json = run_tool(args);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  // JSON carries the unrounded values: 1/27 = 0.037037... for the macro precision and 4/81 =
  // 0.049382... for the weighted one. The row without support, dashes in the text, is seven nulls
  // here.
  for (const char* piece :
       {"\"name\": \"Ankle boot\"", "\"macro_avg\": {\n    \"precision\": 0.037037037037037035,",
        "\"weighted_avg\": {\n    \"precision\": 0.04938271604938271,",
        "\"confusion_normalized\": [\n    [1, 0, 0, 0, 0, 0, 0],", "[null, null, null, null, null, null, null]"}) {
    EXPECT_NE(json.out.find(piece), std::string::npos) << piece << "\n" << json.out;
  }

  const struct {
    std::string value;
    std::string err;
  } bad[] = {
      {"a,b,c", "morvane-tool eval: --class-names needs a file of 7 names or 7 names between commas, not 'a,b,c'\n"},
      {dir_.file("short.txt"), "morvane-tool eval: --class-names file '" + dir_.file("short.txt") +
                                   "' holds 2 names, one a line; it needs 7\n"},
  };
  // The table above only forms the path of this file, so writing it here is early enough; it has
  // to exist before the loop runs eval.
  write_text(dir_.file("short.txt"), "a\nb\n");
  // Wrong names count as a mistake in the command line: exit code 2, the reason, then the hint
  // that is the same for both cases.
  for (const auto& c : bad) {
    const RunResult result = run_tool({"eval", "--model", model_, "--input", data_, "--class-names", c.value});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, c.err + "Try 'morvane-tool eval --help'.\n");
  }
}

TEST_F(ToolWithZeroModel, PredictRowsByHand) {
  // Every record gets a row; the invalid label at index 3 is on neither side of the split.
  const RunResult result = run_tool({"predict", "--model", model_, "--input", data_, "--max-samples", "5"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // 1/7 in single precision, in its shortest form.
  const std::string sevenths = ",0.14285715,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715\n";
  // The limit of 5 takes in record 3, whose label 0 is invalid. It is still predicted and keeps
  // its place in the index, but its split reads "none".
  EXPECT_EQ(result.out,
            "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n"
            "0,1,validation,1" +
                sevenths + "1,2,training,1" + sevenths + "2,3,training,1" + sevenths + "3,0,none,1" + sevenths +
                "4,5,training,1" + sevenths);
  // Record 0 is a validation record by the tenth-record rule; --no-validation turns it into a
  // training one.
  const RunResult all_training =
      run_tool({"predict", "--model", model_, "--input", data_, "--max-samples", "1", "--no-validation"});
  EXPECT_EQ(all_training.out, "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n0,1,training,1" + sevenths);
  // Classes counted from 0, as they were in a CSV imported with --label-base 0.
  const RunResult from_zero =
      run_tool({"predict", "--model", model_, "--test", data_, "--max-samples", "4", "--label-base=0"});
  // Base 0 shifts everything shown by one: the stored label 1 prints as 0, the predicted class 1
  // as 0, and the columns run from p0 to p6. The invalid label becomes an empty cell, because a
  // printed 0 would now read as a proper class.
  EXPECT_EQ(from_zero.out, "index,label,split,predicted,p0,p1,p2,p3,p4,p5,p6\n0,0,test,0" + sevenths + "1,1,test,0" +
                               sevenths + "2,2,test,0" + sevenths + "3,,none,0" + sevenths);
}

TEST_F(ToolWithZeroModel, InspectModelFiguresByHand) {
  const RunResult result = run_tool({"inspect", model_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The column heading and the first row are searched for as one text, which also fixes w1 as the
  // first view. A constant array has min, max and mean equal and a standard deviation of 0.
  EXPECT_NE(
      result.out.find("view     count            min            max           mean            std    nan    inf\n"
                      "w1     1175082              0              0              0              0      0      0\n"),
      std::string::npos)
      << result.out;
  EXPECT_NE(
      result.out.find("\nb3           7              0              0              0              0      0      0\n"),
      std::string::npos);
}

TEST_F(ToolWithZeroModel, UnusableModelsAndInputsExitWith1) {
  // Only the version differs from a proper header, and the file has its full size, so the refusal
  // can come from the version alone.
  ModelFileHeader version2 = make_model_file_header();
  version2.version = 2;
  write_model(dir_.file("v2.bin"), version2);
  // One byte short is the closest case to a whole file, and the message must give both sizes:
  // 20,000,027 found and 20,000,028 expected.
  write_model(dir_.file("short.bin"), make_model_file_header(), MODEL_FILE_BYTES - 1);
  const std::string none = dir_.file("none.bin");
  const std::string csv = dir_.file("t.csv");
  // One small table with commas and one with tabs, since both count as looking like CSV.
  write_text(csv, "x1,x2,label\n1,2,3\n");
  write_text(dir_.file("t.txt"), "x1\tx2\tlabel\n1\t2\t3\n");
  // The data file given as a model is called "not a model file" although it is also far too small:
  // what it is gets reported before its length. In the CSV cases the suggested output name swaps
  // the ending, so t.csv and t.txt both become t.mvd.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"eval", "--model", none, "--input", data_},
       "morvane-tool eval: cannot open model '" + none + "': No such file or directory\n"},
      {{"eval", "--model", data_, "--input", data_}, "morvane-tool eval: '" + data_ + "' is not a model file\n"},
      {{"eval", "--model", dir_.file("v2.bin"), "--input", data_},
       "morvane-tool eval: '" + dir_.file("v2.bin") + "' is a model file of another version or shape\n"},
      {{"predict", "--model", dir_.file("short.bin"), "--input", data_},
       "morvane-tool predict: '" + dir_.file("short.bin") +
           "' is cut short: 20000027 bytes, a model file holds 20000028\n"},
      {{"inspect", dir_.file("short.bin")},
       "morvane-tool inspect: '" + dir_.file("short.bin") +
           "' is cut short: 20000027 bytes, a model file holds 20000028\n"},
      {{"eval", "--model", model_, "--input", model_},
       "morvane-tool eval: '" + model_ + "' is not a training-data file (bad or short 32-byte header)\n"},
      // A CSV where training data belongs is named with the line that converts it.
      {{"eval", "--model", model_, "--test", csv},
       "morvane-tool eval: '" + csv + "' is not a training-data file (bad or short 32-byte header); it looks like " +
           "CSV: 'morvane-tool from-csv --in " + csv + " --out " + dir_.file("t") + ".mvd' makes one of it\n"},
      {{"predict", "--model", model_, "--test", dir_.file("t.txt")},
       "morvane-tool predict: '" + dir_.file("t.txt") + "' is not a training-data file (bad or short 32-byte " +
           "header); it looks like CSV: 'morvane-tool from-csv --in " + dir_.file("t.txt") + " --out " +
           dir_.file("t") + ".mvd' makes one of it\n"},
      {{"train", "--input", csv, "--output", dir_.file("m2.bin")},
       "morvane-tool train: '" + csv + "' is not a training-data file (bad or short 32-byte header); it looks like " +
           "CSV: 'morvane-tool from-csv --in " + csv + " --out " + dir_.file("t") + ".mvd' makes one of it\n"},
      {{"eval", "--model", model_, "--input", data_, "--no-validation"},
       "morvane-tool eval: no valid record of '" + data_ +
           "' on the validation side (--no-validation leaves no validation side)\n"},
      {{"predict", "--model", model_, "--input", data_, "--out", dir_.file("no/p.csv")},
       "morvane-tool predict: cannot create '" + dir_.file("no/p.csv") + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Each case ends with exit code 1, prints nothing on standard output and gives exactly one
    // message, without the --help hint that mistakes in the command line get.
    const RunResult result = run_tool(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// predict refuses an output that is its model or its data; the inputs keep
// every byte.
TEST_F(ToolWithZeroModel, PredictNeverWritesOverItsInputs) {
  const std::string destroy = "; writing it would destroy it\nTry 'morvane-tool predict --help'.\n";
  // The output is named once as the model and once as the data, since either would be lost if
  // predict opened it for writing before looking at it.
  const struct {
    std::string input, out, err;
  } cases[] = {
      {data_, model_, "morvane-tool predict: --out '" + model_ + "' is the input '" + model_ + "'" + destroy},
      {data_, data_, "morvane-tool predict: --out '" + data_ + "' is the input '" + data_ + "'" + destroy},
  };
  for (const auto& c : cases) {
    // The contents are read before the run, so the comparison afterwards covers the bytes
    // themselves. A refusal that came only after the file had been emptied would pass the exit
    // code and message checks but not this one.
    const auto model_bytes = fixtures::read_bytes(model_), data_bytes = fixtures::read_bytes(c.input);
    const RunResult result =
        tool_support::run_tool_limited({"predict", "--model", model_, "--input", c.input, "--out", c.out});
    // The clash lies in the arguments, so it ends with 2, like other mistakes in the command line.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(fixtures::read_bytes(model_) == model_bytes);
    EXPECT_TRUE(fixtures::read_bytes(c.input) == data_bytes);
  }
}

// A pipe or a device where a file is read more than once or measured first
// (a model, inspect's file, the column names beside the data) is refused at
// once with the reason, never waited on; the training data itself is read
// once, so a pipe there is read whole.
TEST_F(ToolWithZeroModel, PipesAndDevicesAreRefusedAtOnce) {
  // Nobody writes to this pipe, so a plain open for reading would block without end.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto run_briefly = [](const std::vector<std::string>& args) {
    // The time limit turns a tool that waits on the pipe into a failed check instead of a test run
    // that hangs.
    return fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .timeout_seconds = 10});
  };
  const std::string not_regular = "' is not a regular file\n";
  // /dev/zero stands for the opposite trouble: it opens at once and yields bytes without end, so
  // reading it to the end or measuring it cannot work.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"eval", "--model", fifo, "--input", data_}, "morvane-tool eval: '" + fifo + not_regular},
      {{"predict", "--model", "/dev/zero", "--input", data_}, "morvane-tool predict: '/dev/zero" + not_regular},
      {{"export", "--model", fifo, "--out", dir_.file("m.npz")}, "morvane-tool export: '" + fifo + not_regular},
      {{"inspect", fifo}, "morvane-tool inspect: '" + fifo + not_regular},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0]);
    const RunResult result = run_briefly(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // As a shell hands over "<(cat model.bin)": refused, never "cannot read
  // model ...: Success"; the data through a pipe works.
  const RunResult piped = fixtures::run(
      {.program = "/bin/bash",
       .args = {"-c", "exec \"$0\" eval --model <(cat \"$1\") --input \"$2\"", MORVANE_TOOL_PATH, model_, data_},
       .timeout_seconds = 10});
  EXPECT_EQ(piped.exit_code, 1);
  // Bash picks the number after /dev/fd/, so only the beginning and the end of the message are
  // compared.
  EXPECT_TRUE(piped.err.starts_with("morvane-tool eval: '/dev/fd/") && piped.err.ends_with(not_regular)) << piped.err;
  // The tool and the two paths are passed as $0, $1 and $2 and not pasted into the script, so
  // their characters need no quoting.
  const RunResult data_piped = fixtures::run(
      {.program = "/bin/bash",
       .args = {"-c", "exec \"$0\" eval --model \"$1\" --input <(cat \"$2\")", MORVANE_TOOL_PATH, model_, data_},
       .timeout_seconds = 10});
  EXPECT_EQ(data_piped.exit_code, 0) << data_piped.err;
  const std::string direct = run_tool({"eval", "--model", model_, "--input", data_}).out;
  // The lines above "Accuracy" name the input, which is /dev/fd/... in one run and the file in the
  // other; from there on the reports must be the same.
  EXPECT_EQ(data_piped.out.substr(data_piped.out.find("Accuracy")), direct.substr(direct.find("Accuracy")));

  // A pipe where the column names would be: left aside with a note.
  ASSERT_EQ(::mkfifo((data_ + ".names").c_str(), 0644), 0);
  // Both commands look for column names in "<data>.names". The names are an extra, so a pipe there
  // costs only a note and the command still ends with 0.
  for (const std::string command : {"to-csv", "predict"}) {
    SCOPED_TRACE(command);
    const RunResult result =
        run_briefly(command == "to-csv" ? std::vector<std::string>{"to-csv", "--in", data_}
                                        : std::vector<std::string>{"predict", "--model", model_, "--test", data_});
    EXPECT_EQ(result.exit_code, 0);
    const std::string note =
        "morvane-tool " + command + ": note: '" + data_ + ".names' is not a regular file; left aside\n";
    // Only the beginning of standard error is compared, so further lines after the note are
    // allowed.
    EXPECT_EQ(result.err.substr(0, note.size()), note);
  }
}

// Classes imported from 0 are recorded beside the data ("<data>.label-base"
// holds "0"), and every command shows them from 0 by default: eval, inspect,
// to-csv (which then reads back with --label-base 0 to the same bytes) and
// predict; --label-base overrides it wherever labels are shown.
TEST(ToolLabelBase, ClassesImportedFromZeroAreShownFromZeroEverywhere) {
  TempDir dir;
  // Builds the heading f1,f2,...,label with as many columns as the model has inputs, so the test
  // follows INPUT_SIZE.
  std::string header;
  for (int f = 1; f <= INPUT_SIZE; ++f) {
    header += 'f';
    header += std::to_string(f);
    header += ',';
  }
  header += "label\n";
  // The value 0.5 is exact in binary and prints as 0.5 again, which lets the exported CSV be
  // compared with the first one as text.
  auto row = [](int label) {
    std::string text;
    for (int f = 0; f < INPUT_SIZE; ++f) text += "0.5,";
    return text + std::to_string(label) + "\n";
  };
  std::string csv = header;
  // Fourteen rows give each of the labels 0 to 6 twice, so each class has a support of 2 and a
  // share of 2/14 = 14.3%.
  for (int n = 0; n < 14; ++n) csv += row(n % 7);
  write_text(dir.file("a.csv"), csv);
  const std::string data = dir.file("a.mvd"), model = dir.file("zero.bin");
  write_model(model);
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("a.csv"), "--out", data, "--label-base", "0"}).exit_code, 0);
  EXPECT_EQ(text_of(data + ".label-base"), "0\n");

  const RunResult eval = run_tool({"eval", "--model", model, "--test", data});
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  // The zero model predicts the first class, which is now shown as 0: both records of class 0 land
  // in the first column. The search text spans the heading and the first row, so both must be
  // renumbered together.
  EXPECT_NE(eval.out.find("true\\pred      0      1      2      3      4      5      6\n        0      2      0"),
            std::string::npos)
      << eval.out;
  EXPECT_NE(eval.out.find("\n           6         -    0.0000"), std::string::npos) << eval.out;
  const RunResult eval_json = run_tool({"eval", "--model", model, "--test", data, "--json"});
  EXPECT_NE(eval_json.out.find("\"class\": 0,"), std::string::npos);
  // An option on the command line wins over the recorded base, and the columns run from 1 to 7
  // again.
  const RunResult from_one = run_tool({"eval", "--model", model, "--test", data, "--label-base", "1"});
  EXPECT_NE(from_one.out.find("true\\pred      1      2      3      4      5      6      7\n"), std::string::npos);

  const RunResult inspect = run_tool({"inspect", data});
  EXPECT_NE(inspect.out.find("Per class:  0: 2 (14.3%)  1: 2"), std::string::npos) << inspect.out;
  EXPECT_NE(run_tool({"inspect", data, "--json"}).out.find("\"label_base\": 0,"), std::string::npos);
  EXPECT_NE(run_tool({"inspect", data, "--label-base=1"}).out.find("Per class:  1: 2"), std::string::npos);

  const RunResult exported = run_tool({"to-csv", "--in", data, "--out", dir.file("b.csv")});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  // No --label-base is given to to-csv. Had it ignored the record, the labels would come out as 1
  // to 7 and the text would differ from the first CSV.
  EXPECT_EQ(text_of(dir.file("b.csv")), csv);
  ASSERT_EQ(
      run_tool({"from-csv", "--in", dir.file("b.csv"), "--out", dir.file("b.mvd"), "--label-base", "0"}).exit_code, 0);
  // Equal bytes mean that the stored labels do not depend on how they are shown: the base affects
  // only reading from and writing to text.
  EXPECT_EQ(fixtures::read_bytes(dir.file("b.mvd")), fixtures::read_bytes(data));

  const RunResult predicted = run_tool({"predict", "--model", model, "--test", data, "--max-samples", "2"});
  const std::string sevenths = ",0.14285715,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715,0.14285715\n";
  EXPECT_EQ(predicted.out,
            "index,label,split,predicted,p0,p1,p2,p3,p4,p5,p6\n0,0,test,0" + sevenths + "1,1,test,0" + sevenths);

  // report's per-class rows, in the data's base unless --label-base says otherwise.
  for (const auto& [option, first, absent] : {std::tuple{"--quiet", "<tr><td>0</td>", "<tr><td>7</td>"},
                                              {"--label-base=1", "<tr><td>7</td>", "<tr><td>0</td>"}}) {
    // In the first round --quiet merely fills the place of the option and leaves the labels alone,
    // so the recorded base 0 applies: the rows run from 0 to 6 and none is headed 7. With base 1
    // they run from 1 to 7 and none is headed 0.
    const RunResult report =
        run_tool({"report", "--model", model, "--test", data, "--no-importance", "--out", dir.file("r.html"), option});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    const std::string page = text_of(dir.file("r.html"));
    EXPECT_NE(page.find(first), std::string::npos) << option;
    EXPECT_EQ(page.find(absent), std::string::npos) << option;
  }

  // A later import from 1 drops the record; a record of another shape is left aside.
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("b.csv"), "--out", data, "--label-base", "0"}).exit_code, 0);
  // Label 7 is valid only when classes count from 1, which is the base from-csv assumes when none
  // is given.
  write_text(dir.file("one.csv"), header + row(7));
  ASSERT_EQ(run_tool({"from-csv", "--in", dir.file("one.csv"), "--out", data}).exit_code, 0);
  // A record left over from the earlier import would show this label 7 as 6, so the import has to
  // remove it.
  EXPECT_FALSE(std::filesystem::exists(data + ".label-base"));
  write_text(data + ".label-base", "2\n");
  const RunResult odd = run_tool({"inspect", data});
  EXPECT_EQ(odd.err,
            "morvane-tool inspect: note: '" + data + ".label-base' does not hold a label base (0 or 1); left aside\n");
  // With the odd record left aside the base falls back to 1. The only record has label 7, so class
  // 1 is listed first with a count of 0.
  EXPECT_NE(odd.out.find("Per class:  1: 0 (0.0%)"), std::string::npos) << odd.out;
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
    // Writes to /dev/full fail with ENOSPC. Short output may sit in a buffer until the end, so a
    // command has to check the final flush as well, or it would exit with 0 after losing its
    // result.
    const RunResult result = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .stdout_path = "/dev/full"});
    EXPECT_EQ(result.exit_code, 1);
    // The reason is taken from strerror and not spelled out, so the comparison follows the wording
    // of the C library.
    EXPECT_EQ(result.err,
              "morvane-tool " + args[0] + ": cannot write to standard output: " + std::strerror(ENOSPC) + "\n");
  }
}

// The JSON of eval names paths of any bytes in valid UTF-8.
TEST_F(ToolWithZeroModel, EvalJsonNamesAPathOfAnyBytesInValidUtf8) {
  // Neither byte is valid UTF-8 here: 0x80 is a continuation byte with nothing before it, and 0xC3
  // opens a pair that the full stop does not complete. Each is replaced on its own, so two U+FFFD
  // stand in the JSON.
  const std::string odd = dir_.file("m\x80\xc3.bin");
  // A copy under the odd name is needed because eval has to open the file by its real bytes; only
  // the name shown in the JSON is altered.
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
  // Byte 0x07 is a control character and disappears from the title, while 0xFF cannot occur in
  // UTF-8 and becomes U+FFFD. Without --title the log's path stands in the title.
  const std::string log = dir.file("run\x07\xff.log");
  write_text(log, "Epoch 1 complete: trained=10 loss=1.000000, validation=1/2 (50.00%)\n");
  // The second title uses octal escapes, which end after three digits; written as \x01b the letter
  // b would be read as a hex digit. Only the escape byte itself is dropped, so "[31m" stays, the
  // tab is allowed in XML and stays, and 0300 is not valid UTF-8. In the third, U+FFFF is properly
  // encoded but not allowed in XML, so it is left out and not replaced.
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
    // The end of the opening tag and the closing tag are part of the search, so the title must
    // match in full, with nothing before or after it.
    EXPECT_NE(svg.find("font-size=\"16\">" + c.title + "</text>"), std::string::npos) << svg.substr(0, 400);
  }
}

}  // namespace
