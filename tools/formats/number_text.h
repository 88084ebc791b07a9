#pragma once

// Numbers read from text, strictly: the whole text must be the number (no
// sign, no spaces), for option values and the numbers of the tool's files.
#include <cstdint>
#include <optional>
#include <string_view>

// A whole number from 0 to 2^64 - 1, in decimal digits only.
std::optional<std::uint64_t> to_count(std::string_view text);

// A finite number as strtod reads it, without leading spaces.
std::optional<double> to_real(std::string_view text);
