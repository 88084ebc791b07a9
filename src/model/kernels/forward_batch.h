#pragma once
// dense_forward_batch written once over a target's vector primitives
// (struct Avx512 in simd_avx512.h, struct Avx2 in simd_avx2.h, struct Neon
// in simd_neon.h). Include only
// from a target's own translation unit, so that the code is built with that
// target's flags and -ffp-contract=off; it brings in the primitives of the
// instruction set the unit is built for.
//
// Differs from the reference: one input per lane. The inputs arrive
// transposed (a row of xT holds one column of every input), so a weight is
// broadcast to all lanes and multiplied into a whole vector of inputs, and a
// tile of Rows x Vecs accumulators reuses each loaded weight and each loaded
// input vector many times. The columns go in blocks, so that a block of xT
// stays in cache while every row passes over it; between blocks a running sum
// waits in outT, stored and reloaded exactly.
// Unchanged: each output starts from its bias and adds its own products in
// increasing column, one rounded multiply and one rounded add each.
#include <algorithm>

#include "model/kernels/tile_rows.h"

#if defined(__AVX512F__)
#include "model/kernels/simd_avx512.h"
#elif defined(__AVX2__)
#include "model/kernels/simd_avx2.h"
#elif defined(__ARM_NEON)
#include "model/kernels/simd_neon.h"
#endif

namespace forward_batch {

// Columns per block: a block of xT for a batch of 64 inputs (128 KB) stays in
// a core's L2 cache beside the weight rows; 512 measured best of 128 to 4096.
inline constexpr int BLOCK_COLUMNS = 512;

struct Layer {
  const float* w;
  const float* b;
  const float* xT;
  float* outT;
  int cols;
  int stride;  // from one row of w to the next
  int lanes;   // from one row of xT or outT to the next
};

// Rows r..r+Rows-1 against lanes n..n+Vecs*WIDTH-1 over columns [c0, c1).
// With Partial, the last vector holds only the lanes `tail` selects.
template <class Simd, int Rows, int Vecs, bool Partial>
inline void tile(const Layer& layer, int r, int n, int c0, int c1, typename Simd::Mask tail) {
  using Vec = typename Simd::Vec;
  const auto load = [&](const float* p, int v) {
    return Partial && v == Vecs - 1 ? Simd::load(p, tail) : Simd::load(p);
  };
  const auto store = [&](float* p, Vec value, int v) {
    if (Partial && v == Vecs - 1) {
      Simd::store(p, value, tail);
    } else {
      Simd::store(p, value);
    }
  };
  const long lanes = layer.lanes;
  const float* row[Rows];
  Vec acc[Rows][Vecs];
  for (int k = 0; k < Rows; ++k) {
    row[k] = layer.w + static_cast<long>(r + k) * layer.stride;
    for (int v = 0; v < Vecs; ++v) {
      acc[k][v] =
          c0 == 0 ? Simd::broadcast(layer.b[r + k]) : load(layer.outT + (r + k) * lanes + n + v * Simd::WIDTH, v);
    }
  }
  for (int c = c0; c < c1; ++c) {
    const float* column = layer.xT + c * lanes + n;
    Vec x[Vecs];
    for (int v = 0; v < Vecs; ++v) x[v] = load(column + v * Simd::WIDTH, v);
    for (int k = 0; k < Rows; ++k) {
      const Vec weight = Simd::broadcast(row[k][c]);
      for (int v = 0; v < Vecs; ++v) acc[k][v] = Simd::add(acc[k][v], Simd::mul(weight, x[v]));
    }
  }
  for (int k = 0; k < Rows; ++k) {
    for (int v = 0; v < Vecs; ++v) store(layer.outT + (r + k) * lanes + n + v * Simd::WIDTH, acc[k][v], v);
  }
}

// The last lanes, fewer than a full tile: as many vectors as they need, the
// last one masked.
template <class Simd, int Rows, int Vecs>
inline void tail_tile(const Layer& layer, int r, int n, int c0, int c1, int lanes) {
  if constexpr (Vecs > 1) {
    if (lanes <= (Vecs - 1) * Simd::WIDTH) return tail_tile<Simd, Rows, Vecs - 1>(layer, r, n, c0, c1, lanes);
  }
  tile<Simd, Rows, Vecs, true>(layer, r, n, c0, c1, Simd::first(lanes - (Vecs - 1) * Simd::WIDTH));
}

// Rows r..r+Rows-1 against every lane, over columns [c0, c1).
template <class Simd, int Rows, int Vecs>
inline void row_group(const Layer& layer, int r, int count, int c0, int c1) {
  constexpr int LANES = Vecs * Simd::WIDTH;
  int n = 0;
  for (; n + LANES <= count; n += LANES) tile<Simd, Rows, Vecs, false>(layer, r, n, c0, c1, Simd::first(0));
  if (n < count) tail_tile<Simd, Rows, Vecs>(layer, r, n, c0, c1, count - n);
}

// Tiles of Rows x Vecs accumulators: enough independent chains of additions
// to keep the adders busy, within the vector registers beside the inputs and
// a broadcast weight. AVX-512 (32 registers): 6 rows by 4 vectors (the first
// layer some 5% faster than 4 rows, the second alike); AVX2 (16 registers):
// 6 rows by 2 vectors, which measured best there. The rows left over take
// one tile of their height.
template <class Simd>
void dense_forward_batch(const float* w, const float* b, const float* xT, float* outT, int rows, int cols, int stride,
                         int count, int lanes, bool rectify) {
  constexpr bool WIDE = Simd::WIDTH >= 16;
  constexpr int ROWS = 6;
  constexpr int VECS = WIDE ? 4 : 2;
  const Layer layer{w, b, xT, outT, cols, stride, lanes};
  for (int c0 = 0; c0 == 0 || c0 < cols; c0 += BLOCK_COLUMNS) {  // no column: the bias alone
    const int c1 = std::min(cols, c0 + BLOCK_COLUMNS);
    int r = 0;
    for (; r + ROWS <= rows; r += ROWS) row_group<Simd, ROWS, VECS>(layer, r, count, c0, c1);
    if (r < rows) {
      tile_rows::last_rows<ROWS - 1>(rows - r,
                                     [&]<int Rows>() { row_group<Simd, Rows, VECS>(layer, r, count, c0, c1); });
    }
  }
  if (!rectify) return;
  for (int r = 0; r < rows; ++r) {
    float* out = outT + static_cast<long>(r) * lanes;
    for (int n = 0; n < count; ++n) out[n] = out[n] > 0.0f ? out[n] : 0.0f;
  }
}

}  // namespace forward_batch
