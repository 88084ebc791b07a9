#pragma once

// SHA-256, fed in pieces of any size: the identity of a data file or of a
// model's bytes in a run's records.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hex digits; the object is spent.
  std::string finish();

 private:
  std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint64_t total_ = 0;
  unsigned char block_[64] = {};
  std::size_t held_ = 0;
};

std::string sha256_hex(const void* data, std::size_t size);
// Read in blocks; empty when the file cannot be read. `size` gets the bytes read.
std::string sha256_file_hex(const char* path, std::uint64_t* size = nullptr);
