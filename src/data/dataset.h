#pragma once

#include <cstdint>

#include "base/file_handle.h"
#include "base/sizes.h"
#include "base/trainer_options.h"

// Training-data file: a 32-byte header, then 1212-byte records back to back,
// all little-endian. The end of the file ends the records.
inline constexpr std::uint32_t DATASET_MAGIC = 0x4D565444;  // "DTVM"
inline constexpr std::uint32_t DATASET_VERSION = 1;

struct DatasetHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t feature_count;
  std::uint32_t class_count;
  std::uint32_t record_bytes;
  std::uint32_t reserved[3];
};
static_assert(sizeof(DatasetHeader) == 32);

struct SampleRecord {
  float features[INPUT_SIZE];
  std::int32_t label;
};
static_assert(sizeof(SampleRecord) == RECORD_BYTES);

struct DatasetCensus {
  std::uint64_t valid_samples;
  std::uint64_t class_samples[CLASS_COUNT];  // element label - 1
  std::uint64_t training_samples;
  std::uint64_t validation_samples;
};

// is_a_pipe: a pipe (FIFO) stands at the path; it is not opened, since the
// open would wait for a writer and no pass could read it from its start again.
enum class DatasetOpenOutcome { opened, cannot_open, bad_header, is_a_pipe };

// Whether a pipe at the path is refused (a reader that makes several passes)
// or opened and read like any stream (a reader that makes one pass, and so
// waits for the pipe's writer as every reader of a pipe does).
enum class PipeUse { refuse, read_once };

struct OpenedDataset {
  DatasetOpenOutcome outcome;
  FileHandle file;         // positioned at the first record when opened
  int error_number = 0;    // errno right after a failed open
  DatasetHeader header{};  // opened and bad_header: as read, zeros past what the file held
};

// Why a pipe is refused, for the messages that name the file.
inline constexpr const char* PIPE_REASON = "it is a pipe, and every pass reads the file from its start";

// Opens `path` for reading and tests its header; prints nothing. A device is
// read without waiting, so one with nothing to give (a terminal) shows as a
// short header; a pipe is refused unopened unless `pipes` is read_once.
OpenedDataset open_dataset(const char* path, PipeUse pipes = PipeUse::refuse);

// Fills in the header fields a valid file must carry.
DatasetHeader make_dataset_header();
bool is_valid_dataset_header(const DatasetHeader& header);

// Writes a header (a valid one unless the caller changed it); false when the
// write failed.
bool write_dataset_header(std::FILE* file, const DatasetHeader& header = make_dataset_header());

// Writes one record, features first and label second; false when the write failed.
bool write_sample(std::FILE* file, const SampleRecord& record);

// Reads the next record, features first and label second; false at the end
// of the data (end of file and read errors alike).
bool read_sample(std::FILE* file, SampleRecord& record);

// 1 to CLASS_COUNT (one unsigned comparison: 0 and negative labels wrap to large values).
inline bool is_valid_label(std::int32_t label) {
  return static_cast<std::uint32_t>(label) - 1u < static_cast<std::uint32_t>(CLASS_COUNT);
}

// The split rule: with a non-zero interval every interval-th record, from
// record 0, is held out for validation.
inline bool is_validation_record(std::uint64_t index, std::uint64_t interval) {
  return interval != 0 && index % interval == 0;
}

// The side of the trainer's split a record lies on, for messages and CSV.
inline const char* split_side(std::uint64_t index, std::uint64_t interval) {
  return is_validation_record(index, interval) ? "validation" : "training";
}

// The whole records of the training-data file at `path`, at most `limit` (0 = no limit):
// the total of a progress line. 0 when the size is not known.
std::uint64_t record_count(const char* path, std::uint64_t limit);

// The record stream every pass follows: records in file order from index 0,
// at most `sample_limit` of them (0 = all). Calls visit(index, record) for
// every record read, valid or not.
template <class Visit>
void for_each_record(std::FILE* file, std::uint64_t sample_limit, SampleRecord& record, Visit&& visit) {
  for (std::uint64_t index = 0;; ++index) {
    if (sample_limit != 0 && index >= sample_limit) return;
    if (!read_sample(file, record)) return;
    visit(index, record);
  }
}

// The same stream with invalid labels skipped (they still take their index).
template <class Visit>
void for_each_valid_record(std::FILE* file, std::uint64_t sample_limit, SampleRecord& record, Visit&& visit) {
  for_each_record(file, sample_limit, record, [&](std::uint64_t index, const SampleRecord& read) {
    if (is_valid_label(read.label)) visit(index, read);
  });
}

// Counts one valid record into the census: by class, and by side of the split.
void add_to_census(DatasetCensus& census, std::uint64_t index, std::int32_t label, std::uint64_t interval);

// The census of the file, taken once before anything is printed: 1 when at
// least one valid record lies within the sample limit, else 0 (after the
// message for an unopenable file or a bad header, if that was the cause).
int count_dataset(const TrainerOptions& options, DatasetCensus& census);
