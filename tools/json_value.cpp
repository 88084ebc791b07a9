/*
 * Parses JSON text into a JsonValue tree, finds members in it and writes a value back as text.
 * `parse` chooses by the first byte and, through `array` and `object`, comes back to itself one
 * level deeper. It skips no white space itself, so its callers do that before and after it. The
 * first failure stores a message and the cursor's position, then false goes up through the callers
 * to parse_json, which hands both out. Numbers become doubles while parsing, so json_text writes
 * them from the double and not from their original spelling.
 */
#include "json_value.h"

#include <charconv>
#include <cmath>

#include "utf8.h"

const JsonValue* JsonValue::find(std::string_view name) const {
  // Searched from the back, so the last member of a repeated name wins: `{"a":1,"a":2}` gives the
  // 2.
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->name == name) return &member->value;
  }
  return nullptr;
}

namespace {

// Nesting deeper than this is refused, so that a hostile file cannot exhaust the stack.
constexpr int MAX_DEPTH = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool document(JsonValue& value) {
    space();
    if (!parse(value, 0)) return false;
    space();
    if (at_ != text_.size()) return fail("text after the value");
    return true;
  }
  const std::string& error() const { return error_; }
  std::size_t error_at() const { return error_at_; }

 private:
  // Keeps the first message, an empty `error_` meaning that there is none yet, so messages must
  // not be empty. The position is the cursor at the time of the call: whoever wants to point
  // elsewhere has to move `at_` first.
  bool fail(const std::string& what) {
    if (error_.empty()) {
      error_ = what;
      error_at_ = at_;
    }
    return false;
  }
  // Puts the byte itself into the message only when it is printable ASCII; control bytes and parts
  // of UTF-8 sequences get a general wording.
  bool unexpected() {
    if (at_ >= text_.size()) return fail("unexpected end");
    const unsigned char c = static_cast<unsigned char>(text_[at_]);
    if (c < 0x20 || c >= 0x7f) return fail("unexpected byte");
    return fail(std::string("unexpected '") + text_[at_] + "'");
  }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool literal(std::string_view word) {
    // On a mismatch the cursor has not moved, so `nulx` is reported as an unexpected 'n' at its
    // start.
    if (text_.substr(at_, word.size()) != word) return unexpected();
    at_ += word.size();
    return true;
  }
  bool parse(JsonValue& value, int depth) {
    // Depth counts the containers around a value: 64 are accepted, 65 are not. `array` and
    // `object` get the depth unchanged and add one for what they hold.
    if (depth > MAX_DEPTH) return fail("nesting too deep");
    if (at_ >= text_.size()) return unexpected();
    switch (text_[at_]) {
      case 'n':
        value.kind = JsonValue::Kind::null;
        return literal("null");
      case 't':
        value.kind = JsonValue::Kind::boolean;
        value.boolean = true;
        return literal("true");
      case 'f':
        value.kind = JsonValue::Kind::boolean;
        // Nothing is assigned here, unlike for true: the result relies on `boolean` being false in
        // a fresh JsonValue.
        return literal("false");
      case '"':
        value.kind = JsonValue::Kind::string;
        return string(value.text);
      case '[':
        value.kind = JsonValue::Kind::array;
        return array(value, depth);
      case '{':
        value.kind = JsonValue::Kind::object;
        return object(value, depth);
      default:
        // Takes whatever starts no other kind. A byte that starts no number either finds no digits
        // in `number` and is reported there as unexpected.
        value.kind = JsonValue::Kind::number;
        return number(value.number);
    }
  }
  bool number(double& number) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const auto digits = [&] {
      const std::size_t first = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > first;
    };
    // The shape is checked by hand before converting, because from_chars alone would also take
    // forms that JSON lacks, such as `inf` or `1.`.
    if (!digits()) return unexpected();
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return unexpected();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return unexpected();
    }
    const auto result = std::from_chars(text_.data() + start, text_.data() + at_, number);
    if (result.ec == std::errc::result_out_of_range) {
      number = text_[start] == '-' ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    return result.ec == std::errc() || fail("bad number");
  }
  bool hex4(char32_t& code) {
    if (at_ + 4 > text_.size()) return fail("short \\u escape");
    unsigned value = 0;
    const auto result = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, value, 16);
    // from_chars stops at the first byte that is not a hex digit, so only an end pointer four
    // bytes on means four digits: `12g4` stops after two. For an unsigned type it takes no minus
    // sign, and in base 16 no 0x prefix. On failure the cursor stays at the first of the four.
    if (result.ptr != text_.data() + at_ + 4) return fail("bad \\u escape");
    at_ += 4;
    code = value;
    return true;
  }
  bool string(std::string& out) {
    // Not checked here: `parse` and `object` call this only with the cursor on a quote.
    ++at_;  // the opening quote
    while (true) {
      if (at_ >= text_.size()) return fail("string without its closing quote");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      if (++at_ >= text_.size()) return fail("string without its closing quote");
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += escaped;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t code = 0;
          if (!hex4(code)) return false;
          // Two escapes form one character when a low surrogate comes second: d83d and de00 give
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. With any other second escape the two
          // together become one replacement character, as does a surrogate on its own.
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            code = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)
                                                  : REPLACEMENT_CHARACTER;
          } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = REPLACEMENT_CHARACTER;
          }
          append_utf8(out, code);
          break;
        }
        default:
          // The cursor is already past the escaped character; stepping back makes the error point
          // at it: for `"\q"` that is byte 2.
          --at_;
          return fail("bad escape");
      }
    }
  }
  bool array(JsonValue& value, int depth) {
    ++at_;
    space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      space();
      // The item is parsed in place. Deeper calls grow only that item's own vectors, so the
      // reference from back() holds. After a comma an item is required, so `[1,]` fails with an
      // unexpected ']' at byte 3.
      value.items.emplace_back();
      if (!parse(value.items.back(), depth + 1)) return false;
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      // Neither a comma nor the closing bracket: `[1 2]` is reported at the 2, byte 3, since the
      // space was skipped first.
      return unexpected();
    }
  }
  bool object(JsonValue& value, int depth) {
    ++at_;
    space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      space();
      // Has to come before `string`, which steps over its first byte without looking. It also
      // refuses a comma right before the closing brace.
      if (at_ >= text_.size() || text_[at_] != '"') return unexpected();
      value.members.emplace_back();
      if (!string(value.members.back().name)) return false;
      space();
      if (at_ >= text_.size() || text_[at_] != ':') return unexpected();
      ++at_;
      space();
      if (!parse(value.members.back().value, depth + 1)) return false;
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return unexpected();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
};

