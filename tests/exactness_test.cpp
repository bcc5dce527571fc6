// The six builds against the reference of tests/enumeration.h, written from
// the definition of the model alone (the energy below), and against moves of
// sets of pixels where the images are too large to enumerate:
//
//   E(u) = sum over arcs (p -> q) of weight * max(u(p) - u(q), 0)
//        + sum over pixels p of Lambda(p) * (u(p) - f(p))^2,
//
// u ranging over the integer images with values from min(f) to max(f). Where
// several images attain the minimum, the answer is the pointwise smallest.
//
// Every Lambda and weight here is dyadic (0.25, 0.5, 1, 3, ...), so every
// capacity, supply and energy is exact in double precision and the energy
// comparisons are exact. Differences that only the flow tolerance could
// decide (far below 1e-5) do not arise, except in the full-range cases that
// are built to tie exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/embedded_host.h"
#include "network/description.h"
#include "solver/fast.h"
#include "solver/solve.h"
#include "tests/enumeration.h"
#include "tests/support.h"
#include "network/neighborhoods.h"

namespace {

using namespace larch;
using namespace larch::host;
using larch::test::description2d;
using larch::test::description3d;
using larch::test::enumerate;
using larch::test::Reference;
using larch::test::imageValues;
using larch::test::makeDescription;
using larch::test::makeImage;
using larch::test::plugin;
using larch::test::reportedUpdates;

struct Problem {
  std::string name;
  std::vector<int> dims;       // 2 or 3 extents
  std::vector<int> f;          // column-major
  std::vector<double> lambda;  // one value (scalar Lambda) or one per pixel
  Neighborhood nbhd;
};

// The energy of one problem, from plain loops over the image and the
// description.
class Model : public larch::test::Model {
 public:
  explicit Model(const Problem& p) : larch::test::Model(p.dims, p.f, p.lambda, p.nbhd) {}
};

// The smallest of d with 2^d >= levels: the depth of the threshold tree, and
// one more than the number of level splits a run reports.
int depthFor(int levels) {
  int d = 0;
  while ((1 << d) < levels) ++d;
  return d;
}

// ---------------------------------------------------------------- plug-ins

struct Outcome {
  bool ok = false;
  std::string failure;
  std::vector<int> u;
  long updates = -1;
  Stats stats;
  bool plain = false;  // the description is one the compact engine takes
};

struct Variant;
template <class B>
Outcome solveBy(const Problem& p, const Variant& v);

struct Variant {
  const char* plugin;
  mxClassID classId;
  bool map;             // takes a Lambda map (a scalar problem gets a uniform map)
  std::uint32_t offset;  // added to every level, to run uint16 away from 0
  int threads;          // the solver's threads
  Outcome (*solve)(const Problem&, const Variant&);
  bool fast = false;    // through solveFast: the compact engine where it applies
};

// Each build on the serial road and on three threads, then through the one
// entry that takes the compact engine for a plain grid.
const Variant kVariants[] = {
    {"larch_bin", mxLOGICAL_CLASS, false, 0, 1, solveBy<BinBuild>},
    {"larch_u8", mxUINT8_CLASS, false, 0, 1, solveBy<U8Build>},
    {"larch_u16", mxUINT16_CLASS, false, 1000, 1, solveBy<U16Build>},
    {"larch_bin_map", mxLOGICAL_CLASS, true, 0, 1, solveBy<BinMapBuild>},
    {"larch_u8_map", mxUINT8_CLASS, true, 0, 1, solveBy<U8MapBuild>},
    {"larch_u16_map", mxUINT16_CLASS, true, 1000, 1, solveBy<U16MapBuild>},
    {"larch_bin", mxLOGICAL_CLASS, false, 0, 3, solveBy<BinBuild>},
    {"larch_u8", mxUINT8_CLASS, false, 0, 3, solveBy<U8Build>},
    {"larch_u16", mxUINT16_CLASS, false, 1000, 3, solveBy<U16Build>},
    {"larch_bin_map", mxLOGICAL_CLASS, true, 0, 3, solveBy<BinMapBuild>},
    {"larch_u8_map", mxUINT8_CLASS, true, 0, 3, solveBy<U8MapBuild>},
    {"larch_u16_map", mxUINT16_CLASS, true, 1000, 3, solveBy<U16MapBuild>},
    {"larch_bin", mxLOGICAL_CLASS, false, 0, 1, solveBy<BinBuild>, true},
    {"larch_u8", mxUINT8_CLASS, false, 0, 1, solveBy<U8Build>, true},
    {"larch_u16", mxUINT16_CLASS, false, 1000, 1, solveBy<U16Build>, true},
    {"larch_bin_map", mxLOGICAL_CLASS, true, 0, 1, solveBy<BinMapBuild>, true},
    {"larch_u8_map", mxUINT8_CLASS, true, 0, 1, solveBy<U8MapBuild>, true},
    {"larch_u16_map", mxUINT16_CLASS, true, 1000, 1, solveBy<U16MapBuild>, true},
    {"larch_u8", mxUINT8_CLASS, false, 0, 4, solveBy<U8Build>, true},
    {"larch_u16_map", mxUINT16_CLASS, true, 1000, 4, solveBy<U16MapBuild>, true},
};

bool accepts(const Variant& v, const Problem& p) {
  if (!v.map && p.lambda.size() != 1) return false;
  if (v.classId == mxLOGICAL_CLASS)
    return std::all_of(p.f.begin(), p.f.end(), [](int x) { return x == 0 || x == 1; });
  if (v.classId == mxUINT8_CLASS)
    return std::all_of(p.f.begin(), p.f.end(), [](int x) { return x <= 255; });
  return true;
}

// The core's solve() for the build, with the plug-ins' flow tolerance.
template <class B>
Outcome solveBy(const Problem& p, const Variant& v) {
  std::vector<typename B::Pixel> image;
  for (int x : p.f) image.push_back(static_cast<typename B::Pixel>(x + static_cast<int>(v.offset)));
  std::vector<double> map;
  larch::Problem problem;
  problem.rows = p.dims[0];
  problem.cols = p.dims[1];
  problem.slices = p.dims.size() > 2 ? p.dims[2] : 1;
  problem.pixels = image.data();
  if constexpr (B::lambdaMap) {
    for (std::size_t i = 0; i < p.f.size(); ++i)
      map.push_back(p.lambda.size() == 1 ? p.lambda[0] : p.lambda[i]);
    problem.lambdaMap = map.data();
  } else {
    problem.lambda = p.lambda[0];
  }
  Outcome o;
  if (const char* refused = readDescription(p.nbhd.values.data(), p.nbhd.rows, p.nbhd.columns, problem)) {
    o.failure = refused;
    return o;
  }
  problem.eps = flowTolerance(problem);
  std::vector<typename B::Pixel> out(image.size(), 99);
  Options options;
  options.threads = v.threads;
  const Stats stats = v.fast ? larch::solveFast<B>(problem, out.data(), options)
                             : larch::solve<B>(problem, out.data(), options);
  o.stats = stats;
  o.plain = plainGrid(problem);
  for (auto x : out) o.u.push_back(static_cast<int>(x) - static_cast<int>(v.offset));
  o.updates = stats.constant ? 0 : stats.updates;
  o.ok = true;
  return o;
}

// ---------------------------------------------------------------- problems

// Dyadic descriptions. Negated columns may carry other weights than their
// columns: the model takes each column as its own arc.
Neighborhood fourUnit() { return neighborhood(4); }
Neighborhood eightDyadic() {
  return description2d({{1, 1, 0}, {1, -1, 0}, {1, 0, 1}, {1, 0, -1},
                        {0.5, 1, 1}, {0.5, -1, -1}, {0.5, 1, -1}, {0.5, -1, 1}});
}
Neighborhood fourAsymmetric() {
  return description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1}});
}
Neighborhood eightAsymmetric() {
  return description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1},
                        {0.5, 1, 1}, {0.25, -1, -1}, {3, 1, -1}, {0, -1, 1}});
}
// Offsets of length 2, and one pair given twice with other weights.
Neighborhood farAndTwice() {
  return description2d({{1, 0, 2}, {0.5, 0, -2}, {1, 1, 0}, {1, -1, 0}, {0.5, 1, 0}, {0.25, -1, 0}});
}
Neighborhood sixUnit() { return neighborhood(6); }
// The 26-neighbourhood with dyadic weights 1, 1/2, 1/4 by the number of steps.
Neighborhood cubeDyadic() {
  return cubeNeighborhood([](int steps) { return 1.0 / (1 << (steps - 1)); });
}

