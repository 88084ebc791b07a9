// End-to-end tests of morvane-tool report and importance: the page's numbers
// against eval's, the history read from each kind of file, importance that
// finds the columns a model uses and repeats itself, and bad input refused
// in one line with nothing left at --out. (The page in a real browser:
// tests/browser.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using tool_support::count_of;
using tool_support::run_tool;

// Columns 5 and 17 carry the label: their signs pick one of classes 1 to 4.
constexpr int SIGNAL_A = 4, SIGNAL_B = 16;

// A model that reads only those two columns: four first-layer units for the
// two signs of each, passed on by four second-layer units, and class scores
// that add the matching pair, so the right class scores 2 and no other more
// than 1.
void write_signal_model(const std::string& path) {
  // Every weight and bias not set below stays 0, so the other columns, units and classes add
  // nothing to a score. The tests that count idle units and expect zero importance rest on this.
  std::vector<float> params(PARAMETER_COUNT, 0.0f);
  // Each lambda returns a reference into params, so the assignments below write the weights in
  // place. A layer's weights lie row by row, one row for each receiving unit: unit 2, column 16 is
  // at W1_OFFSET + 2 * INPUT_SIZE + 16.
  const auto w1 = [&](int unit, int column) -> float& { return params[W1_OFFSET + unit * INPUT_SIZE + column]; };
  const auto w2 = [&](int unit, int from) -> float& { return params[W2_OFFSET + unit * HIDDEN1_SIZE + from]; };
  const auto w3 = [&](int k, int from) -> float& { return params[W3_OFFSET + k * HIDDEN2_SIZE + from]; };
  // A unit that passes on only positive sums can show one sign of a column, so each signal takes
  // two units: 0 and 1 for plus and minus of SIGNAL_A, 2 and 3 for plus and minus of SIGNAL_B.
  w1(0, SIGNAL_A) = 1, w1(1, SIGNAL_A) = -1, w1(2, SIGNAL_B) = 1, w1(3, SIGNAL_B) = -1;
  for (int u = 0; u < 4; ++u) w2(u, u) = 1;
  // Row k names the two units that stand for class k, in the order of the label formula in
  // signal_records. With A negative and B positive, units 1 and 2 fire: row 1 scores 2, rows 0 and
  // 3 score 1, row 2 scores 0. The label there is 1 + 1 + 0 = 2, which is index 1. Changing the
  // order here or there breaks the match.
  const int pairs[4][2] = {{0, 2}, {1, 2}, {0, 3}, {1, 3}};
  for (int k = 0; k < 4; ++k) w3(k, pairs[k][0]) = w3(k, pairs[k][1]) = 1;
  const ModelFileHeader header = make_model_file_header();
  // The image is the header followed at once by the parameters as raw floats. MODEL_FILE_BYTES has
  // to cover both, or the second copy would run past the vector.
  std::vector<unsigned char> image(MODEL_FILE_BYTES);
  std::memcpy(image.data(), &header, sizeof header);
  std::memcpy(image.data() + sizeof header, params.data(), params.size() * sizeof(float));
  fixtures::write_bytes(path, image);
}

// Records whose label follows the two signal columns, noise elsewhere; every
// `flip`-th label is 5 instead, a class the model never predicts.
std::vector<fixtures::Record> signal_records(int count, int flip) {
  std::vector<fixtures::Record> records(count);
  // The fixed start makes each call with the same arguments return the same records, so expected
  // figures do not change between runs.
  std::uint32_t state = 12345;
  // The state wraps modulo 2^32, as unsigned arithmetic does. Its upper 24 bits, 0 to 2^24 - 1,
  // fit a float exactly; divided by 2^23 and lowered by 1 they give values from -1 up to, but not
  // including, 1.
  const auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  };
  for (int n = 0; n < count; ++n) {
    // All columns take noise first, and the two signal columns are then overwritten with exactly
    // -1 or 1. In the other order the noise would wipe out the signal.
    for (float& x : records[n].features) x = noise();
    const bool a = noise() < 0, b = noise() < 0;
    records[n].features[SIGNAL_A] = a ? -1.0f : 1.0f;
    records[n].features[SIGNAL_B] = b ? -1.0f : 1.0f;
    // A flip of 0 turns the relabelling off, and testing it first keeps n % flip from dividing by
    // zero. Record 0 is always relabelled when flip is set: 160 records with a flip of 9 give
    // label 5 to records 0, 9, ... 153, 18 in all. Otherwise a adds 1 and b adds 2, so both
    // negative gives 4.
    records[n].label = flip != 0 && n % flip == 0 ? 5 : 1 + (a ? 1 : 0) + (b ? 2 : 0);
  }
  return records;
}

