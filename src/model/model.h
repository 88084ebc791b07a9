#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sizes.h"

// The whole network: one owned block of 5,000,000 parameters, six views that
// tile it (row-major, one row per receiving unit), and four owned scratch
// vectors for the work on one sample.
struct TacticalModel {
  float* params = nullptr;  // owns PARAMETER_COUNT floats
  float* w1 = nullptr;      // HIDDEN1_SIZE rows of INPUT_SIZE
  float* b1 = nullptr;      // HIDDEN1_SIZE
  float* w2 = nullptr;      // HIDDEN2_SIZE rows of HIDDEN1_SIZE
  float* b2 = nullptr;      // HIDDEN2_SIZE
  float* w3 = nullptr;      // CLASS_COUNT rows of HIDDEN2_SIZE
  float* b3 = nullptr;      // CLASS_COUNT
  float* hidden1 = nullptr;       // owns HIDDEN1_SIZE: activations after the rectifier
  float* hidden2 = nullptr;       // owns HIDDEN2_SIZE
  float* grad_hidden1 = nullptr;  // owns HIDDEN1_SIZE: training-step scratch
  float* grad_hidden2 = nullptr;  // owns HIDDEN2_SIZE
};

inline constexpr std::size_t W1_OFFSET = 0;
inline constexpr std::size_t B1_OFFSET = W1_OFFSET + std::size_t{HIDDEN1_SIZE} * INPUT_SIZE;
inline constexpr std::size_t W2_OFFSET = B1_OFFSET + HIDDEN1_SIZE;
inline constexpr std::size_t B2_OFFSET = W2_OFFSET + std::size_t{HIDDEN2_SIZE} * HIDDEN1_SIZE;
inline constexpr std::size_t W3_OFFSET = B2_OFFSET + HIDDEN2_SIZE;
inline constexpr std::size_t B3_OFFSET = W3_OFFSET + std::size_t{CLASS_COUNT} * HIDDEN2_SIZE;
static_assert(B3_OFFSET + CLASS_COUNT == PARAMETER_COUNT);

inline constexpr std::uint32_t BOOTSTRAP_SEED = 0x564D5441;

// Allocates the block and the scratch vectors zero-filled, all or nothing,
// and writes the bootstrap weights. 1 on success; 0 with every field null.
int model_create(TacticalModel& model);

// The same with a caller-chosen zero-filling allocator (calloc semantics) and
// the release that undoes it when an allocation fails, so that a failing
// allocation can be tested. A record created this way is still released by
// model_destroy, so `allocate` must hand out memory that std::free accepts.
using ZeroAllocator = void* (*)(std::size_t count, std::size_t size);
using Release = void (*)(void* block);
int model_create_with(TacticalModel& model, ZeroAllocator allocate, Release release);

// Releases params, hidden1, hidden2, grad_hidden1 and grad_hidden2, in that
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

// Writes the bootstrap weights into w1, w2 and w3; the biases are untouched.
void bootstrap_fill(TacticalModel& model);

// True when every parameter is a finite number.
bool all_parameters_finite(const TacticalModel& model);