constexpr double kMap = 0;  // as a Lambda: a random map with zeros

// Random levels lo .. lo + levels - 1 with both ends present, and (kMap) a
// random Lambda map over {0, 0.25, 0.5, 1, 3} with at least one zero.
Problem randomProblem(const std::string& name, std::vector<int> dims, int lo, int levels,
                      double lambda, Neighborhood nbhd, unsigned seed) {
  Problem p;
  p.name = name + "_s" + std::to_string(seed);
  p.dims = std::move(dims);
  const int n = std::accumulate(p.dims.begin(), p.dims.end(), 1, std::multiplies<int>());
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) p.f.push_back(lo + static_cast<int>(rng() % levels));
  p.f[rng() % n] = lo;
  std::size_t top = rng() % n;
  while (p.f[top] == lo && levels > 1) top = (top + 1) % n;
  p.f[top] = lo + levels - 1;
  if (lambda == kMap) {
    static constexpr double kChoices[] = {0, 0.25, 0.5, 1, 3};
    for (int i = 0; i < n; ++i) p.lambda.push_back(kChoices[rng() % 5]);
    p.lambda[rng() % n] = 0;
  } else {
    p.lambda = {lambda};
  }
  p.nbhd = std::move(nbhd);
  return p;
}

struct ProblemRecipe {
  const char* name;
  std::vector<int> dims;
  int lo, levels;
  double lambda;
  Neighborhood (*nbhd)();
  unsigned seeds;
};

