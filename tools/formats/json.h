#pragma once

// The tool's one JSON writer: objects, arrays, strings and numbers, commas
// and layout handled here. It writes in one of two layouts:
//   - indented, streamed to a file (the --json output of the commands): an
//     item per line, two spaces per level, "key": value; an inline array
//     keeps its items on one line, ", " between them;
//   - on one line without spaces, built into text(): a line of a JSON Lines
//     file, a document written whole, or a value put inside another.
// Numbers are written with the fewest digits that read back the same value,
// a NaN or infinity as null, since JSON has no such values. Strings are
// written as UTF-8, with U+FFFD for bytes that are not well-formed UTF-8.
// Written by hand rather than through a JSON library: a library's writer
// widens a float to double (0.1f comes out as 0.10000000149011612) and puts
// every item of a short array of numbers on a line of its own, and it costs
// each file that includes it several times the compile time.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "formats/utf8.h"

class JsonWriter {
 public:
  // Indented, to `out`.
  explicit JsonWriter(std::FILE* out) : out_(out) {}
  // On one line, into text().
  JsonWriter() = default;

  JsonWriter& begin_object() { return open('{', false); }
  JsonWriter& end_object() { return close('}'); }
  // An inline array keeps its items on one line: for short lists of numbers.
  JsonWriter& begin_array(bool inline_items = false) { return open('[', inline_items); }
  JsonWriter& end_array() { return close(']'); }

  JsonWriter& key(std::string_view name) {
    separate();
    string_literal(name);
    put(indented() ? ": " : ":");
    after_key_ = true;
    return *this;
  }
  JsonWriter& value(std::string_view text) {
    separate();
    string_literal(text);
    return *this;
  }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number) {
    separate();
    put(std::to_string(number));
    return *this;
  }
  JsonWriter& value(std::int64_t number) {
    separate();
    put(std::to_string(number));
    return *this;
  }
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(unsigned number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& value(double number) { return real(number); }
  JsonWriter& value(float number) { return real(number); }
  JsonWriter& value(bool flag) {
    separate();
    put(flag ? "true" : "false");
    return *this;
  }
  JsonWriter& null() {
    separate();
    put("null");
    return *this;
  }
  // A value already written as JSON (an object built apart).
  JsonWriter& raw(std::string_view json) {
    separate();
    put(json);
    return *this;
  }
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  JsonWriter& null_field(std::string_view name) {
    key(name);
    return null();
  }
  // Ends the indented document with its line end.
  void finish() { put("\n"); }

  // The one-line document written so far.
  const std::string& text() const { return text_; }

 private:
  bool indented() const { return out_ != nullptr; }
  void put(std::string_view bytes) {
    if (indented()) {
      std::fwrite(bytes.data(), 1, bytes.size(), out_);
    } else {
      text_ += bytes;
    }
  }
  JsonWriter& open(char bracket, bool inline_items) {
    separate();
    put(std::string_view(&bracket, 1));
    levels_.push_back({true, inline_items || !indented()});
    return *this;
  }
  JsonWriter& close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.inline_items) newline();
    put(std::string_view(&bracket, 1));
    return *this;
  }
  // Before a key or a value: a comma after a sibling, then a new line, unless
  // this value follows its key.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) put(!indented() ? "," : level.inline_items ? ", " : ",");
    if (!level.inline_items) newline();
    level.empty = false;
  }
  // The fewest digits that read back the same value.
  template <class Real>
  JsonWriter& real(Real number) {
    separate();
    if (!std::isfinite(number)) {
      put("null");
      return *this;
    }
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return *this;
  }
  void newline() {
    put("\n");
    for (std::size_t n = 0; n < levels_.size(); ++n) put("  ");
  }
  // Paths are bytes: any that are not well-formed UTF-8 become U+FFFD, so
  // that the document is valid JSON whatever the file names hold.
  void string_literal(std::string_view text) {
    std::string literal = "\"";
    for (std::size_t at = 0; at < text.size();) {
      const char32_t code = next_code_point(text, at);
      if (code == '"' || code == '\\') {
        literal += '\\';
        literal += static_cast<char>(code);
      } else if (code < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
        literal += escaped;
      } else {
        append_utf8(literal, code);
      }
    }
    literal += '"';
    put(literal);
  }

  std::FILE* out_ = nullptr;  // indented to this file, or on one line into text_
  std::string text_;
  struct Level {
    bool empty;  // nothing written inside yet
    bool inline_items;
  };
  std::vector<Level> levels_;  // one per open bracket
  bool after_key_ = false;
};
