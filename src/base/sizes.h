#pragma once

#include <cstddef>

// The fixed shape of the 5M network and of one training record.
inline constexpr int INPUT_SIZE = 302;
inline constexpr int HIDDEN1_SIZE = 3891;
inline constexpr int HIDDEN2_SIZE = 980;
inline constexpr int CLASS_COUNT = 7;
inline constexpr std::size_t PARAMETER_COUNT = 5000000;
inline constexpr std::size_t RECORD_BYTES = 1212;

static_assert(std::size_t{INPUT_SIZE} * HIDDEN1_SIZE + HIDDEN1_SIZE + std::size_t{HIDDEN1_SIZE} * HIDDEN2_SIZE +
                  HIDDEN2_SIZE + std::size_t{HIDDEN2_SIZE} * CLASS_COUNT + CLASS_COUNT ==
              PARAMETER_COUNT);
static_assert(RECORD_BYTES == INPUT_SIZE * 4 + 4);

// Files are read and written as raw little-endian structs and float arrays.
#include <bit>
static_assert(std::endian::native == std::endian::little, "files are stored little-endian");