std::vector<Problem> makeProblems(const std::vector<ProblemRecipe>& recipes) {
  std::vector<Problem> problems;
  for (const ProblemRecipe& s : recipes)
    for (unsigned seed = 1; seed <= s.seeds; ++seed)
      problems.push_back(randomProblem(s.name, s.dims, s.lo, s.levels, s.lambda, s.nbhd(), seed));
  return problems;
}

// Small enough to enumerate every candidate image.
const std::vector<Problem>& enumeratedProblems() {
  static const std::vector<Problem> problems = makeProblems({
      {"Binary2x2Four", {2, 2}, 0, 2, 0.5, fourUnit, 3},
      {"Binary3x3EightAsymmetric", {3, 3}, 0, 2, 0.25, eightAsymmetric, 3},
      {"Binary4x4EightMap", {4, 4}, 0, 2, kMap, eightDyadic, 2},
      {"Levels4In2x2Four", {2, 2}, 0, 4, 0.5, fourUnit, 3},
      {"Levels4In2x3FourAsymmetric", {2, 3}, 0, 4, 0.25, fourAsymmetric, 3},
      {"Levels4In2x3EightMap", {2, 3}, 0, 4, kMap, eightDyadic, 3},
      {"Levels4From5In2x3Four", {2, 3}, 5, 4, 0.75, fourUnit, 2},
      {"Levels3In3x3EightAsymmetric", {3, 3}, 0, 3, 1, eightAsymmetric, 2},
      {"Levels3In3x3FourAsymmetricMap", {3, 3}, 0, 3, kMap, fourAsymmetric, 2},
      {"Levels3In2x4FarAndTwice", {2, 4}, 0, 3, 0.5, farAndTwice, 2},
      {"Levels5In2x2EightAsymmetric", {2, 2}, 0, 5, 0.25, eightAsymmetric, 2},
      {"Levels8In2x2Four", {2, 2}, 0, 8, 0.5, fourUnit, 2},
      {"Levels9In2x2EightMap", {2, 2}, 0, 9, kMap, eightDyadic, 2},
      {"Volume2x2x2Six", {2, 2, 2}, 0, 3, 0.5, sixUnit, 3},
      {"Volume2x2x2CubeMap", {2, 2, 2}, 0, 3, kMap, cubeDyadic, 2},
      {"Levels3In3x4Four", {3, 4}, 0, 3, 0.5, fourUnit, 1},
      {"Levels3In3x4EightAsymmetricMap", {3, 4}, 0, 3, kMap, eightAsymmetric, 1},
  });
  return problems;
}

