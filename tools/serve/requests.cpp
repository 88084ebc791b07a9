#include "serve/requests.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "formats/json.h"
#include "formats/json_read.h"
#include "model/forward.h"

namespace {

// One value as a float: a number's own text read as the nearest float (not
// through a double, which could round twice), null as NaN.
std::optional<float> feature_value(const JsonNode& node) {
  if (node.is(JsonNode::Kind::null)) return std::numeric_limits<float>::quiet_NaN();
  if (!node.is(JsonNode::Kind::number)) return std::nullopt;
  // strtof gives the infinity of the sign past the largest float, and 0 of the sign below the smallest.
  return std::strtof(node.text.c_str(), nullptr);
}

const char* kind_name(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::null:
      return "null";
    case JsonNode::Kind::boolean:
      return "a boolean";
    case JsonNode::Kind::number:
      return "a number";
    case JsonNode::Kind::string:
      return "a string";
    case JsonNode::Kind::array:
      return "an array";
    case JsonNode::Kind::object:
      return "an object";
  }
  return "a value";
}

// Appends one record's features; `where` names it in a reason.
bool read_record(const JsonNode& node, const std::string& where, std::vector<float>& features, std::string& reason) {
  if (!node.is(JsonNode::Kind::array)) {
    reason = where + " is " + kind_name(node.kind) + ", not an array of " + std::to_string(INPUT_SIZE) + " features";
    return false;
  }
  if (node.items.size() != INPUT_SIZE) {
    reason = where + " has " + std::to_string(node.items.size()) + " features; the model takes " +
             std::to_string(INPUT_SIZE);
    return false;
  }
  for (std::size_t f = 0; f < node.items.size(); ++f) {
    const std::optional<float> value = feature_value(node.items[f]);
    if (!value) {
      reason = "feature " + std::to_string(f) + " of " + where + " is " + kind_name(node.items[f].kind) +
               ", not a number (null stands for NaN)";
      return false;
    }
    features.push_back(*value);
  }
  return true;
}

void write_answer(JsonWriter& json, const float* scores, const ServeLabels& labels) {
  float probabilities[CLASS_COUNT];
  softmax_probabilities(scores, probabilities);
  const int predicted = predict_class(scores) - 1;
  json.begin_object().field("class", predicted + labels.base);
  if (!labels.names[0].empty()) json.field("name", labels.names[predicted]);
  json.key("probabilities").begin_object();
  for (int k = 0; k < CLASS_COUNT; ++k) {
    json.field(labels.names[0].empty() ? std::to_string(k + labels.base) : labels.names[k], probabilities[k]);
  }
  json.end_object().end_object();
}

}  // namespace

int read_predict_request(std::string_view body, std::size_t max_records, PredictRequest& request, std::string& reason) {
  constexpr int BAD = 400, TOO_LARGE = 413;
  request = PredictRequest{};
  // The reader builds a tree of the whole body, some 100 bytes a value: a
  // body of far more values than the records allowed (each value but the
  // last is followed by a comma) is refused before it is built; one of a few
  // records too many is read, to be refused with its count.
  const std::size_t values_allowed = 2 * max_records * (INPUT_SIZE + 1) + 64;
  if (static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')) > values_allowed) {
    reason = "the request holds more values than " + std::to_string(max_records) + " records of " +
             std::to_string(INPUT_SIZE) + " features";
    return TOO_LARGE;
  }
  std::string error;
  const std::optional<JsonNode> document = parse_json(body, error);
  if (!document) {
    reason = "the body is not JSON: " + error;
    return BAD;
  }
  const JsonNode* one = document->is(JsonNode::Kind::object) ? document->member("features") : nullptr;
  const JsonNode* many = document->is(JsonNode::Kind::object) ? document->member("records") : nullptr;
  if ((one == nullptr) == (many == nullptr)) {
    reason = "the body needs one of {\"features\": [...]} (one record) or {\"records\": [[...], ...]}";
    return BAD;
  }
  if (one != nullptr) {
    request.single = true;
    request.count = 1;
    request.features.reserve(INPUT_SIZE);
    return read_record(*one, "the record", request.features, reason) ? 0 : BAD;
  }
  if (!many->is(JsonNode::Kind::array) || many->items.empty()) {
    reason = "\"records\" needs an array of one or more records";
    return BAD;
  }
  if (many->items.size() > max_records) {
    reason = "the request holds " + std::to_string(many->items.size()) + " records; at most " +
             std::to_string(max_records) + " are taken at once";
    return TOO_LARGE;
  }
  request.count = many->items.size();
  request.features.reserve(request.count * INPUT_SIZE);
  for (std::size_t r = 0; r < many->items.size(); ++r) {
    if (!read_record(many->items[r], "record " + std::to_string(r), request.features, reason)) return BAD;
  }
  return 0;
}

std::string answer_body(const PredictRequest& request, const float* scores, const ServeLabels& labels) {
  JsonWriter json;
  if (request.single) {
    write_answer(json, scores, labels);
  } else {
    json.begin_object().key("predictions").begin_array();
    for (std::size_t r = 0; r < request.count; ++r) write_answer(json, scores + r * CLASS_COUNT, labels);
    json.end_array().end_object();
  }
  return json.text() + "\n";
}
