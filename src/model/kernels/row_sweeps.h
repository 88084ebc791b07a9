#pragma once
// The backward sweep and the update, written once over a vector-primitives
// type V (simd_avx512.h, simd_avx2.h, simd_neon.h) and instantiated by each target's file.
// Include only from a file built with that target's flags and
// -ffp-contract=off. Everything here sits in an unnamed namespace, so each
// target's file keeps its own copy compiled for its own instruction set.
#include <cmath>

namespace {
namespace row_sweeps {

// How far ahead (in floats) each row stream of the backward sweep is
// prefetched: it reads 8 rows side by side, more streams than the hardware
// prefetcher follows well.
constexpr int BACKWARD_PREFETCH = 256;
// Moving rows prefetched ahead by the update.
constexpr int UPDATE_ROWS_AHEAD = 8;
// Rows per sweep of the backward accumulators.
constexpr int BACKWARD_ROWS = 8;
static_assert(BACKWARD_ROWS == 8, "the last rows go in sweeps of 4, 2 and 1");

// Updates one row slice in place: w = w - step*x, two rounded operations.
template <class V>
inline typename V::Vec stepped(typename V::Vec weights, typename V::Vec step, typename V::Vec x) {
  return V::sub(weights, V::mul(step, x));
}

// `Rows` rows (indices in increasing order, rows `stride` floats apart) in one
// sweep of acc over `cols` columns: per column the rows are added in
// increasing r, and each row is read once for both its sum and its update.
// The prefetch runs BACKWARD_PREFETCH floats ahead of each row stream; in
// the row's last stretch it runs on into the start of the row that stream
// takes next (`ahead`, the next sweep's rows), so that a sweep over a short
// column block does not begin each row with a cold stream.
template <class V, int Rows>
void backward_rows(float* w, float* b, const float* g, float eta, const float* x, float* acc, const int* index,
                   const int* ahead, int cols, int stride) {
  using Vec = typename V::Vec;
  constexpr int W = V::WIDTH;
  float* row[Rows];
  const float* next[Rows];
  Vec grad[Rows], step[Rows];
  bool moves[Rows];
  for (int k = 0; k < Rows; ++k) {
    row[k] = w + static_cast<long>(index[k]) * stride;
    next[k] = ahead != nullptr ? w + static_cast<long>(ahead[k]) * stride : row[k];
    grad[k] = V::broadcast(g[index[k]]);
    const float s = g[index[k]] * eta;
    step[k] = V::broadcast(s);
    moves[k] = s != 0.0f;
  }
  const auto columns = [&](int c, const float* const* stream, int offset) {
    Vec a = V::load(acc + c);
    const Vec xs = V::load(x + c);
    for (int k = 0; k < Rows; ++k) {
      V::prefetch(stream[k] + c + offset);
      const Vec weights = V::load(row[k] + c);
      a = V::add(a, V::mul(weights, grad[k]));
      if (moves[k]) V::store(row[k] + c, stepped<V>(weights, step[k], xs));
    }
    V::store(acc + c, a);
  };
  const int own_end = cols - BACKWARD_PREFETCH;  // below it, the prefetch stays in the row
  int c = 0;
  for (; c + W <= cols && c < own_end; c += W) columns(c, row, BACKWARD_PREFETCH);
  for (; c + W <= cols; c += W) columns(c, next, -own_end);
  if (c < cols) {
    const auto mask = V::first(cols - c);
    Vec a = V::load(acc + c, mask);
    const Vec xs = V::load(x + c, mask);
    for (int k = 0; k < Rows; ++k) {
      const Vec weights = V::load(row[k] + c, mask);
      a = V::add(a, V::mul(weights, grad[k]));
      if (moves[k]) V::store(row[k] + c, stepped<V>(weights, step[k], xs), mask);
    }
    V::store(acc + c, a, mask);
  }
  if (b == nullptr) return;
  for (int k = 0; k < Rows; ++k) {
    const float s = g[index[k]] * eta;
    if (s != 0.0f) b[index[k]] = b[index[k]] - s;
  }
}

// True when no acc[c] is -0.0 (the one value a +-0 term would change).
template <class V>
bool free_of_negative_zero(const float* acc, int cols) {
  constexpr int W = V::WIDTH;
  bool found = false;
  int c = 0;
  for (; c + W <= cols; c += W) found = found || V::has_negative_zero(V::load(acc + c));
  if (c < cols) found = found || V::has_negative_zero(V::load(acc + c, V::first(cols - c)));  // zero-filled: +0
  return !found;
}

// Differs from the reference: V::WIDTH columns per vector, 8 rows per sweep
// of acc, each row updated in the pass that reads it, quiet rows with finite
// sums skipped.
// Unchanged: every acc[c] still adds rows in increasing r; a skipped row's
// terms are +-0 (see kernels.h).
template <class V>
void backward_update(float* w, float* b, const float* g, float eta, const float* x, float* acc, int rows, int cols,
                     int stride, const float* sums) {
  const bool skip_quiet = sums != nullptr && free_of_negative_zero<V>(acc, cols);
  // The next BACKWARD_ROWS rows that are not skipped, from row r on, into
  // `batch`; returns how many there are and leaves r past the last.
  const auto gather = [&](int& r, int* batch) {
    int count = 0;
    for (; r < rows && count < BACKWARD_ROWS; ++r) {
      if (skip_quiet && g[r] == 0.0f && g[r] * eta == 0.0f && std::isfinite(sums[r])) continue;
      batch[count++] = r;
    }
    return count;
  };
  int batches[2][BACKWARD_ROWS];
  int r = 0;
  int current = 0;
  int count = gather(r, batches[current]);
  while (count == BACKWARD_ROWS) {
    int* batch = batches[current];
    int* following = batches[1 - current];
    const int next_count = gather(r, following);
    // A short next sweep leaves the streams past its rows on its last row.
    for (int k = next_count; k < BACKWARD_ROWS; ++k)
      following[k] = next_count > 0 ? following[next_count - 1] : batch[k];
    backward_rows<V, BACKWARD_ROWS>(w, b, g, eta, x, acc, batch, following, cols, stride);
    current = 1 - current;
    count = next_count;
  }
  const int* batch = batches[current];
  int done = 0;
  if (count - done >= 4) backward_rows<V, 4>(w, b, g, eta, x, acc, batch + done, nullptr, cols, stride), done += 4;
  if (count - done >= 2) backward_rows<V, 2>(w, b, g, eta, x, acc, batch + done, nullptr, cols, stride), done += 2;
  if (count - done >= 1) backward_rows<V, 1>(w, b, g, eta, x, acc, batch + done, nullptr, cols, stride);
}

// The next row at or after `r` whose step is not zero (`rows` if none).
inline int next_moving_row(const float* g, float eta, int r, int rows) {
  while (r < rows && g[r] * eta == 0.0f) ++r;
  return r;
}

// Every cache line of one row.
template <class V>
void prefetch_row(const float* row, int cols) {
  for (int c = 0; c < cols; c += 16) V::prefetch(row + c);
  V::prefetch(row + cols - 1);
}

// One moving row: w = w - step*x over every column.
template <class V>
inline void step_row(float* row, float s, const float* x, int cols) {
  using Vec = typename V::Vec;
  constexpr int W = V::WIDTH;
  const Vec step = V::broadcast(s);
  int c = 0;
  for (; c + W <= cols; c += W) V::store(row + c, stepped<V>(V::load(row + c), step, V::load(x + c)));
  if (c < cols) {
    const auto mask = V::first(cols - c);
    V::store(row + c, stepped<V>(V::load(row + c, mask), step, V::load(x + c, mask)), mask);
  }
}

// Differs from the reference: V::WIDTH columns of a row per vector, and the
// rows that will move are prefetched a few rows ahead (skipped rows break the
// stream the hardware prefetcher would follow).
// Unchanged: each weight gets the same two rounded operations; zero-step rows are skipped.
template <class V>
void update(float* w, float* b, const float* g, float eta, const float* x, int rows, int cols, int stride) {
  int ahead = next_moving_row(g, eta, 0, rows);
  for (int n = 0; n < UPDATE_ROWS_AHEAD && ahead < rows; ++n) {
    prefetch_row<V>(w + static_cast<long>(ahead) * stride, cols);
    ahead = next_moving_row(g, eta, ahead + 1, rows);
  }
  for (int r = next_moving_row(g, eta, 0, rows); r < rows; r = next_moving_row(g, eta, r + 1, rows)) {
    if (ahead < rows) {
      prefetch_row<V>(w + static_cast<long>(ahead) * stride, cols);
      ahead = next_moving_row(g, eta, ahead + 1, rows);
    }
    const float s = g[r] * eta;
    step_row<V>(w + static_cast<long>(r) * stride, s, x, cols);
    b[r] = b[r] - s;
  }
}

// Row groups prefetched ahead by the fused update and forward: one group
// ahead leaves too little time for the lines to arrive.
constexpr int FUSED_GROUPS_AHEAD = 2;

// Differs from the reference: rows go in groups of `GroupRows`; each group is
// updated and, still in cache, handed to the target's forward pass
// (`forward(first)` takes the sums of rows first..first+GroupRows-1, clipped
// at `rows`); with each row updated, the row two groups ahead is prefetched,
// which spreads the prefetches over the sweep instead of a burst per group.
// Unchanged: each weight's update and each row's sum are those of update()
// and dense_forward(), and a row's sum reads the row only after its update.
template <class V, int GroupRows, class Forward>
void update_forward(float* w, float* b, const float* g, float eta, const float* x, int rows, int cols, int stride,
                    Forward&& forward) {
  for (int first = 0; first < rows; first += GroupRows) {
    const int end = first + GroupRows < rows ? first + GroupRows : rows;
    for (int r = first; r < end; ++r) {
      const int ahead = r + FUSED_GROUPS_AHEAD * GroupRows;
      if (ahead < rows) prefetch_row<V>(w + static_cast<long>(ahead) * stride, cols);
      const float s = g[r] * eta;
      if (s == 0.0f) continue;
      step_row<V>(w + static_cast<long>(r) * stride, s, x, cols);
      b[r] = b[r] - s;
    }
    forward(first);
  }
}

}  // namespace row_sweeps
}  // namespace
