#pragma once

// The safetensors exchange format: an 8-byte little-endian header length, a
// JSON header naming each tensor's dtype, shape and byte range, then the
// tensors' bytes. The model's six tensors are F32, row-major, in file order,
// and the header's metadata carries the layer sizes and the model file's
// format version.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// Writes the parameters in file order (PARAMETER_COUNT floats, as
// copy_parameters_out gives them) as a safetensors file; a non-empty
// `run_record` (the training run's record, a JSON document) goes into the
// metadata as "morvane_run". False when a write failed.
bool write_safetensors(std::FILE* out, const float* params, const std::string& run_record = "");

// Reads a safetensors file's six tensors into `params` (PARAMETER_COUNT
// floats). An empty string on success, else why the file is not usable.
std::string read_safetensors(std::span<const unsigned char> file, float* params);

// The JSON header alone, as read_safetensors parses it: why it is not a JSON
// object within the bounds on its size, its values and their depth, or an
// empty string.
std::string safetensors_header_problem(std::string_view text);
