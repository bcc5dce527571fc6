// The problem a host hands to the core, and the failure every layer of the
// core may raise while it holds one. This is the core's lowest vocabulary:
// the network, the levels and the solver all speak it, so it includes nothing
// of theirs.
#pragma once

#include <cstdint>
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
  double eps = 0;                      // flow tolerance: residual means resCap > eps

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

// The flow tolerance the plug-ins use: min(1e-5, Lambda / 100) for a scalar
// Lambda, 1e-5 with a map.
inline double scalarEps(double lambda) { return 0.01 * lambda > 1e-5 ? 1e-5 : 0.01 * lambda; }
constexpr double kMapEps = 1e-5;

// The flow tolerance of a problem whose Lambda or map is set: the rule the
// core's front door applies.
inline double flowTolerance(const Problem& problem) {
  return problem.lambdaMap ? kMapEps : scalarEps(problem.lambda);
}

}  // namespace larch
