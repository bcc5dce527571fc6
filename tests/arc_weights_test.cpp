// A weight for every arc: the capacity of column k's arc out of pixel p is
// arcWeights[k * pixels + p] instead of the column's weight, so that
//
//   E(u) = sum over arcs (p -> q) of w(p, k) * max(u(p) - u(q), 0) + data term.
//
// Checked against the columns' own answer where the weights agree with
// them, against two separate solves where a line of zeros cuts the image,
// against enumeration on tiny images and against one minimum cut per
// threshold by an independent max-flow code on larger ones. Weights and
// Lambdas are dyadic, so every energy and capacity is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/description.h"
#include "network/neighborhoods.h"
#include "solver/arguments.h"
#include "solver/solve.h"
#include "tests/cut_cases.h"
#include "tests/enumeration.h"
#include "tests/support.h"

namespace {

using namespace larch;
using larch::test::description2d;

using U8L1 = AbsoluteBuild<PixelKind::u8, false>;
using U8MapL1 = AbsoluteBuild<PixelKind::u8, true>;
using U16MapL1 = AbsoluteBuild<PixelKind::u16, true>;

using Case = test::CutCase;
using test::forEachArc;
using test::minCutReference;
using test::pixelsOf;
using test::randomDyadic;
using test::randomLevels;
using test::solveCase;
using test::Solved;

// Weights of every arc, the unused entries (steps leaving the image) set to
// junk that must change nothing.
std::vector<double> columnWeights(const std::vector<int>& dims, const Neighborhood& n) {
  const int pixels = pixelsOf(dims);
  std::vector<double> w(static_cast<std::size_t>(n.columns) * pixels, 1e-200);
  forEachArc(dims, n, [&](int k, int p, int) { w[std::size_t(k) * pixels + p] = n.values[std::size_t(k) * n.rows + 1]; });
  return w;
}

std::vector<double> randomArcWeights(const std::vector<int>& dims, const Neighborhood& n, unsigned seed) {
  return randomDyadic(static_cast<std::size_t>(n.columns) * pixelsOf(dims), seed);
}

const Neighborhood& cube() {
  static const Neighborhood n = cubeNeighborhood([](int steps) { return steps == 1 ? 1.0 : steps == 2 ? 0.5 : 0.25; });
  return n;
}

// Images with shape: blocks of levels with noise on top.
std::vector<int> blocks(const std::vector<int>& dims, int levels, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(0, levels - 1), coin(0, 4);
  std::vector<int> f(pixelsOf(dims));
  for (int q = 0; q < int(f.size()); ++q) {
    const int y = q % dims[0], x = q / dims[0] % dims[1], z = q / dims[0] / dims[1];
    f[q] = coin(rng) == 0 ? level(rng) : (y / 5 + x / 4 + z / 3) * 3 % levels;
  }
  f[0] = 0, f[1] = levels - 1;
  return f;
}

// ------------------------------------------------ the columns' own weights

// Weights equal to the columns' give the columns' answer bit for bit, with
// the same counters, the weights of arcs that leave the image unused (the
// compact engine answers the plain grids without them).
TEST(ArcWeights, EqualToTheColumnsGiveTheColumnsAnswer) {
  const Neighborhood eight = neighborhood(8);
  std::vector<Case> cases = {
      {"4", {37, 29}, blocks({37, 29}, 40, 1), {0.125}, neighborhood(4), {}},
      {"8", {30, 33}, blocks({30, 33}, 200, 2), {0.0625}, eight, {}},
      {"6", {12, 10, 9}, blocks({12, 10, 9}, 30, 3), {0.25}, neighborhood(6), {}},
      {"26", {9, 11, 8}, blocks({9, 11, 8}, 60, 4), {0.5}, neighborhood(26), {}},
      {"asymmetric", {20, 18}, blocks({20, 18}, 16, 5), {0.25},
       description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 2}, {2, 0, -2}}), {}},
  };
  for (Case& c : cases) {
    Case weighted = c;
    weighted.weights = columnWeights(c.dims, c.nbhd);
    for (int threads : {1, 4}) {
      const std::string where = c.name + " on " + std::to_string(threads) + " threads";
      auto same = [&](const Solved& plain, const Solved& arcs, const char* build) {
        EXPECT_EQ(arcs.u, plain.u) << build << " " << where;
        EXPECT_EQ(arcs.stats.pushes, plain.stats.pushes) << build << " " << where;
        EXPECT_EQ(arcs.stats.relabels, plain.stats.relabels) << build << " " << where;
        EXPECT_EQ(arcs.stats.gaps, plain.stats.gaps) << build << " " << where;
        EXPECT_EQ(arcs.stats.gapNodes, plain.stats.gapNodes) << build << " " << where;
        EXPECT_EQ(arcs.stats.arcCount, plain.stats.arcCount) << build << " " << where;
      };
      same(solveCase<U8Build>(c, threads), solveCase<U8Build>(weighted, threads), "u8");
      same(solveCase<U16MapBuild>(c, threads, 60000), solveCase<U16MapBuild>(weighted, threads, 60000),
           "u16 map");
      same(solveCase<U8MapL1>(c, threads), solveCase<U8MapL1>(weighted, threads), "u8 map L1");
    }
  }
}

