/*
 * Turns JSON text into a tree of JsonNode in one recursive descent pass, and gives helpers that
 * look up, convert and print parts of that tree. The parse_json overloads narrow down to one that
 * runs a Parser once over the text. Its functions share a single read position and return false on
 * failure, so a fault stops the whole descent and the position becomes the reported offset. The
 * same code can check a value without building it, when it is handed a null node. Nodes own copies
 * of their text, so the tree can outlive the input.
 */
#include "formats/json_read.h"

#include <charconv>
#include <cmath>

#include "formats/number_text.h"
#include "formats/utf8.h"

namespace {

// Serves one document: the position, the count of built values and the fault are never reset. A
// function that returns false has recorded its fault through fail(), directly or in a function it
// called.
class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

  std::optional<JsonNode> document(JsonError& error) {
    JsonNode node;
    // The root is at depth 0. After it only white space may follow, so "1 2" is refused with the
    // position on the 2.
    if (value(&node, 0)) {
      space();
      if (at_ == text_.size()) return node;
      fail(Fault::text_after_value);
    }
    // Reading the fault is sound here because each path to this line has gone through fail(). The
    // position has not moved since then.
    error = {*fault_, at_};
    return std::nullopt;
  }

 private:
  using Fault = JsonError::Fault;

  // Returns false in every case, so callers can write return fail(...) or take(...) || fail(...).
  bool fail(Fault fault) {
    if (!fault_) fault_ = fault;
    return false;
  }
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // White space is skipped even when the character does not match, so a fault points at the
  // offending character: {"a" 1} gives "expected ':' at byte 5", where the 1 stands.
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(std::string_view literal) {
    // Near the end of the text substr gives a shorter piece, which then compares unequal, so "tru"
    // is refused without reading past the end.
    if (text_.substr(at_, literal.size()) != literal) return fail(Fault::unknown_literal);
    at_ += literal.size();
    return true;
  }
  bool hex4(char32_t& code) {
    // Checked before any digit is read, so the loop below can index freely.
    if (at_ + 4 > text_.size()) return fail(Fault::short_unicode_escape);
    code = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = text_[at_++];
      // Each digit shifts the earlier ones up four bits: 00e9 goes 0, 0, 0xe, 0xe9.
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return fail(Fault::bad_unicode_escape);
      }
    }
    return true;
  }
  // A string; its value goes to `out` unless that is null.
  bool string(std::string* out) {
    // With no output wanted the string is still decoded, into a throwaway, so that skipped values
    // pass exactly the same checks.
    std::string ignored;
    std::string& value = out != nullptr ? *out : ignored;
    if (!take('"')) return fail(Fault::expected_string);
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      // The cast matters where char is signed: bytes of 0x80 and above in UTF-8 text would be
      // negative and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail(Fault::control_character);
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported below as an unterminated
      // string.
      if (at_ >= text_.size()) break;
      switch (const char escaped = text_[at_++]) {
        case '"':
        case '\\':
        case '/':
          value.push_back(escaped);
          break;
        case 'b':
          value.push_back('\b');
          break;
        case 'f':
          value.push_back('\f');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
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
            // A surrogate without its partner is no character and has no valid UTF-8 form, so the
            // replacement character stands in.
            code = 0xFFFD;
          }
          append_utf8(value, code);
          break;
        }
        default:
          return fail(Fault::bad_escape);
      }
    }
    if (at_ >= text_.size()) return fail(Fault::unterminated_string);
    ++at_;
    return true;
  }
  // A number; its text goes to `node` unless that is null.
  bool number(JsonNode* node) {
    const std::size_t start = at_;
    // Moves over a run of digits and tells whether there was at least one, so "-", "1." and "1e"
    // are each refused.
    auto digits = [this] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > from;
    };
    // No bounds check is needed: value() calls this only after seeing a '-' or a digit here.
    if (text_[at_] == '-') ++at_;
    if (!digits()) return fail(Fault::bad_number);
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return fail(Fault::bad_number);
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail(Fault::bad_number);
    }
    if (node != nullptr) {
      node->kind = JsonNode::Kind::number;
      // Kept as written and converted only on request, so no digits are lost.
      node->text = std::string(text_.substr(start, at_ - start));
    }
    return true;
  }
  // One value, built into `node`, or with `node` null only checked.
  bool value(JsonNode* node, int depth) {
    // Bounds the recursion, for skipped values too. With a depth of 1, [[]] is accepted, but [[1]]
    // is refused because the 1 is at depth 2.
    if (depth > limits_.depth) return fail(Fault::nested_too_deeply);
    // The root and containers count as well: with a bound of 2, [1,2] fails at the 2, the third
    // value. A null node is not counted.
    if (node != nullptr && limits_.values != 0 && ++built_ > limits_.values) return fail(Fault::too_many_values);
    space();
    if (at_ >= text_.size()) return fail(Fault::unexpected_end);
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      if (node != nullptr) node->kind = JsonNode::Kind::object;
      // The empty object is settled first, since the loop requires a member on each turn; this is
      // also why a comma before the closing brace is refused.
      if (take('}')) return true;
      do {
        std::string name;
        if (!string(&name)) return false;
        if (!take(':')) return fail(Fault::expected_colon);
        // Null is passed on to everything beneath, so a skipped value builds nothing at any level.
        // The named member is skipped only in the root object, where depth is 0.
        if (node == nullptr || (depth == 0 && !limits_.skipped_member.empty() && name == limits_.skipped_member)) {
          if (!value(nullptr, depth + 1)) return false;
          // In a do-while, continue goes on to the condition, so the comma after a skipped member
          // is still consumed.
          continue;
        }
        // The name and its value are appended together, which keeps names[n] and items[n] paired
        // for the lookups.
        node->names.push_back(std::move(name));
        node->items.emplace_back();
        // The pointer to the new item stays valid during the call, because the nested value adds
        // only to its own vectors, not to this one.
        if (!value(&node->items.back(), depth + 1)) return false;
      } while (take(','));
      return take('}') || fail(Fault::expected_comma_or_brace);
    }
    if (c == '[') {
      ++at_;
      if (node != nullptr) node->kind = JsonNode::Kind::array;
      if (take(']')) return true;
      do {
        JsonNode* item = nullptr;
        if (node != nullptr) item = &node->items.emplace_back();
        if (!value(item, depth + 1)) return false;
      } while (take(','));
      return take(']') || fail(Fault::expected_comma_or_bracket);
    }
    if (c == '"') {
      if (node != nullptr) node->kind = JsonNode::Kind::string;
      return string(node != nullptr ? &node->text : nullptr);
    }
    if (c == 't' || c == 'f') {
      const std::string_view literal = c == 't' ? "true" : "false";
      if (node != nullptr) {
        node->kind = JsonNode::Kind::boolean;
        node->text = literal;
      }
      return word(literal);
    }
    if (c == 'n') {
      if (node != nullptr) node->kind = JsonNode::Kind::null;
      return word("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(node);
    return fail(Fault::unexpected_character);
  }

  std::string_view text_;
  JsonLimits limits_;
  std::size_t at_ = 0;
  std::size_t built_ = 0;       // values built
  std::optional<Fault> fault_;  // the first one found
};

}  // namespace

