/*
 * Builds a data file of the wanted length by repeating at most 7,000 distinct generated records.
 */
#include "dataset_file.h"

#include <algorithm>
#include <vector>

#include "support/fixtures.h"

void write_dataset_file(const std::string& path, std::size_t count, std::size_t valid) {
  const std::vector<fixtures::Record> samples = fixtures::learnable_records(std::min<std::size_t>(valid, 7000), 777);
  std::vector<fixtures::Record> records;
  records.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    // Wraps around the samples: with 7,000 of them, record 7,000 is sample 0 again.
    records.push_back(samples[n % samples.size()]);
    if (n >= valid) records.back().label = 0;
  }
  fixtures::write_dataset(path, records);
}
