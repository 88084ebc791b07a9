#pragma once
// The compute ceiling: multiplies and adds per second on one thread, in the
// shape of the kernels' tiles (6 sums of 2 vectors, each product a broadcast
// value times a loaded vector, added into its sum), over inputs that stay in
// the L1 cache, so that only the arithmetic and its loads bound it. Built
// once per target in a file of its own with the target's flags and
// -ffp-contract=off, over the kernels' own vector primitives.
double ceiling_avx512(long rounds);
double ceiling_avx2(long rounds);
double ceiling_neon(long rounds);

#ifdef MORVANE_CEILING_LOOP_BODY
#include <chrono>

template <class V>
double ceiling_loop(long rounds) {
  constexpr int ROWS = 6, VECS = 2, STEPS = 64, W = V::WIDTH;
  alignas(64) float a[STEPS * ROWS];
  alignas(64) float b[STEPS * VECS * W];
  for (int i = 0; i < STEPS * ROWS; ++i) a[i] = 1e-6f * static_cast<float>(i % 7);
  for (int i = 0; i < STEPS * VECS * W; ++i) b[i] = 1e-3f * static_cast<float>(i % 5);
  typename V::Vec sums[ROWS][VECS];
  for (auto& row : sums) {
    for (auto& sum : row) sum = V::zero();
  }
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    __asm__ volatile("" : : "r"(a), "r"(b) : "memory");  // the inputs may have changed: nothing is hoisted
    for (int t = 0; t < STEPS; ++t) {
      const typename V::Vec x0 = V::load(b + t * VECS * W), x1 = V::load(b + t * VECS * W + W);
      for (int k = 0; k < ROWS; ++k) {
        const typename V::Vec w = V::broadcast(a[t * ROWS + k]);
        sums[k][0] = V::add(sums[k][0], V::mul(w, x0));
        sums[k][1] = V::add(sums[k][1], V::mul(w, x1));
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  alignas(64) float lanes[W];
  float sink = 0.0f;
  for (auto& row : sums) {
    V::store(lanes, V::add(row[0], row[1]));
    sink = sink + lanes[0];
  }
  __asm__ volatile("" : : "r"(sink));
  return 2.0 * W * ROWS * VECS * STEPS * static_cast<double>(rounds) / seconds;
}
#endif
