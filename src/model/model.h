#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/sizes.h"

// The whole network: one owned block that holds the 5,000,000 parameters, six
// views into it (row-major, one row per receiving unit), and four owned
// scratch vectors for the work on one sample. In the block every row of a
// weight matrix starts a whole number of 64-byte lines after the last one
// (W1_STRIDE, W2_STRIDE, W3_STRIDE floats apart), and every view starts on a
// line of its own; the floats between a row's end and the next row stay
// zero and take part in no sum. Walk the parameters in file order with
// for_each_parameter_run, copy_parameters_out and copy_parameters_in.
struct TacticalModel {
  float* block = nullptr;         // owns BLOCK_FLOATS floats
  float* w1 = nullptr;            // HIDDEN1_SIZE rows of INPUT_SIZE, W1_STRIDE apart
  float* b1 = nullptr;            // HIDDEN1_SIZE
  float* w2 = nullptr;            // HIDDEN2_SIZE rows of HIDDEN1_SIZE, W2_STRIDE apart
  float* b2 = nullptr;            // HIDDEN2_SIZE
  float* w3 = nullptr;            // CLASS_COUNT rows of HIDDEN2_SIZE, W3_STRIDE apart
  float* b3 = nullptr;            // CLASS_COUNT
  float* hidden1 = nullptr;       // owns HIDDEN1_SIZE: activations after the rectifier
  float* hidden2 = nullptr;       // owns HIDDEN2_SIZE
  float* grad_hidden1 = nullptr;  // owns HIDDEN1_SIZE: training-step scratch
  float* grad_hidden2 = nullptr;  // owns HIDDEN2_SIZE
};

// Where each view starts in the model file's flat order, in floats.
inline constexpr std::size_t W1_OFFSET = 0;
inline constexpr std::size_t B1_OFFSET = W1_OFFSET + std::size_t{HIDDEN1_SIZE} * INPUT_SIZE;
inline constexpr std::size_t W2_OFFSET = B1_OFFSET + HIDDEN1_SIZE;
inline constexpr std::size_t B2_OFFSET = W2_OFFSET + std::size_t{HIDDEN2_SIZE} * HIDDEN1_SIZE;
inline constexpr std::size_t W3_OFFSET = B2_OFFSET + HIDDEN2_SIZE;
inline constexpr std::size_t B3_OFFSET = W3_OFFSET + std::size_t{CLASS_COUNT} * HIDDEN2_SIZE;
static_assert(B3_OFFSET + CLASS_COUNT == PARAMETER_COUNT);

// Floats per 64-byte line: the alignment of every row and view in the block.
inline constexpr int LINE_FLOATS = 16;
inline constexpr int whole_lines(int floats) { return (floats + LINE_FLOATS - 1) / LINE_FLOATS * LINE_FLOATS; }

// Floats from one weight row to the next in the block.
inline constexpr int W1_STRIDE = whole_lines(INPUT_SIZE);    // 304
inline constexpr int W2_STRIDE = whole_lines(HIDDEN1_SIZE);  // 3904
inline constexpr int W3_STRIDE = whole_lines(HIDDEN2_SIZE);  // 992

// One view of the block: `rows` rows of `cols` parameters, `stride` floats
// apart, starting at `block_offset` in the block and at `file_offset` in the
// file order (a bias vector is one row).
struct TensorLayout {
  std::size_t file_offset;
  std::size_t block_offset;
  int rows;
  int cols;
  int stride;

  constexpr std::size_t block_floats() const { return static_cast<std::size_t>(rows) * stride; }
};

inline constexpr TensorLayout laid_after(const TensorLayout& before, std::size_t file_offset, int rows, int cols) {
  return {file_offset, before.block_offset + before.block_floats(), rows, cols, whole_lines(cols)};
}

// The six views in file order: w1, b1, w2, b2, w3, b3.
inline constexpr TensorLayout W1_LAYOUT{W1_OFFSET, 0, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE};
inline constexpr TensorLayout B1_LAYOUT = laid_after(W1_LAYOUT, B1_OFFSET, 1, HIDDEN1_SIZE);
inline constexpr TensorLayout W2_LAYOUT = laid_after(B1_LAYOUT, W2_OFFSET, HIDDEN2_SIZE, HIDDEN1_SIZE);
inline constexpr TensorLayout B2_LAYOUT = laid_after(W2_LAYOUT, B2_OFFSET, 1, HIDDEN2_SIZE);
inline constexpr TensorLayout W3_LAYOUT = laid_after(B2_LAYOUT, W3_OFFSET, CLASS_COUNT, HIDDEN2_SIZE);
inline constexpr TensorLayout B3_LAYOUT = laid_after(W3_LAYOUT, B3_OFFSET, 1, CLASS_COUNT);
inline constexpr TensorLayout PARAMETER_LAYOUT[] = {W1_LAYOUT, B1_LAYOUT, W2_LAYOUT, B2_LAYOUT, W3_LAYOUT, B3_LAYOUT};

