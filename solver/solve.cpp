#include "solver/solve.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "levels/levels.h"
#include "network/alloc.h"
#include "network/build.h"
#include "network/pool.h"
#include "network/run_state.h"
#include "solver/arguments.h"
#include "solver/checks.h"
#include "solver/descent.h"
#include "solver/phase_clock.h"

namespace larch {

namespace {

int coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return 1;
}

// A constant image builds no network, so the seeding never sees its Lambda
// map: the same checks, in the same pixel order and with the same texts, so
// that a map is refused or accepted alike whatever the image.
void checkMapOfConstantImage(const RunState& run) {
  const std::int64_t pixels = std::int64_t{run.rows} * run.cols * run.slices;
  for (std::int64_t k = 0; k < pixels; ++k) {
    if (2.0 * run.lambdaMap[k] < 0) throw std::runtime_error("Found negative Lambda value");
    if (!std::isfinite(run.lambdaMap[k])) throw std::runtime_error("Found non-finite Lambda value");
  }
}

// Debug builds check every solved network before its output is handed back.
#ifdef NDEBUG
constexpr bool kEndChecks = false;
#else
constexpr bool kEndChecks = true;
#endif

// Below this many pixels per thread the threads cost more than they save.
constexpr std::int64_t kPixelsPerThread = 16384;
constexpr int kMaxThreads = 256;

}  // namespace

int threadsFor(const Options& options, std::int64_t pixels) {
  if (options.threads > 0) return std::min(options.threads, kMaxThreads);
  const char* setting = std::getenv("LARCH_THREADS");
  char* end = nullptr;
  const long value = setting ? std::strtol(setting, &end, 10) : 0;
  const long threads =
      setting && end != setting && *end == '\0' && value > 0 ? value : coresAvailable();
  const std::int64_t worthWhile = std::max<std::int64_t>(1, pixels / kPixelsPerThread);
  return static_cast<int>(std::min<std::int64_t>({threads, worthWhile, kMaxThreads}));
}

ChannelShare shareThreads(const Options& options, std::int64_t planePixels, int count) {
  const int total = threadsFor(options, planePixels * std::max(1, count));
  const int workers = std::max(1, std::min(count, total));
  return {workers, std::max(1, total / workers)};
}

void loadProblem(RunState& run, const Problem& problem, bool edges) {
  run.rows = problem.rows;
  run.cols = problem.cols;
  run.slices = problem.slices;
  run.imageData = problem.pixels;
  run.Lambda = problem.lambda;
  run.twoLambda = 2 * problem.lambda;
  run.lambdaMap = problem.lambdaMap;
  run.eps = problem.eps;
  run.arcWeights = problem.arcWeights;
  run.edgeCount = static_cast<std::int32_t>(std::min<std::size_t>(problem.columns.size(), 32));
  for (std::int32_t k = 0; k < run.edgeCount; ++k) {
    run.dy[k] = problem.columns[k].dy;
    run.dx[k] = problem.columns[k].dx;
    run.dz[k] = problem.columns[k].dz;
  }
  run.nodeCount = static_cast<std::int32_t>(problem.pixelCount()) + 2;
  run.arcCount = 0;
  run.aMin = run.nodeCount;
  run.aMax = 0;
  run.dMax = 0;
  if (!edges) return;
  guardedAlloc(run.out_edges, "out_edges", run.edgeCount, false);
  for (std::int32_t k = 0; k < run.edgeCount; ++k) {
    // Formed in 64 bits: a column whose offset does not fit 32 bits leads
    // outside every image that passed the size test, so its value is never used.
    const std::int64_t offset =
        run.dy[k] + (std::int64_t{run.dx[k]} + std::int64_t{run.dz[k]} * run.cols) * run.rows;
    run.out_edges[k].offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
    run.out_edges[k].weight = problem.columns[k].weight;
  }
}

template <class B>
Solver<B>::Solver(const Problem& problem, const Options& options)
    : run_(std::make_unique<RunState>()), problem_(problem), options_(options) {
  // A Problem made by hand has not been through the front door: counts that
  // would not fit the network's 32-bit fields are refused here.
  if (const char* message = unsolvable(problem)) throw std::invalid_argument(message);
  stats_.threads = threadsFor(options, problem.pixelCount());
}

