#pragma once

// Reading a text file line by line with a bound on the length of a line, so
// that a file without new lines (or /dev/zero) cannot make memory grow.
#include <cstddef>
#include <cstdio>
#include <string>

// The longest line the text readers take, its new line not counted: far more
// than a CSV row of 303 numbers or any line of a trainer's log.
inline constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

enum class LineRead { line, end, too_long, read_error };

// Reads the next line of `file` into `line`, without its '\n'. A last line
// without a '\n' is a line too. too_long when more than `limit` bytes come
// before the new line (the rest of the line is left unread); read_error when
// the stream failed (errno tells why).
LineRead read_line(std::FILE* file, std::string& line, std::size_t limit = MAX_LINE_BYTES);
