// The problem a host hands to the core, and the failure every layer of the
// core may raise while it holds one. This is the core's lowest vocabulary:
// the network, the levels and the solver all speak it, so it includes nothing
// of theirs.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace larch {

// One column of a neighbourhood description: an arc from every pixel p to the
// pixel p + (dy, dx, dz), when that lies inside the image.
struct Column {
  double weight = 0;  // capacity of each of its arcs, finite and >= 0
  std::int32_t dy = 0, dx = 0, dz = 0;  // steps along the first, second and third extent
};

struct Problem {
  std::int32_t rows = 0;    // first extent, the fastest-varying index
  std::int32_t cols = 0;    // second extent
  std::int32_t slices = 1;  // third extent; 1 for a 2-D image
  const void* pixels = nullptr;        // rows * cols * slices pixels of the build's type
  double lambda = 0;                   // scalar builds
  const double* lambdaMap = nullptr;   // map builds: one value per pixel
  std::vector<Column> columns;         // at most 32, each with its negation among them
  // nullptr, or a weight for every arc: columns.size() blocks of pixelCount()
  // values, block k holding, in pixel order, the weight of column k's arc
  // out of each pixel, in place of the column's weight (0: no arc). Finite
  // and >= 0; the values of pixels whose step leaves the image are unused.
  const double* arcWeights = nullptr;
  double eps = 0;                      // flow tolerance: residual means resCap > eps
  // The steps along the extents that the columns' weights were given for
  // (network/spacing.h); only the rules of lambda/ read it.
  std::array<double, 3> spacing{{1.0, 1.0, 1.0}};

  std::int64_t pixelCount() const { return std::int64_t{rows} * cols * slices; }
};

// The out-of-memory exception of a run: what() is the failure text, and the
// network's size at the time of the failure goes with it.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  std::int32_t nodeCount = 0;
  std::int32_t arcCount = 0;

  // What the whole network needs, as the failure reports print it: 72 bytes
  // per node record and bucket, 24 per arc and 8 more per arc.
  std::int64_t graphBytes() const {
    return (std::int64_t{nodeCount} + 1) * 72 + (std::int64_t{arcCount} + 1) * 24 +
           std::int64_t{arcCount} * 8;
  }

 private:
  std::string text_;
};

// The exception of a run stopped from outside (Options::cancel): it ends the
// run with every array released and no output written that a host may use.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the run was cancelled"; }
};

// The flow tolerance of a problem, once its columns, Lambda and map are set:
//   eps = min(1e-5, s / 100),
// s the smallest positive value among the weights of the columns that give
// arcs (with per-arc weights: the weights of the arcs that lie inside the
// image), the scalar Lambda and the map's values (but at least 1e-300, so that
// eps stays a normal number: weights at or below 1e-302 count as absent).
//
// Why. The tolerance stands between the rounding of the flow arithmetic and
// the smallest capacity that can appear. Supplies 2 Lambda (f - t) are odd
// multiples of Lambda, a level split adds 2 Lambda times a whole number, and
// every residual capacity and excess is a difference of sums of those and of
// weights. When all of them are whole multiples of a unit q and their sums
// stay below 2^53 q, the arithmetic is exact and so is the cut, provided eps
// lies below q: a positive residual is then at least q > eps and a zero stays
// zero. s / 100 puts eps two orders below the smallest weight and supply (and
// below q whenever s < 100 q), and the cap 1e-5 keeps the plug-ins' tolerance
// on every problem whose values are all at least 1e-3. Otherwise, after a
// discharge, every arc out of the cut-off side (those out of the subproblem
// included) keeps at most eps and every pixel below it an excess under eps,
// so each cut exceeds the least the levels above it allow by at most eps per
// arc and pixel it touches. A subproblem's cut moves only the thresholds of
// its own range, whose count halves from depth to depth, so the result's
// energy exceeds the least by at most 2 (levels - 1) eps (2 arcs + pixels),
// levels = max f - min f + 1.
inline double flowTolerance(const Problem& problem) {
  double smallest = problem.lambdaMap ? HUGE_VAL : problem.lambda;
  const std::int64_t rows = problem.rows, cols = problem.cols, slices = problem.slices;
  for (std::size_t k = 0; k < problem.columns.size(); ++k) {
    const Column& column = problem.columns[k];
    // A column whose step leaves the image from every pixel gives no arc.
    const bool arcs = std::abs(std::int64_t{column.dy}) < rows &&
                      std::abs(std::int64_t{column.dx}) < cols &&
                      std::abs(std::int64_t{column.dz}) < slices;
    if (!arcs) continue;
    if (!problem.arcWeights) {
      if (column.weight > 0 && column.weight < smallest) smallest = column.weight;
      continue;
    }
    // The tails whose step stays inside the image, extent by extent.
    const auto from = [](std::int64_t step) { return step < 0 ? -step : std::int64_t{0}; };
    const auto to = [](std::int64_t extent, std::int64_t step) { return step > 0 ? extent - step : extent; };
    const double* const block = problem.arcWeights + static_cast<std::int64_t>(k) * problem.pixelCount();
    for (std::int64_t z = from(column.dz); z < to(slices, column.dz); ++z)
      for (std::int64_t x = from(column.dx); x < to(cols, column.dx); ++x) {
        const double* const line = block + rows * (x + cols * z);
        for (std::int64_t y = from(column.dy); y < to(rows, column.dy); ++y)
          if (line[y] > 0 && line[y] < smallest) smallest = line[y];
      }
  }
  if (problem.lambdaMap) {
    const std::int64_t count = problem.pixelCount();
    for (std::int64_t k = 0; k < count; ++k) {
      const double value = problem.lambdaMap[k];
      if (value > 0 && value < smallest) smallest = value;
    }
  }
  const double scaled = 0.01 * (smallest > 1e-300 ? smallest : 1e-300);
  return scaled > 1e-5 ? 1e-5 : scaled;
}

}  // namespace larch
