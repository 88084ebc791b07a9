#pragma once
// The mini-batch step's matrix products, written once over a target's
// vector primitives V (simd_avx512.h, simd_avx2.h, simd_neon.h). Include
// only from a target's own file, built with its flags and -ffp-contract=off.
//
// Both products have one shape: out(r, c) = sum over t of a(r, t) x b(t, c),
// from +0 in increasing t, where a row of b holds contiguous columns. The
// work goes in tiles of Rows x (Vecs x WIDTH) outputs held in registers: a(r,
// t) is broadcast to all lanes and b's row t loaded as vectors, so each
// loaded value serves several outputs, and each output is one lane of one
// accumulator that adds its terms one at a time in increasing t: vectors and
// threads only ever take whole outputs, never part of a sum.
//   backward: the first layer's back-propagated sums, out(n, i) = sum over j
//             of w2(j, i) x grad2(n, j): a = the gradients, b = w2's rows.
//   gradient_update: a layer's summed weight gradient, sum(r, c) = sum over
//             records n of grad(n, r) x input(n, c), handed at once to the
//             optimizer's update of w(r, c) (update_parameter), so the sums
//             never go to memory.
// Columns go in blocks of BLOCK_COLUMNS, so that the block of b (for a
// batch of 256 records, 128 KB) stays in cache while every row tile passes
// over it. The rows left after the full tiles take one tile of their height.
// The update product asks for a tile's parameters (and the optimizer's
// state) as the tile starts; it reads them only when its sums are done.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "model/kernels/parameter_update.h"
#include "model/kernels/tile_rows.h"

