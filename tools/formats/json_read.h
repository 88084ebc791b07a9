#pragma once

// The tool's one JSON reader, for the documents of its own making, the
// trainer's run records and the headers of the exchange formats: the whole grammar (objects, arrays, strings with
// every escape, numbers, true, false, null) into a tree of plain values,
// each value kept with its text so that a number can be read back exactly as
// written. Strings keep their UTF-8 bytes as they are.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonNode {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  std::string text;                // a string's value, a number's text, "true" or "false"
  std::vector<std::string> names;  // an object's member names, in order
  std::vector<JsonNode> items;     // an object's member values, or an array's items

  bool is(Kind wanted) const { return kind == wanted; }
  // The member called `name` of an object, or null when there is none; of a
  // name given twice, the first or the last.
  const JsonNode* member(std::string_view name) const;
  const JsonNode* last_member(std::string_view name) const;
  // A number's value, the nearest double; out of a double's range, the
  // infinity of its sign.
  double number() const;
};

// Why a document is not JSON, and the byte offset where the reader found it.
struct JsonError {
  enum class Fault {
    unexpected_end,
    unexpected_character,  // where a value should start
    unknown_literal,
    bad_number,
    expected_string,  // a member's name
    expected_colon,
    expected_comma_or_brace,
    expected_comma_or_bracket,
    text_after_value,
    nested_too_deeply,
    too_many_values,    // more than JsonLimits::values built
    control_character,  // in a string, the offset just after it
    bad_escape,         // the offset just after the escaped character
    short_unicode_escape,
    bad_unicode_escape,  // the offset just after the first byte that is not a hex digit
    unterminated_string,
  } fault = Fault::unexpected_end;
  std::size_t at = 0;
};

// Nesting deeper than this is refused, so that a hostile file cannot exhaust
// the stack.
inline constexpr int JSON_MAX_DEPTH = 64;

// Bounds for a document from elsewhere, so that memory stays a small
// multiple of what the document needs whatever it holds.
struct JsonLimits {
  int depth = JSON_MAX_DEPTH;  // nesting deeper than this is refused
  std::size_t values = 0;      // values built, at most (0: no bound)
  // A member of the top-level object whose value is checked as JSON but
  // neither built nor counted, nor kept among the object's members (empty:
  // none).
  std::string_view skipped_member;
};

// Parses one whole document (surrounding white space allowed). On failure
// gives nothing and says why in `error`.
std::optional<JsonNode> parse_json(std::string_view text, JsonError& error);
std::optional<JsonNode> parse_json(std::string_view text, const JsonLimits& limits, JsonError& error);
// The same, with the reason as text: what is wrong and the byte offset.
std::optional<JsonNode> parse_json(std::string_view text, std::string& error);
// "expected ':' at byte 12"
std::string describe(const JsonError& error);

// The member `name` as text (a string's value) or as a number; nothing when
// it is absent or of another kind.
std::optional<std::string> json_string(const JsonNode& object, std::string_view name);
std::optional<double> json_number(const JsonNode& object, std::string_view name);

// A value as the pages and the messages show it: a string as it is, a number
// in its shortest form, null, true, false, and arrays and objects as compact
// JSON.
std::string json_text(const JsonNode& value);