// ------------------------------------------------------- a line of zeros

// The part of an image of the given extents that lies from start to start +
// extent along the axis: its levels, as a case of its own.
Case part(const Case& whole, int axis, int start, int extent) {
  Case c = whole;
  c.name = whole.name + " part";
  c.dims[axis] = extent;
  c.f.clear();
  c.weights.clear();
  const int rows = whole.dims[0], cols = whole.dims[1];
  for (int q = 0; q < pixelsOf(c.dims); ++q) {
    int at[3] = {q % c.dims[0], q / c.dims[0] % c.dims[1], q / c.dims[0] / c.dims[1]};
    at[axis] += start;
    c.f.push_back(whole.f[at[0] + rows * (at[1] + cols * at[2])]);
  }
  return c;
}

// Every arc between the two sides of a cut along one axis weighs 0: the two
// sides are two problems, each solved alone.
TEST(ArcWeights, ALineOfZerosSolvesTheTwoSidesAlone) {
  struct Split {
    Case whole;
    int axis, at;  // the sides are [0, at) and [at, extent) along axis
  };
  std::vector<Split> splits = {
      {{"rows 8", {13, 11}, blocks({13, 11}, 24, 6), {0.25}, neighborhood(8), {}}, 0, 5},
      {{"columns 4", {9, 14}, blocks({9, 14}, 12, 7), {0.5}, neighborhood(4), {}}, 1, 8},
      {{"slices 26", {6, 7, 8}, blocks({6, 7, 8}, 10, 8), {0.5}, cube(), {}}, 2, 3},
  };
  for (Split& s : splits) {
    Case& c = s.whole;
    c.weights = columnWeights(c.dims, c.nbhd);
    const int pixels = pixelsOf(c.dims);
    const int rows = c.dims[0], cols = c.dims[1];
    forEachArc(c.dims, c.nbhd, [&](int k, int p, int q) {
      const int a[3] = {p % rows, p / rows % cols, p / rows / cols};
      const int b[3] = {q % rows, q / rows % cols, q / rows / cols};
      if ((a[s.axis] < s.at) != (b[s.axis] < s.at)) c.weights[std::size_t(k) * pixels + p] = 0;
    });
    const Case low = part(c, s.axis, 0, s.at);
    const Case high = part(c, s.axis, s.at, c.dims[s.axis] - s.at);
    for (int threads : {1, 3}) {
      const std::vector<int> u = solveCase<U8Build>(c, threads).u;
      const std::vector<int> lowU = solveCase<U8Build>(low, threads).u;
      const std::vector<int> highU = solveCase<U8Build>(high, threads).u;
      const std::vector<int> uL1 = solveCase<U8L1>(c, threads).u;
      const std::vector<int> lowL1 = solveCase<U8L1>(low, threads).u;
      const std::vector<int> highL1 = solveCase<U8L1>(high, threads).u;
      for (int q = 0; q < pixels; ++q) {
        int at[3] = {q % rows, q / rows % cols, q / rows / cols};
        const bool below = at[s.axis] < s.at;
        const Case& side = below ? low : high;
        if (!below) at[s.axis] -= s.at;
        const int r = at[0] + side.dims[0] * (at[1] + side.dims[1] * at[2]);
        EXPECT_EQ(u[q], (below ? lowU : highU)[r]) << c.name << " L2, pixel " << q;
        EXPECT_EQ(uL1[q], (below ? lowL1 : highL1)[r]) << c.name << " L1, pixel " << q;
      }
    }
  }
}