// Only the outermost call may pass false for `quoted`; the recursive calls pass true, so a string
// is bare when shown alone and quoted inside a container.
void append_json(std::string& out, const JsonValue& value, bool quoted) {
  switch (value.kind) {
    case JsonValue::Kind::null:
      out += "null";
      return;
    case JsonValue::Kind::boolean:
      out += value.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::number: {
      char text[32];
      // The shortest digits that read back as the same double: 2.50 comes out as 2.5. A finite
      // double needs at most 24 characters, so the buffer holds it.
      out.append(text, std::to_chars(text, text + sizeof text, value.number).ptr);
      return;
    }
    case JsonValue::Kind::string:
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
    case JsonValue::Kind::array:
      out += '[';
      for (std::size_t n = 0; n < value.items.size(); ++n) {
        if (n > 0) out += ", ";
        append_json(out, value.items[n], true);
      }
      out += ']';
      return;
    case JsonValue::Kind::object:
      out += '{';
      for (std::size_t n = 0; n < value.members.size(); ++n) {
        if (n > 0) out += ", ";
        out += '"' + value.members[n].name + "\": ";
        append_json(out, value.members[n].value, true);
      }
      out += '}';
      return;
  }
}

}  // namespace

// `error` and `error_at` are written only on failure, so the caller has to test the result before
// reading them.
std::optional<JsonValue> parse_json(std::string_view text, std::string& error, std::size_t& error_at) {
  Parser parser(text);
  JsonValue value;
  if (!parser.document(value)) {
    error = parser.error();
    error_at = parser.error_at();
    return std::nullopt;
  }
  return value;
}

std::string json_text(const JsonValue& value) {
  std::string out;
  append_json(out, value, false);
  return out;
}
