#pragma once

// The machine's streaming loops, which the memory bound is measured with.
#include <cstddef>
#include <cstdint>

// Reads `count` floats (a whole number of 64, 64-byte aligned), folding their bits with OR.
std::uint32_t read_block(const float* block, std::size_t count);

// Subtracts `step` from each of `count` floats in place (as read_block).
void update_block(float* block, std::size_t count, float step);
