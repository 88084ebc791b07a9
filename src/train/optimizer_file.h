#pragma once

// The optimizer's state on disk, "<model>.optimizer" beside the model file,
// so that a stopped mini-batch run resumes to the bytes of one never
// stopped. Little-endian: the 8-byte magic "MVOPTIM1", the optimizer's kind
// and its slots (two 32-bit counts), the steps taken (64-bit), beta1^t and
// beta2^t (doubles), then for each slot the PARAMETER_COUNT floats in the
// model file's order, and last the SHA-256 of everything before it (32
// bytes). Written through the atomic replacement of base/atomic_file.h.
#include <string>

#include "train/optimizer.h"

// The state file that goes with the model file at `model_path`.
std::string optimizer_path_for(const std::string& model_path);

// False (with errno set) when the file could not be written whole; the old
// file, if any, then stands.
bool write_optimizer_state(const std::string& path, OptimizerKind kind, const OptimizerState& state);

enum class OptimizerRead { missing, read, damaged, other_kind };

// Reads a state written for `kind` into `state` (allocated as needed); on
// anything but `read` the state is left as it was.
OptimizerRead read_optimizer_state(const std::string& path, OptimizerKind kind, OptimizerState& state);
