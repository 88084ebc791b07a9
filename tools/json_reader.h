#pragma once

// Reads a JSON document the tool wrote itself (such as a model's run
// record) into a tree of values. Strings are decoded to UTF-8 (\u escapes
// and surrogate pairs included); numbers keep their text. Nesting deeper
// than MAX_JSON_DEPTH is refused, so that no input can exhaust the stack.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr int MAX_JSON_DEPTH = 64;

struct JsonNode {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  std::string text;  // a string's value, a number's text, "true" or "false"
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;  // in document order

  // The member named `name` of an object (the first of that name), or null.
  const JsonNode* member(std::string_view name) const;
};

// The document's one value, or nothing when the text is not JSON.
std::optional<JsonNode> parse_json(std::string_view text);
