/*
 * Opens, checks, reads and writes training-data files, and takes the census of one before a run.
 * Opening consumes the header, so the reads that follow begin at the first record and move forward
 * only. The census drives that path, tallying valid records by class and by side of the split.
 */
#include "data/dataset.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

DatasetHeader make_dataset_header() {
  return DatasetHeader{DATASET_MAGIC, DATASET_VERSION, INPUT_SIZE, CLASS_COUNT, RECORD_BYTES, {0, 0, 0}};
}

// The reserved words are not compared, so a header with other values there still passes.
bool is_valid_dataset_header(const DatasetHeader& header) {
  return header.magic == DATASET_MAGIC && header.version == DATASET_VERSION && header.feature_count == INPUT_SIZE &&
         header.class_count == CLASS_COUNT && header.record_bytes == RECORD_BYTES;
}

OpenedDataset open_dataset(const char* path, PipeUse pipes) {
  const bool refuse_pipe = pipes == PipeUse::refuse;
  struct stat status;
  if (refuse_pipe && ::stat(path, &status) == 0 && S_ISFIFO(status.st_mode)) {
    return {DatasetOpenOutcome::is_a_pipe, nullptr};
  }
  FileHandle file(std::fopen(path, "rb"));
  if (!file) return {DatasetOpenOutcome::cannot_open, nullptr, errno};
  const int fd = ::fileno(file.get());
  // Asks the open descriptor rather than the path, so the answer describes the file that will be
  // read. A permitted pipe keeps its blocking reads.
  if (::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) {
    if (S_ISFIFO(status.st_mode)) {
      if (refuse_pipe) return {DatasetOpenOutcome::is_a_pipe, nullptr};  // put there since the check
    } else {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }

  DatasetHeader header{};
  if (std::fread(&header, 1, sizeof header, file.get()) != sizeof header || !is_valid_dataset_header(header)) {
    return {DatasetOpenOutcome::bad_header, nullptr, 0, header};  // `file` closes here
  }
  return {DatasetOpenOutcome::opened, std::move(file), 0, header};
}

bool write_dataset_header(std::FILE* file, const DatasetHeader& header) {
  return std::fwrite(&header, sizeof header, 1, file) == 1;
}

bool write_sample(std::FILE* file, const SampleRecord& record) {
  return std::fwrite(record.features, sizeof(float), INPUT_SIZE, file) == INPUT_SIZE &&
         std::fwrite(&record.label, sizeof record.label, 1, file) == 1;
}

bool read_sample(std::FILE* file, SampleRecord& record) {
  // A record cut short, say after 1210 of its 1212 bytes, gives false although the features are
  // already overwritten, so the record is usable only after true.
  if (std::fread(record.features, sizeof(float), INPUT_SIZE, file) != INPUT_SIZE) return false;
  return std::fread(&record.label, sizeof record.label, 1, file) == 1;
}

void add_to_census(DatasetCensus& census, std::uint64_t index, std::int32_t label, std::uint64_t interval) {
  ++census.valid_samples;
  // The label must have passed is_valid_label: 1 to 7 become elements 0 to 6, and other values
  // would index outside the array.
  ++census.class_samples[label - 1];
  if (is_validation_record(index, interval)) {
    ++census.validation_samples;
  } else {
    ++census.training_samples;
  }
}

int count_dataset(const TrainerOptions& options, DatasetCensus& census) {
  census = DatasetCensus{};
  OpenedDataset dataset = open_dataset(options.input_path);
  if (dataset.outcome == DatasetOpenOutcome::cannot_open) {
    std::fprintf(stderr, "Unable to open training data '%s': %s\n", options.input_path,
                 std::strerror(dataset.error_number));
    return 0;
  }
  if (dataset.outcome == DatasetOpenOutcome::is_a_pipe) {
    std::fprintf(stderr, "Unable to open training data '%s': %s\n", options.input_path, PIPE_REASON);
    return 0;
  }
  if (dataset.outcome == DatasetOpenOutcome::bad_header) {
    std::fprintf(stderr, "Invalid Morvane tactical training header in '%s'.\n", options.input_path);
    return 0;
  }

  SampleRecord record;
  // The limit bounds records read, not valid ones: with a limit of 100 and 3 bad labels among
  // them, the census holds 97.
  for_each_valid_record(dataset.file.get(), options.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& valid) {
                          add_to_census(census, index, valid.label, options.validation_interval);
                        });
  return census.valid_samples > 0 ? 1 : 0;
}

std::uint64_t record_count(const char* path, std::uint64_t limit) {
  std::error_code unknown;
  const auto size = std::filesystem::file_size(path, unknown);
  // The size test must precede the subtraction, which is unsigned and would wrap for a file
  // shorter than its header.
  if (unknown || size < sizeof(DatasetHeader)) return 0;
  // The division drops a trailing partial record: 4168 bytes less 32 is 4136, which gives 3
  // records.
  const std::uint64_t records = (size - sizeof(DatasetHeader)) / RECORD_BYTES;
  return limit != 0 && limit < records ? limit : records;
}
