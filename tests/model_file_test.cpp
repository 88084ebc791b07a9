#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_file.h"
#include "support/bits.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {
int rename_error = 0;        // when not 0, rename fails with this error number
long long read_budget = -1;  // when not negative, reads stop after this many more bytes with EIO
}  // namespace

// Stands in for the C library's read: with a budget, a read gets at most what
// is left of it, and once it is spent every read fails, as a disk that fails
// part-way through a file would.
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  if (read_budget >= 0) {
    if (read_budget == 0) {
      errno = EIO;
      return -1;
    }
    size = std::min<size_t>(size, static_cast<size_t>(read_budget));
  }
  const ssize_t got = ::syscall(SYS_read, fd, buffer, size);
  if (read_budget >= 0 && got > 0) read_budget -= got;
  return got;
}

// Stands in for the C library's rename inside this test program, so that a
// failing rename can be staged on an ordinary file.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (rename_error != 0) {
    errno = rename_error;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

constexpr std::size_t PARAMETER_BYTES = PARAMETER_COUNT * sizeof(float);

const unsigned char HEADER_BYTES[28] = {'D',  'M',  'V',  '5',  0x01, 0x00, 0x00, 0x00, 0x2E, 0x01,
                                        0x00, 0x00, 0x33, 0x0F, 0x00, 0x00, 0xD4, 0x03, 0x00, 0x00,
                                        0x07, 0x00, 0x00, 0x00, 0x40, 0x4B, 0x4C, 0x00};

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// Writes `header_size` bytes of `header`, then the first `block_bytes` bytes
// of `block`, then `trailing` bytes.
void write_model_file(const std::string& path, const ModelFileHeader& header, std::size_t header_size,
                      const float* block, std::size_t block_bytes, std::size_t trailing = 0) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(&header, 1, header_size, file), header_size);
  ASSERT_EQ(std::fwrite(block, 1, block_bytes, file), block_bytes);
  if (trailing > 0) {
    const std::vector<unsigned char> extra(trailing, 0xAB);
    ASSERT_EQ(std::fwrite(extra.data(), 1, extra.size(), file), extra.size());
  }
  ASSERT_EQ(std::fclose(file), 0);
}

class ModelFileTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(model_create(owner_.model), 1);
    bootstrap_ = new std::vector<float>(owner_.model.block, owner_.model.block + BLOCK_FLOATS);
  }
  static void TearDownTestSuite() {
    model_destroy(owner_.model);
    delete bootstrap_;
  }
  void SetUp() override { restore(); }

  static TacticalModel& model() { return owner_.model; }
  // The whole block, padding included.
  static void restore() { std::memcpy(model().block, bootstrap_->data(), BLOCK_FLOATS * sizeof(float)); }
  static bool holds_bootstrap() {
    return std::memcmp(model().block, bootstrap_->data(), BLOCK_FLOATS * sizeof(float)) == 0;
  }
  // The parameters in file order.
  static std::vector<float> parameters() {
    std::vector<float> flat(PARAMETER_COUNT);
    copy_parameters_out(model(), flat);
    return flat;
  }
  static bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  }
  static bool file_holds_model(const std::string& path) {
    const std::vector<unsigned char> bytes = fixtures::read_bytes(path);
    return bytes.size() == MODEL_FILE_BYTES && std::memcmp(bytes.data(), HEADER_BYTES, 28) == 0 &&
           std::memcmp(bytes.data() + 28, parameters().data(), PARAMETER_BYTES) == 0;
  }

  static ModelOwner owner_;
  static std::vector<float>* bootstrap_;
  fixtures::TempDir dir_;
};
ModelOwner ModelFileTest::owner_;
std::vector<float>* ModelFileTest::bootstrap_ = nullptr;

TEST_F(ModelFileTest, SaveWritesHeaderAndBlockAndLeavesOnlyTheModelFile) {
  const std::string path = dir_.file("m.bin");
  testing::internal::CaptureStderr();
  EXPECT_EQ(save_checkpoint(path.c_str(), model()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fs::file_size(path), 20000028u);
  EXPECT_TRUE(file_holds_model(path));
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"m.bin"});
}

