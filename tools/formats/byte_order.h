#pragma once

// Little-endian integers read from and written to byte buffers, for the
// exchange formats' headers (the machine itself is little-endian).
#include <cstdint>
#include <cstring>
#include <string>

template <class Integer>
Integer load_le(const unsigned char* at) {
  Integer value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class Integer>
void append_le(std::string& out, Integer value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
