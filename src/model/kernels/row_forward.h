#pragma once
// The forward pass of one input and the fused update-and-forward, written
// once over a target's transposes T (each target's file): T::V is the
// target's vector primitives (simd_avx512.h, simd_avx2.h, simd_neon.h), and
//   T::GROUPS            groups of V::WIDTH rows summed side by side, so that
//                        their chains of additions overlap;
//   T::FORWARD_PREFETCH  how far ahead (in floats) each row stream is
//                        prefetched: the groups read more streams side by
//                        side than the hardware prefetcher follows well;
//   T::PIECE, T::piece(rows, c, col)
//                        columns c..c+PIECE-1 of V::WIDTH rows into col[k],
//                        row i in lane i, by the target's fastest loads;
//   T::transpose(v)      v[i] holding WIDTH columns of row i in, v[k] holding
//                        column k of the rows out (the last, partial slice).
// The transposes move data only; all arithmetic is here. Include only from a
// file built with that target's flags and -ffp-contract=off. Everything sits
// in an unnamed namespace, so each target's file keeps its own copy.
#include <algorithm>

#include "model/kernels/row_sweeps.h"

namespace {
namespace row_forward {

// Each slice prefetches its rows ahead, but slices narrower than half a cache
// line only once per line.
constexpr int FLOATS_PER_LINE = 16;

// One slice of WIDTH columns of WIDTH rows, `count` columns of it (all but at
// the end of a row), added into the row sums: lane i takes column c, c+1,
// ... of row i in turn, one rounded product and one rounded addition each.
template <class T, bool Partial>
inline typename T::V::Vec add_slice(typename T::V::Vec sum, const float* const rows[T::V::WIDTH], int c, const float* x,
                                    int count) {
  using V = typename T::V;
  using Vec = typename V::Vec;
  constexpr int W = V::WIDTH;
  if constexpr (!Partial) {
    if (W >= FLOATS_PER_LINE / 2 || c % FLOATS_PER_LINE == 0) {
      for (int i = 0; i < W; ++i) V::prefetch(rows[i] + c + T::FORWARD_PREFETCH);
    }
    for (int p = 0; p < W; p += T::PIECE) {
      Vec col[T::PIECE];
      T::piece(rows, c + p, col);
      for (int k = 0; k < T::PIECE; ++k) sum = V::add(sum, V::mul(col[k], V::broadcast(x[c + p + k])));
    }
  } else {
    const auto mask = V::first(count);
    Vec v[W];
    for (int i = 0; i < W; ++i) v[i] = V::load(rows[i] + c, mask);
    T::transpose(v);
    for (int k = 0; k < count; ++k) sum = V::add(sum, V::mul(v[k], V::broadcast(x[c + k])));
  }
  return sum;
}

// `Groups` groups of WIDTH rows from row `first`, row i of a group in lane i.
// Rows past `rows` (the last, short group) re-read the last row and are
// never stored.
template <class T, int Groups>
void forward_groups(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                    int stride, bool rectify, int first) {
  using V = typename T::V;
  constexpr int W = V::WIDTH;
  const float* row[Groups][W];
  typename V::Vec sum[Groups];
  typename V::Mask keep[Groups];
  for (int g = 0; g < Groups; ++g) {
    const int base = first + g * W;
    keep[g] = V::first(std::clamp(rows - base, 0, W));
    for (int i = 0; i < W; ++i) row[g][i] = w + static_cast<long>(std::min(base + i, rows - 1)) * stride;
    sum[g] = V::load(b + base, keep[g]);
  }
  int c = 0;
  for (; c + W <= cols; c += W) {
    for (int g = 0; g < Groups; ++g) sum[g] = add_slice<T, false>(sum[g], row[g], c, x, W);
  }
  if (c < cols) {
    for (int g = 0; g < Groups; ++g) sum[g] = add_slice<T, true>(sum[g], row[g], c, x, cols - c);
  }
  for (int g = 0; g < Groups; ++g) {
    if (sums != nullptr) V::store(sums + first + g * W, sum[g], keep[g]);
    V::store(out + first + g * W, rectify ? V::rectified(sum[g]) : sum[g], keep[g]);
  }
}

// Differs from the reference: WIDTH rows per vector, one row per lane,
// T::GROUPS vectors in flight; rows reach the lanes by the target's
// transposes.
// Unchanged: each lane starts from its bias and adds its own products in increasing column.
template <class T>
void dense_forward(const float* w, const float* b, const float* x, float* out, float* sums, int rows, int cols,
                   int stride, bool rectify) {
  constexpr int W = T::V::WIDTH;
  int r = 0;
  for (; r + T::GROUPS * W <= rows; r += T::GROUPS * W) {
    forward_groups<T, T::GROUPS>(w, b, x, out, sums, rows, cols, stride, rectify, r);
  }
  for (; r < rows; r += W) forward_groups<T, 1>(w, b, x, out, sums, rows, cols, stride, rectify, r);
}

// The w1 update fused with the next input's forward pass, in the forward
// pass's groups of rows; the last, short group masks the lanes past `rows`.
template <class T>
void update_forward(float* w, float* b, const float* g, float eta, const float* x, const float* next_x, float* out,
                    int rows, int cols, int stride) {
  row_sweeps::update_forward<typename T::V, T::GROUPS * T::V::WIDTH>(
      w, b, g, eta, x, rows, cols, stride,
      [&](int first) { forward_groups<T, T::GROUPS>(w, b, next_x, out, nullptr, rows, cols, stride, true, first); });
}

}  // namespace row_forward
}  // namespace
