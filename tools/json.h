#pragma once

// A small streaming JSON writer for --json output: objects, arrays, strings
// and numbers, commas and indentation handled here. A NaN or infinite number
// is written as null, since JSON has no such values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  explicit JsonWriter(std::FILE* out) : out_(out) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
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
  JsonWriter& value(double number, int digits = 17) {
    separate();
    if (std::isfinite(number)) {
      std::fprintf(out_, "%.*g", digits, number);
    } else {
      std::fputs("null", out_);
    }
    return *this;
  }
  JsonWriter& value(float number) { return value(static_cast<double>(number), 9); }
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
  JsonWriter& open(char bracket) {
    separate();
    std::fputc(bracket, out_);
    first_.push_back(true);
    return *this;
  }
  JsonWriter& close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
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
    if (first_.empty()) return;
    if (!first_.back()) std::fputc(',', out_);
    first_.back() = false;
    newline();
  }
  void newline() {
    std::fputc('\n', out_);
    for (std::size_t n = 0; n < first_.size(); ++n) std::fputs("  ", out_);
  }
  void string_literal(std::string_view text) {
    std::fputc('"', out_);
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        std::fputc('\\', out_);
        std::fputc(c, out_);
      } else if (byte < 0x20) {
        std::fprintf(out_, "\\u%04x", byte);
      } else {
        std::fputc(c, out_);
      }
    }
    std::fputc('"', out_);
  }

  std::FILE* out_;
  std::vector<bool> first_;  // per open bracket: nothing written inside yet
  bool after_key_ = false;
};
