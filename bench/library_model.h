#pragma once

// The model the library-side sections time: the bootstrap weights, written
// as a model file and loaded through morvane_load as a user's program does.
#include <morvane.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using LibraryModel = std::unique_ptr<morvane_model, void (*)(morvane_model*)>;

// Writes the bootstrap model at `path`; false, said on standard output, when it cannot.
bool save_bootstrap_model(const std::string& path);

// `count` records of MORVANE_FEATURES features drawn evenly from [-2, 2)
// by a fixed generator, back to back.
std::vector<float> generated_records(std::size_t count, std::uint32_t seed);

// morvane_load of `path`; null, with the library's reason on standard output, when it fails.
LibraryModel load_library_model(const std::string& path);
