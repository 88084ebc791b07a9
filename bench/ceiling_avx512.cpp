// The compute ceiling with AVX-512 vectors (ceiling_loop.h).
#define MORVANE_CEILING_LOOP_BODY
#include "ceiling_loop.h"
#include "model/kernels/simd_avx512.h"

double ceiling_avx512(long rounds) { return ceiling_loop<Avx512>(rounds); }
