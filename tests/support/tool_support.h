#pragma once

// Helpers of the companion tool's end-to-end tests: running the tool, rows of
// CSV, and a strict check that --json output is one well-formed JSON value.
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/xml_text.h"

namespace tool_support {

// Runs the tool of this build with `args`.
inline fixtures::RunResult run_tool(const std::vector<std::string>& args) {
  return fixtures::run({.program = MORVANE_TOOL_PATH, .args = args});
}

// Runs the tool with the limits of `options` and a bound on its time, so that
// a run that would hang or fill the disk fails the test instead.
inline fixtures::RunResult run_tool_limited(const std::vector<std::string>& args, fixtures::ChildOptions options = {}) {
  options.program = MORVANE_TOOL_PATH;
  options.args = args;
  options.timeout_seconds = 60;
  return fixtures::run(options);
}

using ::is_xml_text;  // support/xml_text.h

// The names in `folder` that end in ".tmp": temporary files a command left.
inline std::string temporaries_in(const std::filesystem::path& folder) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) names += name + " ";
  }
  return names;
}

// Occurrences of `needle` in `text`.
// The version number morvane-tool --version names ("1.2.3"); empty when the
// line is not the tool's.
inline std::string tool_version() {
  const std::string out = run_tool({"--version"}).out;
  const std::string prefix = "morvane-tool ";
  if (!out.starts_with(prefix)) return "";
  return out.substr(prefix.size(), out.find(' ', prefix.size()) - prefix.size());
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// True when `text` holds "name" as an object key.
inline bool has_key(std::string_view text, std::string_view name) {
  std::string quoted(1, '"');
  quoted.append(name);
  quoted.append("\":");
  return text.find(quoted) != std::string_view::npos;
}

// A recursive-descent reader that only says whether the text is valid JSON.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}
  bool document() {
    space();
    if (!value()) return false;
    space();
    return at_ == text_.size();
  }

 private:
  void space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool string() {
    if (!literal("\"")) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (static_cast<unsigned char>(text_[at_]) < 0x20) return false;
      at_ += text_[at_] == '\\' ? 2 : 1;
    }
    return literal("\"");
  }
  bool number() {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' ||
                                  text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
    }
    return at_ > start && std::isdigit(static_cast<unsigned char>(text_[at_ - 1]));
  }
  template <class Item>
  bool sequence(char close, Item item) {
    space();
    if (literal(std::string(1, close))) return true;
    while (true) {
      space();
      if (!item()) return false;
      space();
      if (literal(std::string(1, close))) return true;
      if (!literal(",")) return false;
    }
  }
  bool value() {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        ++at_;
        return sequence('}', [this] {
          if (!string()) return false;
          space();
          return literal(":") && (space(), value());
        });
      case '[':
        ++at_;
        return sequence(']', [this] { return value(); });
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

inline bool is_json(std::string_view text) { return JsonChecker(text).document(); }

}  // namespace tool_support