// A linear search. The result points into this node, so it is valid only while the node lives and
// its items are not changed.
const JsonNode* JsonNode::member(std::string_view name) const {
  if (kind != Kind::object) return nullptr;
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (names[n] == name) return &items[n];
  }
  return nullptr;
}

const JsonNode* JsonNode::last_member(std::string_view name) const {
  if (kind != Kind::object) return nullptr;
  // Tests before decrementing, so the unsigned index never wraps: with two names it visits 1, then
  // 0, and stops.
  for (std::size_t n = names.size(); n-- > 0;) {
    if (names[n] == name) return &items[n];
  }
  return nullptr;
}

double JsonNode::number() const {
  double value = 0.0;
  // Independent of the locale's decimal separator. Text that is no number leaves the value at 0.0.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  return value;
}

std::optional<JsonNode> parse_json(std::string_view text, JsonError& error) {
  return parse_json(text, JsonLimits{}, error);
}

std::optional<JsonNode> parse_json(std::string_view text, const JsonLimits& limits, JsonError& error) {
  return Parser(text, limits).document(error);
}

std::optional<JsonNode> parse_json(std::string_view text, std::string& error) {
  JsonError why;
  std::optional<JsonNode> node = parse_json(text, why);
  // On success the caller's string is left untouched.
  if (!node) error = describe(why);
  return node;
}

