#pragma once
// A check of the text the tool writes into SVG and JSON documents, decoded
// here on its own, apart from the tool's encoder; shared by the tests and
// the curve fuzz target.
#include <cstddef>
#include <string_view>

// True when `text` is well-formed UTF-8 and holds only characters that an XML
// document may hold (no control characters but tab, new line and carriage
// return; no U+FFFE or U+FFFF). Such text is also fit for a JSON document.
inline bool is_xml_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (length == 0 || at + length > text.size()) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t n = 1; n < length; ++n) {
      const auto next = static_cast<unsigned char>(text[at + n]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < lowest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') return false;
    if (code == 0xFFFE || code == 0xFFFF) return false;
    at += length;
  }
  return true;
}
