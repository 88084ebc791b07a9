#pragma once

// Where a pass reads its records from: a training-data file streamed from
// disk a record at a time (the trainer's way), or records a caller holds in
// memory. Both give the same records in the same order, so a pass over
// either computes the same bits.
#include <cstdint>

#include "data/dataset.h"

// Records in memory: `count` rows of INPUT_SIZE features back to back, and
// `count` labels (valid from 1 to CLASS_COUNT, as in a file). Only read.
struct MemoryRecords {
  const float* features = nullptr;
  const std::int32_t* labels = nullptr;
  std::uint64_t count = 0;
};

// An open source: the file, or the records in memory, and the index of the
// next record to read.
struct RecordSource {
  FileHandle file;
  const MemoryRecords* memory = nullptr;
  std::uint64_t next = 0;
};

// Opens the file at `path`, or takes `memory` when it is not null (always
// opened); the outcome as open_dataset gives it.
DatasetOpenOutcome open_records(const char* path, const MemoryRecords* memory, RecordSource& source,
                                int* error_number = nullptr);

// Reads the next record; false at the end.
bool read_record(RecordSource& source, SampleRecord& record);

// Makes record `index` the next one; false when the file cannot go there.
bool seek_to_record(RecordSource& source, std::uint64_t index);

// The record stream of for_each_valid_record over a source: every valid
// record from the first, at most `sample_limit` read (0 = all).
template <class Visit>
void for_each_valid_source_record(RecordSource& source, std::uint64_t sample_limit, SampleRecord& record,
                                  Visit&& visit) {
  for (std::uint64_t index = 0; sample_limit == 0 || index < sample_limit; ++index) {
    if (!read_record(source, record)) return;
    if (is_valid_label(record.label)) visit(index, record);
  }
}
