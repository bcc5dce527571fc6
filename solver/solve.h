// The host-free entry of the solver: a problem in, the exact minimiser out.
//
// A Problem is what a host hands over once its arguments are checked: the
// extents, the pixels (column-major, first extent fastest), Lambda (one number
// or a per-pixel map), the neighbourhood columns with their steps along each
// extent and their weights, and the flow tolerance. Nothing in it is owned: the caller keeps the
// pixels, the map and the columns alive while a solve runs.
//
// A Solver owns every array of one run and releases them when it goes away, on
// every road. Solvers share nothing, so several can run at once on different
// threads. The two steps exist because the plug-ins create their output array
// between them; solve() does both.
//
// Failures are exceptions: OutOfMemory (a std::bad_alloc) when an array cannot
// be had, std::runtime_error ("Found negative Lambda value", "Found non-finite
// Lambda value") for a bad Lambda map value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "network/records.h"
#include "plugins/builds.h"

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

struct Options {
  // Solver threads; 0 takes LARCH_THREADS from the environment, else the
  // cores this process may run on, fewer for small images. 1 is the serial
  // road. The result never depends on it.
  int threads = 0;
  // Called on the calling thread when a depth of the threshold tree is done,
  // with the depths done and the depth count.
  std::function<void(int done, int depths)> progress;
};

// Counters and phase times of one run. With more than one thread the times
// are wall-clock seconds of the calling thread, else its processor time.
struct Stats {
  long pushes = 0;
  long relabels = 0;
  long gaps = 0;
  long gapNodes = 0;
  std::int32_t updates = 0;  // level splits
  std::int32_t nodeCount = 0;
  std::int32_t arcCount = 0;
  std::uint32_t minLevel = 0;
  std::uint32_t maxLevel = 0;
  bool constant = false;  // minLevel == maxLevel: the output is the input
  int threads = 1;        // threads the descent used
  double prepareSeconds = 0;  // level scan, tree, network, seeding
  double solveSeconds = 0;    // descent and output labels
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

// Reads a neighbourhood description (rows 4 for a 2-D image, 5 for a 3-D one,
// column-major, one column per arc: type 1, weight, offsets) into
// problem.columns, with every rule the plug-ins apply, for the problem's
// extents. Returns nullptr, or the plug-ins' message for the first rule broken.
const char* readDescription(const double* values, std::int32_t rows, std::int32_t columns,
                            Problem& problem);

// The plug-ins' console texts, for hosts that show them: the banner with the
// version for a build's model string ("8-bit TV_L2"), and the timing and
// statistics report of a run whose output array took generalInitSeconds to be
// created.
std::string bannerText(const char* model);
std::string reportText(const Stats& stats, double generalInitSeconds = 0);

struct RunState;

// One run in two steps. prepare() scans the levels and, unless the image is
// constant, builds the tree, the network and the seeded root subproblem;
// finish() writes the minimiser into out (whatever it held before) and
// returns the counters. Each throws what solve() throws; the arrays are
// released when the Solver goes away.
template <class B>
class Solver {
 public:
  using Pixel = typename B::Pixel;
  Solver(const Problem& problem, const Options& options);
  ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  void prepare();
  bool constant() const;  // after prepare(): one level only, the output is the input
  Stats finish(Pixel* out);

  // prepare() in its two steps, for tests that look at the network in index
  // form before the seeding converts it: build() scans the levels and builds
  // the network, seed() adds stateBuckets and seeds the root.
  void build();
  void seed();
  RunState& state() { return *run_; }
  const RunState& state() const { return *run_; }

 private:
  // Runs a step; an OutOfMemory leaving it takes the network's size along.
  template <class Step>
  void sized(const Step& step);

  std::unique_ptr<RunState> run_;
  Problem problem_;
  Options options_;
  Stats stats_;
};

// The number of threads a run uses: Options.threads when positive (at most
// 256), else LARCH_THREADS when it is a positive number, else the cores this
// process may run on, and then never more than the image's size makes worth
// while (one per 16384 pixels).
int threadsFor(const Options& options, std::int64_t pixels);

template <class B>
Stats solve(const Problem& problem, typename B::Pixel* out, const Options& options = {}) {
  Solver<B> solver(problem, options);
  solver.prepare();
  return solver.finish(out);
}


}  // namespace larch
