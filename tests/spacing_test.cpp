// Voxel spacing (network/spacing.h) and what the automatic Lambda and the
// scikit-image weight make of it (lambda/choose.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "network/spacing.h"
#include "solver/fast.h"
#include "solver/solve.h"

namespace {

using namespace larch;

// Fills the extents and pixels first, then has readDescription add the preset's columns to the
// same problem; a null return means the description was accepted. Only the pixel pointer is
// stored, so the caller's buffer must outlive the problem. The check is EXPECT rather than ASSERT
// because ASSERT can't be used in a function that returns a value.
Problem presetProblem(int connectivity, int rows, int cols, int slices, const void* pixels) {
  Problem problem;
  problem.rows = rows, problem.cols = cols, problem.slices = slices;
  problem.pixels = pixels;
  const Neighborhood n = neighborhood(connectivity);
  EXPECT_EQ(readDescription(n.values.data(), n.rows, n.columns, problem), nullptr);
  return problem;
}

// Three grey levels in runs of 97 pixels, with Gaussian noise of standard deviation 25 on top: k =
// 0 to 96 centre on 60, 97 to 193 on 120, 194 to 290 on 180, then 60 again. A fixed seed repeats
// the image from run to run.
std::vector<std::uint8_t> noisy(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 25);
  std::vector<std::uint8_t> f(count);
  // The clamp comes before the narrowing cast, since a noisy value such as -5 would otherwise wrap
  // to 251.
  for (std::size_t k = 0; k < count; ++k)
    f[k] = std::uint8_t(std::clamp(std::lround((k / 97 % 3) * 60 + 60 + noise(random)), 0L, 255L));
  return f;
}

// Takes the problem by value, so setting lambda and eps leaves the caller's copy alone and one
// problem can be solved at several Lambdas. Lambda is set before flowTolerance is given the
// problem.
template <class B>
std::vector<typename B::Pixel> solved(Problem problem, double lambda) {
  problem.lambda = lambda;
  problem.eps = flowTolerance(problem);
  std::vector<typename B::Pixel> u(std::size_t(problem.pixelCount()));
  solveFast<B>(problem, u.data());
  return u;
}

// The comparisons are exact, without a tolerance: a spacing of ones may not change even the last
// bit of a weight, a solution or the Lambda rule.
TEST(Spacing, OfOnesLeavesEveryPresetAsItIs) {
  const std::vector<std::uint8_t> f = noisy(20 * 18 * 6, 1);
  for (int connectivity : {4, 8, 6, 26}) {
    // The 3-D presets, 6 and 26, get all six slices; 4 and 8 get one and read only the first 360
    // of the 2160 pixels.
    const int slices = connectivity > 8 || connectivity == 6 ? 6 : 1;
    const Problem plain = presetProblem(connectivity, 20, 18, slices, f.data());
    Problem ones = plain;
    EXPECT_EQ(applySpacing(ones, Spacing{{1, 1, 1}}, "spacing"), "");
    for (std::size_t k = 0; k < plain.columns.size(); ++k)
      EXPECT_EQ(ones.columns[k].weight, plain.columns[k].weight) << connectivity << " column " << k;
    EXPECT_EQ(solved<U8Build>(ones, 0.05), solved<U8Build>(plain, 0.05)) << connectivity;
    EXPECT_EQ(lambdaRule(ones).c, lambdaRule(plain).c);
    EXPECT_EQ(axisEdgeCost(ones), axisEdgeCost(plain));
  }
}

TEST(Spacing, AlongTheFirstAxisHalvesItsColumnsOfThe6Neighbourhood) {
  const std::vector<std::uint8_t> f = noisy(14 * 12 * 10, 2);
  Problem spaced = presetProblem(6, 14, 12, 10, f.data());
  ASSERT_EQ(applySpacing(spaced, Spacing{{2, 1, 1}}, "spacing"), "");
  // The description written out by hand: the two columns along the first
  // extent weigh 1/2.
  const Neighborhood n = larch::neighborhood(6);
  // Each column of the description takes five values: the weight is at offset 1 and the step along
  // the first extent at offset 2. For k = 1 the loop tests values[7] and overwrites values[6].
  std::vector<double> values = n.values;
  for (int k = 0; k < n.columns; ++k)
    if (values[std::size_t(k) * 5 + 2] != 0) values[std::size_t(k) * 5 + 1] = 0.5;
  Problem described;
  described.rows = 14, described.cols = 12, described.slices = 10;
  described.pixels = f.data();
  ASSERT_EQ(readDescription(values.data(), 5, n.columns, described), nullptr);
  for (double lambda : {0.02, 0.3})
    EXPECT_EQ(solved<U8Build>(spaced, lambda), solved<U8Build>(described, lambda)) << lambda;
  // And it changes the answer: the first axis is smoothed less.
  EXPECT_NE(solved<U8Build>(spaced, 0.02), solved<U8Build>(presetProblem(6, 14, 12, 10, f.data()), 0.02));
}

