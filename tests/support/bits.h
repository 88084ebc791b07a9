#pragma once

// The bit pattern of a floating-point value, for comparing results exactly
// (NaN payloads and the sign of zero included).
#include <bit>
#include <cstdint>

namespace fixtures {

inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }
inline std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

}  // namespace fixtures
