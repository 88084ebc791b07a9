/*
 * Writes the model's parameters as one header and one block of floats, and reads such a file back
 * with every tensor checked against MODEL_TENSORS. Reading bounds the header length before
 * parsing, then takes the tensors in whatever order the header names them, checking each one's
 * type, shape and byte range before copying it. Only after the loop can it tell that none is
 * missing and that the ranges tile the data. The header check offered alone uses the same parser
 * and limits as the full read.
 */
#include "formats/safetensors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/byte_order.h"
#include "formats/json.h"
#include "formats/json_read.h"
#include "formats/model_tensors.h"
#include "formats/number_text.h"

namespace {

// Bounds on the header: a model's takes about 700 bytes and 60 values.
constexpr std::uint64_t HEADER_LIMIT = 1 << 20;  // bytes
constexpr JsonLimits HEADER_JSON{.depth = 8, .values = 4096, .skipped_member = "__metadata__"};

// The integers of a JSON array, or false when it is not an array of counts.
bool counts_of(const JsonNode* value, std::vector<std::uint64_t>& counts) {
  // A null value stands for a member the entry does not have, so callers can pass the result of
  // member() straight in. On false, counts may already hold the items before the bad one.
  if (value == nullptr || !value->is(JsonNode::Kind::array)) return false;
  for (const JsonNode& item : value->items) {
    const auto count = item.is(JsonNode::Kind::number) ? to_count(item.text) : std::nullopt;
    if (!count) return false;
    counts.push_back(*count);
  }
  return true;
}

// Parses the JSON header into `header` (the values of "__metadata__" only
// checked as JSON, and no more than HEADER_JSON.values values built in all,
// so that memory stays a small multiple of what a model's header needs
// whatever the header holds); why it is not usable, or nothing.
std::string header_problem(std::string_view text, JsonNode& header) {
  JsonError error;
  std::optional<JsonNode> parsed = parse_json(text, HEADER_JSON, error);
  if (parsed && parsed->is(JsonNode::Kind::object)) {
    header = std::move(*parsed);
    return {};
  }
  // Running into a limit gets its own message, because the text may still be well-formed JSON.
  // Broken JSON and a top-level value that is not an object share the last message.
  if (!parsed && error.fault == JsonError::Fault::too_many_values) {
    return "its header holds more than " + std::to_string(HEADER_JSON.values) +
           " JSON values besides __metadata__, far more than a model's";
  }
  if (!parsed && error.fault == JsonError::Fault::nested_too_deeply) {
    return "its header nests JSON values more than " + std::to_string(HEADER_JSON.depth) + " deep";
  }
  return "not a safetensors file (its header is not a JSON object)";
}

}  // namespace

std::string safetensors_header_problem(std::string_view text) {
  JsonNode header;
  return header_problem(text, header);
}

