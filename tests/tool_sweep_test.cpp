// End-to-end tests of morvane-tool sweep's plan, slurm and report: the plan's
// lines, the values refused before anything runs, the job-array script, and
// the leaderboard over run records of the shape `morvane-tool train` writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sweep_support.h"
#include "support/text.h"
#include "support/tool_support.h"

namespace {

using fixtures::lines_of;
using fixtures::RunResult;
using fixtures::TempDir;
using fixtures::text_of;
using fixtures::write_text;
using tool_support::count_of;
using tool_support::run_tool;

// A string field of a JSON line, as written (no escapes in it).
std::string field_of(const std::string& line, const std::string& name) {
  // The name goes into the pattern unescaped, so it must hold no regex metacharacters. A field
  // that is absent or not a string gives "", not a failed test, so a caller that needs the field
  // must check for that.
  std::smatch match;
  return std::regex_search(line, match, std::regex("\"" + name + "\":\"([^\"]*)\"")) ? match[1].str() : "";
}

// gtest builds a new fixture object for each test, so each one starts with its own temporary
// folder, freshly made data and no plan. The helpers build the two things a report reads, a plan
// written by the real tool and run records written by hand, so the report tests need no training.
class Sweep : public ::testing::Test {
 protected:
  // The fixed count and seed keep the data the same from test to test. A failed ASSERT here makes
  // gtest skip the test's body, so no test goes on without its data file.
  void SetUp() override {
    const RunResult synth = run_tool({"synth", "--out", data_, "--count", "50", "--seed", "2"});
    ASSERT_EQ(synth.exit_code, 0) << synth.err;
  }
  // A 2x2 grid of 2 folds: configurations 0..3, runs 0000..0007.
  void plan_grid() {
    // The learning rate is given first and so varies slowest: the configuration is 2 * rate index
    // + smoothing index, and the run is 2 * configuration + fold. Rate 5e-5 with smoothing 0 is
    // configuration 2, and its fold 1 is run 0005. The report tests pick their run ids by this
    // numbering.
    const RunResult plan = run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--learning-rate", "1e-5,5e-5",
                                     "--label-smoothing", "0,0.05", "--epochs", "2", "--folds", "2"});
    // An ASSERT in a helper leaves the helper, not the test that called it. A test that indexes
    // the plan's lines afterwards has to check their number itself.
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
  }
  // The path is built from sweep_ at the moment of the call, so a test that assigns another folder
  // to sweep_ also redirects write_record.
  std::string run_dir(const std::string& id) const { return sweep_ + "/runs/" + id; }

  // A run record as train leaves it: `losses` and `accuracies` per epoch.
  void write_record(const std::string& id, const std::string& status, const std::vector<double>& losses,
                    const std::vector<double>& accuracies, const std::string& reason = "",
                    const std::string& input = "null") {
    // This succeeds when the folder already exists, so a test can call write_record twice for one
    // run to replace its record.
    std::filesystem::create_directories(run_dir(id));
    std::string epochs;
    // `accuracies` is indexed by the position in `losses` without a check, so it must be at least
    // as long. With both empty the record gets "epochs":[] and epochs_trained 0, which is how a
    // run that ended before its first epoch is written.
    for (std::size_t n = 0; n < losses.size(); ++n) {
      if (n > 0) epochs += ',';
      // Each epoch carries "best":true and the record's own "best" is null, so neither can tell a
      // reader which epoch was best. Losses {0.5, 0.6} are expected to report epoch 1, which only
      // the figures themselves can give.
      epochs += "{\"epoch\":" + std::to_string(n + 1) +
                ",\"trained\":45,\"train_loss\":1.5,\"validation_records\":5,\"correct\":4,\"accuracy\":" +
                std::to_string(accuracies[n]) + ",\"validation_loss\":" + std::to_string(losses[n]) +
                ",\"best\":true,\"seconds\":0.5,\"samples_per_second\":90.0}";
    }
    // `reason` and `input` are pasted in as they are. A reason with quotes must come already
    // escaped for JSON, and `input` must be a whole JSON value, such as null or an object. No
    // model file is written beside the record.
    write_text(run_dir(id) + "/model.bin.json",
               "{\"version\":\"1.0.0\",\"status\":\"" + status + "\",\"reason\":\"" + reason + "\",\"input\":" + input +
                   ",\"validation_data\":null,\"output\":\"model.bin\",\"options\":{},\"names\":null,"
                   "\"label_base\":1,\"epochs_trained\":" +
                   std::to_string(losses.size()) + ",\"epochs\":[" + epochs + "],\"best\":null,\"wall_seconds\":1}\n");
  }

  // dir_ must stay declared before data_ and sweep_, because members are initialized in order of
  // declaration and both of the others call dir_.file().
  TempDir dir_;
  std::string data_ = dir_.file("data.mvd");
  // Not const on purpose: some tests assign another folder to it, and run_dir and write_record
  // then follow.
  std::string sweep_ = dir_.file("sweep");
};

// The second half depends on the first: the same command must find its own plan and keep it, and a
// different grid must be turned away while the file stays byte for byte the same.
TEST_F(Sweep, PlanWritesOneLinePerRunWithTheTrainArgumentsAndIsIdempotent) {
  plan_grid();
  const std::string plan = text_of(sweep_ + "/plan.jsonl");
  const auto lines = lines_of(plan);
  // 2 rates x 2 smoothings x 1 epoch count x 2 folds make 8 runs. It is an ASSERT because lines[5]
  // is read below.
  ASSERT_EQ(lines.size(), 8u);
  // The plan stores the data's path as absolute and normalized, while the outputs stay relative. A
  // relative input would change its meaning with the folder a run is started in.
  const std::string absolute = std::filesystem::absolute(data_).lexically_normal().string();
  // Folds vary fastest, then the last option of the grid.
  EXPECT_EQ(lines[5],
            "{\"id\":\"0005\",\"config\":2,\"settings\":{\"learning_rate\":\"5e-5\",\"label_smoothing\":\"0\","
            "\"epochs\":\"2\"},\"seed\":null,\"fold\":1,\"folds\":2,\"dir\":\"runs/0005\",\"args\":[\"train\","
            "\"--input\",\"" +
                absolute +
                "\",\"--output\",\"model.bin\",\"--metrics\",\"metrics.jsonl\",\"--learning-rate\",\"5e-5\","
                "\"--label-smoothing\",\"0\",\"--epochs\",\"2\",\"--folds\",\"2\",\"--fold\",\"1\"]}");
  EXPECT_TRUE(tool_support::is_json(lines[0]));

  // The same plan again changes nothing; another one is refused.
  const RunResult again = run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--learning-rate", "1e-5,5e-5",
                                    "--label-smoothing", "0,0.05", "--epochs", "2", "--folds", "2"});
  // Repeating a plan is a success, not a refusal, so a script can issue the same command twice.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, sweep_ + "/plan.jsonl already holds this plan: 8 runs\n");
  const RunResult other = run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--seeds", "1,2"});
  EXPECT_EQ(other.exit_code, 2);
  // Just the first line of the error is compared, which leaves out what may follow it.
  EXPECT_EQ(lines_of(other.err)[0],
            "morvane-tool sweep plan: '" + sweep_ +
                "/plan.jsonl' already holds another plan; plan into a new folder, or remove it");
  // Compared with the text read before both later commands, so this covers the repeated plan as
  // well as the refused one.
  EXPECT_EQ(text_of(sweep_ + "/plan.jsonl"), plan);
}

