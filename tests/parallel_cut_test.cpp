// The compact engine's parallel cut against its serial road. With dyadic
// Lambda and integer weights no sum is rounded, so the output must be the
// serial one at every thread count; otherwise it must be a minimiser too, the
// same at every thread count above one, and may differ from the serial one
// only where rounding decides a near-tie. The size above which the cut is
// taken is set low, so that small images take it at the root and at the
// larger subproblems of the depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "network/builds.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "solver/arguments.h"
#include "solver/fast.h"
#include "solver/grid/grid.h"
#include "tests/support.h"

namespace larch {
namespace {

constexpr std::int64_t kThreshold = 3000;  // nodes, for these tests only
constexpr int kThreadCounts[] = {2, 3, 4, 7, 8, 16};

struct CutCase {
  const char* name;
  std::vector<int> dims;  // rows, cols[, slices]
  Neighborhood (*nbhd)();
  double lambda;          // dyadic
  bool blobs;             // smooth bumps with noise; else uniform noise
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// The presets' steps with integer weights: diagonals weigh 2, so that the
// pairs of unequal weight are many.
Neighborhood four() { return neighborhood(4); }
Neighborhood six() { return neighborhood(6); }
Neighborhood eightInteger() {
  return test::description2d({{1, 1, 0}, {1, -1, 0}, {1, 0, 1}, {1, 0, -1},
                              {2, 1, 1}, {2, -1, -1}, {2, 1, -1}, {2, -1, 1}});
}
Neighborhood cubeInteger() {
  Neighborhood n;
  n.rows = 5;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        const int steps = std::abs(dy) + std::abs(dx) + std::abs(dz);
        if (steps == 0) continue;
        n.values.insert(n.values.end(), {1.0, double(steps), double(dy), double(dx), double(dz)});
        ++n.columns;
      }
  return n;
}
// Unequal weights within a pair and steps longer than one.
Neighborhood lopsided() {
  return test::description2d({{3, 1, 0}, {1, -1, 0}, {2, 0, 2}, {1, 0, -2}, {1, 2, 1}, {4, -2, -1}});
}

const CutCase kCases[] = {
    {"Four40x40Below", {40, 40}, four, 0.5, false},
    {"Four64x64Noise", {64, 64}, four, 0.25, false},
    {"Four160x150Blobs", {160, 150}, four, 0.5, true},
    {"Four200x190Noise", {200, 190}, four, 2, false},
    {"Eight64x70Noise", {64, 70}, eightInteger, 0.5, false},
    {"Eight150x160Blobs", {150, 160}, eightInteger, 0.25, true},
    {"Lopsided120x100Noise", {120, 100}, lopsided, 0.5, false},
    {"Six12x12x12Below", {12, 12, 12}, six, 0.5, false},
    {"Six24x20x16Noise", {24, 20, 16}, six, 0.25, false},
    {"Six40x36x30Blobs", {40, 36, 30}, six, 0.5, true},
    // Deep enough for three slabs of whole planes, with bands of half a slab
    // on either side of a border; the planes are small, so a slab holds many.
    {"Six16x16x200Noise", {16, 16, 200}, six, 0.25, false},
    {"Six14x12x320Blobs", {14, 12, 320}, six, 0.5, true},
    {"Cube24x20x16Noise", {24, 20, 16}, cubeInteger, 2, false},
    {"Cube32x30x28Blobs", {32, 30, 28}, cubeInteger, 0.5, true},
};

struct Scene {
  std::vector<std::uint32_t> levels;
  std::vector<double> map;  // dyadic, zeros among them
};

Scene makeScene(const CutCase& c, std::uint32_t top, unsigned seed) {
  const int rows = c.dims[0], cols = c.dims[1], slices = c.dims.size() > 2 ? c.dims[2] : 1;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Scene s;
  s.levels.resize(static_cast<std::size_t>(rows) * cols * slices);
  for (int z = 0; z < slices; ++z)
    for (int x = 0; x < cols; ++x)
      for (int y = 0; y < rows; ++y) {
        double v = unit(rng);
        if (c.blobs)
          v = std::clamp(0.5 + 0.35 * std::sin(x * 0.13) * std::cos(y * 0.11 + z * 0.3) +
                             0.15 * (v - 0.5),
                         0.0, 1.0);
        s.levels[y + rows * (x + cols * static_cast<std::size_t>(z))] =
            static_cast<std::uint32_t>(std::lround(v * top));
      }
  s.levels.front() = 0;
  s.levels.back() = top;
  const double steps[] = {0, 0.125, 0.25, 0.5, 1, 2};
  s.map.resize(s.levels.size());
  for (double& m : s.map) m = c.lambda * steps[rng() % 6];
  return s;
}

Problem problemOf(const CutCase& c, const void* pixels, const double* map,
                  const Neighborhood& n) {
  Problem p;
  p.rows = c.dims[0];
  p.cols = c.dims[1];
  p.slices = c.dims.size() > 2 ? c.dims[2] : 1;
  p.pixels = pixels;
  p.lambda = c.lambda;
  p.lambdaMap = map;
  EXPECT_EQ(readDescription(n.values.data(), n.rows, n.columns, p), nullptr);
  p.eps = flowTolerance(p);
  EXPECT_TRUE(plainGrid(p));
  return p;
}

template <class B>
std::vector<typename B::Pixel> run(const Problem& p, int threads, std::int64_t threshold,
                                   Stats* stats = nullptr) {
  std::vector<typename B::Pixel> out(static_cast<std::size_t>(p.pixelCount()), 9);
  Options options;
  options.threads = threads;
  options.parallelCutNodes = threshold;
  const Stats s = solveGrid<B>(p, out.data(), options);
  if (stats) *stats = s;
  return out;
}

template <class B>
void expectTheSerialCut(const CutCase& c) {
  const std::uint32_t top = B::kind == PixelKind::logical ? 1 : B::kind == PixelKind::u8 ? 255 : 4000;
  const Scene scene = makeScene(c, top, 17);
  std::vector<typename B::Pixel> image(scene.levels.begin(), scene.levels.end());
  const Neighborhood n = c.nbhd();
  const Problem p = problemOf(c, image.data(), B::lambdaMap ? scene.map.data() : nullptr, n);
  Stats serialStats;
  const auto serial = run<B>(p, 1, kThreshold, &serialStats);
  EXPECT_EQ(serialStats.parallelCuts, 0);
  const bool large = p.pixelCount() >= kThreshold;
  for (int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Stats stats;
    EXPECT_EQ(run<B>(p, threads, kThreshold, &stats), serial);
    EXPECT_EQ(stats.threads, threads);
    // The root's cut at least; none below the size.
    if (large) EXPECT_GE(stats.parallelCuts, 1);
    else EXPECT_EQ(stats.parallelCuts, 0);
  }
}

class ParallelCut : public testing::TestWithParam<CutCase> {};

TEST_P(ParallelCut, DyadicProblemsGiveTheSerialOutput) {
  const CutCase& c = GetParam();
  {
    SCOPED_TRACE("larch_u8");
    expectTheSerialCut<U8Build>(c);
  }
  {
    SCOPED_TRACE("larch_u8_map");
    expectTheSerialCut<U8MapBuild>(c);
  }
  {
    SCOPED_TRACE("larch_u16");
    expectTheSerialCut<U16Build>(c);
  }
  {
    SCOPED_TRACE("larch_bin_map");
    expectTheSerialCut<BinMapBuild>(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelCut, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CutCase>& info) {
                           return std::string(info.param.name);
                         });

// A depth's largest subproblem is cut in parallel when it leads the next by
// far: on a wide plateau with a noisy corner, the plateau's side at every
// depth. With the size at one node, the depths take the cut as well as the
// root.
TEST(ParallelCutDepths, EverySizeOfSubproblemGivesTheSerialOutput) {
  const CutCase c{"Four90x80Plateau", {90, 80}, four, 0.5, false};
  const Scene scene = makeScene(c, 255, 3);
  std::vector<std::uint8_t> image(scene.levels.begin(), scene.levels.end());
  for (int x = 0; x < 80; ++x)
    for (int y = 0; y < 90; ++y)
      if (x > 30 || y > 30) image[y + 90 * x] = static_cast<std::uint8_t>(150 + (x * y) % 3);
  const Neighborhood n = c.nbhd();
  const Problem p = problemOf(c, image.data(), nullptr, n);
  const auto serial = run<U8Build>(p, 1, 1);
  Stats rootOnly;
  run<U8Build>(p, 4, p.pixelCount(), &rootOnly);
  EXPECT_EQ(rootOnly.parallelCuts, 1);
  for (int threads : kThreadCounts) {
    Stats stats;
    EXPECT_EQ(run<U8Build>(p, threads, 1, &stats), serial) << threads;
    EXPECT_GT(stats.parallelCuts, 1) << threads;
  }
}

// Subproblems of a depth alike in size are cut side by side, each with its
// own slabs: four noisy quadrants of distinct levels make two such
// subproblems at depth 1 and four at depth 2, so the run takes more cuts
// than it has depths.
TEST(ParallelCutDepths, SubproblemsOfADepthAreCutSideBySide) {
  const CutCase c{"Four120x120Quadrants", {120, 120}, four, 0.5, false};
  const Scene scene = makeScene(c, 40, 11);
  std::vector<std::uint8_t> image(scene.levels.size());
  for (int x = 0; x < 120; ++x)
    for (int y = 0; y < 120; ++y) {
      const int quadrant = (x >= 60 ? 2 : 0) + (y >= 60 ? 1 : 0);
      image[y + 120 * x] =
          static_cast<std::uint8_t>(20 + 60 * quadrant + scene.levels[y + 120 * x]);
    }
  const Neighborhood n = c.nbhd();
  const Problem p = problemOf(c, image.data(), nullptr, n);
  const auto serial = run<U8Build>(p, 1, 2000);
  for (int threads : kThreadCounts) {
    Stats stats;
    EXPECT_EQ(run<U8Build>(p, threads, 2000, &stats), serial) << threads;
    EXPECT_GT(stats.parallelCuts, stats.updates + 1) << threads;
  }
}

// By default a depth's subproblems take the cut by their size and by the
// work a node of the step before: a cheap Lambda leaves the depths alone,
// a costly one cuts them. Either way the output is the serial one and the
// counters are the same at every thread count above one.
TEST(ParallelCutDepths, TheDefaultChoiceDoesNotDependOnTheThreadCount) {
  for (const double lambda : {0.5, 1.0 / 32}) {
    const CutCase c{"Four1024x512Blobs", {1024, 512}, four, lambda, true};
    SCOPED_TRACE(lambda);
    const Scene scene = makeScene(c, 255, 7);
    std::vector<std::uint8_t> image(scene.levels.begin(), scene.levels.end());
    const Neighborhood n = c.nbhd();
    const Problem p = problemOf(c, image.data(), nullptr, n);
    const auto serial = run<U8Build>(p, 1, 0);
    Stats first;
    EXPECT_EQ(run<U8Build>(p, 2, 0, &first), serial);
    EXPECT_GE(first.parallelCuts, lambda < 0.1 ? 2 : 1);  // the root's, and a depth's
    Stats many;
    EXPECT_EQ(run<U8Build>(p, 16, 0, &many), serial);
    EXPECT_EQ(many.parallelCuts, first.parallelCuts);
    EXPECT_EQ(many.pushes, first.pushes);
    EXPECT_EQ(many.relabels, first.relabels);
  }
}

// Where the slabs' flows still reach a deficit (a small Lambda on a smooth
// ramp: the flows run far), coarse slabs of several slabs each are tried
// before the fix-up on one member, once a fix-up has been costly. On this
// scene, at either Lambda, the coarse round settles some of the cuts and
// leaves others to the fix-up (so it was when the test was written); the
// output is the serial one, and the counters are the same at every thread
// count above one.
TEST(ParallelCutDepths, CoarseSlabsAndTheFixUpGiveTheSerialOutput) {
  const int rows = 512, cols = 512;
  const std::int64_t cut = 131072;  // subproblems of eight slabs and more
  std::vector<std::uint8_t> image(static_cast<std::size_t>(rows) * cols);
  std::mt19937 rng(23);
  std::normal_distribution<double> noise(0, 20);
  for (int x = 0; x < cols; ++x)
    for (int y = 0; y < rows; ++y) {
      double v = 40 + 90.0 * (x + y) / (rows + cols) + 12 * std::sin(x / 30.0);
      if ((x - 120) * (x - 120) + (y - 110) * (y - 110) < 70 * 70) v = 200 - 0.2 * (y - 110);
      if (x > 230 && x < 340 && y > 40 && y < 150) v = 175;
      image[y + rows * static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(std::clamp(std::round(v + noise(rng)), 0.0, 255.0));
    }
  for (const double lambda : {1.0 / 32, 1.0 / 64}) {
    SCOPED_TRACE(lambda);
    const CutCase c{"Four512x512Ramp", {rows, cols}, four, lambda, false};
    const Problem p = problemOf(c, image.data(), nullptr, c.nbhd());
    const auto serial = run<U8Build>(p, 1, cut);
    Stats first, many;
    EXPECT_EQ(run<U8Build>(p, 2, cut, &first), serial);
    EXPECT_GT(first.parallelCuts, 1);
    EXPECT_EQ(run<U8Build>(p, 16, cut, &many), serial);
    EXPECT_EQ(many.parallelCuts, first.parallelCuts);
    EXPECT_EQ(many.pushes, first.pushes);
    EXPECT_EQ(many.relabels, first.relabels);
  }
}

// The energy of u under the problem (square data term).
double energy(const Problem& p, const std::vector<std::uint8_t>& f,
              const std::vector<std::uint8_t>& u) {
  double e = 0;
  for (std::int64_t z = 0; z < p.slices; ++z)
    for (std::int64_t x = 0; x < p.cols; ++x)
      for (std::int64_t y = 0; y < p.rows; ++y) {
        const std::int64_t k = y + p.rows * (x + p.cols * z);
        const double d = double(u[k]) - double(f[k]);
        e += p.lambda * d * d;
        for (const Column& c : p.columns) {
          const std::int64_t ny = y + c.dy, nx = x + c.dx, nz = z + c.dz;
          if (ny < 0 || ny >= p.rows || nx < 0 || nx >= p.cols || nz < 0 || nz >= p.slices)
            continue;
          const std::int64_t q = ny + p.rows * (nx + p.cols * nz);
          e += c.weight * std::max(0.0, double(u[k]) - double(u[q]));
        }
      }
  return e;
}

// The presets' own weights and a Lambda that is not dyadic: sums are
// rounded, so the parallel flow can settle a near-tie the other way; its
// output must still be a minimiser (the serial one's energy, up to rounding)
// and must not depend on the thread count.
TEST(ParallelCutRounded, GivesAMinimiserThatDoesNotDependOnTheThreadCount) {
  const CutCase cases[] = {
      {"Eight150x140", {150, 140}, [] { return neighborhood(8); }, 0.3, true},
      {"Cube30x28x26", {30, 28, 26}, [] { return neighborhood(26); }, 0.07, false},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = makeScene(c, 255, 5);
    std::vector<std::uint8_t> image(scene.levels.begin(), scene.levels.end());
    const Neighborhood n = c.nbhd();
    const Problem p = problemOf(c, image.data(), nullptr, n);
    const auto serial = run<U8Build>(p, 1, kThreshold);
    const double least = energy(p, image, serial);
    const auto first = run<U8Build>(p, 2, kThreshold);
    EXPECT_NEAR(energy(p, image, first), least, 1e-9 * least);
    for (int threads : kThreadCounts) EXPECT_EQ(run<U8Build>(p, threads, kThreshold), first) << threads;
  }
}

}  // namespace
}  // namespace larch
