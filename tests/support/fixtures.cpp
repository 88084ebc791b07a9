/*
 * Gives tests throwaway folders and the training-data and model files they put there. Records are
 * built in memory first, with chosen labels or with a learnable pattern, then written to disk
 * behind a header that the caller may alter. Failures to create or write a dataset or model throw,
 * so a test stops there instead of running on a broken file.
 */
#include "support/fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "model/model_file.h"
#include "support/text.h"

namespace fixtures {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real name only
  // after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Owner access comes back first, since a test may have locked the folder; errors are swallowed
  // because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_dataset(const std::string& path, const std::vector<Record>& records, const DatasetHeader& header,
                   std::size_t trailing) {
  FileHandle out(std::fopen(path.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot create " + path);
  bool written = write_dataset_header(out.get(), header);
  SampleRecord sample;
  for (const Record& record : records) {
    // Copies a fixed size, so each record needs at least that many features.
    std::memcpy(sample.features, record.features.data(), sizeof sample.features);
    sample.label = record.label;
    written = written && write_sample(out.get(), sample);
  }
  if (trailing > 0) {
    const std::vector<char> tail(trailing, '\x7f');
    written = written && std::fwrite(tail.data(), 1, tail.size(), out.get()) == tail.size();
  }
  // fclose flushes, so a full disk may show only here; release() prevents a second close.
  if (!written || std::fclose(out.release()) != 0) throw std::runtime_error("cannot write " + path);
}

std::vector<Record> records_with_labels(const std::vector<std::int32_t>& labels) {
  std::vector<Record> records(labels.size());
  for (std::size_t n = 0; n < labels.size(); ++n) records[n].label = labels[n];
  return records;
}

std::vector<Record> learnable_records(std::size_t count, std::uint32_t seed) {
  std::vector<Record> records(count);
  std::uint32_t state = seed;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly: seed 1 gives 3967065 / 16777216 - 0.5, about -0.264.
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;  // [-0.5, 0.5)
  };
  for (std::size_t n = 0; n < count; ++n) {
    const int cls = static_cast<int>(n % CLASS_COUNT);
    records[n].label = cls + 1;
    for (int f = 0; f < INPUT_SIZE; ++f) {
      // With seven classes, record 9 is class 2, label 3, and features 2, 9, 16 and so on sit near
      // 1.
      const float signal = (f % CLASS_COUNT == cls) ? 1.0f : 0.0f;
      records[n].features[f] = signal + 0.5f * noise();
    }
  }
  return records;
}

void write_model(const std::string& path, const std::vector<float>& parameters) {
  // The fixed-size span below requires exactly this length.
  if (parameters.size() != PARAMETER_COUNT) throw std::invalid_argument("a model holds PARAMETER_COUNT parameters");
  FileHandle out(std::fopen(path.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot create " + path);
  const bool written =
      write_model_file(out.get(), std::span<const float, PARAMETER_COUNT>(parameters.data(), PARAMETER_COUNT));
  if (!written || std::fclose(out.release()) != 0) throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  const std::string text = text_of(path);
  return {text.begin(), text.end()};
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fixtures

DatasetCensus fixtures::census_of(const std::string& path) {
  TrainerOptions options;
  options.input_path = path.c_str();
  DatasetCensus census{};
  // Drops partial counts.
  if (count_dataset(options, census) != 1) census = {};
  return census;
}
