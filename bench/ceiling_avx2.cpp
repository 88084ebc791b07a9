// The compute ceiling with AVX2 vectors (ceiling_loop.h).
#define MORVANE_CEILING_LOOP_BODY
#include "ceiling_loop.h"
#include "model/kernels/simd_avx2.h"

double ceiling_avx2(long rounds) { return ceiling_loop<Avx2>(rounds); }