// The expected weight is the old one times the step's length in pixels over its length in the
// spacing's units. For the long column, the step (2, 1) at spacing 3 becomes (6, 1), so 0.5 is
// multiplied by sqrt(5) / sqrt(37). The zero column has length 0 both ways; that quotient would be
// 0 / 0, so its weight must be kept.
TEST(Spacing, WeighsEachColumnByItsPhysicalLength) {
  const double r2 = std::sqrt(2.0);
  const struct {
    Column column;
    Spacing spacing;
    double weight;
  } cases[] = {
      {{1, 1, 0, 0}, {{2, 1, 1}}, 0.5},                            // along the spaced axis
      {{1, 0, -1, 0}, {{2, 1, 1}}, 1},                             // across it
      {{1, 0, 0, 1}, {{1, 1, 4}}, 0.25},                           // between planes
      {{1 / r2, 1, -1, 0}, {{2, 1, 1}}, 1 / std::sqrt(5.0)},       // a face diagonal: 1 / |d|
      {{1 / std::sqrt(3.0), 1, 1, 1}, {{1, 2, 3}}, 1 / std::sqrt(14.0)},  // a cube diagonal
      {{0.5, 2, 1, 0}, {{3, 1, 1}}, 0.5 * std::sqrt(5.0) / std::sqrt(37.0)},  // a long column
      {{0.75, 0, 0, 0}, {{3, 1, 1}}, 0.75},                         // the zero column
      {{1, 1, 0, 0}, {{0.5, 1, 1}}, 2},
  };
  // The tolerance is relative to the weight and amounts to a few rounding errors of a double.
  for (const auto& c : cases)
    EXPECT_NEAR(spacedWeight(c.column, c.spacing), c.weight, 1e-15 * c.weight)
        << c.column.dy << "," << c.column.dx << "," << c.column.dz;
}

TEST(Spacing, RefusesBadValuesNamingTheArgument) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> values;
    // The image's number of axes, or 0 when it isn't known; then either 2 or 3 values are
    // accepted.
    int dimensions;
    const char* says;
  } cases[] = {
      {{1, 1, 1}, 2, "2 values (one per axis) for a 2-D image, not 3"},
      {{1, 1}, 3, "3 values (one per axis) for a 3-D image, not 2"},
      {{1}, 0, "2 or 3 values (one per axis), not 1"},
      {{1, 1, 1, 1}, 0, "2 or 3 values (one per axis), not 4"},
      {{}, 2, "not 0"},
      {{1, 0}, 2, "finite and > 0, not 0 (value 2)"},
      {{-1, 1}, 2, "not -1 (value 1)"},
      {{1, nan, 1}, 3, "not nan (value 2)"},
      {{1, 1, inf}, 3, "not inf (value 3)"},
      {{-inf, 1}, 0, "not -inf (value 1)"},
  };
  // Searching backwards from position 0 can match only at the start, so the first check requires
  // the message to open with the argument's name. The positions quoted in the messages count from
  // 1. NaN needs its own case because a plain "<= 0" test is false for it.
  for (const auto& c : cases) {
    const std::string message = spacingProblem(c.values.data(), c.values.size(), c.dimensions, "--spacing");
    EXPECT_EQ(message.rfind("--spacing ", 0), 0u) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  // An empty message means the values are accepted.
  for (int dimensions : {0, 3}) {
    const double good[3] = {0.5, 1e-3, 7};
    EXPECT_EQ(spacingProblem(good, 3, dimensions, "spacing"), "");
  }
}

// Halving the spacing doubles a weight of 1e300 to 2e300, which a double still holds, so the
// refusal has to come from an explicit limit and not from overflow.
TEST(Spacing, RefusesAWeightBeyondTheSolversRangeAndLeavesTheProblem) {
  const std::vector<std::uint8_t> f(8 * 8, 0);
  Problem problem = presetProblem(4, 8, 8, 1, f.data());
  for (Column& c : problem.columns) c.weight = 1e300;
  const Problem before = problem;
  const std::string message = applySpacing(problem, Spacing{{0.5, 1, 1}}, "spacing");
  EXPECT_NE(message.find("spacing gives a column of the neighbourhood a weight above 1e300"),
            std::string::npos)
      << message;
  // A refusal must be all or nothing. Only the columns along the first axis go over the limit, so
  // an update that stopped midway could leave some columns rescaled.
  for (std::size_t k = 0; k < problem.columns.size(); ++k)
    EXPECT_EQ(problem.columns[k].weight, before.columns[k].weight);
  EXPECT_EQ(problem.spacing, before.spacing);
}

