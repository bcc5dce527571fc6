// The result of a solve does not depend on its thread count: the same output
// and the same pushes, relabels, gaps, gap nodes and splits at 1 (the serial
// descent) and at 2, 3, 4, 8 and 16 threads, for every build, on images made to
// give the parallel descent many positions of very different sizes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "levels/levels.h"
#include "network/build.h"
#include "network/description.h"
#include "network/run_state.h"
#include "network/neighborhoods.h"
#include "network/pool.h"
#include "network/builds.h"
#include "solver/fast.h"
#include "solver/solve.h"
#include "tests/support.h"

namespace larch {
namespace {

struct ThreadCase {
  const char* name;
  std::vector<int> dims;  // rows, cols[, slices]
  int levels;             // values 0 .. levels - 1 (before the build's own range)
  Neighborhood (*nbhd)();
  double lambda;
  enum Scene { noise, blobs, flat } scene;
};
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

// Levels of a scene, column-major: noise is uniform; blobs are smooth bumps
// with a little noise, which leaves regions of every size; flat is one level
// with a small square of others, one huge region.
std::vector<std::uint32_t> scene(const ThreadCase& c, std::uint32_t maxLevel, unsigned seed) {
  const int rows = c.dims[0], cols = c.dims[1], slices = c.dims.size() > 2 ? c.dims[2] : 1;
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> f(static_cast<std::size_t>(rows) * cols * slices);
  const std::uint32_t top = std::min<std::uint32_t>(maxLevel, static_cast<std::uint32_t>(c.levels - 1));
  for (int z = 0; z < slices; ++z)
    for (int x = 0; x < cols; ++x)
      for (int y = 0; y < rows; ++y) {
        double v = 0;
        switch (c.scene) {
          case ThreadCase::noise:
            v = std::uniform_real_distribution<double>(0, 1)(rng);
            break;
          case ThreadCase::blobs:
            v = 0.5 + 0.3 * std::sin(x * 0.31) * std::cos(y * 0.23 + z * 0.5) +
                0.1 * std::uniform_real_distribution<double>(-1, 1)(rng);
            break;
          case ThreadCase::flat:
            v = (x > cols / 3 && x < cols / 2 && y > rows / 3 && y < rows / 2)
                    ? std::uniform_real_distribution<double>(0, 1)(rng)
                    : 0.5;
            break;
        }
        v = std::clamp(v, 0.0, 1.0);
        f[y + rows * (x + cols * static_cast<std::size_t>(z))] =
            static_cast<std::uint32_t>(std::lround(v * top));
      }
  f.front() = 0;
  f.back() = top;  // the full range, whatever the scene
  return f;
}

// The problem over the pixels with the extents and the description, Lambda
// the scalar (lambda) or the map (map, when not null), with the plug-ins'
// flow tolerance.
Problem problemOver(const std::vector<int>& dims, const void* pixels, const Neighborhood& n, double lambda,
                    const double* map = nullptr) {
  Problem problem;
  problem.rows = dims[0];
  problem.cols = dims[1];
  problem.slices = dims.size() > 2 ? dims[2] : 1;
  problem.pixels = pixels;
  problem.lambda = lambda;
  problem.lambdaMap = map;
  const char* refused = readDescription(n.values.data(), n.rows, n.columns, problem);
  EXPECT_EQ(refused, nullptr) << refused;
  problem.eps = flowTolerance(problem);
  return problem;
}

struct Outcome {
  std::vector<std::uint32_t> out;
  Stats stats;
  bool plain = false;  // the description is one the compact engine takes
};

// The network road, or (fast) the one entry that takes the compact engine
// wherever the description allows it, in workspace when one is given.
template <class B>
Outcome solveWith(const ThreadCase& c, int threads, bool fast = false,
                  GridWorkspace* workspace = nullptr,
                  const std::atomic<bool>* cancel = nullptr) {
  using Pixel = typename B::Pixel;
  const std::uint32_t maxLevel = B::kind == PixelKind::logical ? 1 : B::kind == PixelKind::u8 ? 255 : 65535;
  const std::vector<std::uint32_t> levels = scene(c, maxLevel, 7);
  std::vector<Pixel> image(levels.begin(), levels.end());
  std::vector<double> map;
  if constexpr (B::lambdaMap) {
    // Every value differs, zeros among them.
    std::mt19937 rng(3);
    map.resize(image.size());
    for (double& v : map) v = rng() % 5 == 0 ? 0.0 : c.lambda * (0.25 + (rng() % 1000) / 250.0);
  }
  const Problem problem =
      problemOver(c.dims, image.data(), c.nbhd(), B::lambdaMap ? 0.0 : c.lambda, B::lambdaMap ? map.data() : nullptr);
  std::vector<Pixel> out(image.size(), 77);  // not zero: the output is not assumed zero-filled
  Options options;
  options.threads = threads;
  options.cancel = cancel;
  Outcome o;
  o.stats = fast ? solveFast<B>(problem, out.data(), options, workspace)
                 : solve<B>(problem, out.data(), options);
  o.out.assign(out.begin(), out.end());
  o.plain = plainGrid(problem);
  return o;
}

Neighborhood odd() {
  // Unequal pair weights, a doubled column with its doubled negation, a zero
  // column and long steps.
  return test::description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1}, {0.5, 0, 1},
                               {0.25, 0, -1}, {0.7, 2, 3}, {0.2, -2, -3}, {2, 0, 0}});
}

