#pragma once

// Reading JSON documents of the tool's own making and of the trainer's run
// records: the whole grammar (objects, arrays, strings with every escape,
// numbers, true, false, null), each value kept with its text so that a
// number can be read back exactly as written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonNode {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  std::string text;                // a string's value, a number's text, "true" or "false"
  std::vector<std::string> names;  // an object's member names, in order
  std::vector<JsonNode> items;     // an object's member values, or an array's items

  // The member called `name` of an object, or null when there is none.
  const JsonNode* member(std::string_view name) const;
  bool is(Kind wanted) const { return kind == wanted; }
};

// Parses one whole document (surrounding white space allowed). On failure
// gives nothing and sets `error` to what is wrong and the byte offset.
std::optional<JsonNode> parse_json(std::string_view text, std::string& error);

// The member `name` as text (a string's value) or as a number; nothing when
// it is absent or of another kind.
std::optional<std::string> json_string(const JsonNode& object, std::string_view name);
std::optional<double> json_number(const JsonNode& object, std::string_view name);