TEST(Spacing, IsRefusedWithPerArcWeightsUnlessItIsOne) {
  const std::vector<std::uint8_t> f(8 * 8, 0);
  Problem problem = presetProblem(4, 8, 8, 1, f.data());
  // One weight for each of the 4 columns at each of the 64 pixels. The problem keeps only a
  // pointer to them.
  const std::vector<double> arcs(4 * 8 * 8, 0.5);
  problem.arcWeights = arcs.data();
  EXPECT_EQ(applySpacing(problem, Spacing{{1, 1, 1}}, "spacing"), "");
  const std::string message = applySpacing(problem, Spacing{{2, 1, 1}}, "spacing");
  EXPECT_EQ(message.rfind("spacing does not apply to per-arc weights", 0), 0u) << message;
  EXPECT_EQ(problem.spacing, (Spacing{{1, 1, 1}}));
  EXPECT_EQ(problem.columns[0].weight, 1);
}

TEST(SpacingLambda, OneSpacingOnEveryAxisDividesTheChoiceByIt) {
  // Weights w / h with Lambda / h have the minimiser of w and Lambda, so the
  // automatic Lambda at spacing h on every axis is the one at spacing 1
  // divided by h: the rule's c, and SURE's candidates, which give the same
  // results and so the same risks.
  const std::vector<std::uint8_t> f = noisy(64 * 64, 3);
  for (int connectivity : {4, 8}) {
    const Problem plain = presetProblem(connectivity, 64, 64, 1, f.data());
    Problem spaced = plain;
    ASSERT_EQ(applySpacing(spaced, Spacing{{2, 2, 1}}, "spacing"), "");
    EXPECT_NEAR(lambdaRule(spaced).c, lambdaRule(plain).c / 2, 1e-12);
    EXPECT_EQ(lambdaRule(spaced).alpha, lambdaRule(plain).alpha);
    // Both problems share the same pixels and differ only in weights, so sigma is compared
    // exactly, while lambda gets a relative tolerance.
    const LambdaChoice a = chooseLambda<U8Build>(plain, 0, {});
    const LambdaChoice b = chooseLambda<U8Build>(spaced, 0, {});
    EXPECT_EQ(a.sigma, b.sigma);
    EXPECT_NEAR(b.lambda, a.lambda / 2, 1e-9 * a.lambda) << connectivity;
  }
}

// With unequal spacings no single divisor exists, so c is expected to follow the ratio of the two
// edge scales, and alpha to stay put. The 2-D presets have no step between slices, so the third
// spacing value has nothing to act on there.
TEST(SpacingLambda, AnAnisotropicSpacingKeepsThePresetsRuleScaledByItsEdgeScale) {
  const std::vector<std::uint8_t> f(16 * 16 * 4, 0);
  for (int connectivity : {4, 8, 6, 26}) {
    const int slices = connectivity == 6 || connectivity == 26 ? 4 : 1;
    const Problem plain = presetProblem(connectivity, 16, 16, slices, f.data());
    Problem spaced = plain;
    ASSERT_EQ(applySpacing(spaced, Spacing{{2, 1, 3}}, "spacing"), "");
    EXPECT_NEAR(lambdaRule(spaced).c, lambdaRule(plain).c * edgeScale(spaced) / edgeScale(plain),
                1e-12)
        << connectivity;
    EXPECT_EQ(lambdaRule(spaced).alpha, lambdaRule(plain).alpha);
  }
}

TEST(SpacingLambda, AStepAcrossAnAxisCostsWhatItCostsAtSpacingOne) {
  // In the spacing's units the axis presets charge a unit step across any
  // axis 1 per unit of area, so scikit-image's weight keeps its meaning.
  const std::vector<std::uint8_t> f(8 * 8 * 3, 0);
  for (int connectivity : {4, 6}) {
    const int slices = connectivity == 6 ? 3 : 1;
    Problem spaced = presetProblem(connectivity, 8, 8, slices, f.data());
    // Along the first axis the weight falls to 1/2 while the step grows to 2; along the second the
    // weight is 2 and the step 0.5. Each product is 1.
    ASSERT_EQ(applySpacing(spaced, Spacing{{2, 0.5, 3}}, "spacing"), "");
    EXPECT_NEAR(axisEdgeCost(spaced), 1, 1e-15) << connectivity;
  }
  // The 8-neighbourhood at (2, 1): the axis columns cost 1 each as before;
  // the diagonals, 1 / sqrt(5) each, cross a row plane with step 2 and a
  // column plane with step 1, two of them forward on each.
  Problem eight = presetProblem(8, 8, 8, 1, f.data());
  ASSERT_EQ(applySpacing(eight, Spacing{{2, 1, 1}}, "spacing"), "");
  // This is the mean over the two planes: 1 + 4 / sqrt(5) across rows and 1 + 2 / sqrt(5) across
  // columns, giving 1 + 3 / sqrt(5), about 2.342.
  EXPECT_NEAR(axisEdgeCost(eight), (1 + 1 + 2 * (2 + 1) / std::sqrt(5.0)) / 2, 1e-15);
}

}  // namespace