// ------------------------------------------------------------ enumeration

std::vector<Case> tinyCases() {
  std::vector<Case> cases;
  const Neighborhood eight = neighborhood(8);
  const double scalars[] = {0.25, 0.5, 1, 2};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const double lambda = scalars[seed % 4];
    const std::string tag = std::to_string(seed);
    cases.push_back({"2-D 4 " + tag, {2, 3}, randomLevels(6, 4, seed), {lambda}, neighborhood(4),
                     randomArcWeights({2, 3}, neighborhood(4), seed)});
    cases.push_back({"2-D 8 " + tag, {3, 2}, randomLevels(6, 4, seed + 10), {lambda}, eight,
                     randomArcWeights({3, 2}, eight, seed + 10)});
    cases.push_back({"2-D 4 map " + tag, {2, 3}, randomLevels(6, 4, seed + 20), randomDyadic(6, seed),
                     neighborhood(4), randomArcWeights({2, 3}, neighborhood(4), seed + 20)});
    cases.push_back({"3-D 6 " + tag, {2, 2, 2}, randomLevels(8, 3, seed + 30), {lambda}, neighborhood(6),
                     randomArcWeights({2, 2, 2}, neighborhood(6), seed + 30)});
    cases.push_back({"3-D 26 map " + tag, {2, 2, 2}, randomLevels(8, 3, seed + 40), randomDyadic(8, seed + 50),
                     cube(), randomArcWeights({2, 2, 2}, cube(), seed + 40)});
  }
  return cases;
}

template <class B>
void checkAgainstEnumeration(bool absolute, int offset) {
  for (const Case& c : tinyCases()) {
    if (!B::lambdaMap && c.lambda.size() > 1) continue;
    const test::Model model(c.dims, c.f, c.lambda, c.nbhd, absolute, c.weights);
    const test::Reference best = test::enumerate(model);
    const std::vector<int> u = solveCase<B>(c, 1, offset).u;
    EXPECT_EQ(u, best.smallest) << B::pluginName() << (absolute ? " L1: " : " L2: ") << c.name;
    EXPECT_EQ(model.energy(u), best.minimum) << B::pluginName() << ": " << c.name;
  }
}

TEST(ArcWeights, AsymmetricWeightsMatchEnumeration) {
  checkAgainstEnumeration<U8Build>(false, 0);
  checkAgainstEnumeration<U8MapBuild>(false, 0);
  checkAgainstEnumeration<U16MapBuild>(false, 65000);
  checkAgainstEnumeration<U8L1>(true, 0);
  checkAgainstEnumeration<U16MapL1>(true, 65000);
  // Two-level images through the 1-bit builds.
  for (const Case& c : tinyCases()) {
    Case binary = c;
    for (int& x : binary.f) x = x % 2;
    binary.f[0] = 0, binary.f[1] = 1;
    const test::Model model(binary.dims, binary.f, binary.lambda, binary.nbhd, false, binary.weights);
    EXPECT_EQ(solveCase<BinMapBuild>(binary, 1).u, test::enumerate(model).smallest) << "1-bit " << c.name;
  }
}

// ---------------------------------------------------------------- min cuts

