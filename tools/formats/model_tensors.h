#pragma once

// The model's six parameter tensors as the exchange formats name them: each
// a stretch of the parameters in file order (copy_parameters_out), row-major,
// one row per receiving unit. Export, import and the ONNX graph all walk this
// one table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/model.h"
#include "model/model_file.h"

struct TensorSpec {
  const char* name;
  std::size_t offset;  // in floats, from the first parameter in file order
  int rank;            // 2 for a weight matrix, 1 for a bias vector
  std::int64_t dims[2];

  std::size_t count() const { return static_cast<std::size_t>(rank == 2 ? dims[0] * dims[1] : dims[0]); }
  std::size_t bytes() const { return count() * sizeof(float); }
};

inline constexpr TensorSpec MODEL_TENSORS[] = {
    {"w1", W1_OFFSET, 2, {HIDDEN1_SIZE, INPUT_SIZE}},   {"b1", B1_OFFSET, 1, {HIDDEN1_SIZE, 0}},
    {"w2", W2_OFFSET, 2, {HIDDEN2_SIZE, HIDDEN1_SIZE}}, {"b2", B2_OFFSET, 1, {HIDDEN2_SIZE, 0}},
    {"w3", W3_OFFSET, 2, {CLASS_COUNT, HIDDEN2_SIZE}},  {"b3", B3_OFFSET, 1, {CLASS_COUNT, 0}},
};

// The tensor of that name, or null.
inline const TensorSpec* find_tensor(std::string_view name) {
  for (const TensorSpec& tensor : MODEL_TENSORS) {
    if (name == tensor.name) return &tensor;
  }
  return nullptr;
}

// Text from a file as a message shows it: on one line (control characters
// become '?') and at most 64 bytes long.
inline std::string shown(std::string_view text) {
  constexpr std::size_t LIMIT = 64;
  std::string out(text.substr(0, LIMIT));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text.size() > LIMIT ? out + "..." : out;
}

// "[3891, 302]": a shape as the error messages show it.
inline std::string shape_text(const std::int64_t* dims, std::size_t rank) {
  std::string text = "[";
  for (std::size_t n = 0; n < rank; ++n) {
    if (n > 0) text += ", ";
    text += std::to_string(dims[n]);
  }
  return text + "]";
}