// The plan checks every value with train's own reading of its options, so
// it refuses, in train's words, what train would refuse (at the edges of the
// ranges too, and where a value rounds to a float train refuses).
TEST_F(Sweep, PlanRefusesWhatTrainWouldRefuseNamingTheOptionAndValue) {
  // Each case holds the options added to a common command and the message expected after the
  // tool's prefix. A few depend on how a list is split: "1,,2" has an empty middle item, reported
  // as '', and a bad seed is reported under train's name, --seed. In the last case 3 seeds x 10
  // folds give 30 runs, one more than the limit of 29.
  const struct {
    std::vector<std::string> grid;
    std::string message;
  } cases[] = {
      {{"--learning-rate", "1e-5,0"}, "--learning-rate needs a number above 0, not '0'"},
      {{"--learning-rate", "nan"}, "--learning-rate needs a number above 0, not 'nan'"},
      {{"--label-smoothing", "0,1"}, "--label-smoothing needs a number from 0 to below 1, not '1'"},
      {{"--epochs", "3,0"}, "--epochs needs a whole number from 1 to 2147483647, not '0'"},
      {{"--patience", "2.5"}, "--patience needs a whole number from 1 to 4294967295, not '2.5'"},
      {{"--seeds", "1,,2"}, "--seed needs a whole number from 0 to 4294967295, not ''"},
      {{"--seeds", "4,4"}, "--seeds '4' refused: the value is listed twice"},
      {{"--folds", "1"}, "--folds needs a whole number from 2 to 18446744073709551615, not '1'"},
      {{"--monitor", "f1"}, "--monitor needs 'loss' or 'accuracy', not 'f1'"},
      {{"--no-validation", "--patience", "2"}, "--patience needs a validation, and --no-validation has none"},
      {{"--no-validation", "--monitor", "loss"}, "--monitor needs a validation, and --no-validation has none"},
      {{"--checkpoint-every", "0"}, "--checkpoint-every needs a whole number from 1 to 18446744073709551615, not '0'"},
      {{"--optimizer", "adamw,lamb"}, "--optimizer needs sgd, momentum, nesterov, adam or adamw, not 'lamb'"},
      {{"--no-validation", "--schedule", "cosine,plateau"},
       "--schedule plateau needs a validation, and --no-validation has none"},
      {{"--epochs", "2,5", "--warmup-epochs", "3"}, "--warmup-epochs needs a number from 0 to the epochs, not '3'"},
      {{"--probe-rates", "1e-2:1e-4"},
       "--probe-rates '1e-2:1e-4' refused: give LOW:HIGH, two powers of ten with LOW below HIGH, as in 1e-5:1e-2"},
      {{"--probe-rates", "2e-4:1e-2"},
       "--probe-rates '2e-4:1e-2' refused: give LOW:HIGH, two powers of ten with LOW below HIGH, as in 1e-5:1e-2"},
      {{"--probe-rates", "1e-50:1e-2"},
       "--probe-rates '1e-50:1e-2' refused: give LOW:HIGH, two powers of ten with LOW below HIGH, as in 1e-5:1e-2"},
      {{"--probe-rates", "1e-4:1e-2", "--learning-rate", "1e-3"},
       "--probe-rates plans the rates; it cannot go with --learning-rate"},
      {{"--seeds", "1,2,3", "--folds", "10", "--max-runs", "29"},
       "the plan has 30 runs, more than --max-runs 29; raise --max-runs to plan it"},
  };
  for (const auto& c : cases) {
    // The arguments are built anew for each case, so no option carries over into the next one.
    std::vector<std::string> args = {"sweep", "plan", "--input", data_, "--out", sweep_};
    args.insert(args.end(), c.grid.begin(), c.grid.end());
    const RunResult plan = run_tool(args);
    EXPECT_EQ(plan.exit_code, 2) << c.message;
    // The whole of stderr is compared, so one refusal must give exactly one message and the hint,
    // even where a list holds several values.
    EXPECT_EQ(plan.err, "morvane-tool sweep plan: " + c.message + "\nTry 'morvane-tool sweep plan --help'.\n");
    // A refused command must leave no plan behind. This also keeps the cases independent, since a
    // plan left in the folder would make the next, different one fail for that reason instead.
    EXPECT_FALSE(std::filesystem::exists(sweep_ + "/plan.jsonl")) << c.message;
  }
  // An input that is not training data is refused too.
  write_text(dir_.file("notes.txt"), "not data\n");
  // The file holds 9 bytes, less than the 32-byte header, so it is refused before there is a
  // record to look at.
  const RunResult bad = run_tool({"sweep", "plan", "--input", dir_.file("notes.txt"), "--out", sweep_});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "morvane-tool sweep plan: '" + dir_.file("notes.txt") +
                         "' is not a training-data file (bad or short 32-byte header)\n");
}

// Plan and train draw the same lines: at each edge of a range (and where a
// value rounds to a float that train refuses) the plan refuses exactly what
// train refuses. Train is given an output in a missing folder, its last
// check, so a value it accepts ends there without training.
TEST_F(Sweep, PlanRefusesExactlyWhatTrainRefusesAtTheEdges) {
  // Many entries are pairs on either side of a limit, such as 4096 and 4097. Others look valid as
  // a double but not as a float: 1e-50 becomes 0, 1e39 becomes infinity, and 0.99999999 rounds to
  // 1, while 1e-45 still rounds to the smallest float above 0. The table gives no verdicts,
  // because train supplies them in the loop.
  const struct {
    std::string option, value;
  } cases[] = {
      {"--learning-rate", "1e-50"},
      {"--learning-rate", "1e-45"},
      {"--learning-rate", "1e39"},
      {"--label-smoothing", "0.99999999"},
      {"--label-smoothing", "0.9999"},
      {"--epochs", "2147483647"},
      {"--epochs", "2147483648"},
      {"--patience", "4294967295"},
      {"--patience", "4294967296"},
      {"--seeds", "4294967295"},
      {"--seeds", "4294967296"},
      {"--folds", "2"},
      {"--folds", "5000"},
      {"--checkpoint-every", "0"},
      {"--checkpoint-every", "1"},
      {"--batch-size", "0"},
      {"--batch-size", "4096"},
      {"--batch-size", "4097"},
      {"--optimizer", "nesterov"},
      {"--optimizer", "sgdm"},
      {"--schedule", "cosine"},
      {"--schedule", "cyclic"},
      {"--weight-decay", "0"},
      {"--weight-decay", "-1e-3"},
      {"--warmup-epochs", "10"},
      {"--warmup-epochs", "10.5"},
  };
  for (const auto& c : cases) {
    const std::string label = c.option + " " + c.value;
    // The raised --max-runs keeps the run count out of the comparison: --folds 5000 asks for 5000
    // runs, and a refusal for their number would say nothing about the value.
    const RunResult plan =
        run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, c.option, c.value, "--max-runs", "100000"});
    // The plan takes a list of seeds under --seeds, while train takes a single one under --seed.
    // The other options have the same name in both.
    const std::string train_option = c.option == "--seeds" ? "--seed" : c.option;
    const RunResult train =
        run_tool({"train", "--input", data_, "--output", sweep_ + "/missing/m.bin", train_option, c.value});
    // Train exits with 2 whether it refuses the value or gets as far as the missing folder, so the
    // code can't tell the two apart. It only proves that train stopped before doing any work.
    ASSERT_EQ(train.exit_code, 2) << label;
    // The message about the missing folder is what marks an accepted value. If its wording
    // changes, each case here reads as refused by train, and the values that the plan accepts then
    // fail.
    const bool train_accepts = train.err.find("does not exist") != std::string::npos;
    EXPECT_EQ(plan.exit_code, train_accepts ? 0 : 2) << label << ": " << plan.err << " / train: " << train.err;
    // An accepted value leaves a plan in the folder, and the next case would be refused as another
    // plan. Removing a folder that was never made is not an error.
    std::filesystem::remove_all(sweep_);
  }
}

