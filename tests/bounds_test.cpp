// The accepted ranges of Lambda, of Lambda map values and of the weights
// (network/bounds.h): a value at either end of a range is solved, and exactly;
// a value just beyond it is refused with the message naming the range, through
// the in-process entries and the loaded plug-ins alike. And a Lambda map gets
// the same checks on a constant image as on any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/embedded_host.h"
#include "network/bounds.h"
#include "network/neighborhoods.h"
#include "tests/enumeration.h"
#include "tests/inprocess.h"
#include "tests/support.h"

namespace larch {
namespace {

using host::Array;
using host::CallResult;
using host::dataOf;
using host::makeArray;
using host::makeScalar;
using inprocess::BuildInfo;
using inprocess::kBuilds;

constexpr double kInf = std::numeric_limits<double>::infinity();
const char* const kLambdaRange = "The 2nd input arguement (Lambda) must lie between 1e-300 and 1e+300.";
const char* const kMapRange = "The 2nd input arguement (Lambda) must hold values between 0 and 1e+300.";
const char* const kWeightRange = "Row 2 of the 3rd input arguement must use values between 0 and 1e+300.";

std::uint32_t topLevel(const BuildInfo& b) {
  return b.classId == mxLOGICAL_CLASS ? 1 : b.classId == mxUINT8_CLASS ? 255 : 65535;
}

// One call through the build's in-process entry and through its loaded
// plug-in: both must give the same answer; the loaded one is returned.
CallResult callBoth(const BuildInfo& build, const std::vector<const mxArray*>& in) {
  const CallResult inside = host::call(build.entry, 1, in);
  EXPECT_TRUE(inprocess::everyArrayReleased());
  CallResult loaded = test::plugin(build.name).call(1, in);
  EXPECT_EQ(loaded.raisedError, inside.raisedError);
  EXPECT_EQ(loaded.error, inside.error);
  EXPECT_EQ(bool(loaded.outputs[0]), bool(inside.outputs[0]));
  if (loaded.outputs[0] && inside.outputs[0]) {
    EXPECT_EQ(loaded.outputs[0]->storage, inside.outputs[0]->storage);
  }
  if (loaded.raisedError || inside.raisedError) {
    EXPECT_EQ(loaded.console, inside.console);
  }
  return loaded;
}

// ---------------------------------------------------------------- both sides

enum class Knob { lambda, mapValue, lastMapValue, weight };
enum class Answer { refused, input, meanFloor, lowest };

struct BoundCase {
  const char* name;
  Knob knob;
  double value;
  Answer answer;
  const char* message = nullptr;  // for Answer::refused
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// On the image [0 top; top 0] with the unit 4-neighbourhood and Lambda 1 (or a
// map of ones) but for the value under test. A Lambda of 1e300 against unit
// weights keeps the input; Lambda 1e-300, or weights 1e300 against Lambda 1,
// flatten it to the constant nearest the mean, whose tie (the mean is
// top / 2) goes to the lower level; a map of zeros leaves every constant a
// minimiser, and the lowest is the answer; a weight of zero or below the
// tolerance keeps the input, as Lambda 1 does against any weight that small.
const std::vector<BoundCase>& boundCases() {
  const double above = std::nextafter(kMaxLambda, kInf);
  const double below = std::nextafter(kMinLambda, 0.0);
  static const std::vector<BoundCase> cases = {
      {"LambdaAtTop", Knob::lambda, kMaxLambda, Answer::input},
      {"LambdaJustAboveTop", Knob::lambda, above, Answer::refused, kLambdaRange},
      {"Lambda1e306", Knob::lambda, 1e306, Answer::refused, kLambdaRange},
      {"LambdaLargestDouble", Knob::lambda, DBL_MAX, Answer::refused, kLambdaRange},
      {"LambdaAtBottom", Knob::lambda, kMinLambda, Answer::meanFloor},
      {"LambdaJustBelowBottom", Knob::lambda, below, Answer::refused, kLambdaRange},
      {"LambdaDenormal1e323", Knob::lambda, 1e-323, Answer::refused, kLambdaRange},
      {"LambdaSmallestDouble", Knob::lambda, std::numeric_limits<double>::denorm_min(),
       Answer::refused, kLambdaRange},
      {"MapAtTop", Knob::mapValue, kMaxLambda, Answer::input},
      {"MapJustAboveTop", Knob::mapValue, above, Answer::refused, kMapRange},
      {"Map1e308", Knob::mapValue, 1e308, Answer::refused, kMapRange},
      {"MapLastValueJustAboveTop", Knob::lastMapValue, above, Answer::refused, kMapRange},
      {"MapLastValueLargestDouble", Knob::lastMapValue, DBL_MAX, Answer::refused, kMapRange},
      {"MapOfZeros", Knob::mapValue, 0.0, Answer::lowest},
      {"WeightAtTop", Knob::weight, kMaxWeight, Answer::meanFloor},
      {"WeightJustAboveTop", Knob::weight, above, Answer::refused, kWeightRange},
      {"WeightLargestDouble", Knob::weight, DBL_MAX, Answer::refused, kWeightRange},
      {"WeightZero", Knob::weight, 0.0, Answer::input},
      {"WeightSmallestDouble", Knob::weight, std::numeric_limits<double>::denorm_min(), Answer::input},
  };
  return cases;
}

class Bounds : public testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, EachSideOfEachRange) {
  const BoundCase& c = GetParam();
  for (const BuildInfo& build : kBuilds) {
    const bool mapKnob = c.knob == Knob::mapValue || c.knob == Knob::lastMapValue;
    if ((c.knob == Knob::lambda && build.lambdaMap) || (mapKnob && !build.lambdaMap)) continue;
    SCOPED_TRACE(build.name);
    const std::uint32_t top = topLevel(build);
    Array image = test::makeImage(build.classId, {2, 2}, {0, top, top, 0});
    Array lambda;
    if (build.lambdaMap) {
      lambda = makeArray(mxDOUBLE_CLASS, {2, 2});
      for (int k = 0; k < 4; ++k) dataOf<double>(lambda)[k] = c.knob == Knob::mapValue ? c.value : 1.0;
      if (c.knob == Knob::lastMapValue) dataOf<double>(lambda)[3] = c.value;
    } else {
      lambda = makeScalar(c.knob == Knob::lambda ? c.value : 1.0);
    }
    Neighborhood n = neighborhood(4);
    if (c.knob == Knob::weight)
      for (int k = 0; k < n.columns; ++k) n.values[k * n.rows + 1] = c.value;
    Array nbhd = test::makeDescription(n);

    const CallResult r = callBoth(build, {image.get(), lambda.get(), nbhd.get()});
    if (c.answer == Answer::refused) {
      EXPECT_TRUE(r.raisedError);
      EXPECT_EQ(r.error, c.message);
      EXPECT_FALSE(r.outputs[0]);
      // The weight is read with the description, after its line is printed.
      const std::string line = "Each node is connected to 4 neighbors.\n";
      const bool printed = r.console.size() >= line.size() &&
                           r.console.compare(r.console.size() - line.size(), line.size(), line) == 0;
      EXPECT_EQ(printed, c.knob == Knob::weight) << r.console;
      continue;
    }
    ASSERT_FALSE(r.raisedError) << r.error;
    ASSERT_TRUE(r.outputs[0]) << r.console;
    std::vector<std::uint32_t> expected = test::imageValues(image);
    if (c.answer == Answer::meanFloor) expected.assign(4, top / 2);
    if (c.answer == Answer::lowest) expected.assign(4, 0);
    EXPECT_EQ(test::imageValues(r.outputs[0]), expected) << r.console;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Bounds, testing::ValuesIn(boundCases()),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                           return std::string(info.param.name);
                         });

// Every level of the 8- and 16-bit range at once, Lambda or the weights at the
// top of their range: the supplies reach 2 * 65535 * 1e300 and the flows 1e300
// without overflowing. Input kept, or the constant nearest the mean (levels
// 0, 257, ..., 65535 or 0 .. 255, mean at a half, tie to the lower).
TEST(FullLevelRange, LambdaOrWeightsAtTheTop) {
  for (const BuildInfo& build : kBuilds) {
    if (build.classId == mxLOGICAL_CLASS) continue;
    SCOPED_TRACE(build.name);
    const std::uint32_t step = build.classId == mxUINT16_CLASS ? 257 : 1;
    std::vector<std::uint32_t> f(256);
    for (std::uint32_t k = 0; k < 256; ++k) f[k] = k * step;
    std::shuffle(f.begin(), f.end(), std::mt19937(11));
    Array image = test::makeImage(build.classId, {16, 16}, f);
    for (const bool heavyWeights : {false, true}) {
      SCOPED_TRACE(heavyWeights ? "weights 1e300" : "Lambda 1e300");
      const double lambdaValue = heavyWeights ? 1.0 : kMaxLambda;
      Array lambda = makeScalar(lambdaValue);
      if (build.lambdaMap) {
        lambda = makeArray(mxDOUBLE_CLASS, {16, 16});
        std::fill_n(dataOf<double>(lambda), 256, lambdaValue);
      }
      Neighborhood n = neighborhood(8);
      for (int k = 0; k < n.columns; ++k) n.values[k * n.rows + 1] = heavyWeights ? kMaxWeight : 1.0;
      Array nbhd = test::makeDescription(n);
      const CallResult r = callBoth(build, {image.get(), lambda.get(), nbhd.get()});
      ASSERT_TRUE(r.outputs[0]) << r.error << r.console;
      const std::vector<std::uint32_t> expected =
          heavyWeights ? std::vector<std::uint32_t>(256, 255 * step / 2) : f;
      EXPECT_EQ(test::imageValues(r.outputs[0]), expected);
    }
  }
}

// ---------------------------------------------------------------- exactness

// Small problems at the largest and smallest accepted dyadic values, against
// the enumeration. In units the Lambdas and weights are 0, 1/4, 1/2 or 1; the
// plug-ins get them times 2^996 (the largest power of two below 1e300) or,
// for a scalar Lambda, 2^-996 (the smallest above 1e-300), so every supply and
// flow is exact and the minimiser is that of the problem in units. The 8- and
// 16-bit images sit at the top of their level range, where f * 2 Lambda is
// largest.
struct ScaledCase {
  const char* name;
  std::vector<int> dims;
  int levels;
  bool map;
  int scale;
  Neighborhood (*nbhd)();
  unsigned seeds;
};
void PrintTo(const ScaledCase& c, std::ostream* os) { *os << c.name; }

Neighborhood eightUnequal() {
  return test::description2d({{1, 1, 0}, {0.5, -1, 0}, {0.25, 0, 1}, {1, 0, -1},
                              {0.5, 1, 1}, {0.25, -1, -1}, {1, 1, -1}, {0, -1, 1}});
}
Neighborhood sixUnequal() {
  return test::description3d(
      {{1, 1, 0, 0}, {0.25, -1, 0, 0}, {0.5, 0, 1, 0}, {1, 0, -1, 0}, {0.25, 0, 0, 1}, {1, 0, 0, -1}});
}
Neighborhood farPairs() {
  return test::description2d({{1, 0, 2}, {0.25, 0, -2}, {0.5, 1, 0}, {1, -1, 0}});
}

class ScaledExactness : public testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledExactness, ReturnsTheSmallestMinimiserOfTheUnitProblem) {
  const ScaledCase& c = GetParam();
  static const double kUnits[] = {0, 0.25, 0.5, 1};
  for (unsigned seed = 1; seed <= c.seeds; ++seed) {
    std::mt19937 rng(seed);
    int pixels = 1;
    for (int d : c.dims) pixels *= d;
    std::vector<int> f(pixels);
    for (int& v : f) v = static_cast<int>(rng() % c.levels);
    f[0] = 0, f[pixels - 1] = c.levels - 1;
    std::vector<double> units{1.0};
    if (c.map) {
      units.clear();
      for (int k = 0; k < pixels; ++k) units.push_back(kUnits[rng() % 4]);
    }
    const Neighborhood n = c.nbhd();
    const test::Model model(c.dims, f, units, n);
    const test::Reference reference = test::enumerate(model);

    Neighborhood scaled = n;
    for (int k = 0; k < n.columns; ++k)
      scaled.values[k * n.rows + 1] = std::ldexp(n.values[k * n.rows + 1], c.scale);
    Array nbhd = test::makeDescription(scaled);
    for (const BuildInfo& build : kBuilds) {
      if (c.map && !build.lambdaMap) continue;
      if (build.lambdaMap && c.scale < -16) continue;  // a map's tolerance is 1e-5
      if (build.classId == mxLOGICAL_CLASS && c.levels > 2) continue;
      SCOPED_TRACE(std::string(build.name) + " seed " + std::to_string(seed));
      const std::uint32_t offset = topLevel(build) + 1 - c.levels;
      std::vector<std::uint32_t> values;
      for (int v : f) values.push_back(static_cast<std::uint32_t>(v) + offset);
      Array image = test::makeImage(build.classId, c.dims, values);
      Array lambda = makeScalar(std::ldexp(units[0], c.scale));
      if (build.lambdaMap) {
        lambda = makeArray(mxDOUBLE_CLASS, c.dims);
        for (int k = 0; k < pixels; ++k)
          dataOf<double>(lambda)[k] = std::ldexp(units[c.map ? k : 0], c.scale);
      }
      const CallResult r = callBoth(build, {image.get(), lambda.get(), nbhd.get()});
      ASSERT_TRUE(r.outputs[0]) << r.error << r.console;
      std::vector<int> u;
      for (std::uint32_t v : test::imageValues(r.outputs[0])) u.push_back(static_cast<int>(v - offset));
      EXPECT_EQ(u, reference.smallest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaledExactness,
    testing::ValuesIn(std::vector<ScaledCase>{
        {"Top2x3FourLevels", {2, 3}, 4, false, 996, eightUnequal, 3},
        {"Top3x3TwoLevels", {3, 3}, 2, false, 996, eightUnequal, 3},
        {"Top2x4FarPairs", {2, 4}, 3, false, 996, farPairs, 2},
        {"TopMap2x3", {2, 3}, 4, true, 996, eightUnequal, 3},
        {"TopMap3x3TwoLevels", {3, 3}, 2, true, 996, eightUnequal, 2},
        {"TopVolume2x2x2", {2, 2, 2}, 3, false, 996, sixUnequal, 2},
        {"TopMapVolume2x2x2", {2, 2, 2}, 3, true, 996, sixUnequal, 2},
        {"Bottom2x3FourLevels", {2, 3}, 4, false, -996, eightUnequal, 3},
        {"Bottom3x3TwoLevels", {3, 3}, 2, false, -996, eightUnequal, 3},
        {"BottomVolume2x2x2", {2, 2, 2}, 3, false, -996, sixUnequal, 2},
    }),
    [](const testing::TestParamInfo<ScaledCase>& info) { return std::string(info.param.name); });

TEST(ScaledExactnessScales, AreInsideTheRanges) {
  EXPECT_LE(std::ldexp(1.0, 996), kMaxLambda);
  EXPECT_GT(std::ldexp(1.0, 997), kMaxLambda);
  EXPECT_GE(std::ldexp(1.0, -996), kMinLambda);
  EXPECT_LT(std::ldexp(1.0, -997), kMinLambda);
  EXPECT_EQ(checkLambdaRange(std::ldexp(1.0, 996)), nullptr);
  EXPECT_EQ(checkLambdaRange(std::ldexp(1.0, -996)), nullptr);
}

// ---------------------------------------------------------------- constant image

// A map is judged by its values, not by the image: a constant image and a
// two-level one give the same answer for the same bad map, from the same
// pixel (the first bad one in pixel order).
TEST(ConstantImage, LambdaMapChecksAreThoseOfAnyImage) {
  struct {
    const char* name;
    std::vector<std::pair<int, double>> bad;  // (pixel, value)
    const char* runtime;                      // run-time text, or nullptr
    const char* argument;                     // argument error, or nullptr
  } cases[] = {
      {"negative", {{4, -0.25}}, "Found negative Lambda value", nullptr},
      {"minus infinity", {{0, -kInf}}, "Found negative Lambda value", nullptr},
      {"NaN", {{8, NAN}}, "Found non-finite Lambda value", nullptr},
      {"infinity", {{3, kInf}}, "Found non-finite Lambda value", nullptr},
      {"NaN before a negative", {{2, NAN}, {5, -1}}, "Found non-finite Lambda value", nullptr},
      {"negative before NaN", {{2, -1}, {5, NAN}}, "Found negative Lambda value", nullptr},
      {"above the range", {{7, 1e301}}, nullptr, kMapRange},
      {"above the range after a negative", {{1, -1}, {7, DBL_MAX}}, nullptr, kMapRange},
  };
  for (const BuildInfo& build : kBuilds) {
    if (!build.lambdaMap) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(build.name) + ", " + c.name);
      std::string answers[2];
      for (const bool constant : {true, false}) {
        const std::uint32_t level = topLevel(build);
        std::vector<std::uint32_t> f(9, level);
        if (!constant) f[6] = 0;
        Array image = test::makeImage(build.classId, {3, 3}, f);
        Array lambda = makeArray(mxDOUBLE_CLASS, {3, 3});
        std::fill_n(dataOf<double>(lambda), 9, 0.5);
        for (const auto& [pixel, value] : c.bad) dataOf<double>(lambda)[pixel] = value;
        Array nbhd = test::makeDescription(neighborhood(4));
        const CallResult r = callBoth(build, {image.get(), lambda.get(), nbhd.get()});
        EXPECT_FALSE(r.outputs[0]);
        if (c.argument) {
          EXPECT_TRUE(r.raisedError);
          EXPECT_EQ(r.error, c.argument);
        } else {
          EXPECT_FALSE(r.raisedError) << r.error;
          const std::string tail = std::string("Run-time ERROR: ") + c.runtime;
          EXPECT_EQ(r.console.substr(r.console.size() - std::min(r.console.size(), tail.size())), tail);
        }
        answers[constant] = r.console + "|" + r.error;
      }
      EXPECT_EQ(answers[true], answers[false]);
    }
  }
}

}  // namespace
}  // namespace larch
