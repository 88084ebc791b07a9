#pragma once

// The body of every refusal of `morvane-tool serve`, its own and the HTTP
// library's: {"error":"reason"} on one line.
#include <string>
#include <string_view>

#include "formats/json.h"

inline std::string error_body(std::string_view reason) {
  JsonWriter json;
  json.begin_object().field("error", reason).end_object();
  return json.text() + "\n";
}