// Too big to enumerate; checked with moves of sets of pixels (below).
const std::vector<Problem>& largerProblems() {
  static const std::vector<Problem> problems = makeProblems({
      {"Levels8In4x4Four", {4, 4}, 0, 8, 0.25, fourUnit, 2},
      {"Levels6In4x4EightAsymmetricMap", {4, 4}, 0, 6, kMap, eightAsymmetric, 2},
      {"Levels16In3x5Eight", {3, 5}, 0, 16, 0.5, eightDyadic, 1},
      {"Levels200In4x4Four", {4, 4}, 20, 200, 0.03125, fourUnit, 1},
      {"Volume2x2x4Levels5Six", {2, 2, 4}, 0, 5, 0.5, sixUnit, 1},
  });
  return problems;
}

struct RunParam {
  const std::vector<Problem>* problems;
  std::size_t problem;
  std::size_t variant;
};
void PrintTo(const RunParam& r, std::ostream* os) { *os << (*r.problems)[r.problem].name << " variant " << r.variant; }

std::vector<RunParam> runsOf(const std::vector<Problem>& problems) {
  std::vector<RunParam> runs;
  for (std::size_t i = 0; i < problems.size(); ++i)
    for (std::size_t v = 0; v < std::size(kVariants); ++v)
      if (accepts(kVariants[v], problems[i])) runs.push_back({&problems, i, v});
  return runs;
}

std::string runName(const testing::TestParamInfo<RunParam>& info) {
  const Variant& v = kVariants[info.param.variant];
  return (*info.param.problems)[info.param.problem].name + "_" + v.plugin + "_threads" +
         std::to_string(v.threads) + (v.fast ? "_fast" : "");
}

// ---------------------------------------------------------------- enumeration

class EnumeratedExactness : public testing::TestWithParam<RunParam> {};

