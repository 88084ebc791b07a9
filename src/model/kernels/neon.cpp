// The NEON target (64-bit ARM Advanced SIMD): 4 floats per vector. Built with
// -ffp-contract=off, so every vmulq_f32 and vaddq_f32 the shared kernels use
// stays a separate fmul and fadd (no fused fmla). This file holds only what
// is NEON's own: its transpose.
#include <arm_neon.h>

#include "model/kernels/simd_neon.h"
#include "model/kernels/target_kernels.h"
#include "model/kernels/targets.h"

namespace {

constexpr int LANES = Neon::WIDTH;

// In-register transpose: on entry v[i] holds 4 consecutive columns of row i;
// on exit v[k] holds column k of the 4 rows, row i in lane i. Pure data
// movement, no arithmetic.
inline void transpose4(float32x4_t v[LANES]) {
  const float32x4_t even01 = vtrn1q_f32(v[0], v[1]);  // columns 0 and 2 of rows 0, 1
  const float32x4_t odd01 = vtrn2q_f32(v[0], v[1]);   // columns 1 and 3 of rows 0, 1
  const float32x4_t even23 = vtrn1q_f32(v[2], v[3]);
  const float32x4_t odd23 = vtrn2q_f32(v[2], v[3]);
  const auto pairs = [](float32x4_t a) { return vreinterpretq_f64_f32(a); };
  v[0] = vreinterpretq_f32_f64(vtrn1q_f64(pairs(even01), pairs(even23)));
  v[1] = vreinterpretq_f32_f64(vtrn1q_f64(pairs(odd01), pairs(odd23)));
  v[2] = vreinterpretq_f32_f64(vtrn2q_f64(pairs(even01), pairs(even23)));
  v[3] = vreinterpretq_f32_f64(vtrn2q_f64(pairs(odd01), pairs(odd23)));
}

// Four groups of 4 rows in flight; a piece is a whole slice, four plain
// loads and the in-register transpose.
struct NeonTransposes {
  using V = Neon;
  static constexpr const char* NAME = "neon";
  static constexpr int GROUPS = 4;
  static constexpr int FORWARD_PREFETCH = 64;
  static constexpr int PIECE = LANES;
  static void piece(const float* const rows[LANES], int c, float32x4_t col[PIECE]) {
    for (int i = 0; i < LANES; ++i) col[i] = vld1q_f32(rows[i] + c);
    transpose4(col);
  }
  static void transpose(float32x4_t v[LANES]) { transpose4(v); }
};

}  // namespace

const Kernels& neon_kernels() { return TargetKernels<NeonTransposes>::table; }