// Each test gets its own folder with a freshly written model and data file, so a test may
// overwrite the data or put a run record beside the model without touching another test.
class ToolReport : public ::testing::Test {
 protected:
  void SetUp() override {
    write_signal_model(model_);
    // The 18 labels of 5 are the model's only mistakes, so accuracy over all records is 142 / 160
    // = 0.8875 and the confusion matrix has entries off its diagonal.
    fixtures::write_dataset(data_, signal_records(160, 9));
  }
  // dir_ has to stay the first member: members are initialised in the order of declaration, and
  // the paths below are built from it.
  TempDir dir_;
  const std::string model_ = dir_.file("m.bin"), data_ = dir_.file("d.mvd"), page_ = dir_.file("r.html");
};

// The figures of eval --json: each match of "key": value, in order.
std::vector<std::string> json_values(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  // The opening quote keeps a key from matching the tail of a longer one. A value ends at a comma,
  // a line break or a closing bracket, so this suits numbers and null, not strings that hold
  // commas. The key goes into the pattern unescaped.
  const std::regex pattern("\"" + key + "\": ([^,\\n\\]]+)");
  // The iterator keeps a pointer to the regex and walks the string itself, so both must outlive
  // the loop; a temporary pattern would not do.
  for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern); it != std::sregex_iterator(); ++it)
    values.push_back((*it)[1]);
  return values;
}

// Brings a figure of eval's JSON to the form the page uses: 0.5 becomes "0.5000", and null, a
// figure that has no value, becomes a dash.
std::string four_places(const std::string& json_number) {
  if (json_number == "null") return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", std::stod(json_number));
  return text;
}