// Special values at every view's ends and in the last column of rows (just
// before a row's padding) go to the file and come back bit for bit; the
// padding, filled with NaN, never reaches the file, and a load into a block
// full of other bits fills every parameter.
TEST_F(ModelFileTest, LoadGivesBackEveryBitIncludingNanPayloads) {
  const std::uint32_t specials[] = {0x7FC01234, 0xFFBFFFFF, 0x7F800001, 0x80000000, 0x7F800000, 0xFF800000,
                                    0x00000001, 0x807FFFFF, 0x7FFFFFFF, 0x80000000, 0xFF800000, 0x7FC00000};
  const std::size_t offsets[] = {0,
                                 1175081,
                                 B1_OFFSET,
                                 W2_OFFSET,
                                 B2_OFFSET,
                                 W3_OFFSET,
                                 B3_OFFSET,
                                 4999998,
                                 PARAMETER_COUNT - 1,
                                 INPUT_SIZE - 1,                                 // w1[0][301]
                                 W2_OFFSET + 7 * std::size_t{HIDDEN1_SIZE} - 1,  // w2[6][3890]
                                 W3_OFFSET + HIDDEN2_SIZE - 1};                  // w3[0][979]
  std::vector<float> saved = parameters();
  for (std::size_t n = 0; n < std::size(offsets); ++n) saved[offsets[n]] = std::bit_cast<float>(specials[n]);
  std::memset(model().block, 0xFF, BLOCK_FLOATS * sizeof(float));  // a NaN in every float of the padding
  copy_parameters_in(model(), saved);
  for (std::size_t n = 0; n < std::size(offsets); ++n) {
    EXPECT_EQ(fixtures::bits(model().block[block_index(offsets[n])]), specials[n]) << offsets[n];
  }
  const std::string path = dir_.file("m.bin");
  ASSERT_EQ(save_checkpoint(path.c_str(), model()), 1);
  const std::vector<unsigned char> bytes = fixtures::read_bytes(path);
  ASSERT_EQ(bytes.size(), MODEL_FILE_BYTES);
  EXPECT_EQ(std::memcmp(bytes.data() + 28, saved.data(), PARAMETER_BYTES), 0);

  std::memset(model().block, 0x5A, BLOCK_FLOATS * sizeof(float));
  EXPECT_EQ(load_model_file(path.c_str(), model()), 1);
  EXPECT_TRUE(bit_equal(parameters(), saved));

  std::memset(model().block, 0x5A, BLOCK_FLOATS * sizeof(float));
  const ModelLoad load = load_model(path.c_str(), model());
  EXPECT_EQ(load.outcome, ModelLoadOutcome::loaded);
  EXPECT_EQ(std::memcmp(&load.header, HEADER_BYTES, sizeof load.header), 0);
  EXPECT_EQ(load.file_bytes, MODEL_FILE_BYTES);
  EXPECT_TRUE(bit_equal(parameters(), saved));
}

