#pragma once

// SHA-256 of a byte string, as 64 lower-case hex digits; for pinning the
// exact bytes of a model file in a test.
#include <cstddef>
#include <string>

namespace fixtures {

std::string sha256_hex(const void* data, std::size_t size);
std::string sha256_hex(const std::string& bytes);

}  // namespace fixtures