// For the document "\x" in its quotes, the position is just past the x, giving "bad escape in a
// string at byte 3".
std::string describe(const JsonError& error) {
  using Fault = JsonError::Fault;
  const char* what = "";
  switch (error.fault) {
    case Fault::unexpected_end:
      what = "unexpected end";
      break;
    case Fault::unexpected_character:
      what = "unexpected character";
      break;
    case Fault::unknown_literal:
      what = "unknown literal";
      break;
    case Fault::bad_number:
      what = "bad number";
      break;
    case Fault::expected_string:
      what = "expected a string";
      break;
    case Fault::expected_colon:
      what = "expected ':'";
      break;
    case Fault::expected_comma_or_brace:
      what = "expected ',' or '}'";
      break;
    case Fault::expected_comma_or_bracket:
      what = "expected ',' or ']'";
      break;
    case Fault::text_after_value:
      what = "unexpected text after the value";
      break;
    case Fault::nested_too_deeply:
      what = "nested too deeply";
      break;
    case Fault::too_many_values:
      what = "too many values";
      break;
    case Fault::control_character:
      what = "control character in a string";
      break;
    case Fault::bad_escape:
      what = "bad escape in a string";
      break;
    case Fault::short_unicode_escape:
      what = "short \\u escape";
      break;
    case Fault::bad_unicode_escape:
      what = "bad \\u escape";
      break;
    case Fault::unterminated_string:
      what = "unterminated string";
      break;
  }
  return std::string(what) + " at byte " + std::to_string(error.at);
}

std::optional<std::string> json_string(const JsonNode& object, std::string_view name) {
  const JsonNode* node = object.member(name);
  // A missing member, one of another kind, and an argument that is not an object all give nothing.
  // Of a repeated name only the first is considered.
  if (node == nullptr || !node->is(JsonNode::Kind::string)) return std::nullopt;
  return node->text;
}

std::optional<double> json_number(const JsonNode& object, std::string_view name) {
  const JsonNode* node = object.member(name);
  if (node == nullptr || !node->is(JsonNode::Kind::number)) return std::nullopt;
  return to_real(node->text);
}

namespace {

// The flag affects strings alone: false shows one bare, true puts it in quotes. Nested values are
// always written with true.
void append_json(std::string& out, const JsonNode& value, bool quoted) {
  switch (value.kind) {
    case JsonNode::Kind::null:
    case JsonNode::Kind::boolean:
      out += value.kind == JsonNode::Kind::null ? "null" : value.text;
      return;
    case JsonNode::Kind::number: {
      // The shortest form of a double takes at most 24 characters, so this is room enough. The
      // written form is not kept: 1.50 comes out as 1.5.
      char text[32];
      out.append(text, std::to_chars(text, text + sizeof text, value.number()).ptr);
      return;
    }
    case JsonNode::Kind::string:
      if (!quoted) {
        out += value.text;
        return;
      }
      out += '"';
      for (const char c : value.text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      return;
    case JsonNode::Kind::array:
      out += '[';
      for (std::size_t n = 0; n < value.items.size(); ++n) {
        if (n > 0) out += ", ";
        append_json(out, value.items[n], true);
      }
      out += ']';
      return;
    case JsonNode::Kind::object:
      out += '{';
      for (std::size_t n = 0; n < value.items.size(); ++n) {
        if (n > 0) out += ", ";
        out += '"' + value.names[n] + "\": ";
        append_json(out, value.items[n], true);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::string json_text(const JsonNode& value) {
  std::string out;
  // Only the outermost value is unquoted: the string a gives a, while an array holding it gives
  // ["a"].
  append_json(out, value, false);
  return out;
}
