#pragma once

// The shell lines of a block of a page of the repository (README.md, doc/...)
// between "<!-- NAME:begin -->" and "<!-- NAME:end -->", without the code
// fences: what the tests run as written.
#include <sstream>
#include <string>

#include "support/text.h"

namespace fixtures {

inline std::string page_block(const std::string& page, const std::string& name) {
  const std::string readme = text_of(MORVANE_SOURCE_DIR "/" + page);
  const auto begin = readme.find("<!-- " + name + ":begin -->");
  const auto end = readme.find("<!-- " + name + ":end -->");
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::istringstream block(readme.substr(begin, end - begin));
  std::string script;
  std::getline(block, script);  // the marker
  script.clear();
  for (std::string line; std::getline(block, line);) {
    if (!line.starts_with("```")) script += line + "\n";
  }
  return script;
}

// A block of doc/tool.md, where the sweep's walkthroughs stand.
inline std::string readme_block(const std::string& name) { return page_block("doc/tool.md", name); }

}  // namespace fixtures
