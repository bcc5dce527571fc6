// The usual neighbourhood descriptions, shared by the command-line tool, the
// benchmarks and the tests. The Octave/MATLAB toolbox's larch_neighborhood.m
// returns the same matrices.
//
// Every offset is listed together with its negation. Weights approximate the
// Euclidean length of a boundary: 1 along an axis, 1/sqrt(2) across a face
// diagonal, 1/sqrt(3) across a cube diagonal.
//   4  (2-D): (1,0) (-1,0) (0,1) (0,-1), weight 1
//   8  (2-D): the 4 above, then (1,1) (-1,-1) (1,-1) (-1,1), weight 1/sqrt(2)
//   6  (3-D): (1,0,0) (-1,0,0) (0,1,0) (0,-1,0) (0,0,1) (0,0,-1), weight 1
//   26 (3-D): every non-zero offset in {-1,0,1}^3, in the order of the loops
//             dz, dx, dy from -1 to 1, the first dimension fastest
#pragma once

#include <cmath>
#include <vector>

namespace larch {

// A description in column-major order: 4 (2-D) or 5 (3-D) rows per column.
struct Neighborhood {
  int rows = 0;
  int columns = 0;
  std::vector<double> values;
};

// Every non-zero offset in {-1,0,1}^3, in the order of the loops dz, dx, dy
// from -1 to 1, the first dimension fastest; an offset of s unit steps
// (1, 2 or 3) gets the weight weightOf(s).
inline Neighborhood cubeNeighborhood(double (*weightOf)(int steps)) {
  Neighborhood n;
  n.rows = 5;
  n.values.reserve(5 * 26);  // also keeps GCC 12 from a false -Wstringop-overflow on insert
  for (int dz = -1; dz <= 1; ++dz)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        const int steps = std::abs(dy) + std::abs(dx) + std::abs(dz);
        if (steps == 0) continue;
        n.values.insert(n.values.end(), {1.0, weightOf(steps), double(dy), double(dx), double(dz)});
        ++n.columns;
      }
  return n;
}

// connectivity is 4, 8, 6 or 26; anything else gives an empty description
// (columns == 0 and rows == 0).
inline Neighborhood neighborhood(int connectivity) {
  if (connectivity == 26)
    return cubeNeighborhood([](int steps) { return 1.0 / std::sqrt(double(steps)); });
  Neighborhood n;
  n.values.reserve(5 * 6);  // also keeps GCC 12 from a false -Wstringop-overflow on insert
  auto add2 = [&](double w, int dy, int dx) {
    n.values.insert(n.values.end(), {1.0, w, double(dy), double(dx)});
    ++n.columns;
  };
  auto add3 = [&](double w, int dy, int dx, int dz) {
    n.values.insert(n.values.end(), {1.0, w, double(dy), double(dx), double(dz)});
    ++n.columns;
  };
  const double diagonal = 1.0 / std::sqrt(2.0);
  switch (connectivity) {
    case 4:
    case 8:
      n.rows = 4;
      add2(1, 1, 0), add2(1, -1, 0), add2(1, 0, 1), add2(1, 0, -1);
      if (connectivity == 8)
        add2(diagonal, 1, 1), add2(diagonal, -1, -1), add2(diagonal, 1, -1), add2(diagonal, -1, 1);
      break;
    case 6:
      n.rows = 5;
      add3(1, 1, 0, 0), add3(1, -1, 0, 0), add3(1, 0, 1, 0), add3(1, 0, -1, 0);
      add3(1, 0, 0, 1), add3(1, 0, 0, -1);
      break;
    default:
      break;
  }
  return n;
}

}  // namespace larch
