/*
 * Turns JSON text into a tree of nodes by recursive descent. One cursor moves forward over the
 * text; each grammar method reads its piece from there and leaves the cursor just past it. A false
 * return travels straight up through the callers, and the first reason recorded becomes the error
 * message together with the cursor's offset. The lookups at the end work on a finished tree, where
 * a number is still text until it is asked for.
 */
#include "json_read.h"

#include <cstdlib>

#include "args.h"
#include "utf8.h"

namespace {

// Views the text without copying it, so the text must outlive the parser. The cursor is never
// reset: one object parses one document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<JsonNode> document(std::string& error) {
    JsonNode node;
    if (value(node, 0)) {
      // Trailing white space is skipped before the end test. For "1 2" the cursor then stands at
      // byte 2 of 3, so the document is refused there.
      space();
      if (at_ == text_.size()) return node;
      fail("unexpected text after the value");
    }
    error = what_ + " at byte " + std::to_string(at_);
    return std::nullopt;
  }

 private:
  // The outermost value has depth 0, so a value at depth 64 is still read and one at 65 is
  // refused. This bounds the recursion of value().
  static constexpr int MAX_DEPTH = 64;

  // Keeps the first reason, and returns false so that a caller can fail in one return statement.
  bool fail(const char* what) {
    if (what_.empty()) what_ = what;
    return false;
  }
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips white space even when `c` does not follow, so the cursor may move on a false return too.
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(std::string_view literal) {
    // substr stops at the end of the text, so a literal cut short compares unequal instead of
    // being read past the end.
    if (text_.substr(at_, literal.size()) != literal) return fail("unknown literal");
    at_ += literal.size();
    return true;
  }
  bool hex4(char32_t& code) {
    if (at_ + 4 > text_.size()) return fail("short \\u escape");
    code = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = text_[at_++];
      // Each digit shifts the earlier ones up four bits: "00e9" ends as 0xE9.
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
    }
    return true;
  }
  // Appends the decoded string to `out`. Bytes outside escapes are copied as they are, without a
  // UTF-8 check.
  bool string(std::string& out) {
    if (!take('"')) return fail("expected a string");
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative there
      // and pass for a control character.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and ends in the unterminated-string failure
      // below.
      if (at_ >= text_.size()) break;
      switch (const char escaped = text_[at_++]) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escaped);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            code = (low >= 0xDC00 && low < 0xE000) ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
          }
          append_utf8(out, code);
          break;
        }
        default:
          return fail("bad escape in a string");
      }
    }
    if (at_ >= text_.size()) return fail("unterminated string");
    ++at_;
    return true;
  }
  // Checks the form and keeps the text unconverted. The caller has seen a '-' or a digit at the
  // cursor, so the first read is in range.
  bool number(JsonNode& node) {
    const std::size_t start = at_;
    auto digits = [this] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > from;
    };
    if (text_[at_] == '-') ++at_;
    if (!digits()) return fail("bad number");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      // At least one digit must follow the point, so "1." is refused.
      if (!digits()) return fail("bad number");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail("bad number");
    }
    node.kind = JsonNode::Kind::number;
    node.text = std::string(text_.substr(start, at_ - start));
    return true;
  }
  bool value(JsonNode& node, int depth) {
    if (depth > MAX_DEPTH) return fail("nested too deeply");
    space();
    if (at_ >= text_.size()) return fail("unexpected end");
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      node.kind = JsonNode::Kind::object;
      if (take('}')) return true;
      do {
        std::string name;
        if (!string(name)) return false;
        if (!take(':')) return fail("expected ':'");
        node.names.push_back(std::move(name));
        // The value is parsed in place in its parent. Name and value are added together, which
        // keeps names[n] and items[n] a pair for member().
        node.items.emplace_back();
        if (!value(node.items.back(), depth + 1)) return false;
      } while (take(','));
      // Reached only when no comma followed. After a comma the loop demands another member, so
      // {"a":1,} fails on the missing name.
      return take('}') || fail("expected ',' or '}'");
    }
    if (c == '[') {
      ++at_;
      node.kind = JsonNode::Kind::array;
      if (take(']')) return true;
      do {
        node.items.emplace_back();
        if (!value(node.items.back(), depth + 1)) return false;
      } while (take(','));
      return take(']') || fail("expected ',' or ']'");
    }
    if (c == '"') {
      node.kind = JsonNode::Kind::string;
      return string(node.text);
    }
    if (c == 't' || c == 'f') {
      node.kind = JsonNode::Kind::boolean;
      node.text = c == 't' ? "true" : "false";
      return word(node.text);
    }
    if (c == 'n') {
      node.kind = JsonNode::Kind::null;
      return word("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(node);
    return fail("unexpected character");
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string what_;
};

}  // namespace

// Searches in document order, so the first of two members with the same name is found.
const JsonNode* JsonNode::member(std::string_view name) const {
  if (kind != Kind::object) return nullptr;
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (names[n] == name) return &items[n];
  }
  return nullptr;
}

std::optional<JsonNode> parse_json(std::string_view text, std::string& error) { return Parser(text).document(error); }

std::optional<std::string> json_string(const JsonNode& object, std::string_view name) {
  const JsonNode* node = object.member(name);
  // Absent and of another kind look the same to the caller, while an empty string still counts as
  // a value.
  if (node == nullptr || !node->is(JsonNode::Kind::string)) return std::nullopt;
  return node->text;
}

std::optional<double> json_number(const JsonNode& object, std::string_view name) {
  const JsonNode* node = object.member(name);
  // A string holding digits, such as "12", is not taken for a number.
  if (node == nullptr || !node->is(JsonNode::Kind::number)) return std::nullopt;
  return to_real(node->text);
}
