#pragma once
// The rows a tiled product has left over after its full tiles.

namespace tile_rows {

// f.template operator()<left>() for the last `left` rows (1 to Rows), fewer
// than a full tile: one tile of exactly their height, rather than one row at
// a time, so each loaded vector still serves every row left.
template <int Rows, class F>
inline void last_rows(int left, F&& f) {
  if constexpr (Rows > 1) {
    if (left < Rows) return last_rows<Rows - 1>(left, f);
  }
  f.template operator()<Rows>();
}

}  // namespace tile_rows
