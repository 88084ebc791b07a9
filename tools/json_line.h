#pragma once

// A JSON value built into a string on one line, without spaces: a line of a
// JSON Lines file, or a document written whole. Numbers are written with the
// fewest digits that read back the same value (a NaN or infinity as null);
// strings as UTF-8, with U+FFFD for bytes that are not well-formed UTF-8.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "utf8.h"

class JsonLine {
 public:
  JsonLine& begin_object() { return open('{'); }
  JsonLine& end_object() { return close('}'); }
  JsonLine& begin_array() { return open('['); }
  JsonLine& end_array() { return close(']'); }

  JsonLine& key(std::string_view name) {
    separate();
    string_literal(name);
    text_ += ':';
    after_key_ = true;
    return *this;
  }
  JsonLine& value(std::string_view text) {
    separate();
    string_literal(text);
    return *this;
  }
  JsonLine& value(const char* text) { return value(std::string_view(text)); }
  JsonLine& value(const std::string& text) { return value(std::string_view(text)); }
  JsonLine& value(bool flag) {
    separate();
    text_ += flag ? "true" : "false";
    return *this;
  }
  JsonLine& value(std::uint64_t number) {
    separate();
    text_ += std::to_string(number);
    return *this;
  }
  JsonLine& value(std::int64_t number) {
    separate();
    text_ += std::to_string(number);
    return *this;
  }
  JsonLine& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonLine& value(unsigned number) { return value(static_cast<std::uint64_t>(number)); }
  JsonLine& value(double number) { return real(number); }
  JsonLine& value(float number) { return real(number); }
  JsonLine& null() {
    separate();
    text_ += "null";
    return *this;
  }
  // A value already written as JSON (an object built apart).
  JsonLine& raw(std::string_view json) {
    separate();
    text_ += json;
    return *this;
  }
  template <class T>
  JsonLine& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  JsonLine& null_field(std::string_view name) {
    key(name);
    return null();
  }

  const std::string& text() const { return text_; }

 private:
  JsonLine& open(char bracket) {
    separate();
    text_ += bracket;
    first_ = true;
    return *this;
  }
  JsonLine& close(char bracket) {
    text_ += bracket;
    first_ = false;
    return *this;
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_ && !text_.empty()) text_ += ',';
    first_ = false;
  }
  template <class Real>
  JsonLine& real(Real number) {
    separate();
    if (!std::isfinite(number)) {
      text_ += "null";
      return *this;
    }
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text_.append(digits, end);
    return *this;
  }
  void string_literal(std::string_view text) {
    text_ += '"';
    for (std::size_t at = 0; at < text.size();) {
      const char32_t code = next_code_point(text, at);
      if (code == '"' || code == '\\') {
        text_ += '\\';
        text_ += static_cast<char>(code);
      } else if (code < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
        text_ += escaped;
      } else {
        append_utf8(text_, code);
      }
    }
    text_ += '"';
  }

  std::string text_;
  bool first_ = true;  // nothing written yet inside the innermost bracket
  bool after_key_ = false;
};
