// Odd things at the paths the trainer reads and writes: a directory, a
// device, an unreadable file, a pipe, a symbolic link at the temporary path.
// (A training file that breaks, shrinks or grows between the passes of a run
// is the end-to-end run's test.)
// Each gives a clear outcome with one of the trainer's exit codes, never a
// crash or a hang, and never damages what stands at the path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t NOBODY = 65534;
const std::string NOT_USABLE = "Existing model was not usable; starting from deterministic bootstrap weights.\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("d.mvd");
    fixtures::write_dataset(data_, fixtures::learnable_records(20));
  }

  // Runs the trainer with a bound on its time, so that a hang fails the test.
  fixtures::RunResult train(const std::vector<std::string>& args, fixtures::ChildOptions options = {}) {
    options.args = args;
    options.timeout_seconds = 60;
    return fixtures::run(options);
  }

  // Permission checks do not bind root: such cases run as "nobody", in a
  // folder that user may enter, on a copy of the trainer placed there (the
  // build folder may lie below one that only root may enter).
  std::optional<uid_t> unprivileged_user() {
    if (::geteuid() != 0) return std::nullopt;
    fs::permissions(dir_.path(), fs::perms::all);
    fs::copy_file(MORVANE_TRAIN_PATH, dir_.file("morvane-train"), fs::copy_options::overwrite_existing);
    fs::permissions(dir_.file("morvane-train"), fs::perms::all);
    return NOBODY;
  }

  fixtures::ChildOptions as_user(std::optional<uid_t> user) {
    fixtures::ChildOptions options;
    options.user = user;
    if (user) options.program = dir_.file("morvane-train");
    return options;
  }

  fixtures::TempDir dir_;
  std::string data_;
};

// Opening a directory or a device for reading succeeds here; reading its
// header does not, so the header is reported as invalid. A pipe is not
// opened at all: the open would wait for a writer for ever.
TEST_F(InputsTest, TrainingFileThatIsNoFileEndsAtTheCensus) {
  const std::string folder = dir_.file("folder.mvd");
  fs::create_directory(folder);
  const std::string pipe = dir_.file("pipe.mvd");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const struct {
    std::string input;
    std::string err;
  } cases[] = {
      {folder, "Invalid Morvane tactical training header in '" + folder + "'.\n"},
      {"/dev/null", "Invalid Morvane tactical training header in '/dev/null'.\n"},
      {pipe,
       "Unable to open training data '" + pipe + "': it is a pipe, and every pass reads the file from its start\n"},
  };
  for (const auto& c : cases) {
    const fixtures::RunResult result = train({"--input", c.input, "--output", dir_.file("m.bin")});
    EXPECT_EQ(result.exit_code, 4) << c.input;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir_.file("m.bin")));
}

TEST_F(InputsTest, UnreadableTrainingFileEndsAtTheCensus) {
  const std::optional<uid_t> user = unprivileged_user();
  fs::permissions(data_, fs::perms::none);
  const fixtures::RunResult result = train({"--input", data_, "--output", dir_.file("m.bin")}, as_user(user));
  if (result.exit_code == fixtures::CHILD_SETUP_FAILED || result.exit_code == fixtures::CHILD_EXEC_FAILED)
    GTEST_SKIP() << "cannot run the trainer as nobody here";
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Unable to open training data '" + data_ + "': Permission denied\n");
}

