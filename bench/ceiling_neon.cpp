// The compute ceiling with NEON vectors (ceiling_loop.h).
#define MORVANE_CEILING_LOOP_BODY
#include "ceiling_loop.h"
#include "model/kernels/simd_neon.h"

double ceiling_neon(long rounds) { return ceiling_loop<Neon>(rounds); }