// Floats in the block: the parameters and the padding of every row.
inline constexpr std::size_t BLOCK_FLOATS = B3_LAYOUT.block_offset + B3_LAYOUT.block_floats();
static_assert(W2_LAYOUT.stride == W2_STRIDE && W3_LAYOUT.stride == W3_STRIDE);
static_assert(BLOCK_FLOATS % LINE_FLOATS == 0);

// Calls visit(file_offset, run, count) for every row of every view in file
// order: `count` parameters that lie side by side in the block at `run` and
// in the file at `file_offset`. `model` is a TacticalModel, const or not.
template <class Model, class Visit>
void for_each_parameter_run(Model& model, Visit&& visit) {
  for (const TensorLayout& tensor : PARAMETER_LAYOUT) {
    auto* first = model.block + tensor.block_offset;
    const auto cols = static_cast<std::size_t>(tensor.cols);
    for (std::size_t r = 0; r < static_cast<std::size_t>(tensor.rows); ++r) {
      visit(tensor.file_offset + r * cols, first + r * tensor.stride, cols);
    }
  }
}

// All parameters in file order (`out` and `in` hold PARAMETER_COUNT floats),
// out of the block or into it; the padding is left as it is.
void copy_parameters_out(const TacticalModel& model, std::span<float> out);
void copy_parameters_in(TacticalModel& model, std::span<const float> in);

// Where the parameter at `file_index` in file order lies in the block.
std::size_t block_index(std::size_t file_index);

inline constexpr std::uint32_t BOOTSTRAP_SEED = 0x564D5441;

// Allocates the block (64-byte aligned) and the scratch vectors zero-filled,
// all or nothing, and writes the bootstrap weights. 1 on success; 0 with
// every field null.
int model_create(TacticalModel& model);

// The same with a caller-chosen zero-filling allocator (calloc semantics) and
// the release that undoes it when an allocation fails, so that a failing
// allocation can be tested. A record created this way is still released by
// model_destroy, so `allocate` must hand out memory that std::free accepts.
// The kernels take any alignment; a block on a 64-byte line is only faster.
using ZeroAllocator = void* (*)(std::size_t count, std::size_t size);

// model_create's allocator: zeroed whole 64-byte lines, a buffer of 8 MB or
// more on a 2 MB boundary in huge pages (where the system grants them);
// std::free releases it.
void* zero_lines(std::size_t count, std::size_t size);

// Owns floats from zero_lines.
struct FreeLines {
  void operator()(float* p) const { std::free(p); }
};
using LineFloats = std::unique_ptr<float[], FreeLines>;
inline LineFloats zero_floats(std::size_t count) {
  return LineFloats(static_cast<float*>(zero_lines(count, sizeof(float))));
}
using Release = void (*)(void* block);
int model_create_with(TacticalModel& model, ZeroAllocator allocate, Release release);

// Releases block, hidden1, hidden2, grad_hidden1 and grad_hidden2, in that
// order, and leaves the record all null; null fields are skipped.
void model_destroy(TacticalModel& model);

// Owns a TacticalModel for a scope, so it is released on every exit path.
struct ModelOwner {
  TacticalModel model;
  ModelOwner() = default;
  ModelOwner(const ModelOwner&) = delete;
  ModelOwner& operator=(const ModelOwner&) = delete;
  ~ModelOwner() { model_destroy(model); }
};

// The bootstrap generator: advance the 32-bit LCG, keep the low 24 bits.
inline std::uint32_t bootstrap_draw(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state & 0xFFFFFFu;
}

// One draw to one weight, each step a separately rounded float operation.
float bootstrap_weight(std::uint32_t u, float scale);

// Writes the bootstrap weights into w1, w2 and w3, drawn from the generator
// started at `seed`; the biases are untouched.
void bootstrap_fill(TacticalModel& model, std::uint32_t seed = BOOTSTRAP_SEED);

// True when every parameter is a finite number (the padding is not looked at).
bool all_parameters_finite(const TacticalModel& model);