std::vector<Case> largerCases() {
  std::vector<Case> cases;
  const std::vector<int> plane{34, 31}, volume{11, 9, 8};
  cases.push_back({"2-D 8", plane, blocks(plane, 20, 11), {0.25}, neighborhood(8),
                   randomArcWeights(plane, neighborhood(8), 11)});
  cases.push_back({"2-D 4 map", plane, blocks(plane, 12, 12), randomDyadic(34 * 31, 12, false),
                   neighborhood(4), randomArcWeights(plane, neighborhood(4), 12)});
  cases.push_back({"3-D 6", volume, blocks(volume, 10, 13), {0.5}, neighborhood(6),
                   randomArcWeights(volume, neighborhood(6), 13)});
  cases.push_back({"3-D 26 map", volume, blocks(volume, 8, 14), randomDyadic(11 * 9 * 8, 14, false), cube(),
                   randomArcWeights(volume, cube(), 14)});
  return cases;
}

TEST(ArcWeights, MatchAMinimumCutPerThreshold) {
  for (const Case& c : largerCases()) {
    const std::vector<int> square = minCutReference(c, false), absolute = minCutReference(c, true);
    if (c.lambda.size() == 1) {
      EXPECT_EQ(solveCase<U8Build>(c, 1).u, square) << c.name;
      EXPECT_EQ(solveCase<U8L1>(c, 1).u, absolute) << c.name << " L1";
    }
    EXPECT_EQ(solveCase<U16MapBuild>(c, 1, 30000, false).u, square) << c.name << " 16-bit map";
    EXPECT_EQ(solveCase<U8MapL1>(c, 2).u, absolute) << c.name << " map L1";
  }
}

TEST(ArcWeights, SameAnswerOnOneToSixteenThreads) {
  for (const Case& c : largerCases()) {
    const Solved serial = solveCase<U8MapBuild>(c, 1);
    for (int threads : {2, 3, 5, 8, 16}) {
      const Solved run = solveCase<U8MapBuild>(c, threads);
      EXPECT_EQ(run.u, serial.u) << c.name << " on " << threads << " threads";
      EXPECT_EQ(run.stats.pushes, serial.stats.pushes) << c.name << " on " << threads << " threads";
    }
  }
}

// ------------------------------------------------------------ tolerance

// The tolerance follows the smallest weight of an arc that exists: a tiny
// weight kept on an arc inside the image must stay a capacity, one on a
// step that leaves the image is never used and changes nothing.
TEST(ArcWeights, ToleranceFollowsTheSmallestArcInside) {
  std::vector<std::uint8_t> image(12, 0);
  Problem problem;
  problem.rows = 3;
  problem.cols = 4;
  problem.pixels = image.data();
  problem.lambda = 1;
  const Neighborhood four = neighborhood(4);
  ASSERT_EQ(readDescription(four.values.data(), four.rows, four.columns, problem), nullptr);
  std::vector<double> weights(4 * 12, 1);
  problem.arcWeights = weights.data();
  EXPECT_EQ(flowTolerance(problem), 1e-5);
  // Column 0 steps +1 along the rows: pixel 2 (row 2) has no such arc.
  weights[2] = 1e-9;
  EXPECT_EQ(flowTolerance(problem), 1e-5);
  weights[1] = 1e-9;
  EXPECT_DOUBLE_EQ(flowTolerance(problem), 1e-11);
  weights[1] = 0;  // no arc: ignored like a zero column
  EXPECT_EQ(flowTolerance(problem), 1e-5);
}

// A pixel without Lambda leans on its neighbours only, through arcs far
// lighter than the tolerance the map alone would give (1e-5): with the
// tolerance following them, the cut sees them and the dark pixel is filled.
TEST(ArcWeights, TinyWeightsStillCount) {
  Case c{"tiny", {3, 3}, {3, 3, 3, 3, 0, 3, 3, 3, 3}, {1, 1, 1, 1, 0, 1, 1, 1, 1}, neighborhood(4), {}};
  c.weights.assign(4 * 9, std::ldexp(1.0, -30));
  const test::Model model(c.dims, c.f, c.lambda, c.nbhd, false, c.weights);
  const std::vector<int> u = solveCase<U8MapBuild>(c, 1).u;
  EXPECT_EQ(u, test::enumerate(model).smallest);
  EXPECT_EQ(u[4], 3);
}

// ---------------------------------------------------------------- refusals

