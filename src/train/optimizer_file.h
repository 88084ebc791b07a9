#pragma once

// The optimizer's state on disk, "<model>.optimizer" beside the model file,
// so that a stopped mini-batch run resumes to the bytes of one never
// stopped. Little-endian: the 8-byte magic "MVOPTIM1", the optimizer's kind
// and its slots (two 32-bit counts), the steps taken (64-bit), beta1^t and
// beta2^t (doubles), then for each slot the PARAMETER_COUNT floats in the
// model file's order, and last the SHA-256 of everything before it (32
// bytes). Written through the atomic replacement of base/atomic_file.h.
#include <cstdint>
#include <string>

#include "train/optimizer.h"

// The state file that goes with the model file at `model_path`.
std::string optimizer_path_for(const std::string& model_path);

// False (with errno set) when the file could not be written whole; the old
// file, if any, then stands.
bool write_optimizer_state(const std::string& path, OptimizerKind kind, const OptimizerState& state);

// The first four bytes of every such file ("MVOP"), little-endian.
inline constexpr std::uint32_t OPTIMIZER_FILE_MAGIC = 0x504F564D;

enum class OptimizerRead { missing, read, damaged, other_kind };

// Reads a state written for `kind` into `state` (allocated as needed); on
// anything but `read` the state is left as it was.
OptimizerRead read_optimizer_state(const std::string& path, OptimizerKind kind, OptimizerState& state);

// A state file of any optimizer: its kind and state; false when it is none
// whole (`kind` then says nothing).
bool read_any_optimizer_state(const std::string& path, OptimizerKind& kind, OptimizerState& state);

// One slot of the state (first or second, BLOCK_FLOATS floats in the
// block's layout) in the model file's order: PARAMETER_COUNT floats.
void optimizer_slot_in_file_order(const float* slot, float* out);
