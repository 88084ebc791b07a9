/*
 * Hands out training records one at a time, copying them from a caller's arrays when source.memory
 * is set and reading the open file otherwise. Opening makes that choice, later calls follow it,
 * and source.next holds the coming record's index in both cases.
 */
#include "data/record_source.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>

DatasetOpenOutcome open_records(const char* path, const MemoryRecords* memory, RecordSource& source,
                                int* error_number) {
  source = {};
  if (memory != nullptr) {
    // Only the pointer is kept, so the caller's records must outlive the source.
    source.memory = memory;
    return DatasetOpenOutcome::opened;
  }
  OpenedDataset dataset = open_dataset(path);
  if (error_number != nullptr) *error_number = dataset.error_number;
  source.file = std::move(dataset.file);
  return dataset.outcome;
}

bool read_record(RecordSource& source, SampleRecord& record) {
  if (source.memory == nullptr) {
    if (!read_sample(source.file.get(), record)) return false;
    ++source.next;
    return true;
  }
  if (source.next >= source.memory->count) return false;
  const float* features = source.memory->features + source.next * INPUT_SIZE;
  std::copy_n(features, INPUT_SIZE, record.features);
  record.label = source.memory->labels[source.next];
  ++source.next;
  return true;
}

bool seek_to_record(RecordSource& source, std::uint64_t index) {
  if (source.memory == nullptr) {
    // Records have a fixed size, so the offset is direct: index 2 lies at 32 + 2 * 1212 = 2456.
    const auto offset = static_cast<off_t>(sizeof(DatasetHeader) + index * std::uint64_t{RECORD_BYTES});
    if (::fseeko(source.file.get(), offset, SEEK_SET) != 0) return false;
  }
  // The index is not checked against the end; for records in memory, the next read_record returns
  // false if it is too large.
  source.next = index;
  return true;
}
