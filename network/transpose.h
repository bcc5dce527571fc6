// Between numpy's order and the core's: planes of rows x cols values stored
// row by row (the last index fastest) and the same planes column by column
// (the first index fastest).
#pragma once

#include <algorithm>
#include <cstdint>

#include "network/pool.h"

namespace larch {

// out[p * rows * cols + r + rows * c] = in[p * rows * cols + r * cols + c] for
// every plane p < planes, row r < rows and column c < cols: each plane
// transposed, a rows x cols matrix stored by rows becoming one stored by
// columns; with rows and cols swapped, the way back. Square tiles keep the
// lines being read and written in cache (copying element by element with one
// side strided took 6.5 ns a pixel). The pool's members take bands of
// columns, each band a stretch of out of its own, so that a fresh out's pages
// are each first touched by one thread. in and out do not overlap.
template <class T>
void transposePlanes(const T* in, T* out, std::int64_t rows, std::int64_t cols,
                     std::int64_t planes, Pool& pool) {
  constexpr std::int64_t kTile = 64;
  const std::int64_t bands = (cols + kTile - 1) / kTile;
  const std::int64_t plane = rows * cols;
  auto band = [&](std::int64_t item, int) {
    const std::int64_t p = item / bands, c0 = item % bands * kTile;
    const std::int64_t c1 = std::min(cols, c0 + kTile);
    const T* from = in + p * plane;
    T* to = out + p * plane;
    for (std::int64_t r0 = 0; r0 < rows; r0 += kTile) {
      const std::int64_t r1 = std::min(rows, r0 + kTile);
      for (std::int64_t c = c0; c < c1; ++c)
        for (std::int64_t r = r0; r < r1; ++r) to[r + rows * c] = from[r * cols + c];
    }
  };
  pool.run(planes * bands, band);
}

}  // namespace larch