template <class B>
Solver<B>::~Solver() = default;

template <class B>
template <class Step>
void Solver<B>::sized(const Step& step) {
  try {
    step();
  } catch (OutOfMemory& failure) {
    failure.nodeCount = run_->nodeCount;
    failure.arcCount = run_->arcCount;
    throw;
  }
}

template <class B>
void Solver<B>::build() {
  sized([this] {
    RunState& run = *run_;
    loadProblem(run, problem_);
    run.cancel = options_.cancel;
    scanLevels<B>(run);
    if constexpr (B::lambdaMap)
      if (run.minLevel == run.maxLevel) checkMapOfConstantImage(run);
    stopIfCancelled(run);
    if (run.minLevel == run.maxLevel) return;
    allocateNetwork(run);
    pool_ = std::make_unique<Pool>(stats_.threads);
    stats_.threads = pool_->size();
    buildNetwork(run, *pool_);
  });
}

template <class B>
void Solver<B>::seed() {
  sized([this] {
    RunState& run = *run_;
    if (run.minLevel == run.maxLevel) return;
    const std::int32_t positions = (1 << run.depth) - 1;
    guardedAlloc(run.stateBuckets, "stateBuckets", positions, false);
    for (std::int32_t p = 0; p < positions; ++p)
      run.stateBuckets[p] = StateBucket{run.sentinel, run.sentinel};
    seedBuckets<B>(run, *pool_);
    if (kEndChecks) ledger_ = std::make_unique<Ledger>(run);
  });
}

template <class B>
void Solver<B>::prepare() {
  RunState& run = *run_;
  const PhaseClock clock(stats_.threads > 1);
  const double start = clock.now();
  build();
  stopIfCancelled(run);
  seed();
  stopIfCancelled(run);
  stats_.prepareSeconds = clock.now() - start;
  stats_.minLevel = run.minLevel;
  stats_.maxLevel = run.maxLevel;
  stats_.constant = run.minLevel == run.maxLevel;
  stats_.nodeCount = run.nodeCount;
  stats_.arcCount = run.arcCount;
}

template <class B>
bool Solver<B>::constant() const {
  return run_->minLevel == run_->maxLevel;
}

template <class B>
Stats Solver<B>::finish(Pixel* out) {
  RunState& run = *run_;
  if (constant()) {
    const std::int64_t pixels = std::int64_t{run.rows} * run.cols * run.slices;
    const Pixel fill = B::store(run.minLevel);
    for (std::int64_t k = 0; k < pixels; ++k) out[k] = fill;
    return stats_;
  }
  const PhaseClock clock(stats_.threads > 1);
  const double start = clock.now();
  run.outputData = out;
  const std::function<void(int, int)>* progress = options_.progress ? &options_.progress : nullptr;
  // The descent's scratch is taken before any work; when the pool's share of
  // it cannot be had, the run goes on with one thread: the same result.
  Pool alone(1);
  Pool* pool = pool_.get();
  std::optional<Descent<B>> descent;
  try {
    descent.emplace(run, *pool, ledger_.get());
  } catch (const std::bad_alloc&) {
    if (pool->size() == 1) throw;
    pool = &alone;
    descent.emplace(run, alone, ledger_.get());
  }
  stats_.threads = pool->size();
  descent->run(progress);
  if (kEndChecks) checkSolved<B>(run, *ledger_);
  stats_.solveSeconds = clock.now() - start;
  static_cast<Counters&>(stats_) = run.counters;
  stats_.updates = run.updates;
  return stats_;
}

template class Solver<BinBuild>;
template class Solver<U8Build>;
template class Solver<U16Build>;
template class Solver<BinMapBuild>;
template class Solver<U8MapBuild>;
template class Solver<U16MapBuild>;
template class Solver<AbsoluteBuild<PixelKind::logical, false>>;
template class Solver<AbsoluteBuild<PixelKind::u8, false>>;
template class Solver<AbsoluteBuild<PixelKind::u16, false>>;
template class Solver<AbsoluteBuild<PixelKind::logical, true>>;
template class Solver<AbsoluteBuild<PixelKind::u8, true>>;
template class Solver<AbsoluteBuild<PixelKind::u16, true>>;

}  // namespace larch
