// The training-data file: opening and header test, the record reader and
// the census.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/dataset.h"
#include "support/fixtures.h"

namespace {

using fixtures::records_with_labels;
using fixtures::TempDir;
using fixtures::write_dataset;

// Counts the entries of /proc/self/fd, so it works only where that directory exists. The
// iterator's own descriptor is open during the walk and is counted too, so a single figure is one
// too high. Compare two counts taken the same way, where the extra one cancels out.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::int32_t> repeat(std::int32_t label, std::size_t count) {
  // Parentheses select the count-and-value constructor; braces would ask for a list of two
  // elements.
  return std::vector<std::int32_t>(count, label);
}

// ---------------------------------------------------------------- opening

TEST(OpenDataset, OpensAtTheFirstRecord) {
  TempDir dir;
  const std::string path = dir.file("good.mvd");
  write_dataset(path, records_with_labels({3}));
  // Taken after the file is written and before it is opened, so the dataset's handle alone can
  // change the later count. The inner block ends the dataset's life before that count is made.
  const std::size_t before = open_descriptors();
  {
    OpenedDataset dataset = open_dataset(path.c_str());
    ASSERT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
    ASSERT_NE(dataset.file, nullptr);
    // Opening consumes the 32-byte header, so the first read_sample starts at record 0 without a
    // seek.
    EXPECT_EQ(std::ftell(dataset.file.get()), 32);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(OpenDataset, CannotOpenKeepsTheErrorNumber) {
  TempDir dir;
  const std::string missing = dir.file("missing.mvd");
  // A regular file stands where the path needs a directory, so the system answers ENOTDIR rather
  // than ENOENT. This shows that the error number is passed on and not assumed.
  const std::string through_file = dir.file("plain") + "/x.mvd";
  fixtures::write_bytes(dir.file("plain"), {1, 2, 3});
  const std::pair<std::string, int> cases[] = {{missing, ENOENT}, {through_file, ENOTDIR}, {"", ENOENT}};
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    const std::size_t before = open_descriptors();
    const OpenedDataset dataset = open_dataset(path.c_str());
    EXPECT_EQ(dataset.outcome, DatasetOpenOutcome::cannot_open);
    EXPECT_EQ(dataset.file, nullptr);
    EXPECT_EQ(dataset.error_number, error);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Nothing at the path makes the open wait: a pipe is refused unopened,
// with or without a writer, and a terminal with no input shows as a short
// header. (The alarm ends the test program should an open or read wait.)
TEST(OpenDataset, NeverWaitsOnAPipeOrADevice) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.mvd");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ::alarm(20);
  // No process has the other end yet, so a plain blocking open for reading would wait here for a
  // writer.
  EXPECT_EQ(open_dataset(pipe.c_str()).outcome, DatasetOpenOutcome::is_a_pipe);
  // On Linux, opening a pipe for both reading and writing returns at once, and this one descriptor
  // then counts as its writer. The next call therefore meets a pipe that could be opened without
  // waiting, and must still refuse it.
  const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(open_dataset(pipe.c_str()).outcome, DatasetOpenOutcome::is_a_pipe);
  ::close(writer);

  // This is the controlling side of a pseudo-terminal; grantpt and unlockpt must succeed before
  // the side named by ptsname can be opened. Nothing is ever written here, so a blocking read of
  // the other side would wait. O_NOCTTY keeps the terminal from becoming the process's controlling
  // one.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::size_t before = open_descriptors();
  EXPECT_EQ(open_dataset(::ptsname(terminal)).outcome, DatasetOpenOutcome::bad_header);
  EXPECT_EQ(open_descriptors(), before);
  ::close(terminal);
  ::alarm(0);
}

// A reader that makes one pass may take its records from a pipe.
TEST(OpenDataset, ReadsAPipeOnceWhenAskedTo) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.mvd");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  SampleRecord sent{};
  sent.label = 5;
  sent.features[INPUT_SIZE - 1] = 2.5f;
  // Opening a pipe for writing waits until a reader opens it, so the writer needs its own thread;
  // on the test's thread it would block before open_dataset was reached. The handle closes when
  // the lambda returns, which gives the reader its end of file.
  std::thread writer([&] {
    FileHandle out(std::fopen(pipe.c_str(), "wb"));
    const DatasetHeader header = make_dataset_header();
    std::fwrite(&header, sizeof header, 1, out.get());
    std::fwrite(&sent, sizeof sent, 1, out.get());
  });
  ::alarm(20);
  OpenedDataset dataset = open_dataset(pipe.c_str(), PipeUse::read_once);
  ASSERT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
  SampleRecord received{};
  EXPECT_TRUE(read_sample(dataset.file.get(), received));
  EXPECT_EQ(std::memcmp(&received, &sent, sizeof sent), 0);
  // The one record has been taken and the writer closes its end, so this read meets the end of the
  // pipe and not a wait for more data.
  EXPECT_FALSE(read_sample(dataset.file.get(), received));
  writer.join();
  ::alarm(0);
}

// Every header that differs from a valid one in one required field, by one.
std::vector<std::pair<std::string, DatasetHeader>> headers_off_by_one() {
  std::vector<std::pair<std::string, DatasetHeader>> headers;
  // Each call starts from a fresh valid header, so changes never add up and every entry is wrong
  // in a single field.
  auto add = [&](const char* name, auto change) {
    DatasetHeader header = make_dataset_header();
    change(header);
    headers.emplace_back(name, header);
  };
  add("magic+1", [](DatasetHeader& h) { h.magic += 1; });
  add("magic-1", [](DatasetHeader& h) { h.magic -= 1; });
  add("magic reversed", [](DatasetHeader& h) { h.magic = 0x4454564D; });  // "MVTD"
  add("version 0", [](DatasetHeader& h) { h.version = 0; });
  add("version 2", [](DatasetHeader& h) { h.version = 2; });
  add("feature_count 301", [](DatasetHeader& h) { h.feature_count = 301; });
  add("feature_count 303", [](DatasetHeader& h) { h.feature_count = 303; });
  add("class_count 6", [](DatasetHeader& h) { h.class_count = 6; });
  add("class_count 8", [](DatasetHeader& h) { h.class_count = 8; });
  // 1208 is 302 features of 4 bytes without the 4-byte label; the two entries below lie one byte
  // either side of the valid 1212.
  add("record_bytes 1208", [](DatasetHeader& h) { h.record_bytes = 1208; });
  add("record_bytes 1211", [](DatasetHeader& h) { h.record_bytes = 1211; });
  add("record_bytes 1213", [](DatasetHeader& h) { h.record_bytes = 1213; });
  return headers;
}

TEST(OpenDataset, BadHeaderClosesTheFile) {
  TempDir dir;
  const std::string path = dir.file("bad.mvd");
  for (const auto& [name, header] : headers_off_by_one()) {
    SCOPED_TRACE(name);
    write_dataset(path, records_with_labels({1, 2}), header);
    const std::size_t before = open_descriptors();
    const OpenedDataset dataset = open_dataset(path.c_str());
    EXPECT_EQ(dataset.outcome, DatasetOpenOutcome::bad_header);
    EXPECT_EQ(dataset.file, nullptr);
    EXPECT_EQ(open_descriptors(), before);
    // A refused header is still handed back, although the file handle is null, so a caller can
    // look at what was found.
    EXPECT_EQ(std::memcmp(&dataset.header, &header, sizeof header), 0) << "the header as read";
  }

  // Too short to hold a header: empty, and one byte short.
  std::vector<unsigned char> good(32);
  const DatasetHeader header = make_dataset_header();
  std::memcpy(good.data(), &header, 32);
  // The sizes are the two ends of the too-short range: with 31 bytes all but the last byte of a
  // valid header is there, and it must still be refused.
  for (std::size_t size : {0, 31}) {
    SCOPED_TRACE(size);
    fixtures::write_bytes(path, std::vector<unsigned char>(good.begin(), good.begin() + size));
    const std::size_t before = open_descriptors();
    EXPECT_EQ(open_dataset(path.c_str()).outcome, DatasetOpenOutcome::bad_header);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(OpenDataset, ReservedWordsAreIgnored) {
  TempDir dir;
  const std::string path = dir.file("reserved.mvd");
  DatasetHeader header = make_dataset_header();
  header.reserved[0] = 0xFFFFFFFF;
  header.reserved[1] = 12345;
  header.reserved[2] = 0x80000000;
  // The record list is empty, so this also shows that a file with a header and no record opens
  // normally; it is the census that reports having nothing to count.
  write_dataset(path, {}, header);
  const OpenedDataset dataset = open_dataset(path.c_str());
  EXPECT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
  EXPECT_EQ(std::memcmp(&dataset.header, &header, sizeof header), 0) << "the header as read";
}

// ---------------------------------------------------------------- records

// The writers lay a file out byte for byte as the format says: the 32-byte
// header, then each record's features and its label, little-endian.
TEST(WriteDataset, HeaderThenFeaturesThenLabel) {
  TempDir dir;
  const std::string path = dir.file("written.mvd");
  SampleRecord record{};
  // Each feature gets its own value, from -0.5 at index 0 to 300.5 at index 301. Halves of this
  // size are exact in a float, so the comparisons below can use plain equality.
  for (int f = 0; f < INPUT_SIZE; ++f) record.features[f] = static_cast<float>(f) - 0.5f;
  record.label = -7;
  {
    // The handle lives in its own block because output is buffered: the file must be closed before
    // read_bytes looks at it, or the bytes might not be there yet.
    FileHandle file(std::fopen(path.c_str(), "wb"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_dataset_header(file.get()));
    ASSERT_TRUE(write_sample(file.get(), record));
  }
  const std::vector<unsigned char> bytes = fixtures::read_bytes(path);
  ASSERT_EQ(bytes.size(), 32 + RECORD_BYTES);
  // Little-endian words after the four magic bytes: version 1, then 0x012E, which is 302 features,
  // then 7 classes.
  const unsigned char header[16] = {'D', 'T', 'V', 'M', 1, 0, 0, 0, 0x2E, 0x01, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
  const unsigned char record_bytes[4] = {0xBC, 0x04, 0, 0};  // 1212
  EXPECT_EQ(std::memcmp(bytes.data() + 16, record_bytes, 4), 0);
  // Bytes 20 to 31 are the three reserved words, which the writer sets to zero even though the
  // reader accepts other values.
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 20, bytes.begin() + 32), std::vector<unsigned char>(12, 0));
  float first, last;
  std::memcpy(&first, bytes.data() + 32, 4);
  std::memcpy(&last, bytes.data() + 32 + 4 * (INPUT_SIZE - 1), 4);
  EXPECT_EQ(first, -0.5f);
  EXPECT_EQ(last, 300.5f);
  std::int32_t label;
  // The label follows the last feature, at offset 32 + 4 * 302 = 1240. Copying the bytes out
  // avoids reading the buffer through a pointer of another type.
  std::memcpy(&label, bytes.data() + 32 + 4 * INPUT_SIZE, 4);
  EXPECT_EQ(label, -7);
}

TEST(ReadSample, ReadsWholeRecordsAndDropsAPartRecord) {
  TempDir dir;
  const std::string path = dir.file("tail.mvd");
  std::vector<fixtures::Record> records = records_with_labels({4, -1});
  for (int f = 0; f < INPUT_SIZE; ++f) records[0].features[f] = static_cast<float>(f) * 0.5f;
  // The second record has label -1, which the census would not count. read_sample must return it
  // all the same, since it does not judge labels.
  records[1].features[INPUT_SIZE - 1] = -3.25f;

  // Part records: one byte, the features without their label, all but one byte.
  for (std::size_t trailing : {0, 1, 1208, 1211}) {
    SCOPED_TRACE(trailing);
    write_dataset(path, records, make_dataset_header(), trailing);
    OpenedDataset dataset = open_dataset(path.c_str());
    ASSERT_EQ(dataset.outcome, DatasetOpenOutcome::opened);
    SampleRecord record{};
    ASSERT_TRUE(read_sample(dataset.file.get(), record));
    EXPECT_EQ(record.label, 4);
    EXPECT_EQ(record.features[0], 0.0f);
    EXPECT_EQ(record.features[INPUT_SIZE - 1], 150.5f);
    ASSERT_TRUE(read_sample(dataset.file.get(), record));
    EXPECT_EQ(record.label, -1);
    EXPECT_EQ(record.features[INPUT_SIZE - 1], -3.25f);
    // A part record gives the same answer as a clean end of file, so callers cannot tell the two
    // apart from the return value.
    EXPECT_FALSE(read_sample(dataset.file.get(), record));
  }
}

TEST(SplitRule, EveryIntervalthRecordFromZero) {
  EXPECT_TRUE(is_validation_record(0, 10));
  EXPECT_FALSE(is_validation_record(1, 10));
  EXPECT_FALSE(is_validation_record(9, 10));
  EXPECT_TRUE(is_validation_record(10, 10));
  EXPECT_TRUE(is_validation_record(UINT64_MAX - 5, 10));  // 18446744073709551610
  // Interval 0 turns the split off: even index 0, which any other interval holds out, stays on the
  // training side. The case needs its own handling, because a remainder by zero is undefined.
  for (std::uint64_t index : {0ull, 1ull, 10ull, 18446744073709551615ull}) {
    EXPECT_FALSE(is_validation_record(index, 0));
  }
}

// ---------------------------------------------------------------- census

struct CensusCase {
  const char* name;
  std::vector<std::int32_t> labels;
  // 0 means no limit. The limit counts records read, not valid ones: with limit 5 and record 2
  // invalid, four samples are counted.
  std::uint64_t sample_limit;
  std::uint64_t interval;
  // 1 when at least one valid record was counted, even if all of them are on the validation side,
  // and 0 otherwise.
  int result;
  std::uint64_t valid, training, validation;
  std::vector<std::uint64_t> classes;  // per label 1..7
};

// Runs count_dataset with the given limit and interval, returning the counters directly and the
// result and captured standard error through the last two parameters. The options only point into
// the path's buffer, so the path must outlive the call.
DatasetCensus take_census(const std::string& path, std::uint64_t sample_limit, std::uint64_t interval, int& result,
                          std::string& error) {
  TrainerOptions options;
  options.input_path = path.c_str();
  options.output_path = "unused";
  options.sample_limit = sample_limit;
  options.validation_interval = interval;
  DatasetCensus census;
  std::memset(&census, 0xAB, sizeof census);  // every counter must be set
  testing::internal::CaptureStderr();
  result = count_dataset(options, census);
  error = testing::internal::GetCapturedStderr();
  return census;
}

TEST(CountDataset, CountsByClassAndSide) {
  std::vector<std::int32_t> nine_then_ones = repeat(1, 11);
  nine_then_ones[0] = 9;
  std::vector<std::int32_t> cycle;
  // Labels 1 to 7 repeat over 25 records, so labels 1 to 4 occur four times and 5 to 7 three
  // times. At interval 10, indices 0, 10 and 20 are held out, leaving 22 for training.
  for (int n = 0; n < 25; ++n) cycle.push_back(n % 7 + 1);
  const std::int32_t top_bit = static_cast<std::int32_t>(0x80000000u);

  // The side depends on a record's place in the file, with invalid records keeping their index. In
  // "every invalid label" the valid records are at 5 and 6, so none is held out; numbering only
  // valid records would have held out the first. Class counts cover both sides together.
  const std::vector<CensusCase> cases = {
      {"labels 9,1,...,1", nine_then_ones, 0, 10, 1, 10, 9, 1, {10, 0, 0, 0, 0, 0, 0}},
      {"ten valid", repeat(2, 10), 0, 10, 1, 10, 9, 1, {0, 10, 0, 0, 0, 0, 0}},
      {"25 cycling", cycle, 0, 10, 1, 25, 22, 3, {4, 4, 4, 4, 3, 3, 3}},
      {"25 no validation", cycle, 0, 0, 1, 25, 25, 0, {4, 4, 4, 4, 3, 3, 3}},
      {"limit 5", cycle, 5, 10, 1, 5, 4, 1, {1, 1, 1, 1, 1, 0, 0}},
      {"limit beyond the end", cycle, 1000, 10, 1, 25, 22, 3, {4, 4, 4, 4, 3, 3, 3}},
      {"limit 5, record 2 invalid", {1, 2, 0, 4, 5, 6, 7}, 5, 10, 1, 4, 3, 1, {1, 1, 0, 1, 1, 0, 0}},
      {"every invalid label", {0, 8, -1, top_bit, 0x7FFFFFFF, 7, 1}, 0, 10, 1, 2, 2, 0, {1, 0, 0, 0, 0, 0, 1}},
      {"invalid at index 10", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 3}, 0, 10, 1, 11, 10, 1, {10, 0, 1, 0, 0, 0, 0}},
      {"interval 3", repeat(5, 7), 0, 3, 1, 7, 4, 3, {0, 0, 0, 0, 7, 0, 0}},
      {"interval 1", repeat(6, 3), 0, 1, 1, 3, 0, 3, {0, 0, 0, 0, 0, 3, 0}},
      {"no record", {}, 0, 10, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}},
      {"only invalid", {0, 8, -7}, 0, 10, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}},
      {"valid beyond the limit", {0, 0, 1}, 2, 10, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}},
  };
  TempDir dir;
  const std::string path = dir.file("census.mvd");
  for (const CensusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 600 extra bytes are less than one 1212-byte record, so no expected count includes them
    // and they cause no error message.
    write_dataset(path, records_with_labels(c.labels), make_dataset_header(), 600);  // with a part record
    const std::size_t before = open_descriptors();
    int result = -1;
    std::string error;
    const DatasetCensus census = take_census(path, c.sample_limit, c.interval, result, error);
    EXPECT_EQ(result, c.result);
    // Nothing is printed even when the result is 0 for want of valid records, so a caller that
    // wants a message for that case must print its own.
    EXPECT_EQ(error, "");
    EXPECT_EQ(census.valid_samples, c.valid);
    EXPECT_EQ(census.training_samples, c.training);
    EXPECT_EQ(census.validation_samples, c.validation);
    EXPECT_EQ(std::vector<std::uint64_t>(census.class_samples, census.class_samples + CLASS_COUNT), c.classes);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(CountDataset, FailuresPrintTheirMessageAndLeaveZeroCounters) {
  TempDir dir;
  // The %s in the name shows that the path is printed as text and never taken as a format string.
  const std::string missing = dir.file("missing %s.mvd");
  const std::string bad = dir.file("bad.mvd");
  DatasetHeader header = make_dataset_header();
  header.version = 2;
  write_dataset(bad, records_with_labels({1, 2, 3}), header);

  const std::pair<std::string, std::string> cases[] = {
      {missing, "Unable to open training data '" + missing + "': " + std::strerror(ENOENT) + "\n"},
      {bad, "Invalid Morvane tactical training header in '" + bad + "'.\n"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const std::size_t before = open_descriptors();
    int result = -1;
    std::string error;
    const DatasetCensus census = take_census(path, 0, 10, result, error);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, message);
    EXPECT_EQ(census.valid_samples, 0u);
    EXPECT_EQ(census.training_samples, 0u);
    EXPECT_EQ(census.validation_samples, 0u);
    // take_census fills the counters with 0xAB beforehand, so zeros here prove that count_dataset
    // clears them even when it fails before reading any record.
    for (std::uint64_t count : census.class_samples) EXPECT_EQ(count, 0u);
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