// A file is adopted only with the exact header and the whole block; every
// other file leaves the block bit for bit as it was, and the loader says why,
// with the header it read.
TEST_F(ModelFileTest, FilesNotAdoptedLeaveTheBlockUnchanged) {
  const std::vector<float> other(PARAMETER_COUNT, 0.75f);  // what adoption would show
  const ModelFileHeader good = make_model_file_header();
  using enum ModelLoadOutcome;
  struct Case {
    const char* name;
    int field;  // header field to change, -1 for none
    std::uint32_t value;
    std::size_t header_size;
    std::size_t block_bytes;
    ModelLoadOutcome outcome;
  };
  const Case cases[] = {
      {"one byte short", -1, 0, 28, PARAMETER_BYTES - 1, cut_short},
      {"header and part of the block", -1, 0, 28, PARAMETER_BYTES / 2, cut_short},
      {"header only", -1, 0, 28, 0, cut_short},
      {"another magic", 0, 0x36564D44, 28, PARAMETER_BYTES, not_a_model_file},
      {"version 2", 1, 2, 28, PARAMETER_BYTES, another_shape},
      {"input_size 303", 2, 303, 28, PARAMETER_BYTES, another_shape},
      {"hidden1_size 3890", 3, 3890, 28, PARAMETER_BYTES, another_shape},
      {"hidden2_size 981", 4, 981, 28, PARAMETER_BYTES, another_shape},
      {"class_count 8", 5, 8, 28, PARAMETER_BYTES, another_shape},
      {"parameter_count 4999999", 6, 4999999, 28, PARAMETER_BYTES, another_shape},
      {"version 2 and cut short", 1, 2, 28, 0, another_shape},
      {"short header", -1, 0, 27, 0, not_a_model_file},
      {"empty", -1, 0, 0, 0, not_a_model_file},
  };
  const std::string path = dir_.file("m.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFileHeader header = good;
    if (c.field >= 0) reinterpret_cast<std::uint32_t*>(&header)[c.field] = c.value;
    write_model_file(path, header, c.header_size, other.data(), c.block_bytes);
    EXPECT_EQ(load_model_file(path.c_str(), model()), 0);
    EXPECT_TRUE(holds_bootstrap());
    const ModelLoad load = load_model(path.c_str(), model());
    EXPECT_EQ(load.outcome, c.outcome);
    EXPECT_EQ(load.file_bytes, c.header_size + c.block_bytes);
    if (c.header_size == sizeof header) {
      EXPECT_EQ(std::memcmp(&load.header, &header, sizeof header), 0);
    }
    EXPECT_TRUE(holds_bootstrap());
  }
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0644), 0);  // never waited on
  fs::create_directory(dir_.path() / "folder");
  const struct {
    const char* name;
    ModelLoadOutcome outcome;
    int error_number;
  } others[] = {{"missing", cannot_open, ENOENT}, {"folder", not_a_regular_file, 0}, {"pipe", not_a_regular_file, 0}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_model_file(dir_.file(c.name).c_str(), model()), 0);
    const ModelLoad load = load_model(dir_.file(c.name).c_str(), model());
    EXPECT_EQ(load.outcome, c.outcome);
    EXPECT_EQ(load.error_number, c.error_number);
    EXPECT_TRUE(holds_bootstrap());
  }
}

// The block is read straight into the model. A read that fails part-way,
// once half the block has been overwritten, gives the block its bootstrap
// weights back; the next load of the same file adopts it.
TEST_F(ModelFileTest, ReadFailingPartWayGivesBackTheBootstrapWeights) {
  const std::vector<float> other(PARAMETER_COUNT, 0.75f);
  const std::string path = dir_.file("m.bin");
  write_model_file(path, make_model_file_header(), 28, other.data(), PARAMETER_BYTES);
  constexpr long long block = PARAMETER_BYTES;
  for (const long long budget : {0LL, 27LL, 28LL, 28 + block / 2, 28 + block - 1}) {
    SCOPED_TRACE(budget);
    read_budget = budget;
    errno = 0;
    const int result = load_model_file(path.c_str(), model());
    const int error = errno;
    read_budget = budget;
    const ModelLoad load = load_model(path.c_str(), model());
    read_budget = -1;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(load.outcome, ModelLoadOutcome::read_error);
    EXPECT_EQ(load.error_number, EIO);
    EXPECT_TRUE(holds_bootstrap());
  }
  EXPECT_EQ(load_model_file(path.c_str(), model()), 1);
  EXPECT_TRUE(bit_equal(parameters(), other));
}

TEST_F(ModelFileTest, BytesAfterTheBlockAreIgnored) {
  const std::vector<float> other(PARAMETER_COUNT, -3.5f);
  const std::string path = dir_.file("m.bin");
  write_model_file(path, make_model_file_header(), 28, other.data(), PARAMETER_BYTES, 1000);
  EXPECT_EQ(load_model_file(path.c_str(), model()), 1);
  EXPECT_TRUE(bit_equal(parameters(), other));
}

