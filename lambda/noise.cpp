#include "lambda/noise.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "levels/levels.h"
#include "network/pool.h"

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

// The median absolute finest diagonal Haar detail, for images too narrow for
// patches. range > 0 is the image's level range.
template <class Pixel>
double haarNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols, std::int32_t slices,
                 std::int64_t range) {
  const std::ptrdiff_t sy = 1, sx = rows, sz = std::ptrdiff_t{rows} * cols;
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

// The patch positions of one half, every stride-th of them in the order of
// the pixels (first row, then column, then slice of the patch's corner).
struct Lattice {
  std::int32_t x0 = 0;                  // the half's first column
  std::int64_t ny = 0, nx = 0, nz = 0;  // positions along each extent
  std::int64_t stride = 1;
  std::int64_t positions() const { return ny * nx * nz; }
  std::int64_t count() const { return (positions() + stride - 1) / stride; }
  // The least stride that keeps count() within cap.
  void fit(std::int64_t cap) { stride = std::max<std::int64_t>(1, (positions() + cap - 1) / cap); }
};

// Visits the patches first .. last - 1 of the lattice's count().
template <class Pixel, class Visit>
void forPatches(const Pixel* pixels, std::int32_t rows, std::int32_t cols, const Lattice& l,
                std::int64_t first, std::int64_t last, Visit visit) {
  for (std::int64_t i = first; i < last; ++i) {
    const std::int64_t q = i * l.stride;
    const std::int64_t y = q % l.ny, x = q / l.ny % l.nx, z = q / (l.ny * l.nx);
    visit(pixels + y + std::int64_t{rows} * (l.x0 + x + std::int64_t{cols} * z));
  }
}

// The offsets of a k x k patch's pixels from its first, the first extent
// fastest (the order of a combination's coefficients).
std::vector<std::ptrdiff_t> patchOffsets(std::int32_t rows, std::int32_t k) {
  std::vector<std::ptrdiff_t> offsets;
  for (std::int32_t dx = 0; dx < k; ++dx)
    for (std::int32_t dy = 0; dy < k; ++dy) offsets.push_back(dy + std::ptrdiff_t{rows} * dx);
  return offsets;
}

// Into vector (n values), the eigenvector of the smallest eigenvalue of the
// symmetric n x n matrix a (row-major; destroyed), by cyclic Jacobi
// rotations accumulated in v (n x n). Every array is sized by the caller, so
// nothing is taken from the heap here.
void smallestEigenvector(std::vector<double>& a, int n, std::vector<double>& v,
                         std::vector<double>& vector) {
  std::fill(v.begin(), v.end(), 0.0);
  for (int i = 0; i < n; ++i) v[std::size_t(i) * n + i] = 1;
  auto at = [n](std::vector<double>& m, int i, int j) -> double& {
    return m[std::size_t(i) * n + j];
  };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0, diagonal = 0;
    for (int i = 0; i < n; ++i) {
      diagonal += at(a, i, i) * at(a, i, i);
      for (int j = i + 1; j < n; ++j) off += at(a, i, j) * at(a, i, j);
    }
    if (!(off > 1e-30 * diagonal)) break;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        const double apq = at(a, p, q);
        if (apq == 0) continue;
        const double theta = (at(a, q, q) - at(a, p, p)) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; ++k) {  // a <- a J (columns p, q)
          const double akp = at(a, k, p), akq = at(a, k, q);
          at(a, k, p) = c * akp - s * akq;
          at(a, k, q) = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {  // a <- J^T a (rows p, q)
          const double apk = at(a, p, k), aqk = at(a, q, k);
          at(a, p, k) = c * apk - s * aqk;
          at(a, q, k) = s * apk + c * aqk;
        }
        for (int k = 0; k < n; ++k) {
          const double vkp = at(v, k, p), vkq = at(v, k, q);
          at(v, k, p) = c * vkp - s * vkq;
          at(v, k, q) = s * vkp + c * vkq;
        }
      }
  }
  int least = 0;
  for (int i = 1; i < n; ++i)
    if (at(a, i, i) < at(a, least, least)) least = i;
  for (int k = 0; k < n; ++k) vector[std::size_t(k)] = at(v, k, least);
}

// Step 2's sums for one half: the products of its patches' levels above
// low, offset by offset, over the patches first .. last - 1, added to sums
// (d x d, upper triangle; block is d * kMomentBlock scratch, offset-major).
// Each product is below 2^32 and at most 2^13 of them are summed, so the
// sums are exact in 64 bits and any split of the patches into ranges gives
// the same totals. Blocks of patches, offset by offset, let the compiler
// vectorise.
constexpr int kMomentBlock = 64;