bool write_safetensors(std::FILE* out, const float* params, const std::string& run_record) {
  // Safetensors metadata maps strings to strings, so the sizes and the version are written in
  // quotes.
  std::string header = "{\"__metadata__\":{\"format\":\"morvane-model\",\"format_version\":\"" +
                       std::to_string(MODEL_FILE_VERSION) + "\",\"input_size\":\"" + std::to_string(INPUT_SIZE) +
                       "\",\"hidden1_size\":\"" + std::to_string(HIDDEN1_SIZE) + "\",\"hidden2_size\":\"" +
                       std::to_string(HIDDEN2_SIZE) + "\",\"class_count\":\"" + std::to_string(CLASS_COUNT) +
                       "\",\"parameter_count\":\"" + std::to_string(PARAMETER_COUNT) + "\"";
  // The record is itself JSON, but goes in as one escaped string value rather than as nested
  // objects.
  if (!run_record.empty()) header += ",\"morvane_run\":" + JsonWriter().value(run_record).text();
  header += "}";
  for (const TensorSpec& tensor : MODEL_TENSORS) {
    // Data offsets count bytes from the end of the header, not from the start of the file: a
    // tensor at float offset 10 begins at byte 40.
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
  // The length includes the padding. A header of 701 bytes gets (8 - 5) % 8 = 3 spaces and is
  // recorded as 704; one of 704 gets none. With the 8-byte prefix, the data then starts at a
  // multiple of 8.
  append_le<std::uint64_t>(prefix, header.size());
  // The tensors tile the block in its own order, so the data is the block.
  return std::fwrite(prefix.data(), 1, prefix.size(), out) == prefix.size() &&
         std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
         std::fwrite(params, sizeof(float), PARAMETER_COUNT, out) == PARAMETER_COUNT;
}

std::string read_safetensors(std::span<const unsigned char> file, float* params) {
  if (file.size() < 8) return "cut short: " + std::to_string(file.size()) + " bytes, not even a header length";
  const auto header_size = load_le<std::uint64_t>(file.data());
  // Checked before the sum 8 + header_size is formed below, so that a huge length cannot wrap
  // around.
  if (header_size > HEADER_LIMIT) {
    return "its header length " + std::to_string(header_size) + " is more than a model's header may take (" +
           std::to_string(HEADER_LIMIT) + " bytes)";
  }
  // The size is known to be at least 8 here, so the subtraction cannot go below zero.
  if (header_size > file.size() - 8) {
    return "cut short: the header needs " + std::to_string(8 + header_size) + " bytes, the file holds " +
           std::to_string(file.size());
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), header_size);
  JsonNode header;
  if (std::string problem = header_problem(text, header); !problem.empty()) return problem;
  const std::span<const unsigned char> data = file.subspan(8 + header_size);
  bool seen[std::size(MODEL_TENSORS)] = {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t n = 0; n < header.names.size(); ++n) {
    const std::string& name = header.names[n];
    const TensorSpec* tensor = find_tensor(name);
    // Past this line the name equals one of the model's own, so the later messages print it as it
    // is.
    if (tensor == nullptr) return "unexpected tensor '" + shown(name) + "'; a model holds w1, b1, w2, b2, w3 and b3";
    const std::size_t index = static_cast<std::size_t>(tensor - MODEL_TENSORS);
    if (seen[index]) return "tensor '" + name + "' appears twice";
    seen[index] = true;
    const JsonNode& entry = header.items[n];
    const JsonNode* dtype = entry.member("dtype");
    if (dtype == nullptr || !dtype->is(JsonNode::Kind::string)) return "tensor '" + name + "' has no dtype";
    if (dtype->text != "F32") return "tensor '" + name + "' has dtype " + shown(dtype->text) + ", not F32";
    std::vector<std::uint64_t> shape, offsets;
    if (!counts_of(entry.member("shape"), shape)) return "tensor '" + name + "' has no shape";
    // The rank is compared first, which keeps shape[0] and shape[1] within the vector.
    const bool shape_matches = shape.size() == static_cast<std::size_t>(tensor->rank) &&
                               shape[0] == static_cast<std::uint64_t>(tensor->dims[0]) &&
                               (tensor->rank == 1 || shape[1] == static_cast<std::uint64_t>(tensor->dims[1]));
    // A long shape is reported by its number of dimensions alone, to keep the message short.
    if (!shape_matches && shape.size() > 8) {
      return "tensor '" + name + "' has " + std::to_string(shape.size()) + " dimensions, not " +
             std::to_string(tensor->rank);
    }
    if (!shape_matches) {
      std::vector<std::int64_t> dims(shape.begin(), shape.end());
      return "tensor '" + name + "' has shape " + shape_text(dims.data(), dims.size()) + ", not " +
             shape_text(tensor->dims, static_cast<std::size_t>(tensor->rank));
    }
    // The order of the two offsets is tested before their difference is taken, as an unsigned
    // difference would wrap.
    if (!counts_of(entry.member("data_offsets"), offsets) || offsets.size() != 2 || offsets[1] < offsets[0] ||
        offsets[1] - offsets[0] != tensor->bytes()) {
      return "tensor '" + name + "' has data offsets that do not span its " + std::to_string(tensor->bytes()) +
             " bytes";
    }
    // The start is no greater than the end, so this one test keeps the whole copy inside the data.
    if (offsets[1] > data.size()) {
      return "cut short: tensor '" + name + "' ends at byte " + std::to_string(8 + header_size + offsets[1]) +
             ", the file holds " + std::to_string(file.size());
    }
    // Copying happens before the remaining checks, so params may be partly filled when an error is
    // returned.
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
