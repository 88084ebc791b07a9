/*
 * Reads a line byte by byte, stopping at a length limit.
 */
#include "io/line_reader.h"

LineRead read_line(std::FILE* file, std::string& line, std::size_t limit) {
  line.clear();
  int c;
  while ((c = getc_unlocked(file)) != EOF) {
    if (c == '\n') return LineRead::line;
    // Tested after the new line, so a line of exactly `limit` bytes still passes.
    if (line.size() == limit) return LineRead::too_long;
    line.push_back(static_cast<char>(c));
  }
  if (std::ferror(file)) return LineRead::read_error;
  return line.empty() ? LineRead::end : LineRead::line;
}
