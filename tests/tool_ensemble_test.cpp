// eval and predict with several --model options: the models used as one, by
// the mean of their softmax probabilities added in the order given, checked
// bit for bit against each model's own forward pass computed here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "model/forward.h"
#include "model/model_file.h"
#include "support/bits.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::write_text;
using tool_support::run_tool;

// The fields of a CSV line.
std::vector<std::string> fields(const std::string& line) {
  // Commas always split, with no regard to quotes. "a,b," gives "a", "b" and an empty third field,
  // and an empty line gives one empty field, because the piece after the last comma is pushed once
  // the loop ends.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(line.substr(start, comma - start));
  }
  out.push_back(line.substr(start));
  return out;
}

// `predicted` counts classes from 1, in the same numbering as `label`, so the two compare
// directly. `probabilities` is indexed from 0: entry k belongs to class k + 1.
struct Answer {
  std::int32_t label;
  std::int32_t predicted;
  float probabilities[CLASS_COUNT];
};

// Every record's answer from `models` used as one, worked out here one record
// and one model at a time: one model gives the arg-max of its scores and its
// softmax; several give the sum of their softmax probabilities, added in the
// order given, divided by their count, and its first greatest class.
std::vector<Answer> answers_here(const std::vector<std::string>& models, const std::string& data) {
  std::vector<std::unique_ptr<ModelOwner>> owners;
  for (const std::string& path : models) {
    owners.push_back(std::make_unique<ModelOwner>());
    // These checks are EXPECT and not ASSERT because gtest's fatal assertions return without a
    // value, which a function returning a vector can't do. A failure is recorded and the work goes
    // on.
    EXPECT_EQ(model_create(owners.back()->model), 1);
    EXPECT_EQ(load_model_file(path.c_str(), owners.back()->model), 1) << path;
  }
  OpenedDataset dataset = open_dataset(data.c_str());
  EXPECT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
  std::vector<Answer> answers;
  SampleRecord record;
  for_each_record(dataset.file.get(), 0, record, [&](std::uint64_t, const SampleRecord& read) {
    // The sums start at zero, so with one model they end as its softmax, bit for bit. Class 1 is
    // the starting candidate for the search for the greatest class below.
    Answer answer{read.label, 1, {}};
    float scores[CLASS_COUNT];
    for (auto& owner : owners) {
      float one[CLASS_COUNT];
      // `scores` is overwritten by each model and holds the last one's after the loop, so it may
      // be used there only when there is a single model.
      model_forward(owner->model, read.features, scores);
      EXPECT_TRUE(softmax_probabilities(scores, one));
      // Float addition rounds at each step, so the sum depends on the order of `owners`, which is
      // the order of `models`. The tests rely on this to tell one order from another.
      for (int k = 0; k < CLASS_COUNT; ++k) answer.probabilities[k] += one[k];
    }
    // One model is judged by its raw scores, since softmax can round two different scores to the
    // same probability and so make a tie that the scores don't have.
    if (owners.size() == 1) {
      answer.predicted = predict_class(scores);
    } else {
      // The division comes once, after the whole sum. Dividing each term before adding could round
      // differently and break the comparison by bits.
      for (float& p : answer.probabilities) p /= static_cast<float>(owners.size());
      for (int k = 1; k < CLASS_COUNT; ++k) {
        // The strict comparison keeps the lowest class on a tie. If entries 2 and 5 are both
        // greatest, `predicted` becomes 3 at k = 2 and stays 3 at k = 5.
        if (answer.probabilities[k] > answer.probabilities[answer.predicted - 1]) answer.predicted = k + 1;
      }
    }
    answers.push_back(answer);
  });
  return answers;
}

