/*
 * Forwards each call to the global function of the same name; the leading :: keeps a wrapper from
 * calling itself.
 */
#include "support/sha256.h"

#include "base/sha256.h"

namespace fixtures {

std::string sha256_hex(const void* data, std::size_t size) { return ::sha256_hex(data, size); }

std::string sha256_hex(const std::string& bytes) { return ::sha256_hex(bytes.data(), bytes.size()); }

std::string sha256_file_hex(const std::string& path) { return ::sha256_file_hex(path.c_str()); }

}  // namespace fixtures
