#pragma once

#include <string>
#include <string_view>

#include "utf8.h"

// Text for an SVG element: the markup characters escaped, bytes that are not
// well-formed UTF-8 replaced by U+FFFD, and the characters that XML does not
// allow in a document at all (control characters other than tab, new line
// and carriage return, U+FFFE and U+FFFF) left out.
inline std::string escape_xml(std::string_view text) {
  std::string escaped;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t code = next_code_point(text, at);
    switch (code) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        const bool allowed =
            code >= 0x20 ? code != 0xFFFE && code != 0xFFFF : code == '\t' || code == '\n' || code == '\r';
        if (allowed) append_utf8(escaped, code);
    }
  }
  return escaped;
}