class ToolEnsemble : public ::testing::Test {
 protected:
  // Three different models (one, two and three epochs on a small file), and
  // records for three batches to score, shared by up to three threads.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_EQ(run_tool({"synth", "--out", dir_->file("small.mvd"), "--count", "40", "--seed", "6"}).exit_code, 0);
    // The count of 140 is repeated in the eval test, as the "evaluated" figure and as the divisor
    // of the mean loss, so it can't be changed here alone.
    ASSERT_EQ(run_tool({"synth", "--out", dir_->file("data.mvd"), "--count", "140", "--seed", "7"}).exit_code, 0);
    for (const char* epochs : {"1", "2", "3"}) {
      // The number of epochs also names the output, giving m1, m2 and m3, the names the tests pass
      // to `paths`.
      const RunResult trained = fixtures::run_trainer(
          {"--input", dir_->file("small.mvd"), "--output", dir_->file(std::string("m") + epochs), "--epochs", epochs});
      ASSERT_EQ(trained.exit_code, 0) << trained.err;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Order and repeats are kept, so {"m2", "m2"} names the same file twice.
  static std::vector<std::string> paths(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(dir_->file(name));
    return out;
  }
  static RunResult score(const std::string& command, const std::vector<std::string>& models,
                         std::vector<std::string> args) {
    // The command goes first and the models last, in the order given: "predict" with models a and
    // b and {"--test", d} runs `predict --test d --model a --model b`. `args` is taken by value
    // because it is extended here.
    args.insert(args.begin(), command);
    for (const std::string& model : models) args.insert(args.end(), {"--model", model});
    return run_tool(args);
  }

  // Shared by every test in the suite, so the models and data in it must stay as they were made. A
  // test that needs other files makes a TempDir of its own.
  static TempDir* dir_;
};
TempDir* ToolEnsemble::dir_ = nullptr;

TEST_F(ToolEnsemble, PredictIsTheMeanOfTheProbabilitiesInTheOrderGivenOnAnyThreadCount) {
  const std::string data = dir_->file("data.mvd");
  // One model skips the averaging, two divide by 2, and three divide by 3, where the quotient
  // generally rounds. The last entry is the third one reversed, so only the order of addition
  // differs between them.
  const std::vector<std::vector<std::string>> orders = {{"m1"}, {"m1", "m2"}, {"m1", "m2", "m3"}, {"m3", "m2", "m1"}};
  std::vector<std::vector<Answer>> answers;
  for (const auto& models : orders) answers.push_back(answers_here(paths(models), data));
  // The fixture tells the orders apart, and the mean apart from its first model.
  const auto &single = answers[0], &forward = answers[2], &backward = answers[3];
  std::size_t orders_differ = 0, classes_differ = 0;
  for (std::size_t r = 0; r < forward.size(); ++r) {
    for (int k = 0; k < CLASS_COUNT; ++k) {
      orders_differ += fixtures::bits(forward[r].probabilities[k]) != fixtures::bits(backward[r].probabilities[k]);
    }
    classes_differ += forward[r].predicted != single[r].predicted;
  }
  // Without at least one differing bit pattern, a tool that added the models in some other order
  // would pass the checks below. In the same way, the next line guards against a tool that uses
  // only the first model.
  ASSERT_GT(orders_differ, 0u);
  ASSERT_GT(classes_differ, 0u);

  for (std::size_t order = 0; order < orders.size(); ++order) {
    const std::vector<std::string>& models = orders[order];
    const std::vector<Answer>& expected = answers[order];
    SCOPED_TRACE(testing::PrintToString(models));
    // The run on one thread is the reference: it is checked value by value against `expected`, and
    // the runs on more threads then need only match its text.
    const RunResult one_thread = score("predict", paths(models), {"--test", data, "--threads", "1"});
    ASSERT_EQ(one_thread.exit_code, 0) << one_thread.err;
    EXPECT_EQ(one_thread.err, "");
    const auto rows = lines_of(one_thread.out);
    ASSERT_EQ(rows.size(), expected.size() + 1);
    EXPECT_EQ(rows[0], "index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7");
    for (std::size_t r = 0; r < expected.size(); ++r) {
      const auto row = fields(rows[r + 1]);
      // Four leading columns and seven probabilities make 11, so the probability at index k is in
      // field 4 + k.
      ASSERT_EQ(row.size(), 11u) << rows[r + 1];
      EXPECT_EQ(row[3], std::to_string(expected[r].predicted)) << rows[r + 1];
      for (int k = 0; k < CLASS_COUNT; ++k) {
        // Comparing the parsed value by its bits requires the tool to print enough digits for each
        // float to survive the trip through text; up to nine significant digits can be needed.
        EXPECT_EQ(fixtures::bits(std::strtof(row[4 + k].c_str(), nullptr)),
                  fixtures::bits(expected[r].probabilities[k]))
            << rows[r + 1] << ", p" << k + 1;
      }
    }
    for (const char* threads : {"2", "3"}) {
      const RunResult more = score("predict", paths(models), {"--test", data, "--threads", threads});
      // The whole text is compared, so the order of the rows must not depend on the thread count
      // either.
      EXPECT_EQ(more.out, one_thread.out) << threads << " threads";
    }
  }
}

TEST_F(ToolEnsemble, EvalScoresTheModelsAsOneAndNamesThem) {
  const std::string data = dir_->file("data.mvd");
  // A model twice is the model alone, (p + p) / 2 being p: only the first line differs.
  const RunResult one = score("eval", paths({"m2"}), {"--test", data});
  const RunResult twice = score("eval", paths({"m2", "m2"}), {"--test", data});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(lines_of(twice.out)[0],
            "Models: 2, used as one (the mean of their probabilities): " + dir_->file("m2") + " " + dir_->file("m2"));
  EXPECT_EQ(lines_of(one.out)[0], "Model: " + dir_->file("m2"));
  // Cutting at the first newline drops the line that names the models, which is meant to differ,
  // and compares all the rest.
  EXPECT_EQ(twice.out.substr(twice.out.find('\n')), one.out.substr(one.out.find('\n')));
  EXPECT_EQ(twice.err, one.err);

  // The figures are those of the mean, the loss summed in record order.
  const auto expected = answers_here(paths({"m3", "m1"}), data);
  std::uint64_t correct = 0;
  double loss_sum = 0.0;
  for (const Answer& answer : expected) {
    correct += answer.predicted == answer.label;
    // Each loss is a float widened before it is added to a double. The tool's figure is compared
    // by bits, so the type of the sum matters as much as its order.
    loss_sum += static_cast<double>(sample_loss(answer.probabilities, answer.label));
  }
  const RunResult json = score("eval", paths({"m3", "m1"}), {"--test", data, "--json", "--threads", "1"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  // The models are listed as given, m3 before m1, so a sorted list would fail here.
  EXPECT_TRUE(json.out.starts_with("{\n  \"models\": [\n    \"" + dir_->file("m3") + "\",\n    \"" + dir_->file("m1") +
                                   "\"\n  ],\n  \"model_count\": 2,\n  \"input\": "))
      << json.out;
  EXPECT_FALSE(tool_support::has_key(json.out, "model"));
  EXPECT_NE(json.out.find("\"evaluated\": 140,\n  \"correct\": " + std::to_string(correct) + ",\n"), std::string::npos)
      << json.out;
  const auto at = json.out.find("\"mean_loss\": ");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of the searched text `"mean_loss": `, so parsing starts at the number's first
  // character, and strtod stops by itself where the number ends.
  EXPECT_EQ(fixtures::bits(std::strtod(json.out.c_str() + at + 13, nullptr)), fixtures::bits(loss_sum / 140.0));
  // Equal text on three threads means that the loss can't depend on how the records are shared out
  // between threads.
  EXPECT_EQ(score("eval", paths({"m3", "m1"}), {"--test", data, "--json", "--threads", "3"}).out, json.out);
}

TEST_F(ToolEnsemble, AnUnusableMemberIsNamedAndNothingIsWritten) {
  TempDir bad;
  fixtures::write_bytes(bad.file("short.bin"), std::vector<unsigned char>(1000, 0));
  std::filesystem::create_directory(bad.file("folder.bin"));
  // Each `problem` is the message without its prefix, since predict and eval put their own command
  // name before the same words.
  const struct {
    std::string member;
    std::string problem;
  } cases[] = {
      {bad.file("none.bin"), "cannot open model '" + bad.file("none.bin") + "': No such file or directory"},
      {bad.file("short.bin"), "'" + bad.file("short.bin") + "' is not a model file"},
      {bad.file("folder.bin"), "'" + bad.file("folder.bin") + "' is not a regular file"},
  };
  const std::string data = dir_->file("data.mvd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The bad member last, after good ones: each is loaded before any output.
    const std::vector<std::string> models = {dir_->file("m1"), dir_->file("m2"), c.member};
    const RunResult predict = score("predict", models, {"--test", data, "--out", bad.file("p.csv")});
    EXPECT_EQ(predict.exit_code, 1);
    EXPECT_EQ(predict.out, "");
    EXPECT_EQ(predict.err, "morvane-tool predict: " + c.problem + "\n");
    EXPECT_FALSE(std::filesystem::exists(bad.file("p.csv")));
    // The name p.csv being absent is not enough: a partly written temporary left beside it would
    // also count as output.
    EXPECT_EQ(tool_support::temporaries_in(bad.path()), "");
    const RunResult eval = score("eval", models, {"--test", data});
    EXPECT_EQ(eval.exit_code, 1);
    EXPECT_EQ(eval.out, "");
    EXPECT_EQ(eval.err, "morvane-tool eval: " + c.problem + "\n");
  }
  // An output that is a member is refused before anything is read.
  const RunResult onto_member = score("predict", paths({"m1", "m2"}), {"--test", data, "--out", dir_->file("m2")});
  // A refused command line exits with 2, whereas the unusable model files above exit with 1.
  EXPECT_EQ(onto_member.exit_code, 2) << onto_member.err;
  // The size shows that m2 wasn't truncated or replaced by CSV text; other tests still need it.
  EXPECT_EQ(fixtures::read_bytes(dir_->file("m2")).size(), MODEL_FILE_BYTES);
}

TEST_F(ToolEnsemble, MembersMustReadTheDataAlikeAndTheOneModelCommandsTakeOne) {
  TempDir runs;
  // Each member in a folder of its own, with a run record made here.
  const auto member = [&](const std::string& name, const std::string& record) {
    std::filesystem::create_directory(runs.file(name));
    std::filesystem::copy_file(dir_->file("m1"), runs.file(name + "/m.bin"));
    write_text(runs.file(name + "/m.bin.json"), record);
    return runs.file(name + "/m.bin");
  };
  // Columns c1 to c302, as the data names them and as the members were trained on them.
  std::string in_order, reversed, names;
  for (int f = 1; f <= INPUT_SIZE; ++f) {
    const std::string separator = f == 1 ? "" : ",";
    in_order.append(separator).append("\"c").append(std::to_string(f)).append("\"");
    // Position f holds column INPUT_SIZE + 1 - f: with 302 columns, the first is c302 and the last
    // is c1.
    reversed.append(separator).append("\"c").append(std::to_string(INPUT_SIZE + 1 - f)).append("\"");
    names.append("c").append(std::to_string(f)).append("\n");
  }
  const std::string zero = member("zero", "{\"label_base\": 0}");
  const std::string one = member("one", "{\"label_base\": 1}");
  const std::string named = member("named", "{\"names\": [" + in_order + "]}");
  const std::string backwards = member("backwards", "{\"names\": [" + reversed + "]}");
  fixtures::write_dataset(runs.file("d.mvd"), fixtures::learnable_records(20));
  write_text(runs.file("d.mvd.names"), names + "label\n");
  const std::string data = runs.file("d.mvd");

  const RunResult bases = score("predict", {zero, one}, {"--test", data});
  EXPECT_EQ(bases.exit_code, 2);
  EXPECT_EQ(lines_of(bases.err)[0],
            "morvane-tool predict: the models number their classes from different bases (0 in '" + zero +
                ".json', 1 in '" + one + ".json'); --label-base chooses how they are shown");
  EXPECT_EQ(bases.out, "");
  // The same two models are accepted once the base is given, and the header then starts at p0
  // instead of p1.
  const RunResult chosen = score("predict", {zero, one}, {"--test", data, "--label-base", "0"});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_TRUE(chosen.out.starts_with("index,label,split,predicted,p0,")) << chosen.out;

  // The data could be rearranged to suit either member but not both, so --reorder is refused when
  // the members' own orders differ.
  const RunResult orders = score("eval", {named, backwards}, {"--test", data, "--reorder"});
  EXPECT_EQ(orders.exit_code, 2);
  EXPECT_EQ(lines_of(orders.err)[0], "morvane-tool eval: --reorder: '" + named + "' and '" + backwards +
                                         "' were trained with their columns in different orders, and models used "
                                         "as one read each record one way");
  // Without --reorder each member's columns must match the data's names as they stand. `named`
  // does, so the message is about `backwards`, whose first column is c302.
  const RunResult unordered = score("eval", {named, backwards}, {"--test", data});
  EXPECT_EQ(unordered.exit_code, 2);
  EXPECT_NE(unordered.err.find("column 1 is 'c1' in " + data + ".names but 'c302' in " + backwards + ".json"),
            std::string::npos)
      << unordered.err;

  for (const char* command : {"report", "importance"}) {
    std::vector<std::string> args = {"--test", dir_->file("data.mvd")};
    // `command` is a plain character pointer, so one side is made a std::string to compare the
    // text and not the addresses.
    if (command == std::string("report")) args.insert(args.end(), {"--out", runs.file("r.html")});
    const RunResult refused = score(command, paths({"m1", "m2"}), args);
    EXPECT_EQ(refused.exit_code, 2) << command;
    EXPECT_EQ(lines_of(refused.err)[0], "morvane-tool " + std::string(command) + ": --model is given 2 times; " +
                                            command + " takes one model (eval and predict take several, used as one)");
  }
}

}  // namespace
