/*
 * Saves a fresh model through the internal model code, loads it back through the public library,
 * and generates input rows to time it with.
 */
#include "library_model.h"

#include <cstdio>

#include "model/model.h"
#include "model/model_file.h"

bool save_bootstrap_model(const std::string& path) {
  ModelOwner owner;
  if (model_create(owner.model) == 1 && save_checkpoint(path.c_str(), owner.model) == 1) return true;
  std::printf("cannot write the model %s\n", path.c_str());
  return false;
}

std::vector<float> generated_records(std::size_t count, std::uint32_t seed) {
  std::vector<float> rows(count * MORVANE_FEATURES);
  for (float& value : rows) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly: 8388608 / 16777216 is 0.5, which scales to 0, and the
    // largest value stays just below 2.
    value = static_cast<float>(seed >> 8) / 16777216.0f * 4.0f - 2.0f;
  }
  return rows;
}

LibraryModel load_library_model(const std::string& path) {
  char error[256];
  LibraryModel model(morvane_load(path.c_str(), error, sizeof error), morvane_free);
  if (!model) std::printf("morvane_load: %s\n", error);
  return model;
}
