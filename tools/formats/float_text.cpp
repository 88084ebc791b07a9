#include "formats/float_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

std::string format_float(float value) {
  if (std::isnan(value)) {
    // A NaN keeps its sign and payload: "nan" is the quiet NaN 0x7fc00000.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    std::string text = (bits >> 31) != 0 ? "-nan" : "nan";
    const std::uint32_t payload = bits & 0x7FFFFFu;
    if (payload != 0x400000u) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "(0x%x)", payload);
      text += hex;
    }
    return text;
  }
  // The shortest text that reads back to the same float.
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}