TEST_F(ModelFileTest, SecondSaveReplacesTheFirstThroughAStaleTemporaryFile) {
  const std::string path = dir_.file("m.bin");
  ASSERT_EQ(save_checkpoint(path.c_str(), model()), 1);
  // A longer leftover from an earlier run is emptied, not overwritten in part.
  fixtures::write_bytes(path + ".tmp", std::vector<unsigned char>(MODEL_FILE_BYTES + 100, 0xEE));
  for (std::size_t n = 0; n < PARAMETER_COUNT; n += 1000) model().block[block_index(n)] = static_cast<float>(n);
  ASSERT_EQ(save_checkpoint(path.c_str(), model()), 1);
  EXPECT_TRUE(file_holds_model(path));
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"m.bin"});
}

// A failed open names the temporary path and the system's reason, and
// leaves no file behind. The temporary path is never cut short: an output
// path of 4091 bytes still saves, one byte more makes the temporary path
// too long for the system, which the open reports.
TEST_F(ModelFileTest, FailedOpenPrintsTheTemporaryPathAndTheReason) {
  const std::string base = dir_.path().string();
  auto padded = [&](std::size_t length) {  // extra slashes name the same folder
    return base + std::string(length - base.size() - 5, '/') + "m.bin";
  };
  struct Case {
    std::string output;
    const char* reason;
  };
  const Case cases[] = {
      {base + "/missing/m.bin", "No such file or directory"},
      {padded(4092), std::strerror(ENAMETOOLONG)},
      {padded(5000), std::strerror(ENAMETOOLONG)},
      {base + "/" + std::string(300, 'm'), std::strerror(ENAMETOOLONG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_checkpoint(c.output.c_str(), model()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to create '" + c.output + ".tmp': " + c.reason + "\n");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }

  const std::string longest = padded(4091);
  ASSERT_EQ(longest.size(), 4091u);
  EXPECT_EQ(save_checkpoint(longest.c_str(), model()), 1);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"m.bin"});
}

// When the rename fails, the temporary file is removed and the old model
// file keeps its bytes; a folder at the output path is never replaced.
TEST_F(ModelFileTest, FailedRenameRemovesTheTemporaryFileAndKeepsTheOldOne) {
  const std::string path = dir_.file("m.bin");
  ASSERT_EQ(save_checkpoint(path.c_str(), model()), 1);
  const std::vector<unsigned char> old_file = fixtures::read_bytes(path);
  model().block[0] = 42.0f;
  rename_error = EIO;
  testing::internal::CaptureStderr();
  const int result = save_checkpoint(path.c_str(), model());
  rename_error = 0;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"m.bin"});
  EXPECT_TRUE(fixtures::read_bytes(path) == old_file);

  const fs::path folder = dir_.path() / "out";
  fs::create_directory(folder);
  fixtures::write_bytes((folder / "keep").string(), {1, 2, 3});
  testing::internal::CaptureStderr();
  EXPECT_EQ(save_checkpoint(folder.c_str(), model()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"m.bin", "out"}));
  EXPECT_EQ(names_in(folder), std::set<std::string>{"keep"});
}

// A file-size limit makes the system refuse the write, at every stage of it:
// nothing writable, inside the header, right after it, inside the block (a
// block write that comes back short), and past the block's direct writes,
// where only the flush of the buffered tail fails (20,000,000 and one byte
// short of the whole file). Each time the save fails without a word (the
// caller says so), the temporary file is gone and the old model file stays.
TEST_F(ModelFileTest, RefusedWriteOrFlushKeepsTheOldModelFile) {
  const std::string path = dir_.file("m.bin");
  ASSERT_EQ(save_checkpoint(path.c_str(), model()), 1);
  const std::vector<unsigned char> old_file = fixtures::read_bytes(path);
  model().b3[CLASS_COUNT - 1] = 42.0f;

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* const previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const rlim_t limit : {rlim_t{0}, rlim_t{27}, rlim_t{28}, rlim_t{1000}, rlim_t{4096}, rlim_t{10'000'000},
                             rlim_t{20'000'000}, rlim_t{MODEL_FILE_BYTES - 1}}) {
    SCOPED_TRACE(limit);
    rlimit limited = saved;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    testing::internal::CaptureStderr();
    const int result = save_checkpoint(path.c_str(), model());
    const std::string said = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(said, "");
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"m.bin"});
    EXPECT_TRUE(fixtures::read_bytes(path) == old_file);
  }
  std::signal(SIGXFSZ, previous_handler);
}

}  // namespace
