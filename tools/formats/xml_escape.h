#pragma once

// Text for an SVG or HTML document: the markup characters escaped, bytes that
// are not well-formed UTF-8 replaced by U+FFFD, and the characters that XML
// does not allow in a document at all (control characters other than tab,
// new line and carriage return, U+FFFE and U+FFFF) left out. Fit for element
// text and for attribute values in double quotes alike.
#include <string>
#include <string_view>

#include "formats/utf8.h"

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

// At most `limit` characters of `text` (code points), with "…" in place of the
// rest: for names on a chart, whose whole text goes into a tooltip.
inline std::string shortened(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t code = next_code_point(text, at);
    if (++characters > limit) {
      out += "\u2026";
      break;
    }
    append_utf8(out, code);
  }
  return out;
}