// A directory, as output path or as the model file of --resume, is never
// replaced: the epoch is trained, then the save fails.
TEST_F(InputsTest, OutputPathThatIsADirectoryFailsTheSaveAndStaysAsItWas) {
  const std::string folder = dir_.file("m.bin");
  fs::create_directory(folder);
  fixtures::write_bytes(folder + "/keep", {1, 2, 3});
  for (const bool resume : {false, true}) {
    std::vector<std::string> args{"--input", data_, "--output", folder, "--epochs", "2"};
    if (resume) args.push_back("--resume");
    const fixtures::RunResult result = train(args);
    EXPECT_EQ(result.exit_code, 8) << result.err;
    EXPECT_EQ(result.err, "Unable to save checkpoint '" + folder + "'.\n");
    EXPECT_EQ(contains(result.out, NOT_USABLE), resume) << result.out;
    EXPECT_TRUE(contains(result.out, "Epoch 1 complete: trained=18"));
    EXPECT_FALSE(contains(result.out, "Epoch 2"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fixtures::read_bytes(folder + "/keep"), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(folder + ".tmp"));
  }
}

// A pipe at the output path is neither opened (which would wait for a
// writer for ever) nor replaced.
TEST_F(InputsTest, OutputPathThatIsAPipeIsNeitherReadNorReplaced) {
  const std::string pipe = dir_.file("m.bin");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fixtures::RunResult result = train({"--input", data_, "--output", pipe, "--epochs", "1", "--resume"});
  EXPECT_EQ(result.exit_code, 8) << result.err;
  EXPECT_TRUE(contains(result.out, NOT_USABLE));
  EXPECT_EQ(result.err, "Unable to save checkpoint '" + pipe + "'.\n");
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_FALSE(fs::exists(pipe + ".tmp"));
}

// /dev/null as output: the checkpoint is never written into /dev, and
// /dev/null stays the device it was. (Run unprivileged: should the guard ever
// break, root would replace the machine's /dev/null.)
TEST_F(InputsTest, DevNullAsOutputIsNeverReplaced) {
  const std::optional<uid_t> user = unprivileged_user();
  const fixtures::RunResult result = train({"--input", data_, "--output", "/dev/null", "--epochs", "1"}, as_user(user));
  if (result.exit_code == fixtures::CHILD_SETUP_FAILED || result.exit_code == fixtures::CHILD_EXEC_FAILED)
    GTEST_SKIP() << "cannot run the trainer as nobody here";
  EXPECT_EQ(result.exit_code, 8) << result.err;
  EXPECT_TRUE(result.err.ends_with("Unable to save checkpoint '/dev/null'.\n")) << result.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_FALSE(fs::exists("/dev/null.tmp"));
}

// A symbolic link standing at the temporary path is not written through.
TEST_F(InputsTest, LinkAtTheTemporaryPathIsNotWrittenThrough) {
  const std::string victim = dir_.file("victim.txt");
  fixtures::write_bytes(victim, {'k', 'e', 'e', 'p'});
  const std::string model = dir_.file("m.bin");
  fs::create_symlink(victim, model + ".tmp");
  const fixtures::RunResult result = train({"--input", data_, "--output", model, "--epochs", "1"});
  EXPECT_EQ(result.exit_code, 8) << result.err;
  EXPECT_EQ(result.err, "Unable to create '" + model +
                            ".tmp': Too many levels of symbolic links\nUnable to save checkpoint '" + model + "'.\n");
  EXPECT_EQ(fixtures::read_bytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(model));
}

// A hard link standing at the temporary path (to a file the user keeps) is
// not written through either: the leftover name is removed and the
// checkpoint is written into a file created anew, so what it named keeps its
// bytes and the run saves as usual.
TEST_F(InputsTest, HardLinkAtTheTemporaryPathKeepsItsTargetsBytes) {
  const std::string kept = dir_.file("kept.bin");
  fixtures::write_bytes(kept, {'k', 'e', 'e', 'p'});
  const std::string model = dir_.file("m.bin");
  fs::create_hard_link(kept, model + ".tmp");
  const fixtures::RunResult result = train({"--input", data_, "--output", model, "--epochs", "1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fixtures::read_bytes(kept), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(fs::file_size(model), 20000028u);
  EXPECT_FALSE(fs::exists(model + ".tmp"));
}

// A symbolic link at the output path is an ordinary output path: the
// checkpoint's rename replaces the link itself, whatever it names (a folder,
// a pipe), and what it names stays as it was.
TEST_F(InputsTest, LinkAtTheOutputPathIsReplacedAsARenameDoes) {
  const std::string folder = dir_.file("folder"), pipe = dir_.file("pipe");
  fs::create_directory(folder);
  fixtures::write_bytes(folder + "/keep", {1, 2, 3});
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  for (const std::string& target : {folder, pipe}) {
    SCOPED_TRACE(target);
    const std::string model = dir_.file("m.bin");
    fs::remove(model);
    fs::create_symlink(target, model);
    const fixtures::RunResult result = train({"--input", data_, "--output", model, "--epochs", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(model)));
    EXPECT_EQ(fs::file_size(model), 20000028u);
  }
  EXPECT_EQ(fixtures::read_bytes(folder + "/keep"), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// What would fail every save, whatever the run computes, is found before the
// first epoch, with the lines a failed save prints: a pipe or a device at the
// output path, anything but a regular file at the temporary path.
TEST_F(InputsTest, OutputThatCanNeverBeSavedFailsBeforeTheFirstEpoch) {
  const std::string model = dir_.file("m.bin");
  const std::string save = "Unable to save checkpoint '" + model + "'.\n";
  const std::string create = "Unable to create '" + model + ".tmp': ";
  struct Case {
    const char* name;
    void (*make)(const std::string& model);
    std::string err;
  };
  const Case cases[] = {
      {"pipe at the output path", [](const std::string& m) { ::mkfifo(m.c_str(), 0644); }, save},
      {"device at the output path", [](const std::string& m) { ::mknod(m.c_str(), S_IFCHR | 0666, makedev(1, 3)); },
       save},
      {"folder at the temporary path", [](const std::string& m) { fs::create_directory(m + ".tmp"); },
       create + "Is a directory\n" + save},
      {"link at the temporary path", [](const std::string& m) { fs::create_symlink("/nowhere", m + ".tmp"); },
       create + "Too many levels of symbolic links\n" + save},
      {"pipe at the temporary path", [](const std::string& m) { ::mkfifo((m + ".tmp").c_str(), 0644); },
       create + "File exists\n" + save},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(model);
    fs::remove(model + ".tmp");
    c.make(model);
    if (!fs::exists(fs::symlink_status(model)) && !fs::exists(fs::symlink_status(model + ".tmp"))) {
      continue;  // a device node needs root
    }
    const fixtures::RunResult result = train({"--input", data_, "--output", model, "--epochs", "1"});
    EXPECT_EQ(result.exit_code, 8);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(contains(result.out, "Starting from deterministic bootstrap weights.\n")) << result.out;
    EXPECT_FALSE(contains(result.out, "Epoch 1")) << result.out;
  }
}

// A model file the user may not read is not adopted; the run goes on from the
// bootstrap weights and replaces it (the folder is writable).
TEST_F(InputsTest, UnreadableModelFileOnResumeIsNotAdoptedAndIsReplaced) {
  const std::optional<uid_t> user = unprivileged_user();
  const std::string model = dir_.file("m.bin");
  ASSERT_EQ(fixtures::run_trainer({"--input", data_, "--output", model, "--epochs", "1"}).exit_code, 0);
  fs::permissions(model, fs::perms::none);
  const fixtures::RunResult result =
      train({"--input", data_, "--output", model, "--epochs", "1", "--resume"}, as_user(user));
  if (result.exit_code == fixtures::CHILD_SETUP_FAILED || result.exit_code == fixtures::CHILD_EXEC_FAILED)
    GTEST_SKIP() << "cannot run the trainer as nobody here";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, NOT_USABLE));
  EXPECT_EQ(fs::file_size(model), 20'000'028u);
  EXPECT_FALSE(fs::exists(model + ".tmp"));
}

}  // namespace
