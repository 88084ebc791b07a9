#pragma once

// Shared helpers for the tests: scratch folders and training-data files made
// on the spot.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data/dataset.h"

namespace fixtures {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One record: its features and its label (any 32-bit value, valid or not).
struct Record {
  std::vector<float> features = std::vector<float>(INPUT_SIZE, 0.0f);
  std::int32_t label = 1;
};

// Writes a training-data file: the header (valid unless changed by the
// caller), the records, then `trailing` extra bytes (a part record).
void write_dataset(const std::string& path, const std::vector<Record>& records,
                   const DatasetHeader& header = make_dataset_header(), std::size_t trailing = 0);

// Records with the given labels and zero features.
std::vector<Record> records_with_labels(const std::vector<std::int32_t>& labels);

// A learnable set: each class has its own pattern of features plus a
// deterministic noise; labels cycle through the seven classes.
std::vector<Record> learnable_records(std::size_t count, std::uint32_t seed = 1);

// The trainer's census of a training-data file (every record, its split);
// all zero when the file has no valid record.
DatasetCensus census_of(const std::string& path);

// Writes a whole model file holding `parameters` (PARAMETER_COUNT floats in
// file order) through the core's writer.
void write_model(const std::string& path, const std::vector<float>& parameters);

std::vector<unsigned char> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace fixtures
