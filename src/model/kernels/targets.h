#pragma once

#include "model/kernels.h"

// The SIMD targets, each in its own translation unit built with its own
// instruction-set flags, and each declared only where the build has it
// (MORVANE_TARGET_<NAME>, set by targets.cmake). Call one only on a CPU that
// has its features (supported_kernels() checks them).
#ifdef MORVANE_TARGET_AVX512
const Kernels& avx512_kernels();
#endif
#ifdef MORVANE_TARGET_AVX2
const Kernels& avx2_kernels();
#endif
#ifdef MORVANE_TARGET_NEON
const Kernels& neon_kernels();
#endif
