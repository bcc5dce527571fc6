// The grid on which a floating-point image is solved: 65536 levels spanning
// the image's range, level k standing for low + k * step. The TV_L2 energy in
// the image's units is step times the energy on the levels with Lambda scaled
// by step,
//   sum w |u(p) - u(q)| + Lambda sum (u - f)^2
//     = step * (sum w |k(p) - k(q)| + (Lambda * step) sum (k - g)^2),
// so the integer solver, given Lambda * step, minimises the image's energy
// among the values of the grid. Host-free: the tool uses it, and the Python
// package's float road follows the same rules (rounding half to even, values
// clipped to the range).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace larch {

struct FloatGrid {
  static constexpr int kLevels = 65536;
  double low = 0;
  double high = 0;
  double step = 1;  // 1 for a constant image, whose only level is 0

  // The grid of the values from low to high (finite, low <= high).
  static FloatGrid spanning(double low, double high) {
    FloatGrid grid;
    grid.low = low;
    grid.high = high;
    grid.step = high > low ? (high - low) / (kLevels - 1) : 1.0;
    return grid;
  }
  // The nearest level of a value inside the range (ties to even).
  std::uint16_t level(double value) const {
    if (!(high > low)) return 0;
    const double k = std::nearbyint((value - low) / step);
    return static_cast<std::uint16_t>(k < 0 ? 0 : k > kLevels - 1 ? kLevels - 1 : k);
  }
  double value(std::uint16_t level) const { return std::min(low + level * step, high); }
  // The solver's Lambda (or map value) for a Lambda in the image's units.
  double solverLambda(double lambda) const { return lambda * step; }
};

}  // namespace larch
