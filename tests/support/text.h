#pragma once

// Text in the tests: a file's whole content as a string, a string written as
// a file, and the lines of a program's output.
#include <string>
#include <vector>

namespace fixtures {

// The bytes of the file at `path`; empty when it cannot be read.
std::string text_of(const std::string& path);

void write_text(const std::string& path, const std::string& text);

// The lines of `text`, without their line ends; a last line without one
// counts too.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace fixtures