const ThreadCase kCases[] = {
    {"Four64x64Noise", {64, 64}, 256, [] { return neighborhood(4); }, 0.05, ThreadCase::noise},
    {"Four80x70Blobs", {80, 70}, 256, [] { return neighborhood(4); }, 0.5, ThreadCase::blobs},
    {"Eight60x50Blobs", {60, 50}, 256, [] { return neighborhood(8); }, 0.05, ThreadCase::blobs},
    {"Odd50x40Noise", {50, 40}, 256, odd, 0.2, ThreadCase::noise},
    {"Six20x18x10Blobs", {20, 18, 10}, 256, [] { return neighborhood(6); }, 0.3, ThreadCase::blobs},
    {"Cube14x12x8Noise", {14, 12, 8}, 256, [] { return neighborhood(26); }, 0.1, ThreadCase::noise},
    {"FullRange16bit50x50", {50, 50}, 65536, [] { return neighborhood(4); }, 1e-3, ThreadCase::noise},
    {"FlatRegion96x96", {96, 96}, 256, [] { return neighborhood(8); }, 0.05, ThreadCase::flat},
};

std::string caseName(const testing::TestParamInfo<ThreadCase>& info) { return info.param.name; }

template <class B>
void expectSameAtEveryThreadCount(const ThreadCase& c) {
  const Outcome serial = solveWith<B>(c, 1);
  EXPECT_EQ(serial.stats.threads, 1);
  EXPECT_GT(serial.stats.pushes + serial.stats.relabels, 0);
  for (int threads : {2, 3, 4, 8, 16}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outcome o = solveWith<B>(c, threads);
    EXPECT_EQ(o.stats.threads, threads);
    EXPECT_EQ(o.out, serial.out);
    EXPECT_EQ(test::workOf(o.stats), test::workOf(serial.stats));
  }
}