template <class Pixel>
void addMoments(const Pixel* pixels, std::int32_t rows, std::int32_t cols, const Lattice& lattice,
                const std::vector<std::ptrdiff_t>& offsets, Pixel low, std::int64_t first,
                std::int64_t last, std::uint64_t* sums, std::uint32_t* block) {
  const int d = int(offsets.size());
  int filled = 0;
  auto flush = [&] {
    for (int i = 0; i < d; ++i) {
      const std::uint32_t* xi = block + std::size_t(i) * kMomentBlock;
      for (int j = i; j < d; ++j) {
        const std::uint32_t* xj = block + std::size_t(j) * kMomentBlock;
        std::uint64_t sum = 0;
        for (int t = 0; t < kMomentBlock; ++t) sum += std::uint64_t{xi[t]} * xj[t];
        sums[std::size_t(i) * d + j] += sum;
      }
    }
    filled = 0;
  };
  forPatches(pixels, rows, cols, lattice, first, last, [&](const Pixel* p) {
    for (int i = 0; i < d; ++i)
      block[std::size_t(i) * kMomentBlock + filled] =
          std::uint32_t(p[offsets[std::size_t(i)]] - low);
    if (++filled == kMomentBlock) flush();
  });
  if (filled > 0) {  // the last block, its unfilled patches counted as 0
    for (int i = 0; i < d; ++i)
      std::fill(block + std::ptrdiff_t(i) * kMomentBlock + filled,
                block + std::ptrdiff_t(i + 1) * kMomentBlock, 0u);
    flush();
  }
}

// The combination of step 2 from a half's summed second moments about the
// level low (d x d, upper triangle): the mean level projected out by
// Q = I - J/d, and the ones direction lifted above every other eigenvalue so
// that the smallest is a zero-sum combination. The scratch is the caller's,
// sized for d.
struct CombinationScratch {
  explicit CombinationScratch(int d)
      : moments(std::size_t(d) * d), rowSum(std::size_t(d)), rotations(std::size_t(d) * d),
        combination(std::size_t(d)) {}
  std::vector<double> moments, rowSum, rotations;  // d x d, d, d x d
  std::vector<double> combination;                 // the result, d values
};

void leastCombination(const std::uint64_t* sums, int d, CombinationScratch& scratch) {
  std::vector<double>& moments = scratch.moments;
  for (int i = 0; i < d; ++i)
    for (int j = i; j < d; ++j)
      moments[std::size_t(i) * d + j] = moments[std::size_t(j) * d + i] =
          double(sums[std::size_t(i) * d + j]);
  std::vector<double>& rowSum = scratch.rowSum;
  std::fill(rowSum.begin(), rowSum.end(), 0.0);
  double total = 0, trace = 0;
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) rowSum[std::size_t(i)] += moments[std::size_t(i) * d + j];
    total += rowSum[std::size_t(i)];
    trace += moments[std::size_t(i) * d + i];
  }
  // Built on the upper triangle and mirrored, so that it is exactly symmetric.
  const double lift = (trace + 1) / d;
  for (int i = 0; i < d; ++i)
    for (int j = i; j < d; ++j) {
      double& m = moments[std::size_t(i) * d + j];
      m = m - rowSum[std::size_t(i)] / d - rowSum[std::size_t(j)] / d + total / (double(d) * d) +
          lift;
      moments[std::size_t(j) * d + i] = m;
    }
  smallestEigenvector(moments, d, scratch.rotations, scratch.combination);
}

// The median of first .. last (reordered, not empty), the mean of the two
// middle ones for an even count.
double median(double* first, double* last) {
  const std::ptrdiff_t n = last - first, mid = n / 2;
  std::nth_element(first, first + mid, last);
  const double upper = first[mid];
  if (n % 2) return upper;
  return 0.5 * (*std::max_element(first, first + mid) + upper);
}

}  // namespace

