// The absolute data term (TV-L1):
//
//   E(u) = sum over arcs (p -> q) of weight * max(u(p) - u(q), 0)
//        + sum over pixels p of Lambda(p) * |u(p) - f(p)|,
//
// against the enumeration of tests/enumeration.h on tiny images and, on larger
// ones, against one minimum cut per threshold found by an independent max-flow
// code. TV-L1 ties often (a pixel's data term changes by Lambda per level, so a
// set of pixels whose boundary weighs as much as its Lambdas may go either
// way), and the answer must be the pointwise smallest minimiser. Lambdas and
// weights are dyadic, so every energy and capacity is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "network/neighborhoods.h"
#include "tests/cut_cases.h"
#include "tests/enumeration.h"
#include "tests/support.h"

namespace {

using namespace larch;
using larch::test::description2d;

using Case = larch::test::CutCase;
using larch::test::minCutReference;
using larch::test::randomDyadic;
using larch::test::randomLevels;

// The core's answer for the build; fast: through the roads' entry.
template <class B>
std::vector<int> solveAbsolute(const Case& c, int threads, int offset = 0, bool fast = false) {
  return larch::test::solveCase<B>(c, threads, offset, fast).u;
}

// The 8-neighbourhood with the diagonals at half weight: dyadic, unlike the
// preset's.
Neighborhood eightWithHalfDiagonals() {
  return description2d({{1, 1, 0}, {1, -1, 0}, {1, 0, 1}, {1, 0, -1},
                        {0.5, 1, 1}, {0.5, -1, -1}, {0.5, 1, -1}, {0.5, -1, 1}});
}

// Tiny problems: the plain and the tying ones. A lone bright pixel in the
// 4-neighbourhood with Lambda 4 weighs its boundary (4) against its data
// term (4) exactly; a 2 x 2 block with Lambda 1 does the same with its
// boundary of 4 against its four pixels.
std::vector<Case> tinyCases() {
  std::vector<Case> cases;
  cases.push_back({"lone pixel tie", {3, 3}, {0, 0, 0, 0, 2, 0, 0, 0, 0}, {4}, neighborhood(4)});
  cases.push_back({"lone pixel kept", {3, 3}, {0, 0, 0, 0, 2, 0, 0, 0, 0}, {4.5}, neighborhood(4)});
  cases.push_back({"dark pixel tie", {3, 3}, {2, 2, 2, 2, 0, 2, 2, 2, 2}, {4}, neighborhood(4)});
  cases.push_back({"block tie", {2, 4}, {0, 0, 3, 3, 3, 3, 0, 0}, {1}, neighborhood(4)});
  cases.push_back({"two halves tie", {2, 4}, {0, 0, 0, 0, 1, 1, 1, 1}, {1}, neighborhood(4)});
  cases.push_back({"asymmetric", {2, 3}, {0, 3, 1, 2, 0, 3}, {0.5},
                   description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1}})});
  const Neighborhood eight = eightWithHalfDiagonals();
  const Neighborhood cube = larch::cubeNeighborhood([](int steps) { return steps == 1 ? 1.0 : 0.25; });
  const double scalars[] = {0.25, 0.5, 1, 2};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const double lambda = scalars[seed % 4];
    const std::string tag = std::to_string(seed);
    cases.push_back({"random 2-D 4 " + tag, {2, 3}, randomLevels(6, 4, seed), {lambda}, neighborhood(4)});
    cases.push_back({"random 2-D 8 " + tag, {3, 2}, randomLevels(6, 4, seed + 10), {lambda}, eight});
    cases.push_back({"random 2-D map " + tag, {2, 3}, randomLevels(6, 4, seed + 20),
                     randomDyadic(6, seed), neighborhood(4)});
    cases.push_back({"random 3-D 6 " + tag, {2, 2, 2}, randomLevels(8, 3, seed + 30), {lambda},
                     neighborhood(6)});
    cases.push_back({"random 3-D 26 " + tag, {2, 2, 2}, randomLevels(8, 3, seed + 40),
                     randomDyadic(8, seed + 50), cube});
  }
  return cases;
}

