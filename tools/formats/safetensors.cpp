#include "formats/safetensors.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/byte_order.h"
#include "formats/json.h"
#include "formats/model_tensors.h"
#include "formats/number_text.h"

namespace {

// The header's JSON, as far as a safetensors header uses it: objects, arrays,
// strings and non-negative integers (kept as their text).
struct JsonValue {
  enum class Kind { object, array, string, number, literal } kind = Kind::literal;
  std::string text;                       // a string's value, a number's or literal's text
  std::vector<std::string> member_names;  // an object's members, in order
  std::vector<JsonValue> items;           // an object's member values, or an array's items
};

// Bounds on the header: a model's takes about 700 bytes and 60 values.
constexpr std::uint64_t HEADER_LIMIT = 1 << 20;  // bytes
constexpr std::size_t VALUE_LIMIT = 4096;        // values built, __metadata__'s not counted
constexpr int MAX_DEPTH = 8;

enum class JsonProblem { none, syntax, too_many_values, too_deep };

// Reads the header as a JSON object. The values of "__metadata__" are
// checked as JSON but not built, and no more than VALUE_LIMIT values are
// built in all, so that memory stays a small multiple of what a model's
// header needs whatever the header holds.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  JsonProblem document(JsonValue& value) {
    if (!parse(value, 0, true)) return problem();
    space();
    return at_ == text_.size() ? JsonProblem::none : JsonProblem::syntax;
  }

 private:
  JsonProblem problem() const { return problem_ != JsonProblem::none ? problem_ : JsonProblem::syntax; }
  bool fail(JsonProblem problem) {
    if (problem_ == JsonProblem::none) problem_ = problem;
    return false;
  }

  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // A string; its value goes to `out` unless that is null.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        const char escaped = text_[at_++];
        switch (escaped) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u':
            // Kept as a stand-in: no name this format reads needs it.
            if (at_ + 4 > text_.size()) return false;
            at_ += 4;
            c = '?';
            break;
          default:
            c = escaped;
        }
      }
      if (out != nullptr) out->push_back(c);
    }
    return take('"');
  }
  // A number or a literal (true, false, null): its text.
  std::string_view word() {
    const std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                  text_[at_] == '+' || text_[at_] == '.')) {
      ++at_;
    }
    return text_.substr(start, at_ - start);
  }
  // One value, built into `value`; at the top level the value of a member
  // named "__metadata__" is only skipped.
  bool parse(JsonValue& value, int depth, bool top) {
    if (depth > MAX_DEPTH) return fail(JsonProblem::too_deep);
    if (++values_ > VALUE_LIMIT) return fail(JsonProblem::too_many_values);
    space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = JsonValue::Kind::object;
      if (take('}')) return true;
      do {
        std::string name;
        if (!string(&name) || !take(':')) return false;
        if (top && name == "__metadata__") {
          if (!skip(depth + 1)) return false;
          continue;
        }
        value.member_names.push_back(std::move(name));
        value.items.emplace_back();
        if (!parse(value.items.back(), depth + 1, false)) return false;
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++at_;
      value.kind = JsonValue::Kind::array;
      if (take(']')) return true;
      do {
        value.items.emplace_back();
        if (!parse(value.items.back(), depth + 1, false)) return false;
      } while (take(','));
      return take(']');
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::string;
      return string(&value.text);
    }
    value.text = std::string(word());
    value.kind = !value.text.empty() && std::isdigit(static_cast<unsigned char>(value.text[0]))
                     ? JsonValue::Kind::number
                     : JsonValue::Kind::literal;
    return !value.text.empty();
  }
  // One value checked as JSON, with nothing built.
  bool skip(int depth) {
    if (depth > MAX_DEPTH) return fail(JsonProblem::too_deep);
    space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      ++at_;
      const char close = c == '{' ? '}' : ']';
      if (take(close)) return true;
      do {
        if (c == '{' && (!string(nullptr) || !take(':'))) return false;
        if (!skip(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    if (c == '"') return string(nullptr);
    return !word().empty();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
  JsonProblem problem_ = JsonProblem::none;
};

const JsonValue* member(const JsonValue& object, std::string_view name) {
  for (std::size_t n = 0; n < object.member_names.size(); ++n) {
    if (object.member_names[n] == name) return &object.items[n];
  }
  return nullptr;
}

// The integers of a JSON array, or false when it is not an array of counts.
bool counts_of(const JsonValue* value, std::vector<std::uint64_t>& counts) {
  if (value == nullptr || value->kind != JsonValue::Kind::array) return false;
  for (const JsonValue& item : value->items) {
    const auto count = item.kind == JsonValue::Kind::number ? to_count(item.text) : std::nullopt;
    if (!count) return false;
    counts.push_back(*count);
  }
  return true;
}

// Parses the JSON header into `header`; why it is not usable, or nothing.
std::string header_problem(std::string_view text, JsonValue& header) {
  switch (JsonReader(text).document(header)) {
    case JsonProblem::none:
      if (header.kind == JsonValue::Kind::object) return {};
      break;
    case JsonProblem::syntax:
      break;
    case JsonProblem::too_many_values:
      return "its header holds more than " + std::to_string(VALUE_LIMIT) +
             " JSON values besides __metadata__, far more than a model's";
    case JsonProblem::too_deep:
      return "its header nests JSON values more than " + std::to_string(MAX_DEPTH) + " deep";
  }
  return "not a safetensors file (its header is not a JSON object)";
}

}  // namespace

std::string safetensors_header_problem(std::string_view text) {
  JsonValue header;
  return header_problem(text, header);
}

bool write_safetensors(std::FILE* out, const float* params, const std::string& run_record) {
  std::string header = "{\"__metadata__\":{\"format\":\"morvane-model\",\"format_version\":\"" +
                       std::to_string(MODEL_FILE_VERSION) + "\",\"input_size\":\"" + std::to_string(INPUT_SIZE) +
                       "\",\"hidden1_size\":\"" + std::to_string(HIDDEN1_SIZE) + "\",\"hidden2_size\":\"" +
                       std::to_string(HIDDEN2_SIZE) + "\",\"class_count\":\"" + std::to_string(CLASS_COUNT) +
                       "\",\"parameter_count\":\"" + std::to_string(PARAMETER_COUNT) + "\"";
  if (!run_record.empty()) header += ",\"morvane_run\":" + JsonWriter().value(run_record).text();
  header += "}";
  for (const TensorSpec& tensor : MODEL_TENSORS) {
    const std::size_t begin = tensor.offset * sizeof(float);
    header += ",\"" + std::string(tensor.name) + "\":{\"dtype\":\"F32\",\"shape\":[";
    for (int n = 0; n < tensor.rank; ++n) {
      if (n > 0) header += ',';
      header += std::to_string(tensor.dims[n]);
    }
    header += "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(begin + tensor.bytes()) + "]}";
  }
  header += "}";
  // Padded with spaces so that the tensors' bytes start 8-byte aligned.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string prefix;
  append_le<std::uint64_t>(prefix, header.size());
  // The tensors tile the block in its own order, so the data is the block.
  return std::fwrite(prefix.data(), 1, prefix.size(), out) == prefix.size() &&
         std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
         std::fwrite(params, sizeof(float), PARAMETER_COUNT, out) == PARAMETER_COUNT;
}