TEST_P(EnumeratedExactness, ReturnsTheSmallestMinimiser) {
  const Problem& problem = (*GetParam().problems)[GetParam().problem];
  const Model model(problem);
  static std::map<std::size_t, Reference> references;
  auto found = references.find(GetParam().problem);
  if (found == references.end()) found = references.emplace(GetParam().problem, enumerate(model)).first;
  const Reference& reference = found->second;

  const Variant& v = kVariants[GetParam().variant];
  const Outcome o = v.solve(problem, v);
  ASSERT_TRUE(o.ok) << o.failure;
  EXPECT_EQ(model.energy(o.u), reference.minimum);
  EXPECT_EQ(o.u, reference.smallest);
  EXPECT_EQ(o.updates, depthFor(model.hi() - model.lo() + 1) - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EnumeratedExactness, testing::ValuesIn(runsOf(enumeratedProblems())),
                         runName);

// ---------------------------------------------------------------- set moves

// E is a sum of terms w * max(a - b, 0) and of convex functions of single
// pixels, restricted to a box: an L-natural-convex function. For such a
// function u is a global minimiser exactly when no move u + 1_X or u - 1_X
// (X a non-empty set of pixels, the result still in the box) lowers the
// energy, and the minimisers are closed under discrete midpoints, so a
// minimiser is the pointwise smallest one exactly when every u - 1_X has a
// strictly higher energy. The test is exhaustive over X for up to 16 pixels.
// Either failure names a concrete image that beats or ties below the output,
// which is a fault whatever the theory. Random images in the box add a check
// of the energy that does not lean on the theory at all.
std::string checkByMoves(const Model& m, const std::vector<int>& u) {
  const double eu = m.energy(u);
  const std::size_t n = m.pixels();
  std::vector<int> v(n);
  for (std::uint32_t mask = 1; mask < (1u << n); ++mask) {
    for (int sign : {+1, -1}) {
      bool inBox = true;
      for (std::size_t i = 0; i < n; ++i) {
        v[i] = u[i] + (mask >> i & 1u ? sign : 0);
        inBox = inBox && v[i] >= m.lo() && v[i] <= m.hi();
      }
      if (!inBox) continue;
      const double ev = m.energy(v);
      if (ev < eu) return "a move of set " + std::to_string(mask) + " lowers the energy";
      if (sign < 0 && ev == eu) return "a move of set " + std::to_string(mask) + " down ties";
    }
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 4000; ++trial) {
    for (std::size_t i = 0; i < n; ++i) {
      const int spread = m.hi() - m.lo() + 1;
      v[i] = trial % 2 ? m.lo() + static_cast<int>(rng() % spread)
                       : std::clamp(u[i] + static_cast<int>(rng() % 5) - 2, m.lo(), m.hi());
    }
    if (m.energy(v) < eu) return "random image " + std::to_string(trial) + " has a lower energy";
  }
  return "";
}

class LargerExactness : public testing::TestWithParam<RunParam> {};

TEST_P(LargerExactness, NoSetMoveImprovesOrTiesBelow) {
  const Problem& problem = (*GetParam().problems)[GetParam().problem];
  const Model model(problem);
  const Variant& v = kVariants[GetParam().variant];
  const Outcome o = v.solve(problem, v);
  ASSERT_TRUE(o.ok) << o.failure;
  static std::map<std::pair<std::size_t, std::vector<int>>, std::string> verdicts;
  auto key = std::make_pair(GetParam().problem, o.u);
  auto found = verdicts.find(key);
  if (found == verdicts.end()) found = verdicts.emplace(key, checkByMoves(model, o.u)).first;
  EXPECT_EQ(found->second, "");
  EXPECT_EQ(o.updates, depthFor(model.hi() - model.lo() + 1) - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, LargerExactness, testing::ValuesIn(runsOf(largerProblems())), runName);

// ---------------------------------------------------------------- full ranges

// Images whose minimiser follows from a short argument, over the full level
// range of each image class.
//
// Dominant fidelity: with the unit 4-neighbourhood every pixel has at most 8
// incident arcs of weight 1, so changing pixel p by d_p changes the arc terms by
// at least -8 |d_p|, while the fidelity grows by Lambda d_p^2. With Lambda = 16,
// 16 d^2 - 8 |d| > 0 for every d != 0: the input itself is the only minimiser.
//
// Dominant smoothing: a non-constant image has two neighbours that differ,
// which costs at least 1, while the constant c costs Lambda * sum (c - f)^2,
// below 1 for the Lambdas used. So the minimiser is the constant nearest the
// mean; a mean of k + 0.5 ties k and k + 1 exactly, and the smaller one wins.

struct FullRangeCase {
  const char* name;
  const char* plugin;
  mxClassID classId;
  std::vector<int> dims;
  std::vector<std::uint32_t> f;
  double lambda;
  std::vector<std::uint32_t> expected;  // empty: the input itself
  int updates;
};

// gtest would otherwise print the case's raw bytes, padding included.
void PrintTo(const FullRangeCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint32_t> shuffledRange(std::uint32_t count, std::uint32_t step, unsigned seed) {
  std::vector<std::uint32_t> f(count);
  for (std::uint32_t i = 0; i < count; ++i) f[i] = i * step;
  std::shuffle(f.begin(), f.end(), std::mt19937(seed));
  return f;
}

std::vector<std::uint32_t> halfOnes(std::size_t count, unsigned seed) {
  std::vector<std::uint32_t> f(count, 0);
  std::fill(f.begin(), f.begin() + count / 2, 1u);
  std::shuffle(f.begin(), f.end(), std::mt19937(seed));
  return f;
}

std::vector<FullRangeCase> fullRangeCases() {
  const auto u8 = shuffledRange(256, 1, 3);         // every level 0 .. 255 once, mean 127.5
  const auto u16 = shuffledRange(256, 257, 4);      // 0, 257, ..., 65535, mean 32767.5
  const auto bits = halfOnes(64, 5);                // 32 ones and 32 zeros, mean 0.5
  const double tiny8 = std::ldexp(1.0, -30);        // 256 * 255^2 * 2^-30 < 1
  const double tiny16 = std::ldexp(1.0, -42);       // 256 * 65535^2 * 2^-42 < 1
  const double tinyBit = std::ldexp(1.0, -10);      // 64 * 1 * 2^-10 < 1
  return {
      {"Uint8InputKept", "larch_u8", mxUINT8_CLASS, {16, 16}, u8, 16, {}, 7},
      {"Uint8MapInputKept", "larch_u8_map", mxUINT8_CLASS, {16, 16}, u8, 16, {}, 7},
      {"Uint8TiesToLowerConstant", "larch_u8", mxUINT8_CLASS, {16, 16}, u8, tiny8,
       std::vector<std::uint32_t>(256, 127), 7},
      {"Uint16InputKept", "larch_u16", mxUINT16_CLASS, {16, 16}, u16, 16, {}, 15},
      {"Uint16MapInputKept", "larch_u16_map", mxUINT16_CLASS, {16, 16}, u16, 16, {}, 15},
      {"Uint16TiesToLowerConstant", "larch_u16", mxUINT16_CLASS, {16, 16}, u16, tiny16,
       std::vector<std::uint32_t>(256, 32767), 15},
      {"LogicalInputKept", "larch_bin", mxLOGICAL_CLASS, {8, 8}, bits, 16, {}, 0},
      {"LogicalMapInputKept", "larch_bin_map", mxLOGICAL_CLASS, {8, 8}, bits, 16, {}, 0},
      {"LogicalTiesToFalse", "larch_bin", mxLOGICAL_CLASS, {8, 8}, bits, tinyBit,
       std::vector<std::uint32_t>(64, 0), 0},
      {"LogicalMapTiesToFalse", "larch_bin_map", mxLOGICAL_CLASS, {8, 8}, bits, tinyBit,
       std::vector<std::uint32_t>(64, 0), 0},
  };
}

class FullRange : public testing::TestWithParam<FullRangeCase> {};

TEST_P(FullRange, ReturnsTheKnownMinimiser) {
  const FullRangeCase& c = GetParam();
  Array image = makeImage(c.classId, c.dims, c.f);
  Array lambda;
  if (std::string(c.plugin).find("_map") != std::string::npos) {
    lambda = makeArray(mxDOUBLE_CLASS, c.dims);
    std::fill_n(dataOf<double>(lambda), c.f.size(), c.lambda);
  } else {
    lambda = makeScalar(c.lambda);
  }
  Array description = makeDescription(fourUnit());
  CallResult r = plugin(c.plugin).call(1, {image.get(), lambda.get(), description.get()});
  ASSERT_FALSE(r.raisedError) << r.error;
  ASSERT_TRUE(r.outputs[0]) << r.console;
  EXPECT_EQ(r.outputs[0]->classId, c.classId);
  EXPECT_EQ(imageValues(r.outputs[0]), c.expected.empty() ? c.f : c.expected);
  EXPECT_EQ(reportedUpdates(r.console), c.updates);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullRange, testing::ValuesIn(fullRangeCases()),
                         [](const testing::TestParamInfo<FullRangeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- roads

// The one entry against the network road on every problem of both tables:
// the same output and every counter, whichever engine the description sends
// it to.
class RoadAgreement : public testing::TestWithParam<RunParam> {};

TEST_P(RoadAgreement, FastEntryGivesTheNetworkRoad) {
  const Problem& problem = (*GetParam().problems)[GetParam().problem];
  const Variant& fast = kVariants[GetParam().variant];
  Variant network = fast;
  network.fast = false;
  network.threads = 1;
  const Outcome a = fast.solve(problem, fast), b = network.solve(problem, network);
  ASSERT_TRUE(a.ok && b.ok) << a.failure << b.failure;
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(larch::test::workOf(a.stats), larch::test::workOf(b.stats));
  EXPECT_EQ(a.stats.arcCount, b.stats.arcCount);
}

std::vector<RunParam> fastRunsOf(const std::vector<Problem>& problems) {
  std::vector<RunParam> runs;
  for (const RunParam& r : runsOf(problems))
    if (kVariants[r.variant].fast) runs.push_back(r);
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Enumerated, RoadAgreement,
                         testing::ValuesIn(fastRunsOf(enumeratedProblems())), runName);
INSTANTIATE_TEST_SUITE_P(Larger, RoadAgreement, testing::ValuesIn(fastRunsOf(largerProblems())),
                         runName);

// Which descriptions the compact engine takes: the presets, and unequal pair
// weights or long steps; not a doubled column, a zero weight (an arc that only
// its reverse can open), a missing negation or the zero step. Any other
// problem goes to the network road.
TEST(RoadAgreement, PlainGridIsDecidedByTheColumns) {
  struct Case {
    const char* name;
    Neighborhood nbhd;
    bool plain;
  };
  const Case cases[] = {
      {"four", neighborhood(4), true},
      {"eight", neighborhood(8), true},
      {"six", neighborhood(6), true},
      {"cube", neighborhood(26), true},
      {"asymmetric", fourAsymmetric(), true},
      {"longSteps", description2d({{1, 0, 5}, {0.5, 0, -5}, {1, 7, 0}, {1, -7, 0}}), true},
      {"doubled", farAndTwice(), false},
      {"zeroWeight", eightAsymmetric(), false},
      {"zeroStep", description2d({{1, 1, 0}, {1, -1, 0}, {1, 0, 0}}), false},
  };
  for (const Case& c : cases) {
    larch::Problem problem;
    problem.rows = 9;
    problem.cols = 8;
    problem.slices = c.nbhd.rows == 5 ? 3 : 1;
    problem.eps = 1e-5;
    ASSERT_EQ(readColumns(c.nbhd.values.data(), c.nbhd.rows, c.nbhd.columns, problem), nullptr)
        << c.name;
    EXPECT_EQ(plainGrid(problem), c.plain) << c.name;
  }
  larch::Problem problem;
  problem.rows = problem.cols = 4;
  problem.columns = {{1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, -1, 0}};
  problem.eps = 1e-5;
  EXPECT_FALSE(plainGrid(problem)) << "a column without its negation";
  problem.columns.push_back({1, -1, 0, 0});
  EXPECT_TRUE(plainGrid(problem));
  problem.eps = -1;
  EXPECT_FALSE(plainGrid(problem)) << "a negative tolerance";
  problem.eps = 1e-5;
  problem.rows = 0;
  EXPECT_FALSE(plainGrid(problem)) << "no pixel";
}

}  // namespace
