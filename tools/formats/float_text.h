#pragma once

#include <string>

// Formats a float in the shortest form that reads back the same bits (a NaN
// with its sign and payload).
std::string format_float(float value);
