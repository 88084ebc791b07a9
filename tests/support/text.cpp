/*
 * Moves whole files through binary streams, so bytes pass unchanged, and splits text into lines.
 */
#include "support/text.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fixtures {

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // A short last block fails read() but still counts in gcount(): 70000 bytes arrive as 65536,
  // then 4464.
  char buffer[1 << 16];  // in blocks: a model file is 20 MB
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open also ends here, since the stream stays failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b"; a carriage return stays in its line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace fixtures
