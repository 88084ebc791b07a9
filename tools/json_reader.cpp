/*
 * Builds a JsonNode tree from JSON text by recursive descent and finds members in it by name. The
 * parser's routines share the cursor `at_` and report failure as a plain false, with neither
 * reason nor position; the false travels up to parse_json, which then drops the partly filled
 * tree. `value` chooses by the first byte and calls itself, one level deeper, for items and
 * members.
 */
#include "json_reader.h"

#include <cctype>

#include "utf8.h"

// A linear search from the front, so for `{"a":1,"a":2}` it finds the 1. A node that is no object
// has no members and gives null.
const JsonNode* JsonNode::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool document(JsonNode& node) {
    if (!value(node, 0)) return false;
    space();
    // The one value must be all there is: `1 2` leaves the cursor at the 2 and is refused.
    return at_ == text_.size();
  }

 private:
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // Skips white space before looking, so callers need not do it between tokens; the skipped space
  // stays consumed when `c` is not there.
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // Four hex digits after "\u".
  bool hex4(char32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = text_[at_++];
      // isdigit is undefined for negative arguments, hence the cast for bytes from 0x80 up.
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      // The cast keeps UTF-8 bytes from looking negative, and so below 0x20, where char is signed.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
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
          char32_t code;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {  // a high surrogate: its low half follows
            char32_t low;
            // The order matters: `low` has no value until hex4 has succeeded, and || stops before
            // reading it otherwise. An escape that is not a low surrogate refuses the document.
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            // Each half carries ten bits: d83d and de00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
          }
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    // The loop stopped at a quote or at the end of the text, so no space is skipped here: this
    // either consumes the closing quote or reports that it is missing.
    return take('"');
  }
  bool number(std::string& out) {
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                  text_[at_] == '+' || text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      ++at_;
    out = text_.substr(start, at_ - start);
    return !out.empty() && std::isdigit(static_cast<unsigned char>(out.back()));
  }
  bool value(JsonNode& node, int depth) {
    // The outermost value is at depth 0, so one inside 64 containers passes and one inside 65 does
    // not.
    if (depth > MAX_JSON_DEPTH) return false;
    space();
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        ++at_;
        node.kind = JsonNode::Kind::object;
        if (take('}')) return true;
        do {
          std::pair<std::string, JsonNode> member;
          // Evaluated left to right, each step moving the cursor for the next. The member joins
          // the node only once its value is complete.
          if (!string(member.first) || !take(':') || !value(member.second, depth + 1)) return false;
          node.members.push_back(std::move(member));
        } while (take(','));
        return take('}');
      case '[':
        ++at_;
        node.kind = JsonNode::Kind::array;
        if (take(']')) return true;
        do {
          node.items.emplace_back();
          if (!value(node.items.back(), depth + 1)) return false;
        } while (take(','));
        return take(']');
      case '"':
        node.kind = JsonNode::Kind::string;
        return string(node.text);
      case 't':
      case 'f':
        node.kind = JsonNode::Kind::boolean;
        node.text = text_[at_] == 't' ? "true" : "false";
        return literal(node.text);
      case 'n':
        node.kind = JsonNode::Kind::null;
        return literal("null");
      default:
        // Bytes that start no value also land here, such as the `]` of `[1,]`: number then
        // collects no characters and returns false.
        node.kind = JsonNode::Kind::number;
        return number(node.text);
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<JsonNode> parse_json(std::string_view text) {
  JsonNode node;
  if (!Parser(text).document(node)) return std::nullopt;
  return node;
}