class ThreadCount : public testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, GivesTheSerialResultInEveryBuild) {
  const ThreadCase& c = GetParam();
  test::forEachPluginBuild([&](auto build) {
    using B = decltype(build);
    SCOPED_TRACE(B::pluginName());
    expectSameAtEveryThreadCount<B>(c);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCount, testing::ValuesIn(kCases), caseName);

// A larger image, split by as many node ranges as threads allow.
TEST(ThreadCount, ManyRangesGiveTheSerialResult) {
  const ThreadCase c{"Four300x260Blobs", {300, 260}, 256, [] { return neighborhood(4); }, 0.3,
                     ThreadCase::blobs};
  const Outcome serial = solveWith<U8MapBuild>(c, 1);
  for (int threads : {3, 16}) {
    const Outcome o = solveWith<U8MapBuild>(c, threads);
    EXPECT_EQ(o.out, serial.out) << threads;
    EXPECT_EQ(o.stats.pushes, serial.stats.pushes) << threads;
    EXPECT_EQ(o.stats.relabels, serial.stats.relabels) << threads;
    EXPECT_EQ(o.stats.gapNodes, serial.stats.gapNodes) << threads;
  }
}

// The network built and seeded by node ranges is the serial one, index by
// index: arc ranges, heads, capacities, reverse arcs (doubled columns with
// unequal weights and a zero column among them), excesses and both lists.
TEST(ThreadCount, NetworkByRangesIsTheSerialNetwork) {
  const ThreadCase cases[] = {kCases[3], kCases[5], kCases[2]};
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> levels = scene(c, 255, 5);
    std::vector<std::uint8_t> image(levels.begin(), levels.end());
    std::vector<double> map(image.size());
    for (std::size_t k = 0; k < map.size(); ++k) map[k] = 0.1 * (k % 7);
    const Problem problem = problemOver(c.dims, image.data(), c.nbhd(), 0.0, map.data());
    auto build = [&](RunState& run, int threads) {
      loadProblem(run, problem);
      scanLevels<U8MapBuild>(run);
      Pool pool(threads);
      allocateNetwork(run);
      buildNetwork(run, pool);
      std::vector<std::int64_t> indexForm;
      for (std::int32_t a = 0; a <= run.arcCount; ++a)
        indexForm.insert(indexForm.end(), {run.arcs[a].head.index, run.arcs[a].rev.index});
      seedBuckets<U8MapBuild>(run, pool);
      return indexForm;
    };
    RunState serial;
    const std::vector<std::int64_t> serialArcs = build(serial, 1);
    for (int threads : {2, 3, 7, 16}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      RunState run;
      EXPECT_EQ(build(run, threads), serialArcs);
      ASSERT_EQ(run.arcCount, serial.arcCount);
      for (std::int32_t a = 0; a < run.arcCount; ++a)
        ASSERT_EQ(run.arcs[a].resCap, serial.arcs[a].resCap) << a;
      for (std::int32_t i = 0; i <= run.nodeCount; ++i) {
        ASSERT_EQ(run.nodes[i].firstArc.arc - run.arcs, serial.nodes[i].firstArc.arc - serial.arcs);
        ASSERT_EQ(run.nodes[i].excess, serial.nodes[i].excess) << i;
      }
      auto walk = [](const RunState& r, bool active) {
        std::vector<std::int64_t> order;
        for (const Node* v = active ? r.buckets[1].firstActive : r.buckets[1].firstInactive;
             v != r.sentinel; v = v->next) {
          if (!active) {
            EXPECT_EQ(v->prev, order.empty() ? r.sentinel : r.nodes + order.back());
          }
          order.push_back(v - r.nodes);
        }
        return order;
      };
      EXPECT_EQ(walk(run, true), walk(serial, true));
      EXPECT_EQ(walk(run, false), walk(serial, false));
      EXPECT_EQ(run.aMin, serial.aMin);
      EXPECT_EQ(run.aMax, serial.aMax);
      EXPECT_EQ(run.dMax, serial.dMax);
      EXPECT_EQ(run.twoLambda, serial.twoLambda);
    }
  }
}

// A 64 x 64 image under the 4-neighbourhood whose Lambda map holds three bad
// values: infinite at pixel 100, NaN at 3000, negative at 3500. The problem
// points into the fixture's own vectors, so it stays where it is made.
struct BadLambdaMap {
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(64 * 64), out = std::vector<std::uint8_t>(64 * 64);
  std::vector<double> map = std::vector<double>(image.size(), 1.0);
  Problem problem;
  BadLambdaMap() {
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(k % 5);
    map[3000] = std::nan("");
    map[3500] = -1;
    map[100] = HUGE_VAL;
    problem = problemOver({64, 64}, image.data(), neighborhood(4), 0.0, map.data());
  }
  BadLambdaMap(const BadLambdaMap&) = delete;
  BadLambdaMap& operator=(const BadLambdaMap&) = delete;

