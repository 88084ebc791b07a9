#pragma once

#include "model/kernels.h"

// The SIMD targets, each in its own translation unit built with its own
// instruction-set flags. Call one only on a CPU that has its features
// (supported_kernels() checks them).
const Kernels& avx512_kernels();
const Kernels& avx2_kernels();