std::string read_safetensors(std::span<const unsigned char> file, float* params) {
  if (file.size() < 8) return "cut short: " + std::to_string(file.size()) + " bytes, not even a header length";
  const auto header_size = load_le<std::uint64_t>(file.data());
  if (header_size > HEADER_LIMIT) {
    return "its header length " + std::to_string(header_size) + " is more than a model's header may take (" +
           std::to_string(HEADER_LIMIT) + " bytes)";
  }
  if (header_size > file.size() - 8) {
    return "cut short: the header needs " + std::to_string(8 + header_size) + " bytes, the file holds " +
           std::to_string(file.size());
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), header_size);
  JsonValue header;
  if (std::string problem = header_problem(text, header); !problem.empty()) return problem;
  const std::span<const unsigned char> data = file.subspan(8 + header_size);
  bool seen[std::size(MODEL_TENSORS)] = {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t n = 0; n < header.member_names.size(); ++n) {
    const std::string& name = header.member_names[n];
    if (name == "__metadata__") continue;
    const TensorSpec* tensor = find_tensor(name);
    if (tensor == nullptr) return "unexpected tensor '" + shown(name) + "'; a model holds w1, b1, w2, b2, w3 and b3";
    const std::size_t index = static_cast<std::size_t>(tensor - MODEL_TENSORS);
    if (seen[index]) return "tensor '" + name + "' appears twice";
    seen[index] = true;
    const JsonValue& entry = header.items[n];
    const JsonValue* dtype = member(entry, "dtype");
    if (dtype == nullptr || dtype->kind != JsonValue::Kind::string) return "tensor '" + name + "' has no dtype";
    if (dtype->text != "F32") return "tensor '" + name + "' has dtype " + shown(dtype->text) + ", not F32";
    std::vector<std::uint64_t> shape, offsets;
    if (!counts_of(member(entry, "shape"), shape)) return "tensor '" + name + "' has no shape";
    const bool shape_matches = shape.size() == static_cast<std::size_t>(tensor->rank) &&
                               shape[0] == static_cast<std::uint64_t>(tensor->dims[0]) &&
                               (tensor->rank == 1 || shape[1] == static_cast<std::uint64_t>(tensor->dims[1]));
    if (!shape_matches && shape.size() > 8) {
      return "tensor '" + name + "' has " + std::to_string(shape.size()) + " dimensions, not " +
             std::to_string(tensor->rank);
    }
    if (!shape_matches) {
      std::vector<std::int64_t> dims(shape.begin(), shape.end());
      return "tensor '" + name + "' has shape " + shape_text(dims.data(), dims.size()) + ", not " +
             shape_text(tensor->dims, static_cast<std::size_t>(tensor->rank));
    }
    if (!counts_of(member(entry, "data_offsets"), offsets) || offsets.size() != 2 || offsets[1] < offsets[0] ||
        offsets[1] - offsets[0] != tensor->bytes()) {
      return "tensor '" + name + "' has data offsets that do not span its " + std::to_string(tensor->bytes()) +
             " bytes";
    }
    if (offsets[1] > data.size()) {
      return "cut short: tensor '" + name + "' ends at byte " + std::to_string(8 + header_size + offsets[1]) +
             ", the file holds " + std::to_string(file.size());
    }
    std::memcpy(params + tensor->offset, data.data() + offsets[0], tensor->bytes());
    ranges.emplace_back(offsets[0], offsets[1]);
  }
  for (std::size_t index = 0; index < std::size(MODEL_TENSORS); ++index) {
    if (!seen[index]) return "tensor '" + std::string(MODEL_TENSORS[index].name) + "' is missing";
  }
  // The tensors tile the data: no byte shared, none left over.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t end = 0;
  for (const auto& [begin, finish] : ranges) {
    if (begin != end) return "its tensors overlap or leave a gap at byte " + std::to_string(8 + header_size + end);
    end = finish;
  }
  if (end != data.size()) {
    return "its data holds " + std::to_string(data.size()) + " bytes, the tensors " + std::to_string(end);
  }
  return {};
}