  // The message of the runtime error that solving on the road (solve or
  // solveFast) with the threads throws; empty when none is thrown.
  template <class Road>
  std::string failure(Road road, int threads) {
    Options options;
    options.threads = threads;
    try {
      road(problem, out.data(), options);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return {};
  }
};

const auto networkRoad = [](const Problem& p, std::uint8_t* out, const Options& o) { solve<U8MapBuild>(p, out, o); };
const auto fastEntry = [](const Problem& p, std::uint8_t* out, const Options& o) { solveFast<U8MapBuild>(p, out, o); };

// A bad map value found by any range is the one the serial pass finds first.
TEST(ThreadCount, SeedingByRangesReportsTheFirstBadMapValue) {
  BadLambdaMap bad;
  for (int threads : {1, 4, 16})
    EXPECT_EQ(bad.failure(networkRoad, threads), "Found non-finite Lambda value") << threads << " threads";
  bad.map[100] = 1.0;
  bad.map[50] = -HUGE_VAL;
  EXPECT_EQ(bad.failure(networkRoad, 8), "Found negative Lambda value");
}

// Progress reaches every depth, in order, on the calling thread.
TEST(ThreadCount, ProgressCountsEveryDepthInOrder) {
  for (int threads : {1, 4}) {
    std::vector<int> seen;
    const ThreadCase c = kCases[1];
    const std::vector<std::uint32_t> levels = scene(c, 255, 7);
    std::vector<std::uint8_t> image(levels.begin(), levels.end()), out(image.size());
    const Problem problem = problemOver(c.dims, image.data(), neighborhood(4), 0.5);
    Options options;
    options.threads = threads;
    int depths = 0;
    const std::thread::id caller = std::this_thread::get_id();
    options.progress = [&](int done, int total) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      seen.push_back(done);
      depths = total;
    };
    solve<U8Build>(problem, out.data(), options);
    ASSERT_EQ(depths, 8);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << "threads " << threads;
  }
}

// A pool's job covers every range once, whichever member takes it, and a
// failing range is reported as a pass over the ranges in order meets it:
// the lowest, once all ranges are done.
TEST(ThreadCount, PoolRunsEveryRangeOnceAndReportsTheLowestFailure) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Pool pool(threads);
    std::vector<int> covered(1000, 0);
    std::vector<int> ran(8, 0);
    try {
      forChunks(pool, 8, 1000, [&](int k, std::int64_t begin, std::int64_t end) {
        ++ran[k];
        for (std::int64_t i = begin; i < end; ++i) ++covered[i];
        if (k == 6 || k == 3 || k == 5) throw std::runtime_error("range " + std::to_string(k));
      });
      ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "range 3");
    }
    EXPECT_EQ(ran, std::vector<int>(8, 1));
    EXPECT_EQ(covered, std::vector<int>(1000, 1));
  }
}

// A job reaches every member whether it is watching for the next one or has
// gone to sleep: jobs back to back, after a pause longer than a member
// watches, and after a job whose one slow item outlasts the watch of the
// members that ran out of items; on a pool that watches and on one with
// more members than processors, which never does. Each item runs once, on a
// member of the pool. A signal lost between watching and sleeping would
// hang here.
TEST(ThreadCount, PoolJobsReachMembersThatWatchOrSleep) {
  const int over = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  for (int threads : {4, over}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Pool pool(threads);
    for (int job = 0; job < 60; ++job) {
      const int count = 1 + job % 9;  // fewer items than members, and more
      std::vector<int> ran(static_cast<std::size_t>(count), 0), member(ran.size(), -1);
      const bool pause = job % 3 == 1, uneven = job % 3 == 2;
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      auto item = [&](std::int64_t i, int k) {
        if (uneven && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ++ran[static_cast<std::size_t>(i)];
        member[static_cast<std::size_t>(i)] = k;
      };
      pool.run(count, item);
      EXPECT_EQ(ran, std::vector<int>(ran.size(), 1)) << "job " << job;
      for (int k : member) EXPECT_TRUE(k >= 0 && k < pool.size()) << "job " << job << " member " << k;
    }
  }
}

// The threads of this process now, as the kernel lists them.
int liveThreads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// A joined thread can stay listed for a moment while the kernel reaps it, so
// a count that must fall to `expected` is read again until it does (or a
// second has passed, when the caller's check reports the count it saw).
int threadsOnceReaped(int expected) {
  int count = liveThreads();
  for (int tries = 0; count > expected && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = liveThreads();
  }
  return count;
}

// One thread is the calling thread alone; with more, the Solver's pool keeps
// its workers through every depth and joins them before the solve returns.
TEST(ThreadCount, OnePoolForTheWholeSolve) {
  const ThreadCase c{"Four300x260Blobs", {300, 260}, 256, [] { return neighborhood(4); }, 0.3,
                     ThreadCase::blobs};
  const std::vector<std::uint32_t> levels = scene(c, 255, 7);
  std::vector<std::uint8_t> image(levels.begin(), levels.end()), out(image.size());
  const Problem problem = problemOver(c.dims, image.data(), c.nbhd(), c.lambda);
  // Threads of earlier tests may still be leaving.
  const int before = threadsOnceReaped(1);
  ASSERT_GT(before, 0);
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Options options;
    options.threads = threads;
    std::vector<int> during;
    options.progress = [&during](int, int) { during.push_back(liveThreads()); };
    const Stats stats = solve<U8Build>(problem, out.data(), options);
    ASSERT_EQ(stats.threads, threads);
    EXPECT_EQ(during, std::vector<int>(8, before + threads - 1));
    EXPECT_EQ(threadsOnceReaped(before), before);
  }
}

