#pragma once

// A small JSON reader for the files other commands write (a metrics file's
// lines, a run record): the whole document into a tree of plain values.
// Numbers are read as doubles; strings keep their UTF-8 bytes as they are.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> items;     // an array's
  std::vector<JsonMember> members;  // an object's, in order

  bool is_null() const { return kind == Kind::null; }
  bool is_number() const { return kind == Kind::number; }
  bool is_string() const { return kind == Kind::string; }
  bool is_object() const { return kind == Kind::object; }
  // The member of that name (the last one, if repeated), or null.
  const JsonValue* find(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses one JSON document (space around it allowed). On failure gives
// nothing, says why in `error` ("unexpected 'x'") and where in `error_at`
// (a byte offset).
std::optional<JsonValue> parse_json(std::string_view text, std::string& error, std::size_t& error_at);

// A value as the page and the messages show it: a string as it is, a number in
// its shortest form, null, true, false, and arrays and objects as compact JSON.
std::string json_text(const JsonValue& value);
