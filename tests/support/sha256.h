#pragma once

// SHA-256 of a byte string or of a file, as 64 lower-case hex digits; for
// pinning or comparing the exact bytes of a model file in a test.
#include <cstddef>
#include <string>

namespace fixtures {

std::string sha256_hex(const void* data, std::size_t size);
std::string sha256_hex(const std::string& bytes);
// Read in blocks; empty when the file cannot be read.
std::string sha256_file_hex(const std::string& path);

}  // namespace fixtures
