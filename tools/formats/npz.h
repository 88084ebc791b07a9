#pragma once

// The numpy archive format (.npz): a zip archive holding one .npy file per
// array. The model's six arrays are stored uncompressed as little-endian
// float32, row-major, under the names w1, b1, w2, b2, w3 and b3.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Writes the parameters in file order (PARAMETER_COUNT floats, as
// copy_parameters_out gives them) as an .npz archive.
// False when a write failed.
bool write_npz(std::FILE* out, const float* params);

// Reads the six arrays of an .npz archive (stored or deflated members, .npy
// versions 1 to 3) into `params` (PARAMETER_COUNT floats). An empty string on
// success, else why the file is not usable.
std::string read_npz(std::span<const unsigned char> file, float* params);

// What an .npy header's dictionary says about its array.
struct NpyHeader {
  bool descr_is_text = false;  // false for a structured dtype (a list of fields)
  std::string descr;           // such as "<f4"
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
};

// Reads the dictionary of an .npy header (the text after its length field,
// padding included) as the Python literal numpy writes and reads: why it is
// not one with exactly the keys descr, fortran_order and shape, or an empty
// string.
std::string parse_npy_header(std::string_view dict, NpyHeader& header);
