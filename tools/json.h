#pragma once

// A small streaming JSON writer for --json output: objects, arrays, strings
// and numbers, commas and indentation handled here. A NaN or infinite number
// is written as null, since JSON has no such values. Strings are written as
// UTF-8, with U+FFFD for bytes that are not well-formed UTF-8. Written by hand
// rather than through a JSON library: a library's writer widens a float to
// double (0.1f comes out as 0.10000000149011612) and puts every item of a
// short array of numbers on a line of its own, and it costs each file that
// includes it several times the compile time.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.h"

class JsonWriter {
 public:
  explicit JsonWriter(std::FILE* out) : out_(out) {}

  JsonWriter& begin_object() { return open('{', false); }
  JsonWriter& end_object() { return close('}'); }
  // An inline array keeps its items on one line: for short lists of numbers.
  JsonWriter& begin_array(bool inline_items = false) { return open('[', inline_items); }
  JsonWriter& end_array() { return close(']'); }

  JsonWriter& key(std::string_view name) {
    separate();
    string_literal(name);
    std::fputs(": ", out_);
    after_key_ = true;
    return *this;
  }
  JsonWriter& value(std::string_view text) {
    separate();
    string_literal(text);
    return *this;
  }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number) {
    separate();
    std::fprintf(out_, "%llu", static_cast<unsigned long long>(number));
    return *this;
  }
  JsonWriter& value(std::int64_t number) {
    separate();
    std::fprintf(out_, "%lld", static_cast<long long>(number));
    return *this;
  }
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(unsigned number) { return value(static_cast<std::uint64_t>(number)); }
  // Numbers are written with the fewest digits that read back the same value.
  JsonWriter& value(double number) {
    separate();
    if (!std::isfinite(number)) {
      std::fputs("null", out_);
      return *this;
    }
    shortest(number);
    return *this;
  }
  JsonWriter& value(float number) {
    separate();
    if (!std::isfinite(number)) {
      std::fputs("null", out_);
      return *this;
    }
    shortest(number);
    return *this;
  }
  JsonWriter& value(bool flag) {
    separate();
    std::fputs(flag ? "true" : "false", out_);
    return *this;
  }
  JsonWriter& null() {
    separate();
    std::fputs("null", out_);
    return *this;
  }
  template <class T>
  JsonWriter& field(std::string_view name, T v) {
    key(name);
    return value(v);
  }
  void finish() { std::fputc('\n', out_); }

 private:
  JsonWriter& open(char bracket, bool inline_items) {
    separate();
    std::fputc(bracket, out_);
    levels_.push_back({true, inline_items});
    return *this;
  }
  JsonWriter& close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.inline_items) newline();
    std::fputc(bracket, out_);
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
    if (!level.empty) std::fputs(level.inline_items ? ", " : ",", out_);
    if (!level.inline_items) newline();
    level.empty = false;
  }
  // The fewest digits that read back the same value.
  template <class Real>
  void shortest(Real number) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, number).ptr;
    std::fwrite(text, 1, static_cast<std::size_t>(end - text), out_);
  }
  void newline() {
    std::fputc('\n', out_);
    for (std::size_t n = 0; n < levels_.size(); ++n) std::fputs("  ", out_);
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
    std::fputs(literal.c_str(), out_);
  }

  std::FILE* out_;
  struct Level {
    bool empty;  // nothing written inside yet
    bool inline_items;
  };
  std::vector<Level> levels_;  // one per open bracket
  bool after_key_ = false;
};