// Run, report and slurm must read a plan in the same way, so each faulty line is tried with all
// three. A bad folder or plan exits with 1, where a bad command line exits with 2.
TEST_F(Sweep, AFolderThatIsNotAPlanOrABadLineIsNamedWithItsLine) {
  const RunResult none = run_tool({"sweep", "run", dir_.file("nothing")});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "morvane-tool sweep run: '" + dir_.file("nothing") + "' is not a sweep: cannot open '" +
                          dir_.file("nothing") + "/plan.jsonl': No such file or directory\n");
  plan_grid();
  // The good lines are kept in memory, because the loop below overwrites the plan file again and
  // again.
  auto lines = lines_of(text_of(sweep_ + "/plan.jsonl"));
  // The first case is cut off after its comma and is 13 bytes long, so the next string is missing
  // at byte 13, counted from 0. The byte 0xff can't occur in UTF-8. Using lines[1] as the third
  // line repeats id 0001. The last three cases leave the run's folder by an absolute path, by
  // "..", and by the --option=value form.
  const struct {
    std::string edited;
    std::string message;
  } cases[] = {
      {"{\"id\":\"0002\",", "not valid JSON (expected a string at byte 13)"},
      {"[1,2]", "not a JSON object"},
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"runs/\xff\",\"args\":[\"train\",\"--output\",\"m\"]}", "not valid UTF-8"},
      {lines[1], "run id '0001' is used by an earlier line"},
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"../elsewhere\",\"args\":[\"train\",\"--output\",\"m\"]}",
       "\"dir\" must be a relative path inside the sweep's folder"},
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"runs/x\",\"args\":[\"eval\"]}", "\"args\" must start with \"train\""},
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"runs/x\",\"args\":[\"train\"]}", "\"args\" name no --output"},
      // Every output of a run stays in its folder.
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"runs/x\",\"args\":[\"train\",\"--output\",\"/tmp/m.bin\"]}",
       "\"args\" give --output '/tmp/m.bin', outside the run's folder (a relative path that does not climb out)"},
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"runs/x\",\"args\":[\"train\",\"--output\",\"m\",\"--metrics\",\"../../"
       "m\"]}",
       "\"args\" give --metrics '../../m', outside the run's folder (a relative path that does not climb out)"},
      {"{\"id\":\"x\",\"config\":0,\"dir\":\"runs/x\",\"args\":[\"train\",\"--output\",\"m\",\"--keep-best=../b\"]}",
       "\"args\" give --keep-best '../b', outside the run's folder (a relative path that does not climb out)"},
  };
  for (const auto& c : cases) {
    std::string text;
    // The file is rebuilt from the good lines each time, so one case's fault doesn't reach the
    // next. Index 2 is the third line, hence the ":3:" in the expected message.
    for (std::size_t n = 0; n < lines.size(); ++n) text += (n == 2 ? c.edited : lines[n]) + "\n";
    write_text(sweep_ + "/plan.jsonl", text);
    for (const char* verb : {"run", "report", "slurm"}) {
      const RunResult result = run_tool({"sweep", verb, sweep_});
      // EXPECT rather than ASSERT, so one wrong message doesn't hide the results of the other
      // verbs and cases.
      EXPECT_EQ(result.exit_code, 1) << verb << " " << c.message;
      EXPECT_EQ(result.err,
                "morvane-tool sweep " + std::string(verb) + ": " + sweep_ + "/plan.jsonl:3: " + c.message + "\n");
    }
  }
}

// A pipe standing at the plan or at a run's files is never waited on.
TEST_F(Sweep, APipeInTheSweepFolderIsNeverWaitedOn) {
  plan_grid();
  // Opening a pipe for reading normally blocks until some process opens it for writing. Nothing
  // here ever does, so a plain open would hang.
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(run_dir("0000"));
  ASSERT_EQ(::mkfifo((run_dir("0000") + "/model.bin.json").c_str(), 0600), 0);
  // The log is a file the run writes, and opening a pipe for writing blocks in the same way while
  // it has no reader.
  ASSERT_EQ(::mkfifo((run_dir("0000") + "/train.log").c_str(), 0600), 0);
  // The time limit bounds each child in this test, so a tool that does wait on a pipe fails the
  // test instead of holding up the whole suite.
  const RunResult report =
      fixtures::run({.program = MORVANE_TOOL_PATH, .args = {"sweep", "report", sweep_}, .timeout_seconds = 30});
  EXPECT_EQ(report.exit_code, 3) << report.err;  // no run finished
  // A pipe in place of the record counts as no record at all, so the run is listed as missing
  // rather than failed.
  EXPECT_NE(report.out.find("0000  missing"), std::string::npos) << report.out;
  // --task 0 limits the command to run 0000, the one whose record and log are pipes. The run has
  // to end as failed, with the tool still reporting it.
  const RunResult run = fixtures::run(
      {.program = MORVANE_TOOL_PATH, .args = {"sweep", "run", sweep_, "--task", "0"}, .timeout_seconds = 30});
  EXPECT_NE(run.out.find("run 0000: failed"), std::string::npos) << run.out << run.err;

  // Nor is a pipe given as the data, which the runs would read pass after pass.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sweep", "plan", "--input", dir_.file("pipe"), "--out", dir_.file("p2")},
        std::vector<std::string>{"shuffle", "--in", dir_.file("pipe"), "--out", dir_.file("s.mvd"), "--seed", "1"}}) {
    const RunResult refused = fixtures::run({.program = MORVANE_TOOL_PATH, .args = args, .timeout_seconds = 30});
    // Two different commands share this loop, so only a nonzero exit and the common part of the
    // message are checked.
    EXPECT_NE(refused.exit_code, 0) << args[0];
    EXPECT_NE(refused.err.find("cannot open training data '" + dir_.file("pipe") +
                               "': it is a pipe, and every pass reads the file from its start"),
              std::string::npos)
        << refused.err;
  }

  // This folder holds nothing but a pipe named plan.jsonl. The tool must look at the kind of file
  // before reading it, which is why the error says "not a regular file".
  std::filesystem::create_directories(dir_.file("piped"));
  ASSERT_EQ(::mkfifo(dir_.file("piped/plan.jsonl").c_str(), 0600), 0);
  for (const char* verb : {"run", "report", "slurm"}) {
    const RunResult result = fixtures::run(
        {.program = MORVANE_TOOL_PATH, .args = {"sweep", verb, dir_.file("piped")}, .timeout_seconds = 30});
    EXPECT_EQ(result.exit_code, 1) << verb;
    EXPECT_EQ(result.err, "morvane-tool sweep " + std::string(verb) + ": '" + dir_.file("piped") +
                              "' is not a sweep: cannot open '" + dir_.file("piped") +
                              "/plan.jsonl': not a regular file\n");
  }
}

// The script carries the folder's path only where the shell and sbatch take
// it as it is: a line break or a quote is refused, a space quoted, '%' doubled.
TEST_F(Sweep, SlurmRefusesOrQuotesAFolderNameTheScriptCouldMisread) {
  for (const std::string name : {"a\nb", "it's"}) {
    const std::string folder = dir_.file(name);
    // Planning into such a folder works; only the batch script can't express its name. The refusal
    // therefore has to come from slurm, not from plan.
    ASSERT_EQ(run_tool({"sweep", "plan", "--input", data_, "--out", folder, "--epochs", "1"}).exit_code, 0);
    const RunResult refused = run_tool({"sweep", "slurm", folder});
    EXPECT_EQ(refused.exit_code, 1) << name;
    EXPECT_NE(refused.err.find("which a batch script cannot carry"), std::string::npos) << refused.err;
    // The refusal must come before the script is opened, so that no partial sweep.sbatch is left
    // to be submitted by mistake.
    EXPECT_FALSE(std::filesystem::exists(folder + "/sweep.sbatch"));
  }
  const std::string folder = dir_.file("50% of a b");
  ASSERT_EQ(run_tool({"sweep", "plan", "--input", data_, "--out", folder, "--epochs", "1"}).exit_code, 0);
  ASSERT_EQ(run_tool({"sweep", "slurm", folder}).exit_code, 0);
  const std::string absolute = std::filesystem::absolute(folder).lexically_normal().string();
  // In an --output pattern Slurm reads '%' as the start of a placeholder, and "%%" stands for one
  // '%'. So "50% of a b" becomes "50%% of a b". The whole path is replaced, in case the temporary
  // folder has a '%' of its own.
  const std::string escaped = std::regex_replace(absolute, std::regex("%"), "%%");
  // The '%a' at the end stays single, because there the placeholder is wanted: Slurm puts the
  // array index in its place, which gives each task its own file. The quotes keep the spaces in
  // the path from ending the value.
  EXPECT_NE(text_of(folder + "/sweep.sbatch").find("#SBATCH --output=\"" + escaped + "/slurm/%a.out\"\n"),
            std::string::npos)
      << text_of(folder + "/sweep.sbatch");
}

