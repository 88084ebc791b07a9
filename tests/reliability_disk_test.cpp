// A checkpoint that cannot be written whole: a disk that fills up during the
// second save, and a file-size limit that stops the write at chosen bytes.
// Either way the run ends with exit code 8 and its message, the earlier model
// file stays exactly as it was, and no temporary file is left.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/model_file.h"
#include "support/child_process.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A small tmpfs mounted over a folder for the life of the object. The test
// process first moves into a mount namespace of its own when it may, so that
// the mount is gone with the process whatever happens to it.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const char* size) : where_(where) {
    fs::create_directory(where_);
    if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("d.mvd");
    fixtures::write_dataset(data_, fixtures::learnable_records(20));
    // The model after one epoch, made where there is room.
    reference_ = dir_.file("reference.bin");
    const fixtures::RunResult result =
        fixtures::run_trainer({"--input", data_, "--output", reference_, "--epochs", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  fixtures::TempDir dir_;
  std::string data_;
  std::string reference_;
};

TEST_F(DiskTest, DiskFullOnSecondCheckpointKeepsTheFirst) {
  // Room for one model file (20,000,028 bytes) but not for a second beside it.
  const fs::path disk = dir_.path() / "disk";
  SmallDisk small(disk, "30m");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a 30 MB tmpfs here (" << small.error()
                 << "); the full-disk case needs root or CAP_SYS_ADMIN";
  }
  const std::string model = (disk / "m.bin").string();

  const fixtures::RunResult result = fixtures::run_trainer({"--input", data_, "--output", model, "--epochs", "3"});
  EXPECT_EQ(result.exit_code, 8);
  EXPECT_EQ(result.err, "Unable to save checkpoint '" + model + "'.\n");
  EXPECT_NE(result.out.find("Epoch 2 complete: trained=18"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Epoch 3"), std::string::npos);
  EXPECT_EQ(result.out.find("Training complete"), std::string::npos);
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"m.bin"}) << "a temporary file was left";
  EXPECT_EQ(fixtures::read_bytes(model), fixtures::read_bytes(reference_)) << "the epoch-1 checkpoint was touched";

  // The checkpoint that survived is the one a resumed run adopts.
  const fixtures::RunResult resumed =
      fixtures::run_trainer({"--input", data_, "--output", model, "--epochs", "1", "--resume"});
  EXPECT_EQ(resumed.exit_code, 8);
  EXPECT_NE(resumed.out.find("Resuming from existing trained weights.\n"), std::string::npos);
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"m.bin"});
}

// A file-size limit on the trainer itself, with SIGXFSZ at its default action
// as a shell leaves it after ulimit -f: a save that nothing can be written
// of, and one refused at its last byte, end the run with exit code 8 and its
// message, and leave neither the temporary file nor the lock file. (Every
// stage at which a limit can stop the write is checked on the save itself,
// in the model file's tests.)
class FileSizeLimitTest : public DiskTest, public ::testing::WithParamInterface<rlim_t> {};

TEST_P(FileSizeLimitTest, SaveFailsWithExitEightAndKeepsTheEarlierModel) {
  const std::string model = dir_.file("m.bin");
  fs::copy_file(reference_, model);
  const rlim_t limit = GetParam();

  const fixtures::RunResult result = fixtures::run(
      {.args = {"--input", data_, "--output", model, "--epochs", "1", "--resume"}, .file_size_limit = limit});
  EXPECT_EQ(result.signal, 0) << "killed by a signal";
  EXPECT_EQ(result.exit_code, 8) << "limit " << limit << ": " << result.err;
  EXPECT_EQ(result.err, "Unable to save checkpoint '" + model + "'.\n");
  EXPECT_NE(result.out.find("Resuming from existing trained weights.\n"), std::string::npos);
  EXPECT_NE(result.out.find("Epoch 1 complete: trained=18"), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(model + ".tmp")) << "a temporary file was left";
  EXPECT_FALSE(fs::exists(model + ".lock")) << "the lock file was left";
  EXPECT_EQ(fixtures::read_bytes(model), fixtures::read_bytes(reference_)) << "the earlier model file was touched";
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimitTest, ::testing::Values(rlim_t{0}, rlim_t{MODEL_FILE_BYTES - 1}),
                         [](const ::testing::TestParamInfo<rlim_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

}  // namespace