TEST_F(ToolReport, ThePagesNumbersAreThoseOfEval) {
  const RunResult eval = run_tool({"eval", "--model", model_, "--input", data_, "--split", "all", "--json"});
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  const RunResult report = run_tool({"report", "--model", model_, "--input", data_, "--split", "all", "--records", "40",
                                     "--out", page_, "--threads", "3", "--quiet"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_EQ(report.out, "Wrote " + page_ + "\n");
  EXPECT_EQ(report.err, "");
  const std::string page = text_of(page_);
  EXPECT_TRUE(tool_support::is_xml_text(page));

  // Accuracy and loss, then each class's row of the table.
  const std::string accuracy = four_places(json_values(eval.out, "accuracy")[0]);
  // The tag before the number and the bracket after it pin the whole figure, so a longer number
  // that merely contains it does not pass.
  EXPECT_NE(page.find("<dd>" + accuracy + " ("), std::string::npos) << accuracy;
  char loss[32];
  std::snprintf(loss, sizeof loss, "%.6f", std::stod(json_values(eval.out, "mean_loss")[0]));
  EXPECT_NE(page.find(std::string("<dd>") + loss + "</dd>"), std::string::npos) << loss;
  const auto precision = json_values(eval.out, "precision"), recall = json_values(eval.out, "recall"),
             f1 = json_values(eval.out, "f1"), support = json_values(eval.out, "support"),
             predicted = json_values(eval.out, "predicted");
  // The row is searched for as one string, so the figures must stand together, in this order and
  // beside the right class. The JSON lists are indexed from 0 while the page numbers classes from
  // 1. Support and predicted are counts and are compared as eval prints them, without rounding.
  for (int k = 0; k < 7; ++k) {
    const std::string row = "<tr><td>" + std::to_string(k + 1) + "</td><td>" + four_places(precision[k]) + "</td><td>" +
                            four_places(recall[k]) + "</td><td>" + four_places(f1[k]) + "</td><td>" + support[k] +
                            "</td><td>" + predicted[k] + "</td></tr>";
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }
  // Every cell of the confusion matrix, as the heat map's tooltips give it.
  const std::regex row_pattern("\\[(\\d+), (\\d+), (\\d+), (\\d+), (\\d+), (\\d+), (\\d+)\\]");
  int r = 0;
  for (auto it = std::sregex_iterator(eval.out.begin(), eval.out.end(), row_pattern); it != std::sregex_iterator();
       ++it, ++r) {
    for (int c = 0; c < 7; ++c) {
      const std::string cell =
          "<title>" + std::to_string(r + 1) + " \u2192 " + std::to_string(c + 1) + ": " + (*it)[c + 1].str();
      EXPECT_NE(page.find(cell), std::string::npos) << cell;
    }
  }
  // Without this count the loop above would pass when the pattern matched no row at all.
  EXPECT_EQ(r, 7);
  // Only the model's four units of each layer ever fire.
  EXPECT_NE(page.find("<dt>Layer 1 units never active</dt><dd>3887 of 3891: 5, 6, 7,"), std::string::npos);
  // The page numbers units from 1. write_signal_model sets units 0 to 3, shown as 1 to 4, so the
  // idle ones start at 5 and number 980 - 4 = 976, as 3891 - 4 = 3887 above.
  EXPECT_NE(page.find("<dt>Layer 2 units never active</dt><dd>976 of 980: 5, 6, 7,"), std::string::npos);
  for (const char* id : {"run", "curves", "confusion", "classes", "calibration", "importance", "model"}) {
    EXPECT_EQ(count_of(page, std::string("<section id=\"") + id + "\">"), 1u) << id;
  }
  EXPECT_EQ(count_of(page, "<script"), 0u);
  // Equal counts mean that the SVG namespace declarations account for every such address in the
  // page.
  EXPECT_EQ(count_of(page, "http://"), count_of(page, "xmlns=\"http://www.w3.org/2000/svg\""));
}

TEST_F(ToolReport, ImportanceFindsTheColumnsThatCarryTheLabelAndRepeatsItself) {
  // Replaces the data of SetUp with records that have no relabelled ones. The model then gets
  // every label right, which gives the baseline accuracy of 1 and lets a shuffled noise column
  // show a drop of exactly 0.
  fixtures::write_dataset(data_, signal_records(160, 0));
  const std::vector<std::string> base = {"importance", "--model", model_, "--test", data_, "--records", "100"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  };
  const RunResult one = with({"--csv", "--threads", "1"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  const RunResult three = with({"--csv", "--threads", "3"});
  EXPECT_EQ(three.out, one.out);  // the same bytes on any thread count
  const std::vector<std::string> lines = fixtures::lines_of(one.out);
  // One heading line and one line for each of the 302 columns.
  ASSERT_EQ(lines.size(), 303u);
  EXPECT_EQ(lines[0], "rank,column,name,accuracy_drop,loss_rise,accuracy,mean_loss");
  // The two signal columns first; shuffling any other changes nothing at all.
  std::vector<std::string> top = {lines[1].substr(0, lines[1].find(",f")), lines[2].substr(0, lines[2].find(",f"))};
  std::sort(top.begin(), top.end());
  // Columns are numbered from 1 here, so SIGNAL_A and SIGNAL_B, 4 and 16, appear as 5 and 17.
  // Column 5 has to hold rank 1 and column 17 rank 2.
  EXPECT_EQ(top, (std::vector<std::string>{"1,5", "2,17"}));
  // The three figures are accuracy_drop, loss_rise and accuracy. They can be exact because the
  // weights from these columns are 0: whatever value a shuffle moves in, the scores stay the same.
  for (std::size_t n = 3; n < lines.size(); ++n) EXPECT_NE(lines[n].find(",0,0,1,"), std::string::npos) << lines[n];

  const RunResult json = with({"--json", "--seed", "7"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  EXPECT_EQ(with({"--json", "--seed", "7"}).out, json.out);
  EXPECT_NE(with({"--json", "--seed", "8"}).out, json.out);  // another shuffle
  const RunResult text = with({"--top", "2"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(fixtures::lines_of(text.out).size(), 7u) << text.out;
  EXPECT_NE(text.out.find("Baseline: accuracy 1.0000"), std::string::npos) << text.out;
}

// The metrics file of a run that was resumed and stopped early, and the run
// record beside the model, found without an option.
TEST_F(ToolReport, TheHistoryComesFromAMetricsFileOrTheRunRecord) {
  // Left open after the options, so that each use adds its own "resumed_at" and closes the object.
  // The same text thus serves for the first start and for the resumed one.
  const std::string run_line =
      R"({"type":"run","version":"1.0.0","input":{"path":"d.mvd","bytes":123,"sha256":"abc123"},)"
      R"("validation_data":null,"output":"m.bin","options":{"epochs":4,"learning_rate":5e-05,"threads":8},)";
  // std::to_string writes six decimals, and the validation loss is the training loss plus 0.1:
  // epoch 2 with a loss of 1.0 gives "1.000000" and "1.100000". The last matches the best_value of
  // 1.1 in the "end" line below.
  const auto epoch = [](int n, double loss, double accuracy, bool best) {
    return R"({"type":"epoch","epoch":)" + std::to_string(n) + R"(,"trained":900,"train_loss":)" +
           std::to_string(loss) + R"(,"validation_records":100,"correct":80,"accuracy":)" + std::to_string(accuracy) +
           R"(,"validation_loss":)" + std::to_string(loss + 0.1) + R"(,"best":)" + (best ? "true" : "false") +
           R"(,"seconds":1.25,"samples_per_second":720.0})" + "\n";
  };
  const std::string metrics = dir_.file("metrics.jsonl");
  write_text(metrics,
             run_line + R"("resumed_at":null})" + "\n" + epoch(1, 1.2, 0.7, true) + epoch(2, 1.0, 0.8, true) +
                 run_line + R"("resumed_at":{"epoch":2,"record":0}})" + "\n" + epoch(3, 0.9, 0.78, false) +
                 R"({"type":"end","reason":"early_stop","epochs":3,"best_epoch":2,"best_value":1.1,"seconds":75.5})" +
                 "\n");
  const RunResult result = run_tool({"report", "--model", model_, "--metrics", metrics, "--out", page_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string page = text_of(page_);
  // Threads has its own row and is missing from the list of options. The 75.5 seconds of the "end"
  // line show as 1 min 15 s, the half second dropped. No data file was given, so the page says so
  // in place of figures.
  for (const char* shown : {"<dd>d.mvd (123 bytes, SHA-256 abc123)</dd>", "<dt>Threads</dt><dd>8</dd>",
                            "<dd>epochs=4, learning_rate=5e-05</dd>", "<dt>Wall time</dt><dd>1 min 15 s</dd>",
                            "<dt>Ended</dt><dd>early_stop</dd>", "<dt>Best epoch</dt><dd>2</dd>",
                            "<title>best epoch 2</title>", "No data given"}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
  // The file has two "run" lines, but only the one whose resumed_at is not null counts as a
  // resume. The three points per curve below show that epochs from both sides of it are drawn as
  // one history.
  EXPECT_EQ(count_of(page, "class=\"resume\""), 1u);
  EXPECT_EQ(count_of(page, "class=\"early-stop\""), 1u);
  EXPECT_EQ(count_of(page, "class=\"validation-loss-point\""), 3u);
  EXPECT_EQ(count_of(page, "class=\"accuracy-point\""), 3u);

  // The record has to be named after the model with ".json" added, as the next command gives no
  // --metrics. Its one epoch has a null accuracy, which is why the page is expected to say that
  // none was validated.
  write_text(model_ + ".json",
             R"({"version":"1.0.0","status":"completed","reason":"every epoch done","input":{"path":"d.mvd"},)"
             R"("options":{"epochs":1},"epochs":[{"epoch":1,"trained":9,"train_loss":1.5,"accuracy":null}],)"
             R"("best":null,"wall_seconds":3.5})");
  const RunResult record = run_tool({"report", "--model", model_, "--out", page_});
  ASSERT_EQ(record.exit_code, 0) << record.err;
  const std::string from_record = text_of(page_);
  for (const char* shown : {"(run record)", "<dd>completed: every epoch done</dd>", "<dt>Epochs</dt><dd>1</dd>",
                            "The history is the run record beside the model.", "No epoch was validated"}) {
    EXPECT_NE(from_record.find(shown), std::string::npos) << shown;
  }

  // Counts no record could hold are left out, not cast.
  write_text(metrics, run_line + R"("resumed_at":null})" + "\n" +
                          R"({"type":"epoch","epoch":1,"trained":1e300,"train_loss":1.0,"validation_records":-1e30,)"
                          R"("correct":0.5,"accuracy":0.5,"validation_loss":1.0,"best":true})" +
                          "\n" + R"({"type":"end","reason":"completed","epochs":1,"best_epoch":9.9e23,"seconds":1})" +
                          "\n");
  // Converting a double to an integer type that cannot hold it is undefined in C++, so such counts
  // must be dropped before any cast. The report still has to succeed with what is left.
  const RunResult forged = run_tool({"report", "--model", model_, "--metrics", metrics, "--out", page_});
  ASSERT_EQ(forged.exit_code, 0) << forged.err;
  // 9.9e23 is beyond any 64-bit integer, so the row has to be absent, not filled with some other
  // number.
  EXPECT_EQ(text_of(page_).find("<dt>Best epoch</dt>"), std::string::npos);
}

TEST_F(ToolReport, BadInputIsRefusedInOneLineAndLeavesNothing) {
  const std::string short_model = dir_.file("short.bin"), metrics = dir_.file("metrics.jsonl"),
                    no_run = dir_.file("no_run.jsonl"), record = dir_.file("record.json"),
                    long_log = dir_.file("long.log");
  fixtures::write_bytes(short_model, {'M', 'V'});
  write_text(metrics, "{\"type\":\"run\"}\n{\"type\":\"epoch\",\"epoch\":1,\"train_loss\":1.0}\n{\"type\":\"epo\n");
  write_text(no_run, "{\"type\":\"epoch\",\"epoch\":1,\"train_loss\":1.0}\n");
  // Spread over several lines so that the error can be seen to name the line of the faulty epoch,
  // 3, and not just the file.
  write_text(record, "{\n  \"status\": \"completed\",\n  \"epochs\": [{\"epoch\": 1}]\n}\n");
  // The first line is a sound epoch line; the second has 2^21 = 2097152 characters, twice the
  // limit of 1048576.
  write_text(long_log, "Epoch 1 complete: trained=9 loss=1.0\n" + std::string(1 << 21, 'x') + "\n");
  // The writer never names a member twice: every reader of a run record refuses one that does.
  const std::string twice = dir_.file("twice.json");
  write_text(twice, R"({"status": "completed", "epochs": [{"epoch": 1, "epoch": 2}]})");
  // err is only the start of the expected message, without the program's name. Some entries stop
  // short of the full text, such as the one for data that cannot be opened.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--model", dir_.file("none.bin")}, "cannot open model '" + dir_.file("none.bin") + "': No such file"},
      {{"--model", short_model}, "'" + short_model + "' is not a model file"},
      {{"--model", model_, "--input", dir_.file("none.mvd")}, "cannot open training data '" + dir_.file("none.mvd")},
      {{"--model", model_, "--test", model_}, "'" + model_ + "' is not a training-data file"},
      {{"--model", model_, "--metrics", metrics}, metrics + ":3: not a JSON line: string without its closing quote"},
      {{"--model", model_, "--metrics", no_run}, no_run + ":1: a metrics file starts with its \"run\" line"},
      {{"--model", model_, "--metrics", record}, record + ":3: an epoch without a number 'train_loss'"},
      {{"--model", model_, "--log", long_log}, long_log + ":2: line is longer than 1048576 bytes"},
      {{"--model", model_, "--metrics", twice},
       twice + ": not a run record of morvane-tool train: the member \"epoch\" is given twice"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"report", "--out", page_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run_tool(args);
    EXPECT_EQ(result.exit_code, 1) << c.err;
    EXPECT_EQ(result.out, "");
    // rfind from position 0 can match only at the very start, so this tests for a prefix. The
    // count of line breaks below then holds the whole message to one line.
    EXPECT_EQ(result.err.rfind("morvane-tool report: " + c.err, 0), 0u) << result.err;
    EXPECT_EQ(count_of(result.err, "\n"), 1u) << result.err;
    // All cases share one page_ and none may create it, so a page left by any case fails the test
    // there.
    EXPECT_FALSE(std::filesystem::exists(page_));
    EXPECT_FALSE(std::filesystem::exists(page_ + ".tmp"));
  }
  // eval looks beside the model for a run record unasked. A bad one costs only a note and the run
  // goes on, while report, given the same file through --metrics above, refuses it.
  std::filesystem::copy_file(twice, model_ + ".json");
  const RunResult eval = run_tool({"eval", "--model", model_, "--test", data_});
  EXPECT_EQ(eval.exit_code, 0) << eval.err;
  EXPECT_EQ(eval.err, "morvane-tool eval: note: '" + model_ +
                          ".json' is not a run record of morvane-tool train; the model is used without it\n");
  std::filesystem::remove(model_ + ".json");

  const RunResult both = run_tool({"report", "--model", model_, "--metrics", metrics, "--log", long_log});
  // Each of the two files is refused with exit code 1 when given alone. Code 2 and the hint show
  // that the clash of options is reported ahead of anything wrong in their contents.
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "morvane-tool report: give --metrics or --log, not both\nTry 'morvane-tool report --help'.\n");
}

}  // namespace
