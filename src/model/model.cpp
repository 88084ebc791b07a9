#include "model/model.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace {

void release_all(TacticalModel& model, Release release) {
  for (float* block : {model.params, model.hidden1, model.hidden2, model.grad_hidden1, model.grad_hidden2}) {
    if (block) release(block);
  }
  model = TacticalModel{};
}

}  // namespace

int model_create(TacticalModel& model) {
  return model_create_with(
      model, [](std::size_t count, std::size_t size) { return std::calloc(count, size); },
      [](void* block) { std::free(block); });
}

int model_create_with(TacticalModel& model, ZeroAllocator allocate, Release release) {
  model = TacticalModel{};
  model.params = static_cast<float*>(allocate(PARAMETER_COUNT, sizeof(float)));
  model.hidden1 = static_cast<float*>(allocate(HIDDEN1_SIZE, sizeof(float)));
  model.hidden2 = static_cast<float*>(allocate(HIDDEN2_SIZE, sizeof(float)));
  model.grad_hidden1 = static_cast<float*>(allocate(HIDDEN1_SIZE, sizeof(float)));
  model.grad_hidden2 = static_cast<float*>(allocate(HIDDEN2_SIZE, sizeof(float)));
  if (!model.params || !model.hidden1 || !model.hidden2 || !model.grad_hidden1 || !model.grad_hidden2) {
    release_all(model, release);
    return 0;
  }
  model.w1 = model.params + W1_OFFSET;
  model.b1 = model.params + B1_OFFSET;
  model.w2 = model.params + W2_OFFSET;
  model.b2 = model.params + B2_OFFSET;
  model.w3 = model.params + W3_OFFSET;
  model.b3 = model.params + B3_OFFSET;
  bootstrap_fill(model);
  return 1;
}

void model_destroy(TacticalModel& model) {
  release_all(model, [](void* block) { std::free(block); });
}

float bootstrap_weight(std::uint32_t u, float scale) {
  float x = static_cast<float>(u);
  x = x / 16777215.0f;
  x = x + x;
  x = x - 1.0f;
  return x * scale;
}

void bootstrap_fill(TacticalModel& model) {
  const float w1_scale = std::bit_cast<float>(0x3DA3D70Au);  // 0.08
  const float w23_scale = std::bit_cast<float>(0x3D23D70Au);  // 0.04
  std::uint32_t state = BOOTSTRAP_SEED;
  auto fill = [&state](float* weights, std::size_t count, float scale) {
    for (std::size_t n = 0; n < count; ++n) weights[n] = bootstrap_weight(bootstrap_draw(state), scale);
  };
  fill(model.w1, B1_OFFSET - W1_OFFSET, w1_scale);
  fill(model.w2, B2_OFFSET - W2_OFFSET, w23_scale);
  fill(model.w3, B3_OFFSET - W3_OFFSET, w23_scale);
}

bool all_parameters_finite(const TacticalModel& model) {
  for (std::size_t n = 0; n < PARAMETER_COUNT; ++n) {
    if (!std::isfinite(model.params[n])) return false;
  }
  return true;
}