// Every build, scalar Lambda and map, against enumeration. The logical
// builds see the two-level cases only; the 16-bit ones see the levels moved
// up to where a wrong rounding of a large threshold would show.
template <class B>
void checkAgainstEnumeration(int offset) {
  for (const Case& c : tinyCases()) {
    const bool twoLevel = *std::max_element(c.f.begin(), c.f.end()) <= 1;
    if (B::kind == PixelKind::logical && (!twoLevel || offset != 0)) continue;
    if (!B::lambdaMap && c.lambda.size() > 1) continue;
    const larch::test::Model model(c.dims, c.f, c.lambda, c.nbhd, true);
    const larch::test::Reference best = larch::test::enumerate(model);
    const std::vector<int> u = solveAbsolute<B>(c, 1, offset);
    EXPECT_EQ(u, best.smallest) << B::pluginName() << ": " << c.name;
    EXPECT_EQ(model.energy(u), best.minimum) << B::pluginName() << ": " << c.name;
  }
}

std::vector<Case> binaryCases() {
  std::vector<Case> cases;
  for (unsigned seed = 1; seed <= 4; ++seed)
    cases.push_back({"binary " + std::to_string(seed), {3, 3}, randomLevels(9, 2, seed), {0.5 * seed},
                     neighborhood(4)});
  cases.push_back({"binary map", {3, 3}, randomLevels(9, 2, 9), randomDyadic(9, 9), neighborhood(8)});
  return cases;
}

TEST(AbsoluteTerm, MatchesEnumerationInEveryBuild) {
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u8, false>>(0);
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u8, true>>(0);
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u16, false>>(65000);
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u16, true>>(65000);
  for (const Case& c : binaryCases()) {
    const larch::test::Model model(c.dims, c.f, c.lambda, c.nbhd, true);
    const std::vector<int> expected = larch::test::enumerate(model).smallest;
    if (c.lambda.size() == 1) {
      EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::logical, false>>(c, 1)), expected) << c.name;
    }
    EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::logical, true>>(c, 1)), expected) << c.name;
  }
}

// The lone-pixel cases read plainly: at the tie the smaller image wins, so a
// bright pixel goes and a dark one stays; with a little more Lambda the
// bright one stays whole, contrast and all.
TEST(AbsoluteTerm, KeepsOrRemovesAFeatureWhole) {
  const std::vector<Case> cases = tinyCases();
  EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(cases[0], 1)), std::vector<int>(9, 0));
  EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(cases[1], 1)), cases[1].f);
  EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(cases[2], 1)), cases[2].f);
}

// ---------------------------------------------------------------- min cuts

std::vector<Case> largerCases() {
  std::vector<Case> cases;
  const Neighborhood eight = eightWithHalfDiagonals();
  // Levels in blocks with impulses on top, so that features of several sizes
  // stand against their surroundings.
  std::vector<int> blocks(40 * 36);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> level(0, 15), coin(0, 9);
  for (int x = 0; x < 36; ++x)
    for (int y = 0; y < 40; ++y) {
      int v = ((y / 8) + (x / 6)) % 4 * 4;
      if (coin(rng) == 0) v = level(rng);
      blocks[y + 40 * x] = v;
    }
  cases.push_back({"blocks 4", {40, 36}, blocks, {0.5}, neighborhood(4)});
  cases.push_back({"blocks 8", {40, 36}, blocks, {0.25}, eight});
  cases.push_back({"blocks map", {40, 36}, blocks, randomDyadic(blocks.size(), 3), eight});
  cases.push_back({"noise 3-D 6", {12, 10, 8}, randomLevels(960, 12, 8), {1}, neighborhood(6)});
  cases.push_back({"noise 3-D 26 map", {10, 9, 7}, randomLevels(630, 9, 4), randomDyadic(630, 4),
                   larch::cubeNeighborhood([](int steps) { return steps == 1 ? 0.5 : 0.125; })});
  return cases;
}

TEST(AbsoluteTerm, MatchesAMinimumCutPerThreshold) {
  for (const Case& c : largerCases()) {
    const std::vector<int> expected = minCutReference(c, true);
    if (c.lambda.size() == 1) {
      EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(c, 1)), expected) << c.name;
    }
    EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u16, true>>(c, 1, 30000)), expected) << c.name;
    EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, true>>(c, 4, 0, true)), expected)
        << c.name << " through the roads' entry";
  }
}

TEST(AbsoluteTerm, SameAnswerOnOneToSixteenThreads) {
  for (const Case& c : largerCases()) {
    const std::vector<int> serial = solveAbsolute<AbsoluteBuild<PixelKind::u8, true>>(c, 1);
    for (int threads : {2, 3, 4, 7, 16})
      EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, true>>(c, threads)), serial)
          << c.name << " on " << threads << " threads";
  }
}

}  // namespace
