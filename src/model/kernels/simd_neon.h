#pragma once
// The NEON (64-bit ARM Advanced SIMD) vector primitives the shared row sweeps
// are written in. Include only from a file built for aarch64 with
// -ffp-contract=off: g++ writes vmulq_f32 and vaddq_f32 as plain * and +, and
// would otherwise fuse them into one fmla, which rounds once instead of twice.
#include <arm_neon.h>

#include <cstdint>

struct Neon {
  using Vec = float32x4_t;
  using Mask = uint32x4_t;  // all ones in the first lanes of a slice at a row's end
  static constexpr int WIDTH = 4;

  static Mask first(int count) {
    const std::uint32_t lanes[WIDTH] = {0, 1, 2, 3};
    return vcltq_u32(vld1q_u32(lanes), vdupq_n_u32(static_cast<std::uint32_t>(count)));
  }
  static Vec zero() { return vdupq_n_f32(0.0f); }
  static Vec broadcast(float value) { return vdupq_n_f32(value); }
  static Vec load(const float* p) { return vld1q_f32(p); }
  // NEON has no masked load or store: the lanes go one by one, so nothing
  // past the mask is read (zero there) or written.
  static Vec load(const float* p, Mask m) {
    std::uint32_t keep[WIDTH];
    vst1q_u32(keep, m);
    float lanes[WIDTH] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < WIDTH; ++i) {
      if (keep[i] != 0) lanes[i] = p[i];
    }
    return vld1q_f32(lanes);
  }
  static void store(float* p, Vec v) { vst1q_f32(p, v); }
  static void store(float* p, Vec v, Mask m) {
    std::uint32_t keep[WIDTH];
    vst1q_u32(keep, m);
    float lanes[WIDTH];
    vst1q_f32(lanes, v);
    for (int i = 0; i < WIDTH; ++i) {
      if (keep[i] != 0) p[i] = lanes[i];
    }
  }
  static Vec add(Vec a, Vec b) { return vaddq_f32(a, b); }
  static Vec sub(Vec a, Vec b) { return vsubq_f32(a, b); }
  static Vec mul(Vec a, Vec b) { return vmulq_f32(a, b); }
  static Vec div(Vec a, Vec b) { return vdivq_f32(a, b); }  // IEEE: correctly rounded
  static Vec sqrt(Vec a) { return vsqrtq_f32(a); }          // IEEE: correctly rounded
  // s where s > 0, else +0 (-0 and NaN included).
  static Vec rectified(Vec s) { return vbslq_f32(vcgtq_f32(s, zero()), s, zero()); }
  static bool has_negative_zero(Vec v) {
    return vmaxvq_u32(vceqq_u32(vreinterpretq_u32_f32(v), vdupq_n_u32(0x80000000u))) != 0;
  }
  // A hint only: never faults, so it may point past the end of the block.
  static void prefetch(const float* p) { __builtin_prefetch(p); }
};