template <class Pixel>
double estimateNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols,
                     std::int32_t slices, Pool& pool) {
  if (pixels == nullptr || rows < 2 || cols < 2 || slices < 1) return 0;
  const std::ptrdiff_t count = std::ptrdiff_t{rows} * cols * slices;
  const auto bounds = pixelRange(pixels, count, &pool);
  const Pixel low = bounds.first;  // a plain variable: lambdas below use it
  const std::int64_t range = std::int64_t{bounds.second} - std::int64_t{low};
  if (range == 0) return 0;
  const std::int32_t half = cols / 2;
  const std::int32_t k = std::min({kPatchSide, rows, half});
  if (k < 2) return haarNoise(pixels, rows, cols, slices, range);

  Lattice lattices[2];
  lattices[0].x0 = 0, lattices[1].x0 = half;
  lattices[0].nx = half - k + 1, lattices[1].nx = cols - half - k + 1;
  for (Lattice& l : lattices) {
    l.ny = rows - k + 1;
    l.nz = slices;
    l.fit(kCovariancePatches);
  }
  const std::vector<std::ptrdiff_t> offsets = patchOffsets(rows, k);
  const int d = int(offsets.size());
  // Each half's patches in `ranges` ranges, one item per (half, range); every
  // result lands in the item's own slot or its own range of an array, and
  // is the same however the ranges are split (the sums are exact, each
  // projection is summed in the order of the offsets), so the estimate does
  // not depend on the pool's size. All scratch is had before the items run.
  const int ranges = pool.size();
  const std::int64_t items = 2 * std::int64_t{ranges};
  auto rangeOf = [&](std::int64_t item, const Lattice& l) {
    const int r = int(item % ranges);
    return std::pair<std::int64_t, std::int64_t>{chunkBegin(l.count(), ranges, r),
                                                 chunkBegin(l.count(), ranges, r + 1)};
  };
  std::vector<std::uint64_t> sums(std::size_t(items) * d * d, 0);
  std::vector<std::uint32_t> blocks(std::size_t(items) * d * kMomentBlock, 0);
  auto moments = [&](std::int64_t item, int) {
    const Lattice& l = lattices[item / ranges];
    const auto [first, last] = rangeOf(item, l);
    addMoments(pixels, rows, cols, l, offsets, low, first, last,
               sums.data() + std::size_t(item) * d * d,
               blocks.data() + std::size_t(item) * d * kMomentBlock);
  };
  pool.run(items, moments);
  for (std::int64_t item = 0; item < items; ++item) {
    if (item % ranges == 0) continue;
    const std::uint64_t* from = sums.data() + std::size_t(item) * d * d;
    std::uint64_t* into = sums.data() + std::size_t(item / ranges * ranges) * d * d;
    for (std::size_t i = 0; i < std::size_t(d) * d; ++i) into[i] += from[i];
  }
  CombinationScratch combinations[2] = {CombinationScratch(d), CombinationScratch(d)};
  auto combine = [&](std::int64_t h, int) {
    leastCombination(sums.data() + std::size_t(h * ranges) * d * d, d, combinations[h]);
  };
  pool.run(2, combine);

  // Step 3: each half through the other's combination, as deviations from
  // that half's median (so that neither the sign an eigenvector comes with
  // nor a difference between the halves' levels counts). Each range's
  // projections are summed in place, offset by offset over all its patches,
  // which keeps each patch's sum in the order of the offsets while the
  // patches' sums proceed side by side.
  for (Lattice& l : lattices) l.fit(kProjections);
  const std::size_t firstOfB = std::size_t(lattices[0].count());
  // Left unset here and filled by each item in its own range: set on this
  // thread they cost as much as the projections.
  const std::size_t projections = firstOfB + std::size_t(lattices[1].count());
  const std::unique_ptr<double[]> deviations(new double[projections]);
  const std::unique_ptr<std::int64_t[]> corners(new std::int64_t[projections]);
  auto project = [&](std::int64_t item, int) {
    const std::int64_t h = item / ranges;
    const Lattice& l = lattices[h];
    const std::vector<double>& v = combinations[1 - h].combination;
    const auto [first, last] = rangeOf(item, l);
    const std::size_t start = (h == 0 ? 0 : firstOfB) + std::size_t(first);
    const std::size_t n = std::size_t(last - first);
    std::int64_t* const c = corners.get() + start;
    std::size_t q = 0;
    forPatches(pixels, rows, cols, l, first, last, [&](const Pixel* p) { c[q++] = p - pixels; });
    double* const x = deviations.get() + start;
    std::fill(x, x + n, 0.0);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      const Pixel* shifted = pixels + offsets[i];
      const double w = v[i];
      for (q = 0; q < n; ++q) x[q] += w * double(shifted[c[q]] - low);
    }
  };
  pool.run(items, project);
  auto centre = [&](std::int64_t h, int) {
    double* const x = deviations.get() + (h == 0 ? 0 : firstOfB);
    const std::size_t n = std::size_t(lattices[h].count());
    const double m = median(x, x + n);
    for (std::size_t q = 0; q < n; ++q) x[q] = std::abs(x[q] - m);
  };
  pool.run(2, centre);
  return median(deviations.get(), deviations.get() + projections) / kNormalQuartile;
}

template <class Pixel>
double estimateNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols,
                     std::int32_t slices) {
  Pool one(1);
  return estimateNoise(pixels, rows, cols, slices, one);
}

template double estimateNoise<std::uint8_t>(const std::uint8_t*, std::int32_t, std::int32_t,
                                            std::int32_t);
template double estimateNoise<std::uint16_t>(const std::uint16_t*, std::int32_t, std::int32_t,
                                             std::int32_t);
template double estimateNoise<std::uint8_t>(const std::uint8_t*, std::int32_t, std::int32_t,
                                            std::int32_t, Pool&);
template double estimateNoise<std::uint16_t>(const std::uint16_t*, std::int32_t, std::int32_t,
                                             std::int32_t, Pool&);

}  // namespace larch