namespace {
namespace batch_products {

inline constexpr int BLOCK_COLUMNS = 128;

struct Product {
  const float* a;
  long a_row;  // a(r, t) = a[r * a_row + t * a_inner]
  long a_inner;
  const float* b;  // b(t, c) = b[t * b_stride + c]
  long b_stride;
  int inner;  // t runs over [0, inner)
};

// AVX-512 (32 registers): 6 rows by 4 vectors, 24 accumulators beside the 4
// loaded vectors of b and a broadcast, so each loaded vector serves 6 rows
// (4 rows measured some 5-15% slower in the updates); AVX2 (16 registers)
// and NEON: 6 rows by 2. As the forward pass's tiles.
template <class V>
struct Tile {
  static constexpr bool WIDE = V::WIDTH >= 16;
  static constexpr int ROWS = 6;
  static constexpr int VECS = WIDE ? 4 : 2;
};

// Rows r..r+Rows-1 by Vecs vectors from column c; with Partial the last
// vector holds only the lanes `tail` selects. BFirst: each product is b x a
// (the order the reference writes it in), else a x b. `done(k, col, vec,
// mask_it)` receives each finished accumulator.
template <class V, int Rows, int Vecs, bool Partial, bool BFirst, class Done>
inline void tile(const Product& p, int r, int c, typename V::Mask tail, Done&& done) {
  using Vec = typename V::Vec;
  Vec acc[Rows][Vecs];
  for (int k = 0; k < Rows; ++k) {
    for (int v = 0; v < Vecs; ++v) acc[k][v] = V::zero();
  }
  const float* a_rows[Rows];
  for (int k = 0; k < Rows; ++k) a_rows[k] = p.a + (r + k) * p.a_row;
  for (int t = 0; t < p.inner; ++t) {
    const float* row = p.b + t * p.b_stride + c;
    Vec x[Vecs];
    for (int v = 0; v < Vecs; ++v) {
      x[v] = Partial && v == Vecs - 1 ? V::load(row + v * V::WIDTH, tail) : V::load(row + v * V::WIDTH);
    }
    for (int k = 0; k < Rows; ++k) {
      const Vec a = V::broadcast(a_rows[k][t * p.a_inner]);
      for (int v = 0; v < Vecs; ++v) acc[k][v] = V::add(acc[k][v], BFirst ? V::mul(x[v], a) : V::mul(a, x[v]));
    }
  }
  for (int k = 0; k < Rows; ++k) {
    for (int v = 0; v < Vecs; ++v) done(r + k, c + v * V::WIDTH, acc[k][v], Partial && v == Vecs - 1);
  }
}

// The last columns of a block, fewer than a full tile: as many vectors as
// they need, the last one masked.
template <class V, int Rows, int Vecs, bool BFirst, class Done>
inline void tail_tile(const Product& p, int r, int c, int count, Done&& done) {
  if constexpr (Vecs > 1) {
    if (count <= (Vecs - 1) * V::WIDTH) return tail_tile<V, Rows, Vecs - 1, BFirst>(p, r, c, count, done);
  }
  const int last = count - (Vecs - 1) * V::WIDTH;
  if (last == V::WIDTH) return tile<V, Rows, Vecs, false, BFirst>(p, r, c, V::first(0), done);
  tile<V, Rows, Vecs, true, BFirst>(p, r, c, V::first(last), done);
}

// Every output of rows [0, rows) and columns [c0, c1). start(rows, r, c,
// columns) (rows a std::integral_constant) hears of each tile before it starts; done(r, c, sum, partial)
// gets each vector of sums; a partial one holds the columns up to c1 only
// (the mask V::first(c1 - c)).
template <class V, bool BFirst, class Start, class Done>
void product(const Product& p, int rows, int c0, int c1, Start&& start, Done&& done) {
  constexpr int ROWS = Tile<V>::ROWS;
  constexpr int VECS = Tile<V>::VECS;
  constexpr int TILE_COLUMNS = VECS * V::WIDTH;
  for (int block = c0; block < c1; block += BLOCK_COLUMNS) {
    const int end = std::min(c1, block + BLOCK_COLUMNS);
    const auto row_tiles = [&]<int Rows>(int r) {
      int c = block;
      for (; c + TILE_COLUMNS <= end; c += TILE_COLUMNS) {
        start(std::integral_constant<int, Rows>{}, r, c, TILE_COLUMNS);
        tile<V, Rows, VECS, false, BFirst>(p, r, c, V::first(0), done);
      }
      if (c < end) {
        start(std::integral_constant<int, Rows>{}, r, c, end - c);
        tail_tile<V, Rows, VECS, BFirst>(p, r, c, end - c, done);
      }
    };
    int r = 0;
    for (; r + ROWS <= rows; r += ROWS) row_tiles.template operator()<ROWS>(r);
    if (r < rows) tile_rows::last_rows<ROWS - 1>(rows - r, [&]<int Rows>() { row_tiles.template operator()<Rows>(r); });
  }
}

// Kernels::batch_backward.
template <class V>
void backward(const float* grad, long grad_row, long grad_inner, const float* w, long w_stride, float* out,
              long out_stride, int rows, int c0, int c1, int inner) {
  const Product p{grad, grad_row, grad_inner, w, w_stride, inner};
  const auto start = [](auto, int, int, int) {};
  product<V, true>(p, rows, c0, c1, start, [&](int r, int c, typename V::Vec sum, bool partial) {
    float* to = out + r * out_stride + c;
    if (partial) {
      V::store(to, sum, V::first(c1 - c));
    } else {
      V::store(to, sum);
    }
  });
}

// True when every input of the records [0, count) in columns [c0, c1) is
// finite: then a record whose gradient at a row is zero adds only +-0 to
// that row's sums, which leaves a sum started at +0 as it is, so the tiles
// may add it instead of leaving it out.
inline bool inputs_finite(const float* x, long x_stride, int count, int c0, int c1) {
  constexpr std::uint32_t EXPONENT = 0x7f800000u;  // all ones: infinite or NaN
  std::uint32_t bad = 0;
  for (int n = 0; n < count; ++n) {
    const float* row = x + n * x_stride;
    // A branch-free test of the bits, which the compiler turns into vectors.
    for (int c = c0; c < c1; ++c) bad |= (std::bit_cast<std::uint32_t>(row[c]) & EXPONENT) == EXPONENT;
    if (bad != 0) return false;
  }
  return true;
}

// Kernels::batch_gradient_update.
template <class V>
void gradient_update(const UpdateConstants& constants, float* w, float* m, float* v, long stride, const float* grad,
                     long grad_row, long grad_inner, const float* x, long x_stride, int rows, int c0, int c1,
                     int count) {
  using Vec = typename V::Vec;
  const auto update_at = [&](long at, Vec sum, bool partial, typename V::Mask mask) {
    const auto load = [&](const float* p) {
      return p == nullptr ? V::zero() : partial ? V::load(p + at, mask) : V::load(p + at);
    };
    const auto store = [&](float* p, Vec value) {
      if (p == nullptr) return;
      if (partial) {
        V::store(p + at, value, mask);
      } else {
        V::store(p + at, value);
      }
    };
    Vec param = load(w), first = load(m), second = load(v);
    update_parameter<V>(constants, param, first, second, sum);
    store(w, param);
    store(m, first);
    store(v, second);
  };
  if (!inputs_finite(x, x_stride, count, c0, c1)) {
    // Rare (a NaN or infinite feature): each record left out where its
    // gradient is zero, one parameter at a time in the same operations.
    for (int r = 0; r < rows; ++r) {
      for (int c = c0; c < c1; ++c) {
        float sum = 0.0f;
        for (int n = 0; n < count; ++n) {
          const float g = grad[r * grad_row + n * grad_inner];
          if (g != 0.0f) sum = sum + g * x[n * x_stride + c];
        }
        update_at(r * stride + c, V::broadcast(sum), true, V::first(1));
      }
    }
    return;
  }
  // A tile's parameters are read only once its sums are done, a few thousand
  // cycles on: asked for as it starts, they arrive from memory in time.
  // (Loops of constant bounds: GCC drops a loop of runtime bounds whose only
  // work is prefetches.)
  const auto start = [&]<int Rows>(std::integral_constant<int, Rows>, int r, int c, int columns) {
    constexpr int VECS = Tile<V>::VECS;
    for (int k = 0; k < Rows; ++k) {
      const long at = (r + k) * stride + c;
      for (int vec = 0; vec < VECS; ++vec) {
        if (vec * V::WIDTH >= columns) break;
        for (int line = 0; line < V::WIDTH; line += 16) {
          __builtin_prefetch(w + at + vec * V::WIDTH + line, 1, 2);
          if (m != nullptr) __builtin_prefetch(m + at + vec * V::WIDTH + line, 1, 2);
          if (v != nullptr) __builtin_prefetch(v + at + vec * V::WIDTH + line, 1, 2);
        }
      }
    }
  };
  const Product p{grad, grad_row, grad_inner, x, x_stride, count};
  product<V, false>(p, rows, c0, c1, start, [&](int r, int c, Vec sum, bool partial) {
    update_at(r * stride + c, sum, partial, V::first(partial ? c1 - c : 0));
  });
}

// Kernels::batch_transpose, over a target's transposes T (row_forward.h):
// squares of WIDTH x WIDTH turned in registers, whatever is left one float
// at a time.
template <class T>
void transpose(const float* in, long in_row, float* out, long out_row, int r0, int r1, int c0, int c1) {
  using V = typename T::V;
  constexpr int W = V::WIDTH;
  const auto one_by_one = [&](int ra, int rb, int ca, int cb) {
    for (int r = ra; r < rb; ++r) {
      for (int c = ca; c < cb; ++c) out[c * out_row + r] = in[r * in_row + c];
    }
  };
  int r = r0;
  for (; r + W <= r1; r += W) {
    int c = c0;
    for (; c + W <= c1; c += W) {
      typename V::Vec v[W];
      for (int i = 0; i < W; ++i) v[i] = V::load(in + (r + i) * in_row + c);
      T::transpose(v);
      for (int k = 0; k < W; ++k) V::store(out + (c + k) * out_row + r, v[k]);
    }
    one_by_one(r, r + W, c, c1);
  }
  one_by_one(r, r1, c0, c1);
}

}  // namespace batch_products
}  // namespace
