/*
 * Creates, fills, checks, copies and frees the network's parameter block and scratch vectors.
 * Creation allocates all five buffers, derives the six views from the layout constants, then draws
 * the starting weights, while a failed creation and model_destroy share one release path. The
 * finite check and both copies walk the rows through for_each_parameter_run, so they pass over the
 * padding, and block_index does that mapping for a single parameter.
 */
#include "model/model.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void release_all(TacticalModel& model, Release release) {
  for (float* block : {model.block, model.hidden1, model.hidden2, model.grad_hidden1, model.grad_hidden2}) {
    if (block) release(block);
  }
  // Clears the six views too, which would otherwise point into the released block, and makes a
  // second release find only nulls.
  model = TacticalModel{};
}

}  // namespace

// calloc on a 64-byte line, in whole lines; std::free releases it. A block
// of several megabytes (the parameters) starts on a 2 MB boundary and asks
// for huge pages, before its first touch: every step sweeps all of it, and
// 4 KB pages would cost a TLB miss every few rows.
void* zero_lines(std::size_t count, std::size_t size) {
  constexpr std::size_t LINE = 64;
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  // Leaves room for the rounding below as well as the product, so neither can wrap around.
  if (size != 0 && count > (SIZE_MAX - HUGE_PAGE) / size) return nullptr;
  const bool huge = count * size >= 4 * HUGE_PAGE;
  const std::size_t unit = huge ? HUGE_PAGE : LINE;
  // Rounds up to whole units, as aligned_alloc wants a multiple of the alignment: 400 bytes become
  // (400 + 63) / 64 * 64 = 448.
  const std::size_t bytes = (count * size + unit - 1) / unit * unit;
  void* block = std::aligned_alloc(unit, bytes == 0 ? unit : bytes);
  if (block == nullptr) return nullptr;
  if (huge) ::madvise(block, bytes, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
  std::memset(block, 0, bytes);
  return block;
}

int model_create(TacticalModel& model) {
  return model_create_with(model, zero_lines, [](void* block) { std::free(block); });
}

int model_create_with(TacticalModel& model, ZeroAllocator allocate, Release release) {
  model = TacticalModel{};
  model.block = static_cast<float*>(allocate(BLOCK_FLOATS, sizeof(float)));
  model.hidden1 = static_cast<float*>(allocate(HIDDEN1_SIZE, sizeof(float)));
  model.hidden2 = static_cast<float*>(allocate(HIDDEN2_SIZE, sizeof(float)));
  model.grad_hidden1 = static_cast<float*>(allocate(HIDDEN1_SIZE, sizeof(float)));
  model.grad_hidden2 = static_cast<float*>(allocate(HIDDEN2_SIZE, sizeof(float)));
  if (!model.block || !model.hidden1 || !model.hidden2 || !model.grad_hidden1 || !model.grad_hidden2) {
    release_all(model, release);
    return 0;
  }
  model.w1 = model.block + W1_LAYOUT.block_offset;
  model.b1 = model.block + B1_LAYOUT.block_offset;
  model.w2 = model.block + W2_LAYOUT.block_offset;
  model.b2 = model.block + B2_LAYOUT.block_offset;
  model.w3 = model.block + W3_LAYOUT.block_offset;
  model.b3 = model.block + B3_LAYOUT.block_offset;
  // Writes weights only, so the biases start at zero because the allocator zeroed them.
  bootstrap_fill(model);
  return 1;
}

void model_destroy(TacticalModel& model) {
  release_all(model, [](void* block) { std::free(block); });
}

float bootstrap_weight(std::uint32_t u, float scale) {
  // Exact for a 24-bit draw, since a float holds every integer up to 2^24. A draw of 0 ends at
  // -scale and 16777215 at +scale.
  float x = static_cast<float>(u);
  x = x / 16777215.0f;
  x = x + x;
  x = x - 1.0f;
  return x * scale;
}

void bootstrap_fill(TacticalModel& model, std::uint32_t seed) {
  const float w1_scale = std::bit_cast<float>(0x3DA3D70Au);   // 0.08
  const float w23_scale = std::bit_cast<float>(0x3D23D70Au);  // 0.04
  std::uint32_t state = seed;
  // One draw per weight, row by row in file order.
  auto fill = [&state](float* weights, const TensorLayout& tensor, float scale) {
    for (int r = 0; r < tensor.rows; ++r) {
      float* row = weights + static_cast<std::size_t>(r) * tensor.stride;
      // Stops at cols, not stride: the padding stays zero and uses up no draws, so the weights
      // don't depend on the row alignment.
      for (int c = 0; c < tensor.cols; ++c) row[c] = bootstrap_weight(bootstrap_draw(state), scale);
    }
  };
  // The three fills share one generator state, so changing their order changes the weights.
  fill(model.w1, W1_LAYOUT, w1_scale);
  fill(model.w2, W2_LAYOUT, w23_scale);
  fill(model.w3, W3_LAYOUT, w23_scale);
}

bool all_parameters_finite(const TacticalModel& model) {
  bool finite = true;
  for_each_parameter_run(model, [&finite](std::size_t, const float* run, std::size_t count) {
    // The walk can't be stopped early, but after the first bad value the remaining runs end at
    // once.
    for (std::size_t n = 0; n < count && finite; ++n) finite = std::isfinite(run[n]);
  });
  return finite;
}

void copy_parameters_out(const TacticalModel& model, std::span<float> out) {
  for_each_parameter_run(model, [out](std::size_t at, const float* run, std::size_t count) {
    std::copy(run, run + count, out.begin() + static_cast<std::ptrdiff_t>(at));
  });
}

void copy_parameters_in(TacticalModel& model, std::span<const float> in) {
  for_each_parameter_run(model, [in](std::size_t at, float* run, std::size_t count) {
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + count), run);
  });
}

std::size_t block_index(std::size_t file_index) {
  const TensorLayout* tensor = &PARAMETER_LAYOUT[0];
  // Offsets ascend, so the last tensor starting at or before the index holds it. The index must be
  // below PARAMETER_COUNT.
  for (const TensorLayout& next : PARAMETER_LAYOUT) {
    if (next.file_offset <= file_index) tensor = &next;
  }
  const std::size_t within = file_index - tensor->file_offset;
  const auto cols = static_cast<std::size_t>(tensor->cols);
  // Whole rows advance by the stride, the rest by column: file index INPUT_SIZE, the start of w1's
  // second row, lands at 304.
  return tensor->block_offset + within / cols * tensor->stride + within % cols;
}