// The one entry gives the network road's serial output and counters at every
// thread count, on the compact engine for the presets and through the network
// road for the odd description.
template <class B>
void expectFastGivesTheNetworkRoad(const ThreadCase& c, bool plain) {
  const Outcome reference = solveWith<B>(c, 1);
  EXPECT_GT(reference.stats.pushes + reference.stats.relabels, 0);
  for (int threads : {1, 2, 3, 4, 8, 16}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outcome o = solveWith<B>(c, threads, true);
    EXPECT_EQ(o.plain, plain);
    EXPECT_EQ(o.stats.threads, threads);
    // Below the parallel cut's size, so that the counters are the serial ones.
    EXPECT_EQ(o.stats.parallelCuts, 0);
    EXPECT_EQ(o.out, reference.out);
    EXPECT_EQ(test::workOf(o.stats), test::workOf(reference.stats));
    EXPECT_EQ(o.stats.nodeCount, reference.stats.nodeCount);
    EXPECT_EQ(o.stats.arcCount, reference.stats.arcCount);
    EXPECT_EQ(o.stats.minLevel, reference.stats.minLevel);
    EXPECT_EQ(o.stats.maxLevel, reference.stats.maxLevel);
  }
}

class CompactEngine : public testing::TestWithParam<ThreadCase> {};

