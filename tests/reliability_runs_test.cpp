// A run among other processes: a second trainer on the same output, a run
// killed while it held the output, and a reader of standard output that goes
// away. No run is ever lost to another, nor to its console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string refusal(const std::string& model) {
  return "Refusing to write the model '" + model + "': another run holds its lock '" + model + ".lock'.\n";
}

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("d.mvd");
    model_ = dir_.file("m.bin");
    fixtures::write_dataset(data_, fixtures::learnable_records(20));
  }

  fixtures::RunResult train(const std::vector<std::string>& args, fixtures::ChildOptions options = {}) {
    options.args = args;
    options.timeout_seconds = 60;
    return fixtures::run(options);
  }

  fixtures::TempDir dir_;
  std::string data_;
  std::string model_;
};

// While another process holds the lock beside the output, a run refuses at
// once, before the census (the training file here does not even exist), and
// leaves the model file and the lock as they were.
TEST_F(RunsTest, HeldLockRefusesASecondRunAtOnce) {
  const Bytes before{1, 2, 3};
  fixtures::write_bytes(model_, before);
  const int holder = ::open((model_ + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  for (const std::string& input : {data_, dir_.file("missing.mvd")}) {
    const fixtures::RunResult result = train({"--input", input, "--output", model_, "--epochs", "1", "--resume"});
    EXPECT_EQ(result.exit_code, 2) << input;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, refusal(model_));
  }
  EXPECT_EQ(fixtures::read_bytes(model_), before);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"d.mvd", "m.bin", "m.bin.lock"}));

  ::close(holder);  // the holder ends: the next run goes ahead, and removes the lock file when done
  const fixtures::RunResult after = train({"--input", data_, "--output", model_, "--epochs", "1"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"d.mvd", "m.bin"}));
}

// Two real trainers on one output: the second is refused while the first
// runs; once the first is killed, its lock file is left behind but blocks
// nothing, and the next run takes it over and removes it.
TEST_F(RunsTest, LockOfAKilledRunBlocksNothing) {
  const std::string first_out = dir_.file("first.out");
  fixtures::BackgroundChild first({.args = {"--input", data_, "--output", model_, "--epochs", "100000"},
                                   .stdout_path = first_out,
                                   .stderr_to_stdout = true});
  // The first run has printed its start line, so it holds the lock (waited
  // for 60 s at most, so that a first run that hangs fails the test).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::file_size(first_out) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(fs::file_size(first_out), 0u) << "the first run printed nothing";
  const fixtures::RunResult second = train({"--input", data_, "--output", model_, "--epochs", "1"});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, refusal(model_));
  const int status = first.kill_and_wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the first run ended on its own, status " << status;
  EXPECT_TRUE(fs::exists(model_ + ".lock"));

  const fixtures::RunResult next = train({"--input", data_, "--output", model_, "--epochs", "1"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(fs::file_size(model_), 20'000'028u);
  EXPECT_FALSE(fs::exists(model_ + ".lock"));
}

// The lock file is removed only when it is the run's own: training data that
// happens to stand at "<output>.lock" is locked, read and left in place.
TEST_F(RunsTest, TrainingDataAtTheLockPathIsNeverRemoved) {
  const std::string data_at_lock = model_ + ".lock";
  fs::copy_file(data_, data_at_lock);
  const fixtures::RunResult result = train({"--input", data_at_lock, "--output", model_, "--epochs", "1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(fixtures::read_bytes(data_at_lock), fixtures::read_bytes(data_));
}

// Standard output whose reader has gone (as after "| head -n 1"): the run
// is not killed; it trains and saves every epoch, and ends with the exit code
// and the error lines it would have had with a reader.
TEST_F(RunsTest, LostConsoleCostsNeitherTrainingNorACheckpoint) {
  const std::string reference = dir_.file("reference.bin");
  ASSERT_EQ(train({"--input", data_, "--output", reference, "--epochs", "2"}).exit_code, 0);
  const fixtures::ChildOptions reader_gone{.stdout_reader_gone = true};

  const fixtures::RunResult saved = train({"--input", data_, "--output", model_, "--epochs", "2"}, reader_gone);
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.err, "");
  EXPECT_EQ(fixtures::read_bytes(model_), fixtures::read_bytes(reference));

  const std::string nowhere = dir_.file("missing/m.bin");
  const fixtures::RunResult failed = train({"--input", data_, "--output", nowhere, "--epochs", "2"}, reader_gone);
  EXPECT_EQ(failed.exit_code, 8);
  EXPECT_EQ(failed.err, "Unable to create '" + nowhere +
                            ".tmp': No such file or directory\nUnable to save checkpoint '" + nowhere + "'.\n");
}

}  // namespace
