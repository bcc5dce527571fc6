#include "lambda/noise.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace larch {
namespace {

constexpr double kNormalQuartile = 0.6744897501960817;  // Phi^-1(3/4)

// The median of the values whose counts histogram holds, each integer value
// v > 0 taken as spread evenly over [v - 1/2, v + 1/2). When at least half the
// values are 0, the image is mostly free of noise (drawn, or flat and
// clipped): the median is 0.
double histogramMedian(const std::vector<std::uint64_t>& histogram, std::uint64_t total) {
  const double half = 0.5 * double(total);
  if (double(histogram[0]) >= half) return 0;
  std::uint64_t below = histogram[0];
  for (std::size_t v = 1; v < histogram.size(); ++v) {
    const std::uint64_t count = histogram[v];
    if (count != 0 && double(below + count) >= half)
      return double(v) - 0.5 + (half - double(below)) / double(count);
    below += count;
  }
  return 0;
}

}  // namespace

template <class Pixel>
double estimateNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols,
                     std::int32_t slices) {
  if (pixels == nullptr || rows < 2 || cols < 2 || slices < 1) return 0;
  const std::ptrdiff_t sy = 1, sx = rows, sz = std::ptrdiff_t{rows} * cols;
  const std::ptrdiff_t count = sz * slices;
  const auto [low, high] = std::minmax_element(pixels, pixels + count);
  const std::int64_t range = std::int64_t{*high} - std::int64_t{*low};
  if (range == 0) return 0;

  const bool volume = slices >= 2;
  std::vector<std::uint64_t> histogram(std::size_t((volume ? 4 : 2) * range + 1), 0);
  std::uint64_t total = 0;
  if (!volume) {
    for (std::int32_t x = 0; x + 1 < cols; ++x) {
      const Pixel* p = pixels + x * sx;
      for (std::int32_t y = 0; y + 1 < rows; ++y, ++p) {
        const std::int64_t d = std::int64_t{p[0]} - p[sy] - p[sx] + p[sx + sy];
        ++histogram[std::size_t(d < 0 ? -d : d)];
      }
      total += std::uint64_t(rows - 1);
    }
  } else {
    for (std::int32_t z = 0; z + 1 < slices; ++z)
      for (std::int32_t x = 0; x + 1 < cols; ++x) {
        const Pixel* p = pixels + z * sz + x * sx;
        for (std::int32_t y = 0; y + 1 < rows; ++y, ++p) {
          const std::int64_t near = std::int64_t{p[0]} - p[sy] - p[sx] + p[sx + sy];
          const Pixel* q = p + sz;
          const std::int64_t far = std::int64_t{q[0]} - q[sy] - q[sx] + q[sx + sy];
          const std::int64_t d = near - far;
          ++histogram[std::size_t(d < 0 ? -d : d)];
        }
        total += std::uint64_t(rows - 1);
      }
  }
  const double scale = volume ? 2.0 * std::sqrt(2.0) : 2.0;
  return histogramMedian(histogram, total) / (scale * kNormalQuartile);
}

template double estimateNoise<std::uint8_t>(const std::uint8_t*, std::int32_t, std::int32_t,
                                            std::int32_t);
template double estimateNoise<std::uint16_t>(const std::uint16_t*, std::int32_t, std::int32_t,
                                             std::int32_t);

}  // namespace larch