TEST(ArcWeights, FrontDoorRefusesBadWeights) {
  std::vector<std::uint8_t> image(6, 1);
  image[0] = 0;
  const Neighborhood four = neighborhood(4);
  const double lambda = 1;
  struct Bad {
    std::string name;
    std::vector<std::int64_t> extents;
    bool isDouble;
    double value;  // written at element 5
    Rule rule;
    const char* message;
  };
  const char* const shape =
      "The arc weights must have the image's extents and then one more, the number of columns of the "
      "neighborhood description.";
  const char* const values = "The arc weights must be non-negative finite values.";
  const std::vector<Bad> cases = {
      {"no column axis", {2, 3}, true, 1, Rule::extents, shape},
      {"too few columns", {2, 3, 3}, true, 1, Rule::extents, shape},
      {"axes swapped", {3, 2, 4}, true, 1, Rule::extents, shape},
      {"columns first", {4, 2, 3}, true, 1, Rule::extents, shape},
      {"not double", {2, 3, 4}, false, 1, Rule::type, "The arc weights must be of class double."},
      {"negative", {2, 3, 4}, true, -0.5, Rule::value, values},
      {"NaN", {2, 3, 4}, true, std::nan(""), Rule::value, values},
      {"infinite", {2, 3, 4}, true, HUGE_VAL, Rule::value, values},
      {"too large", {2, 3, 4}, true, 1e301, Rule::value, "The arc weights must lie between 0 and 1e+300."},
  };
  for (const Bad& bad : cases) {
    std::vector<double> weights(24, 1);
    weights[5] = bad.value;
    CallArguments call;
    call.imageKind = PixelKind::u8;
    call.image.isDouble = false;
    call.image.extents = {2, 3};
    call.image.values = image.data();
    call.lambda.extents = {1, 1};
    call.lambda.values = &lambda;
    call.description.extents = {four.rows, four.columns};
    call.description.values = four.values.data();
    call.arcWeights.isDouble = bad.isDouble;
    call.arcWeights.extents = bad.extents;
    call.arcWeights.values = weights.data();
    const Admission admission = admit(PixelKind::u8, false, call, {});
    ASSERT_TRUE(admission.refusal.has_value()) << bad.name;
    EXPECT_EQ(admission.refusal->argument, Argument::arcWeights) << bad.name;
    EXPECT_EQ(admission.refusal->rule, bad.rule) << bad.name;
    EXPECT_STREQ(admission.refusal->message, bad.message) << bad.name;

    // A problem made by hand with such values is refused before any work.
    if (bad.rule == Rule::value) {
      Problem problem;
      problem.rows = 2;
      problem.cols = 3;
      problem.pixels = image.data();
      problem.lambda = 1;
      ASSERT_EQ(readDescription(four.values.data(), four.rows, four.columns, problem), nullptr);
      problem.arcWeights = weights.data();
      problem.eps = 1e-5;
      std::vector<std::uint8_t> out(6);
      EXPECT_THROW(solve<U8Build>(problem, out.data()), std::invalid_argument) << bad.name;
    }
  }
}

// Good weights pass the front door into the problem, its tolerance counted
// with them.
TEST(ArcWeights, FrontDoorAdmitsGoodWeights) {
  std::vector<std::uint8_t> image(8, 1);
  image[0] = 0;
  const Neighborhood six = neighborhood(6);
  const double lambda = 1;
  std::vector<double> weights(6 * 8, 2);
  weights[0] = 1e-7;  // column 0 steps +1 along the rows: pixel 0 has that arc
  CallArguments call;
  call.imageKind = PixelKind::u8;
  call.image.isDouble = false;
  call.image.extents = {2, 2, 2};
  call.image.values = image.data();
  call.lambda.extents = {1, 1};
  call.lambda.values = &lambda;
  call.description.extents = {six.rows, six.columns};
  call.description.values = six.values.data();
  call.arcWeights.extents = {2, 2, 2, 6};
  call.arcWeights.values = weights.data();
  const Admission admission = admit(PixelKind::u8, false, call, {});
  ASSERT_FALSE(admission.refusal.has_value()) << admission.refusal->message;
  EXPECT_EQ(admission.problem.arcWeights, weights.data());
  EXPECT_DOUBLE_EQ(admission.problem.eps, 1e-9);
}

}  // namespace
