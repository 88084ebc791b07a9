// Fuzzes the training-data reader and the census. The first input byte is
// the sample limit (0 = none), the second the validation interval (0 = none);
// the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "data/dataset.h"
#include "support.h"

using fuzzing::check;

namespace {

// Counts the records of one input three ways and requires the same result: count_dataset, a plain
// walk over the raw bytes, and the record stream from open_dataset and for_each_valid_record. A
// bad header ends the run early, once the message and the zeroed counters are checked. Words are
// read in the host's byte order and without a bounds check, so the file's size must be tested
// first.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The census worked out from the raw bytes, independently of the reader.
struct Expected {
  bool header_ok = false;
  // Starts at zero, which is also the result expected for a bad header.
  DatasetCensus census{};
};

Expected expected_census(std::span<const std::uint8_t> file, std::uint64_t limit, std::uint64_t interval) {
  Expected expected;
  if (file.size() < 32) return expected;
  expected.header_ok = word_at(file, 0) == 0x4D565444 && word_at(file, 4) == 1 && word_at(file, 8) == 302 &&
                       word_at(file, 12) == 7 && word_at(file, 16) == 1212;
  if (!expected.header_ok) return expected;
  // The division drops an incomplete last record: 2500 bytes leave 2468 after the header, which
  // makes 2 records. The limit then caps the records looked at, valid or not.
  std::uint64_t records = (file.size() - 32) / 1212;
  if (limit != 0 && limit < records) records = limit;
  for (std::uint64_t index = 0; index < records; ++index) {
    const std::uint32_t label = word_at(file, 32 + index * 1212 + 1208);
    // The label is unsigned here, so a negative one becomes a huge value and fails the upper test.
    if (label < 1 || label > 7) continue;
    DatasetCensus& census = expected.census;
    ++census.valid_samples;
    ++census.class_samples[label - 1];
    // The index counts invalid records too. With interval 3, records 0, 3 and 6 are for
    // validation, and if record 3 is invalid no neighbour takes its place.
    if (interval != 0 && index % interval == 0) {
      ++census.validation_samples;
    } else {
      ++census.training_samples;
    }
  }
  return expected;
}

// Compares whole objects, so a new counter is covered at once, but any padding bytes would be
// compared as well.
bool same_census(const DatasetCensus& a, const DatasetCensus& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static fuzzing::MemoryFile file;
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  file.assign(bytes);

  TrainerOptions options;
  options.input_path = file.path();
  options.output_path = "unused.bin";
  options.sample_limit = data[0];
  // Gives 0 to 15, so a byte of 16 also means no validation records.
  options.validation_interval = data[1] % 16;

  DatasetCensus census;
  std::memset(&census, 0xA5, sizeof census);  // every counter must be set by the census
  fuzzing::StreamCapture capture;
  const int counted = count_dataset(options, census);
  capture.finish();

  const Expected expected = expected_census(bytes, options.sample_limit, options.validation_interval);
  check(capture.out().empty(), "the census prints nothing on standard output");
  if (!expected.header_ok) {
    check(counted == 0, "a bad header fails the census");
    check(capture.err() == "Invalid Morvane tactical training header in '" + std::string(file.path()) + "'.\n",
          "a bad header gives its message");
    check(same_census(census, DatasetCensus{}), "counters read 0 after a failed census");
    return 0;
  }
  check(capture.err().empty(), "a good header gives no message");
  check(same_census(census, expected.census), "census counts match the records in the file");
  // A good header with no valid record still returns 0, though without a message.
  check(counted == (census.valid_samples > 0 ? 1 : 0), "the census succeeds when a valid record was read");

  // The record stream as the passes walk it sees the same records.
  OpenedDataset dataset = open_dataset(file.path());
  check(dataset.outcome == DatasetOpenOutcome::opened && dataset.file != nullptr, "a good file opens again");
  DatasetCensus again{};
  SampleRecord record;
  for_each_valid_record(dataset.file.get(), options.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& valid) {
                          check(is_valid_label(valid.label), "the stream hands only valid labels");
                          ++again.valid_samples;
                          ++again.class_samples[valid.label - 1];
                          // The conditional yields the counter itself, so the increment lands on
                          // the chosen one.
                          ++(is_validation_record(index, options.validation_interval) ? again.validation_samples
                                                                                      : again.training_samples);
                        });
  check(same_census(again, census), "every pass sees the census's records");
  return 0;
}