TEST_P(CompactEngine, GivesTheNetworkRoadInEveryBuild) {
  const ThreadCase& c = GetParam();
  const bool plain = std::string(c.name).rfind("Odd", 0) != 0;
  test::forEachPluginBuild([&](auto build) {
    using B = decltype(build);
    SCOPED_TRACE(B::pluginName());
    expectFastGivesTheNetworkRoad<B>(c, plain);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, CompactEngine, testing::ValuesIn(kCases), caseName);


// Runs one after another in one workspace give what each gives alone, the
// same output and counters, whatever the run before left in the room: a
// larger image, other columns, a run cancelled part way. A run that does not
// fit the room (more pixels, columns or levels) takes arrays of its own; one
// that fits runs on the room's threads.
TEST(CompactEngine, RunsInAWorkspaceGiveWhatEachGivesAlone) {
  const ThreadCase largest = kCases[7];  // FlatRegion96x96: the room's size
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    GridWorkspace workspace(96 * 96, 8, 256, threads);
    auto expectAlone = [&](const ThreadCase& c, auto build) {
      using B = decltype(build);
      SCOPED_TRACE(c.name);
      const Outcome alone = solveWith<B>(c, 1, true);
      const Outcome in = solveWith<B>(c, 1, true, &workspace);
      EXPECT_EQ(in.out, alone.out);
      EXPECT_EQ(test::workOf(in.stats), test::workOf(alone.stats));
      EXPECT_EQ(std::make_tuple(in.stats.nodeCount, in.stats.arcCount, in.stats.minLevel,
                                in.stats.maxLevel),
                std::make_tuple(alone.stats.nodeCount, alone.stats.arcCount,
                                alone.stats.minLevel, alone.stats.maxLevel));
      const std::int64_t pixels = std::int64_t{c.dims[0]} * c.dims[1] * (c.dims.size() > 2 ? c.dims[2] : 1);
      const bool fits = in.plain && pixels <= 96 * 96 && c.nbhd().columns <= 8 &&
                        B::kind != PixelKind::u16;
      if (fits) {
        EXPECT_EQ(in.stats.threads, threads);
      }
    };
    for (const ThreadCase& c : kCases) expectAlone(c, U8Build());
    for (auto c = std::rbegin(kCases); c != std::rend(kCases); ++c) expectAlone(*c, U8Build());
    expectAlone(kCases[6], U16Build());  // 65536 levels
    expectAlone(kCases[1], U8MapBuild());
    expectAlone(ThreadCase{"Four120x100Noise", {120, 100}, 256, [] { return neighborhood(4); },
                           0.05, ThreadCase::noise},
                U8Build());
    // Cancelled at whatever point the flag is seen, then a smaller run.
    for (int delay : {0, 200, 1000, 4000}) {
      SCOPED_TRACE("cancelled after " + std::to_string(delay) + " us");
      std::atomic<bool> cancel{false};
      std::thread flag([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        cancel = true;
      });
      try {
        ThreadCase slow = largest;
        slow.scene = ThreadCase::noise;
        slow.lambda = 0.02;
        solveWith<U8Build>(slow, 1, true, &workspace, &cancel);
      } catch (const Cancelled&) {
      }
      flag.join();
      expectAlone(kCases[0], U8Build());
    }
  }
}

// Edge cases of the compact engine against the network road: a root with no
// active node (a map of zeros), the narrowest images, two slices under the
// 26-neighbourhood, steps as long as the image (no arc at all) and a binary
// image; then a bad map value, which is the first one in pixel order at any
// thread count, with the network road's text.
TEST(CompactEngine, EdgeCasesGiveTheNetworkRoad) {
  struct Edge {
    const char* name;
    std::int32_t rows, cols, slices;
    Neighborhood nbhd;
    double mapValue;  // < 0: the scalar build; else a map holding this value
    std::uint32_t levels;
  };
  const Edge edges[] = {
      {"zeroMap", 20, 30, 1, neighborhood(4), 0.0, 256},
      {"twoRows", 2, 300, 1, neighborhood(8), -1, 256},
      {"twoColumns", 250, 2, 1, neighborhood(4), 0.5, 256},
      {"twoSlicesCube", 9, 7, 2, neighborhood(26), -1, 256},
      {"stepsAsLongAsTheImage", 12, 10, 1,
       test::description2d({{1, 12, 0}, {1, -12, 0}, {0.5, 0, 10}, {0.5, 0, -10}, {1, 1, 0}, {2, -1, 0}}), -1,
       256},
      {"binary", 40, 40, 1, neighborhood(8), -1, 2},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    std::mt19937 rng(11);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(e.rows) * e.cols * e.slices);
    for (auto& v : image) v = static_cast<std::uint8_t>(rng() % e.levels);
    image.front() = 0;
    image.back() = static_cast<std::uint8_t>(e.levels - 1);
    std::vector<double> map(image.size(), e.mapValue);
    const Problem problem =
        problemOver({e.rows, e.cols, e.slices}, image.data(), e.nbhd, 0.3, e.mapValue >= 0 ? map.data() : nullptr);
    ASSERT_TRUE(plainGrid(problem));
    auto run = [&](bool fast, int threads) {
      std::vector<std::uint8_t> out(image.size(), 55);
      Options options;
      options.threads = threads;
      const bool map = e.mapValue >= 0;
      const Stats stats =
          map ? (fast ? solveFast<U8MapBuild>(problem, out.data(), options)
                      : solve<U8MapBuild>(problem, out.data(), options))
              : (fast ? solveFast<U8Build>(problem, out.data(), options)
                      : solve<U8Build>(problem, out.data(), options));
      return std::make_pair(out, std::vector<long>{stats.pushes, stats.relabels, stats.gaps,
                                                   stats.gapNodes, stats.updates, stats.arcCount});
    };
    const auto reference = run(false, 1);
    for (int threads : {1, 4, 16}) {
      const auto o = run(true, threads);
      EXPECT_EQ(o.first, reference.first) << threads;
      EXPECT_EQ(o.second, reference.second) << threads;
    }
  }

  BadLambdaMap bad;
  for (const auto& [at, value, text] :
       {std::make_tuple(std::size_t{100}, HUGE_VAL, "Found non-finite Lambda value"),
        std::make_tuple(std::size_t{100}, -HUGE_VAL, "Found negative Lambda value"),
        std::make_tuple(std::size_t{100}, 1.0, "Found non-finite Lambda value")}) {
    bad.map[at] = value;
    for (int threads : {1, 4, 16}) EXPECT_EQ(bad.failure(fastEntry, threads), text) << threads << " threads";
  }
}

// A Problem made by hand that the front door would refuse is refused by the
// compact engine as by the network road, with the same message, before
// anything is allocated.
TEST(CompactEngine, RefusesWhatTheNetworkRoadRefuses) {
  std::vector<std::uint8_t> image(16, 1), out(16);
  image[3] = 7;
  Problem problem;
  problem.rows = -4;
  problem.cols = -4;
  problem.pixels = image.data();
  problem.lambda = 0.5;
  problem.columns = {{1, 1, 0, 0}, {1, -1, 0, 0}, {1, 0, 1, 0}, {1, 0, -1, 0}};
  problem.eps = flowTolerance(problem);
  ASSERT_TRUE(plainGrid(problem));  // the product of the extents looks like an image
  std::string expected;
  try {
    solve<U8Build>(problem, out.data());
  } catch (const std::invalid_argument& refusal) {
    expected = refusal.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    solveFast<U8Build>(problem, out.data());
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument& refusal) {
    EXPECT_EQ(refusal.what(), expected);
  }
}

}  // namespace
}  // namespace larch