// The written script is compared byte for byte, then --submit is tried without an sbatch to call,
// then an option value that would not fit on its line is refused.
TEST_F(Sweep, SlurmWritesOneArrayTaskPerRunAndSaysWhenSbatchIsMissing) {
  plan_grid();
  const std::string script = sweep_ + "/sweep.sbatch";
  // These values show where the options end up: 8 runs with --max-parallel 3 give "0-7%3", and
  // --cpus-per-task 2 appears both as an #SBATCH line and as --threads 2 on the command.
  const RunResult written = run_tool({"sweep", "slurm", sweep_, "--partition", "short", "--time", "1:00:00",
                                      "--cpus-per-task", "2", "--max-parallel", "3"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "Wrote " + script + ": 8 array tasks; submit it with: sbatch " + script + "\n");
  const std::string absolute = std::filesystem::absolute(sweep_).lexically_normal().string();
  // The script names the tool by its resolved path, so a task doesn't depend on the PATH of the
  // node it lands on.
  const std::string tool = std::filesystem::canonical(MORVANE_TOOL_PATH).string();
  // "B:TERM@120" asks Slurm to send SIGTERM to the batch shell alone, 120 seconds before the time
  // limit. The signal reaches the tool because exec puts it in the shell's place; without exec the
  // shell would get it. Append mode keeps the earlier output when a task is requeued into the same
  // file.
  EXPECT_EQ(text_of(script),
            "#!/bin/bash\n"
            "#SBATCH --job-name=morvane-sweep\n"
            "#SBATCH --array=0-7%3\n"
            "#SBATCH --ntasks=1\n"
            "#SBATCH --cpus-per-task=2\n"
            "#SBATCH --partition=short\n"
            "#SBATCH --time=1:00:00\n"
            "#SBATCH --requeue\n"
            "#SBATCH --signal=B:TERM@120\n"
            "#SBATCH --open-mode=append\n"
            "#SBATCH --output=" +
                absolute +
                "/slurm/%a.out\n"
                "#\n"
                "# Written by 'morvane-tool sweep slurm' for the 8 runs of " +
                absolute +
                "/plan.jsonl.\n"
                "# Each task runs one of them; a requeued task continues its run from the saved state.\n"
                "exec '" +
                tool + "' sweep run '" + absolute + "' --task \"$SLURM_ARRAY_TASK_ID\" --threads 2\n");

  // The script from the first part is removed, so finding it at the end proves that --submit wrote
  // it again before it looked for sbatch.
  std::filesystem::remove(script);
  // The folder on this PATH is never created, so sbatch isn't found even on a machine that has
  // Slurm.
  const RunResult submit = fixtures::run({.program = MORVANE_TOOL_PATH,
                                          .args = {"sweep", "slurm", sweep_, "--submit"},
                                          .env = {"PATH=" + dir_.file("empty")}});
  EXPECT_EQ(submit.exit_code, 1);
  EXPECT_EQ(submit.out, "");
  EXPECT_EQ(submit.err,
            "morvane-tool sweep slurm: sbatch is not on the PATH, so nothing was submitted; the script is "
            "written: " +
                script + "\n");
  EXPECT_TRUE(std::filesystem::exists(script));

  // The value would go onto an #SBATCH line, where a space would split it in two. It is refused as
  // a bad command line, hence exit code 2.
  const RunResult quote = run_tool({"sweep", "slurm", sweep_, "--partition", "a b"});
  EXPECT_EQ(quote.exit_code, 2);
  EXPECT_EQ(lines_of(quote.err)[0],
            "morvane-tool sweep slurm: --partition 'a b' refused: it must be one word without quotes, '#' or '\\'");
}

// The records cover the states a run can be found in: completed, stopped early, failed,
// interrupted, left as running, and with no record. Only the first two count as finished and enter
// a mean.
TEST_F(Sweep, ReportRanksConfigurationsAndListsTheRunsNotFinished) {
  plan_grid();
  // Configuration 1 finished both folds; 2 has a better mean but one fold;
  // 0 has one failed fold and one stopped; 3 has none.
  write_record("0002", "completed", {0.9, 0.7}, {0.6, 0.8});
  // A run counts with its best epoch, not its last, so this one gives loss 0.5 and accuracy 0.9
  // from epoch 1. With 0.7 and 0.8 from run 0002, configuration 1 has mean loss 0.6 and sample
  // deviation sqrt(0.1² + 0.1²) = 0.141421, and accuracy 85% +- 7.07%.
  write_record("0003", "early_stop", {0.5, 0.6}, {0.9, 0.7});
  // One finished fold is enough for a rank: 0.4 puts configuration 2 ahead of the complete
  // configuration 1. A deviation needs two values, so it shows as "-".
  write_record("0004", "completed", {0.4}, {0.95});
  write_record("0000", "failed", {}, {}, "Model parameters are not finite after epoch 1");
  // This run has an epoch with a loss, yet it isn't averaged, because it didn't finish;
  // configuration 0 stays at 0/2 without figures.
  write_record("0001", "interrupted", {0.8}, {0.5});
  // The record says running, but nothing holds the run's lock, so the report must call it stopped.
  write_record("0006", "running", {}, {});

  const RunResult text = run_tool({"sweep", "report", sweep_});
  // Exit code 3 means that the report was written but some runs are not finished. It is no error,
  // so stderr stays empty.
  EXPECT_EQ(text.exit_code, 3) << text.err;
  EXPECT_EQ(text.err, "");
  // Compared whole, so spacing and order count too. The configurations without a finished run come
  // last, in order of their number. The epochs are the same everywhere and so don't appear among
  // the settings, and with just two configurations the importance is left as "-".
  EXPECT_EQ(text.out,
            "Sweep " + sweep_ +
                ": 8 runs, 3 finished\n"
                "\n"
                "rank  config   runs  val. loss mean +- sd   accuracy mean +- sd    best run  epoch  settings\n"
                "   1       2    1/2  0.400000 +- -          95.00% +- -            0004          1  "
                "learning_rate=5e-5 label_smoothing=0 epochs=2\n"
                "   2       1    2/2  0.600000 +- 0.141421   85.00% +- 7.07%        0003          1  "
                "learning_rate=1e-5 label_smoothing=0.05 epochs=2\n"
                "   3       0    0/2  - +- -                 - +- -                 -             -  "
                "learning_rate=1e-5 label_smoothing=0 epochs=2\n"
                "   4       3    0/2  - +- -                 - +- -                 -             -  "
                "learning_rate=5e-5 label_smoothing=0.05 epochs=2\n"
                "\n"
                "Not finished:\n"
                "  0000  failed: Model parameters are not finite after epoch 1\n"
                "  0001  stopped: left 'interrupted' by a run that is no longer running\n"
                "  0005  missing: no run record '" +
                sweep_ +
                "/runs/0005/model.bin.json'\n"
                "  0006  stopped: left 'running' by a run that is no longer running\n"
                "  0007  missing: no run record '" +
                sweep_ +
                "/runs/0007/model.bin.json'\n"
                "\n"
                "Best run 0004, alone in an empty folder:\n"
                "  morvane-tool train --input " +
                std::filesystem::absolute(data_).lexically_normal().string() +
                " --output model.bin --metrics metrics.jsonl --learning-rate 5e-5 --label-smoothing 0 --epochs 2 "
                "--folds 2 --fold 0\n"
                "\n"
                "Settings (importance: |Spearman's rho| with the mean validation loss):\n"
                "  learning_rate             - over 2 configurations; best 5e-5, the highest searched\n"
                "  label_smoothing           - over 2 configurations; best 0, the lowest searched\n");

  const RunResult json = run_tool({"sweep", "report", sweep_, "--json", "--by", "accuracy"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  // The matched block belongs to configuration 1, whose best run is 0003 by either figure: its
  // loss 0.5 and accuracy 0.9 both fall on epoch 1. The text includes the indentation, so it
  // depends on the JSON's layout as well.
  EXPECT_NE(json.out.find("\"best\": {\n        \"run\": \"0003\",\n        \"validation_loss\": 0.5,\n"
                          "        \"validation_loss_epoch\": 1,\n        \"accuracy\": 0.9,\n"
                          "        \"accuracy_epoch\": 1\n"),
            std::string::npos)
      << json.out;

  const RunResult csv = run_tool({"sweep", "report", sweep_, "--csv", "--out", dir_.file("board.csv")});
  // Writing the file succeeded, but the exit code still tells that runs are missing, just as it
  // does on stdout.
  EXPECT_EQ(csv.exit_code, 3);
  // A file written says so, as every command that writes one does.
  EXPECT_EQ(csv.out, "Wrote the leaderboard of 4 configurations to " + dir_.file("board.csv") + "\n");
  // Index 0 is the header, so this is the row of rank 2. The figures carry 17 significant digits,
  // enough to read back the same double, which is why 0.6 appears as 0.59999999999999998.
  EXPECT_EQ(lines_of(text_of(dir_.file("board.csv")))[2],
            "2,1,1e-5,0.05,2,2,2,0.59999999999999998,0.14142135623730948,"
            "0.85000000000000009,0.070710678118654738,0003,1");

  // Once every run is finished, the exit code says so.
  for (const char* id : {"0000", "0001", "0005", "0006", "0007"}) write_record(id, "completed", {1.0}, {0.5});
  EXPECT_EQ(run_tool({"sweep", "report", sweep_}).exit_code, 0);
}

// A setting's value with a carriage return is quoted in the CSV, as every
// CSV the tool writes quotes it.
TEST_F(Sweep, CsvReportQuotesACarriageReturn) {
  ASSERT_EQ(run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--epochs", "1"}).exit_code, 0);
  const std::string line = lines_of(text_of(sweep_ + "/plan.jsonl"))[0];
  // The replacement puts a backslash and an 'r' into the plan, the JSON escape, and not a raw
  // carriage return. Only the "settings" entry matches the pattern; the arguments spell the option
  // "--epochs" and stay as they were.
  const std::string edited = std::regex_replace(line, std::regex("\"epochs\":\"1\""), "\"epochs\":\"1\\r2\"");
  // Guards against a pattern that no longer matches. Without it the plan would go back unchanged
  // and the test would fail later, for a reason harder to see.
  ASSERT_NE(edited, line);
  write_text(sweep_ + "/plan.jsonl", edited + "\n");
  // The id is taken from the plan itself, so the record lands in the folder the report will look
  // in.
  const std::string id = field_of(edited, "id");
  write_record(id, "completed", {1.0}, {0.5});
  const RunResult csv = run_tool({"sweep", "report", sweep_, "--csv"});
  EXPECT_EQ(csv.exit_code, 0) << csv.err;
  // Here "\r" is the real character: the reader has decoded the escape, and the CSV must carry the
  // byte as it is, between quotes.
  EXPECT_NE(csv.out.find(",\"1\r2\","), std::string::npos) << csv.out;
}

// The leaderboard as one HTML page: the rows of the text in its order, the
// runs not finished with reasons shown as text, and the validation curves of
// every run that has an epoch (finished or not), each best epoch ringed.
// The importance of a setting is |Spearman's rho| between its values and the
// configurations' mean loss: ranks 1 2 3 against 1 3 2 give 0.5. The best
// value at the edge of the searched range is said so.
TEST_F(Sweep, ReportGivesEachVaryingSettingItsImportance) {
  const RunResult plan = run_tool(
      {"sweep", "plan", "--input", data_, "--out", sweep_, "--learning-rate", "1e-5,2e-5,4e-5", "--epochs", "1"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  // In order of rate the losses 0.3, 0.5 and 0.4 rank 1, 3, 2. The rank differences are 0, 1 and
  // 1, so rho = 1 - 6 * 2 / (3 * 8) = 0.5. The lowest rate has the lowest loss, which makes the
  // best value an edge of the range.
  write_record("0000", "completed", {0.3}, {0.9});
  write_record("0001", "completed", {0.5}, {0.7});
  write_record("0002", "completed", {0.4}, {0.8});
  const RunResult text = run_tool({"sweep", "report", sweep_});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Settings (importance: |Spearman's rho| with the mean validation loss):\n"
                          "  learning_rate      0.500000 over 3 configurations; best 1e-5, the lowest searched\n"),
            std::string::npos)
      << text.out;
  const RunResult json = run_tool({"sweep", "report", sweep_, "--json"});
  EXPECT_NE(json.out.find("\"setting\": \"learning_rate\",\n      \"importance\": 0.5,\n      \"configurations\": 3,\n"
                          "      \"best_value\": \"1e-5\",\n      \"edge\": \"lowest\""),
            std::string::npos)
      << json.out;
}

// The rate probe plans 1eN and 3eN over the range, 2 epochs each unless
// told otherwise, and the report suggests the best rate with cosine when it
// was still improving at its last epoch, plateau when it had turned, and says
// when it is at an edge of the range. A sweep that varies more than the rate
// is no probe.
TEST_F(Sweep, RateProbeSuggestsTheBestRateAndAScheduleFromItsCurve) {
  const RunResult plan = run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--probe-rates", "1e-4:1e-2"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  const std::vector<std::string> lines = lines_of(text_of(sweep_ + "/plan.jsonl"));
  // From 1e-4 to 1e-2 there are two full decades of two rates each, and the upper end closes the
  // range without a 3e-2: five rates, with one run apiece since no folds were asked for.
  ASSERT_EQ(lines.size(), 5u);
  const char* rates[] = {"1e-4", "3e-4", "1e-3", "3e-3", "1e-2"};
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // The settings are matched up to their closing brace, which shows that the rate and the
    // default of 2 epochs are the only ones the probe sets.
    EXPECT_NE(lines[n].find(std::string("\"settings\":{\"learning_rate\":\"") + rates[n] + "\",\"epochs\":\"2\"}"),
              std::string::npos)
        << lines[n];
  }
  // Losses by rate: 0.9 0.7 0.5 (still falling) 0.6 0.8.
  write_record("0000", "completed", {1.0, 0.9}, {0.5, 0.6});
  write_record("0001", "completed", {0.8, 0.7}, {0.6, 0.7});
  write_record("0002", "completed", {0.6, 0.5}, {0.7, 0.8});
  // This run turned: its loss rose from 0.6 to 0.7. The table below must show 0.6 for the rate
  // 3e-3, its best epoch, not the last.
  write_record("0003", "completed", {0.6, 0.7}, {0.7, 0.6});
  write_record("0004", "completed", {0.8, 0.9}, {0.6, 0.5});
  // Not const, because the report is run again below after one record has changed.
  RunResult text = run_tool({"sweep", "report", sweep_});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Rate probe (mean validation loss by learning rate):\n"
                          "  1e-4           0.900000\n  3e-4           0.700000\n  1e-3           0.500000\n"
                          "  3e-3           0.600000\n  1e-2           0.800000\n"
                          "  suggested: --learning-rate 1e-3 --schedule cosine (the best rate, still improving at its "
                          "last epoch, so a longer run decays it to the end)\n"),
            std::string::npos)
      << text.out;
  const RunResult json = run_tool({"sweep", "report", sweep_, "--json"});
  // The schedule follows from best_epoch against epochs: 2 of 2 means the loss was still falling,
  // so cosine. The edge is "inside" because 1e-3 is neither end of the probed range.
  EXPECT_NE(json.out.find("\"learning_rate\": \"1e-3\",\n    \"schedule\": \"cosine\",\n    \"best_epoch\": 2,\n"
                          "    \"epochs\": 2,\n    \"edge\": \"inside\""),
            std::string::npos)
      << json.out;
  const RunResult page = run_tool({"sweep", "report", sweep_, "--html"});
  EXPECT_NE(page.out.find("Rate probe: suggested: --learning-rate 1e-3 --schedule cosine"), std::string::npos);

  // The best rate turned after its first epoch, at the top of the range.
  write_record("0004", "completed", {0.3, 0.4}, {0.9, 0.8});
  // The new record gives 1e-2 the lowest loss, 0.3, at epoch 1 of 2. That changes all three parts
  // of the advice at once: the rate, the schedule, and the warning that the best lies at the top
  // of the range.
  text = run_tool({"sweep", "report", sweep_});
  EXPECT_NE(text.out.find("  suggested: --learning-rate 1e-2 --schedule plateau (the best rate, best at epoch 1 of 2, "
                          "so the rate is cut when it stalls); it is the highest probed: probe higher rates before "
                          "trusting it\n"),
            std::string::npos)
      << text.out;

  // Rates beside another varying setting make no probe.
  const std::string other = dir_.file("other");
  // A folder of its own is needed, since sweep_ already holds a different plan. Two epoch counts
  // make the sweep vary in more than the rate.
  ASSERT_EQ(
      run_tool({"sweep", "plan", "--input", data_, "--out", other, "--probe-rates", "1e-4:1e-2", "--epochs", "1,2"})
          .exit_code,
      0);
  const RunResult mixed = run_tool({"sweep", "report", other, "--json"});
  // No run of this sweep has a record, so the command's exit code is left unchecked and only the
  // missing probe matters.
  EXPECT_NE(mixed.out.find("\"rate_probe\": null"), std::string::npos) << mixed.out;
}

// The first five records have the same figures as in the text report's test, so both leaderboards
// can be compared. Run 0006 differs: it has an epoch and a held lock.
TEST_F(Sweep, HtmlReportShowsTheLeaderboardTheRunsNotFinishedAndTheirCurves) {
  plan_grid();
  write_record("0002", "completed", {0.9, 0.7}, {0.6, 0.8});
  write_record("0003", "early_stop", {0.5, 0.6}, {0.9, 0.7});
  write_record("0004", "completed", {0.4}, {0.95});
  // The raw string keeps the backslashes, so the record holds quotes escaped for JSON. The report
  // has to decode them first and then escape them for HTML, which gives &quot; and not a
  // backslash.
  write_record("0000", "failed", {}, {}, R"(diverged at <b>1 & \"2\"</b>)");
  write_record("0001", "interrupted", {0.8}, {0.5});
  write_record("0006", "running", {0.9}, {0.4});  // and its lock held
  // The lock belongs to this open file, so the tool, which opens the file itself, finds it taken.
  // O_CLOEXEC keeps the descriptor out of the programs the test starts; a child that inherited it
  // would share the lock.
  const int lock = ::open((run_dir("0006") + "/sweep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // It must be held until the report has returned. Without it run 0006 would be listed as stopped,
  // as in the text report's test.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string page_path = dir_.file("board.html");
  const RunResult html = run_tool({"sweep", "report", sweep_, "--html", "--out", page_path});
  ::close(lock);
  EXPECT_EQ(html.exit_code, 3) << html.err;
  EXPECT_EQ(html.out, "Wrote the leaderboard of 4 configurations to " + page_path + "\n");
  EXPECT_EQ(html.err, "");
  const std::string page = text_of(page_path);
  std::size_t at = 0;
  for (const char* row :
       {"<tr><td>1</td><td>2</td><td>1/2</td><td>0.400000</td><td>95.00%</td><td>0004</td><td>1</td>"
        "<td>learning_rate=5e-5 label_smoothing=0 epochs=2</td></tr>",
        "<tr><td>2</td><td>1</td><td>2/2</td><td>0.600000 ± 0.141421</td><td>85.00% ± 7.07%</td><td>0003</td>"
        "<td>1</td><td>learning_rate=1e-5 label_smoothing=0.05 epochs=2</td></tr>",
        "<tr><td>3</td><td>0</td><td>0/2</td><td>-</td><td>-</td><td>-</td><td>-</td>"
        "<td>learning_rate=1e-5 label_smoothing=0 epochs=2</td></tr>",
        "<tr><td>4</td><td>3</td><td>0/2</td><td>-</td><td>-</td><td>-</td><td>-</td>"
        "<td>learning_rate=5e-5 label_smoothing=0.05 epochs=2</td></tr>",
        "<tr><td>0000</td><td>0</td><td>failed</td><td>diverged at &lt;b&gt;1 &amp; &quot;2&quot;&lt;/b&gt;</td></tr>",
        "<tr><td>0001</td><td>0</td><td>stopped</td>", "<tr><td>0005</td><td>2</td><td>missing</td>",
        "<tr><td>0006</td><td>3</td><td>running</td>", "<tr><td>0007</td><td>3</td><td>missing</td>"}) {
    // The search goes on from the previous match, so the rows must appear in this order; a page
    // with the right rows in the wrong order fails.
    const std::size_t found = page.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << page;
    at = found;
  }
  for (const char* id : {"leaderboard", "unfinished", "curves"}) {
    // The opening tag must occur exactly once, which catches a section that is missing as well as
    // one written twice.
    EXPECT_EQ(count_of(page, std::string("<section id=\"") + id + "\">"), 1u) << id;
  }
  // Runs 0001 to 0004 and 0006 have epochs: validation curves only, 0003's
  // early stop marked.
  EXPECT_EQ(count_of(page, "<polyline class=\"validation-loss\""), 5u);
  EXPECT_EQ(count_of(page, "<polyline class=\"accuracy\""), 5u);
  // The records do carry a train_loss, so this shows that the page leaves it out on purpose, not
  // for lack of data.
  EXPECT_EQ(count_of(page, "<polyline class=\"train-loss\""), 0u);
  // One ring for each run with an epoch, although each run has a curve in two charts.
  EXPECT_EQ(count_of(page, "<circle class=\"best\""), 5u);
  EXPECT_EQ(count_of(page, "class=\"early-stop\""), 1u);
  for (const char* label : {">0001 (config 0, stopped)</text>", ">0006 (config 3, running)</text>"}) {
    EXPECT_NE(page.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(count_of(page, "<script"), 0u);
  EXPECT_EQ(count_of(page, "http://"), count_of(page, "xmlns=\"http://www.w3.org/2000/svg\""));

  // The formats exclude each other, and giving two is an error of the command line, so the code is
  // 2 whatever the state of the runs.
  const RunResult both = run_tool({"sweep", "report", sweep_, "--html", "--csv"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err,
            "morvane-tool sweep report: give one of --json, --csv and --html\n"
            "Try 'morvane-tool sweep report --help'.\n");
}

// Past eight runs with epochs, the page draws one mean curve a configuration
// (its folds averaged epoch by epoch), plots each numeric setting against
// the result, and says when the best value is at the edge of the range.
TEST_F(Sweep, HtmlReportOfManyRunsGroupsTheirCurvesByConfiguration) {
  // 3 rates x 2 smoothings x 2 folds make 12 runs in 6 configurations, enough to switch the page
  // to grouped curves.
  ASSERT_EQ(run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--learning-rate", "1e-5,1e-4,1e-3",
                      "--label-smoothing", "0,0.1", "--epochs", "2", "--folds", "2"})
                .exit_code,
            0);
  for (int n = 0; n < 12; ++n) {
    const double loss = 0.2 + 0.1 * n;  // the lowest rate and smoothing do best
    // The id is padded by hand to four digits, 7 to "0007" and 11 to "0011". The loss falls by 0.1
    // in the second epoch, so each run is at its best at epoch 2. Loss rises with the run number,
    // which leaves configuration 0, runs 0000 and 0001, as the best.
    write_record("00" + std::string(n < 10 ? "0" : "") + std::to_string(n), "completed", {loss + 0.1, loss},
                 {0.5, 0.6});
  }
  const RunResult page = run_tool({"sweep", "report", sweep_, "--html"});
  EXPECT_EQ(page.exit_code, 0) << page.err;
  // Six curves for twelve runs: the mean of each configuration takes the place of its two folds.
  EXPECT_EQ(count_of(page.out, "<polyline class=\"validation-loss\""), 6u);
  EXPECT_EQ(count_of(page.out, "<circle class=\"best\""), 6u);
  EXPECT_NE(page.out.find(">config 0 (mean of 2 runs, 2 finished)</text>"), std::string::npos);
  // Under each mean, its folds' band: configuration 0's runs lost 0.3 and
  // 0.4 at epoch 1, 0.2 and 0.3 at epoch 2 (the axis tops at 2).
  EXPECT_EQ(count_of(page.out, "<polygon class=\"validation-loss-band\""), 6u);
  EXPECT_EQ(count_of(page.out, "<polygon class=\"accuracy-band\""), 6u);
  // The outline follows the upper edge to the right and the lower edge back. With loss 0 at y =
  // 300 and 2 at y = 20, a loss of 0.1 is 14 units: 0.4 and 0.3 give 244 and 258 above, 0.2 and
  // 0.3 give 272 and 258 below.
  EXPECT_NE(page.out.find("points=\"80.0,244.0 640.0,258.0 640.0,272.0 80.0,258.0\"><title>config 0 (mean"),
            std::string::npos);
  // One point a configuration on each setting's chart, the best one larger.
  EXPECT_EQ(count_of(page.out, "<circle cx="), 12u);
  // The best configuration is marked once in each of the two charts.
  EXPECT_EQ(count_of(page.out, "r=\"5\" fill=\"#d1495b\""), 2u);
  EXPECT_NE(page.out.find("The best learning_rate, 1e-5, is the lowest value searched: a wider range may find a "
                          "better one."),
            std::string::npos);
  // These rates lie a factor of 10 apart, and the chart's caption has to say that their axis is
  // logarithmic.
  EXPECT_NE(page.out.find("learning_rate (log scale); up: mean validation loss"), std::string::npos);
}

// Two sweeps over the same data: a grid and a second, finer round of one
// configuration; every configuration of both in one ranking.
TEST_F(Sweep, ReportRanksTwoSweepsOverTheSameDataTogether) {
  plan_grid();
  const std::string finer = dir_.file("finer");
  ASSERT_EQ(run_tool({"sweep", "plan", "--input", data_, "--out", finer, "--learning-rate", "2e-5", "--epochs", "2",
                      "--folds", "2"})
                .exit_code,
            0);
  // Run 0002 gives 0.7 and 0.0003's partner gives 0.5, so configuration 1 leads the grid with a
  // mean of 0.6, and the runs written in the loop are all at 1.0. The finer sweep has to beat 0.6
  // to come first.
  write_record("0002", "completed", {0.9, 0.7}, {0.6, 0.8});
  write_record("0003", "completed", {0.5, 0.6}, {0.9, 0.7});
  for (const char* id : {"0000", "0001", "0004", "0005", "0006", "0007"}) write_record(id, "completed", {1.0}, {0.5});
  const std::string grid = sweep_;
  sweep_ = finer;                                               // the records below are the finer round's
  write_record("0000", "completed", {0.55, 0.45}, {0.7, 0.9});  // a lower mean than the grid's best
  // The second fold has an epoch but didn't finish, so the finer configuration ranks on one run,
  // 0.45, and the whole report exits with 3.
  write_record("0001", "stopped", {0.8}, {0.6});
  // Put back so that sweep_ names the grid again in the commands and expectations below.
  sweep_ = grid;

  const RunResult text = run_tool({"sweep", "report", sweep_, finer});
  EXPECT_EQ(text.exit_code, 3) << text.err;
  const std::vector<std::string> lines = lines_of(text.out);
  // Stops here if the report is too short, since fixed line numbers are read next.
  ASSERT_GE(lines.size(), 12u) << text.out;
  EXPECT_EQ(lines[0], "Sweeps ranked together: 2 sweeps, 10 runs, 9 finished");
  EXPECT_EQ(lines[1], "  " + sweep_ + ": 8 runs, 8 finished");
  EXPECT_EQ(lines[2], "  " + finer + ": 2 runs, 1 finished");
  // Each row names its sweep; the finer round's configuration 0 comes first.
  const std::string pad(sweep_.size() - finer.size(), ' ');
  // The sweep column is as wide as the longest path. Both folder names have five letters, so pad
  // is empty here; the sizes are unsigned, so the finer path must not become longer than sweep_.
  EXPECT_EQ(lines[5], "   1  " + finer + pad +
                          "       0    1/2  0.450000 +- -          90.00% +- -            0000     " +
                          "     2  learning_rate=2e-5 epochs=2");
  // Only the start of the row is compared: 6 characters of rank, the path, then 8 characters that
  // end in the configuration's number.
  EXPECT_EQ(lines[6].substr(0, 6 + sweep_.size() + 8), "   2  " + sweep_ + "       1");
  EXPECT_NE(text.out.find("Not finished:\n  " + finer + "  0001  stopped"), std::string::npos) << text.out;
  // Both sweeps have a run 0000, so the id alone would be ambiguous and the line has to name the
  // sweep too.
  EXPECT_NE(text.out.find("\nBest run 0000 of " + finer + ", alone in an empty folder:\n  morvane-tool train "),
            std::string::npos)
      << text.out;

  const RunResult json = run_tool({"sweep", "report", sweep_, finer, "--json"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_TRUE(tool_support::is_json(json.out)) << json.out;
  EXPECT_NE(json.out.find("\"rank\": 1,\n      \"sweep\": \"" + finer + "\",\n      \"config\": 0,"), std::string::npos)
      << json.out;
  EXPECT_EQ(count_of(json.out, "\"sweep\": "), 2u + 5u + 1u);  // the sweeps, the configurations, the run not finished

  const RunResult csv = run_tool({"sweep", "report", sweep_, finer, "--csv"});
  const std::vector<std::string> rows = lines_of(csv.out);
  // A header and five rows, four configurations of the grid and one of the finer sweep.
  ASSERT_EQ(rows.size(), 6u) << csv.out;
  EXPECT_EQ(rows[0].substr(0, 31), "rank,sweep,config,learning_rate");
  // rfind with position 0 matches only at the start of the row, so this is a test for a prefix.
  EXPECT_EQ(rows[1].rfind("1," + finer + ",0,2e-5,", 0), 0u) << rows[1];

  const RunResult page = run_tool({"sweep", "report", sweep_, finer, "--html"});
  EXPECT_EQ(page.exit_code, 3) << page.err;
  EXPECT_NE(page.out.find("<th>Sweep</th>"), std::string::npos);
  // Ten runs have epochs, more than eight, so the curves are grouped: one for each of the 4 + 1
  // configurations.
  EXPECT_EQ(count_of(page.out, "<polyline class=\"validation-loss\""), 5u);
  // The curve is the mean of both runs with epochs, including the stopped one, whereas the ranking
  // used the finished run alone. The label gives both counts for that reason.
  EXPECT_NE(page.out.find(">" + finer + " config 0 (mean of 2 runs, 1 finished)</text>"), std::string::npos);
}

// Sweeps whose figures do not mean the same are refused, in one line, and
// nothing is written.
TEST_F(Sweep, ReportRefusesToRankSweepsOverOtherDataOrFigures) {
  const std::string other_data = dir_.file("other.mvd"), board = dir_.file("board.txt");
  // Same count but another seed, so the two data files differ in their content.
  ASSERT_EQ(run_tool({"synth", "--out", other_data, "--count", "50", "--seed", "3"}).exit_code, 0);
  const std::string same = dir_.file("same"), other = dir_.file("other"), accuracy = dir_.file("accuracy");
  // Each folder differs from sweep_ in at most one way: `same` in nothing, `other` in the data,
  // `accuracy` in the monitored figure. A refusal can therefore have just one cause.
  for (const auto& [folder, data, monitor] :
       {std::tuple{sweep_, data_, "loss"}, std::tuple{same, data_, "loss"}, std::tuple{other, other_data, "loss"},
        std::tuple{accuracy, data_, "accuracy"}}) {
    ASSERT_EQ(
        run_tool({"sweep", "plan", "--input", data, "--out", folder, "--epochs", "1", "--monitor", monitor}).exit_code,
        0);
  }
  const std::string prefix = "morvane-tool sweep report: sweeps '" + sweep_ + "' and '";
  const RunResult by_data = run_tool({"sweep", "report", sweep_, other, "--out", board});
  EXPECT_EQ(by_data.exit_code, 1);
  // Only the start of the message is compared, because what follows describes the two data files.
  EXPECT_EQ(by_data.err.rfind(prefix + other + "' cannot be ranked together: trained on different data: '", 0), 0u)
      << by_data.err;
  EXPECT_EQ(count_of(by_data.err, "\n"), 1u);
  // The check has to come before the output is opened, so that a refused report leaves no empty
  // board behind.
  EXPECT_FALSE(std::filesystem::exists(board));

  const RunResult by_figure = run_tool({"sweep", "report", sweep_, accuracy});
  EXPECT_EQ(
      by_figure.err,
      prefix + accuracy + "' cannot be ranked together: monitor different figures: validation loss and accuracy\n");

  // What a run record names wins over the file as it is now: a record of
  // other bytes is other data.
  write_record("0000", "completed", {0.7}, {0.6}, "",
               "{\"path\":\"" + data_ + "\",\"bytes\":12,\"sha256\":\"" + std::string(64, 'a') + "\"}");
  // The two plans are alike and name the same file, so the refusal can only come from the record,
  // which claims 12 bytes and another digest.
  const RunResult by_record = run_tool({"sweep", "report", sweep_, same});
  EXPECT_EQ(by_record.exit_code, 1);
  EXPECT_NE(by_record.err.find("trained on different data: '" + data_ + "' (12 bytes, SHA-256 aaaaaaaaaaaa...) and"),
            std::string::npos)
      << by_record.err;
  std::filesystem::remove(run_dir("0000") + "/model.bin.json");
  // With the record gone the same two sweeps rank together again. The exit code is 3, since
  // neither has a finished run.
  EXPECT_EQ(run_tool({"sweep", "report", sweep_, same}).exit_code, 3);

  // The trailing slash makes a different string for the same folder, so the paths can't be
  // compared as they were typed. Naming one sweep twice is an error of the command line, hence 2
  // and not 1.
  const RunResult twice = run_tool({"sweep", "report", sweep_, sweep_ + "/"});
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_EQ(lines_of(twice.err)[0], "morvane-tool sweep report: the sweep '" + sweep_ + "/' is named twice");
}

// A sweep of one run, finished, in a folder whose name holds markup.
TEST_F(Sweep, HtmlReportOfOneFinishedRunEscapesTheFolderName) {
  // Assigned before planning, so that the plan, the record and the report all use this folder.
  sweep_ = dir_.file("a<&\">b");
  ASSERT_EQ(run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--epochs", "1"}).exit_code, 0);
  write_record("0000", "completed", {0.7}, {0.6});
  const RunResult html = run_tool({"sweep", "report", sweep_, "--html"});
  EXPECT_EQ(html.exit_code, 0) << html.err;
  // The heading shows the last part of the path alone, with its markup characters escaped.
  EXPECT_NE(html.out.find("<h1>Sweep report: a&lt;&amp;&quot;&gt;b</h1>"), std::string::npos) << html.out;
  EXPECT_NE(html.out.find("Every run of the plan is finished."), std::string::npos);
  EXPECT_EQ(count_of(html.out, "<polyline class=\"validation-loss\""), 1u);
  // Looks for the raw name in the whole page, so a place other than the heading that forgets to
  // escape it is caught as well.
  EXPECT_EQ(count_of(html.out, "a<&"), 0u);
}

// The test plays the other runner by holding the run's lock itself. A plain run passes over the
// locked run, the report shows it as running, and an array task waits for it, as a task has no
// other run to turn to.
TEST_F(Sweep, ARunWhoseLockIsHeldIsLeftAloneOrWaitedFor) {
  const RunResult plan = run_tool({"sweep", "plan", "--input", data_, "--out", sweep_, "--seeds", "7"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  // The lock file lives in the run's folder, which must exist before the file can be created
  // there.
  std::filesystem::create_directories(run_dir("0000"));
  const int lock = ::open((run_dir("0000") + "/sweep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  const RunResult runner = run_tool({"sweep", "run", sweep_});
  EXPECT_EQ(runner.exit_code, 1);
  // The skipped run has its own count in the summary and is neither failed nor interrupted. The
  // exit code is still 1, because not every run is finished.
  EXPECT_EQ(runner.out,
            sweep_support::one_run_layout_line() +
                "run 0000: left alone, another runner holds its lock\n"
                "sweep run: 0 of 1 runs finished (0 now), 0 failed, 0 interrupted, 1 left to another runner\n");
  const RunResult report = run_tool({"sweep", "report", sweep_});
  EXPECT_EQ(report.exit_code, 3);
  // There is no record at all yet, so the held lock alone makes the run "running" rather than
  // missing.
  EXPECT_NE(report.out.find("Not finished:\n  0000  running\n"), std::string::npos) << report.out;

  // An array task waits for the lock, and a signal meanwhile stops it before
  // anything starts.
  const std::string log = dir_.file("task.log");
  // Started in the background with its output in a file, because the test must read the output
  // while the task is still waiting.
  fixtures::BackgroundChild task(
      {.program = MORVANE_TOOL_PATH, .args = {"sweep", "run", sweep_, "--task", "0"}, .stdout_path = log});
  const std::string waiting = "run 0000: waiting, another runner holds its lock\n";
  // The signal may only be sent once the task says that it waits. Sent earlier, it could arrive
  // before the tool handles signals and would test something else.
  sweep_support::wait_until([&] { return sweep_support::text_if_any(log) == waiting; });
  const int status = task.kill_and_wait(SIGTERM);
  // WIFEXITED shows that the tool caught the signal and ended by itself; a process killed by
  // SIGTERM would have no exit code. Code 3 here means stopped before the run was finished.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // The run never began, so it counts neither as interrupted nor as left to another runner.
  EXPECT_EQ(text_of(log),
            waiting + "sweep run: 0 of 1 runs finished (0 now), 0 failed, 0 interrupted, 0 left to another runner\n");
  // A missing log shows that training was never started. The lock is released only after this
  // check, so the task can't have got hold of it in the meantime.
  EXPECT_FALSE(std::filesystem::exists(run_dir("0000") + "/train.log"));
  ::close(lock);
}

}  // namespace
