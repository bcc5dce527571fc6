// TV-L1's Lambda from a feature size (featureLambda, lambda/choose.h): a flat
// disc (a ball in a volume) of radius r - 1 pixels goes, one of r + 1 stays,
// bright or dark, for every preset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "network/spacing.h"
#include "solver/solve.h"

namespace {

using namespace larch;

constexpr double kPi = 3.14159265358979323846;

// The drawn image with its ground truth: inside marks, element by element of f, the pixels set to
// the disc's level, and pixels counts them.
struct Disc {
  std::vector<std::uint8_t> f;
  std::vector<bool> inside;
  int pixels = 0;
};

// A disc of radius rho at the centre of a side^2 plane (or side^3 volume),
// level disc on level ground.
Disc drawDisc(int side, int slices, double rho, std::uint8_t ground, std::uint8_t disc) {
  Disc d;
  d.f.assign(std::size_t(side) * side * slices, ground);
  d.inside.assign(d.f.size(), false);
  // The centre falls between pixels when a side is even: side 40 gives 19.5. With a single slice
  // cz is 0, so the z term below vanishes and the ball becomes a flat disc.
  const double c = (side - 1) / 2.0, cz = (slices - 1) / 2.0;
  for (int z = 0; z < slices; ++z)
    for (int x = 0; x < side; ++x)
      for (int y = 0; y < side; ++y) {
        const double d2 = (y - c) * (y - c) + (x - c) * (x - c) + (z - cz) * (z - cz);
        if (d2 > rho * rho) continue;
        // Column-major order: y runs fastest, then x, then z.
        const std::size_t k = std::size_t(y) + std::size_t(side) * (x + std::size_t(side) * z);
        d.f[k] = disc;
        d.inside[k] = true;
        ++d.pixels;
      }
  return d;
}

// The problem keeps the caller's pixel pointer, so the image must outlive the returned Problem. A
// null return from readDescription means the description was accepted.
Problem presetProblem(int connectivity, int side, int slices, const void* pixels) {
  Problem problem;
  problem.rows = problem.cols = side;
  problem.slices = slices;
  problem.pixels = pixels;
  const Neighborhood n = neighborhood(connectivity);
  EXPECT_EQ(readDescription(n.values.data(), n.rows, n.columns, problem), nullptr);
  return problem;
}

TEST(FeatureLambda, IsTheDimensionTimesTheEdgeScaleOverTheRadius) {
  const std::vector<std::uint8_t> f(8 * 8 * 8, 0);
  const struct {
    // Each entry is dimension times edge scale. A weight of pi/4 on the plane's axes has scale 1,
    // so unit weights have 4/pi, and 2 * 4/pi = 8/pi; at r = 3 that expects a Lambda of about
    // 0.849.
    int connectivity, slices;
    double timesRadius;
  } cases[] = {{4, 1, 8 / kPi}, {8, 1, 16 / kPi}, {6, 8, 4.5}, {26, 8, 19.5}};
  for (const auto& c : cases)
    for (double r : {0.5, 3.0, 40.0})
      EXPECT_NEAR(featureLambda(presetProblem(c.connectivity, 8, c.slices, f.data()), r),
                  c.timesRadius / r, 1e-12 * c.timesRadius / r)
          << c.connectivity << " r " << r;
  // A description: the isotropic-looking pair of axes with weight pi/4 each
  // has s = 1, the isotropic TV's 2 / r.
  Problem custom;
  custom.rows = custom.cols = 8;
  custom.columns = {{kPi / 4, 1, 0, 0}, {kPi / 4, -1, 0, 0}, {kPi / 4, 0, 1, 0}, {kPi / 4, 0, -1, 0}};
  EXPECT_NEAR(featureLambda(custom, 4), 0.5, 1e-15);
}

TEST(FeatureLambda, RemovesASmallerDiscAndKeepsALargerOne) {
  for (int connectivity : {4, 8, 6, 26}) {
    const bool volume = connectivity == 6 || connectivity == 26;
    const int side = volume ? 24 : 40, slices = volume ? side : 1;
    // The largest shapes still leave ground on every side: radius 13 around 19.5 in a side of 40,
    // radius 6 around 11.5 in a side of 24.
    for (double r : volume ? std::vector<double>{3, 5} : std::vector<double>{3, 5, 8, 12}) {
      for (const bool bright : {true, false}) {
        const std::uint8_t ground = bright ? 40 : 200, level = bright ? 220 : 10;
        for (const double rho : {r - 1, r + 1}) {
          const Disc d = drawDisc(side, slices, rho, ground, level);
          Problem problem = presetProblem(connectivity, side, slices, d.f.data());
          problem.lambda = featureLambda(problem, r);
          // The tolerance depends on the scale of Lambda, so it is computed only after lambda is
          // set.
          problem.eps = flowTolerance(problem);
          std::vector<std::uint8_t> u(d.f.size());
          solve<AbsoluteBuild<PixelKind::u8, false>>(problem, u.data());
          int kept = 0, moved = 0;
          for (std::size_t k = 0; k < u.size(); ++k) {
            // Inside the disc, kept counts pixels that hold exactly the disc's level; outside,
            // moved counts ground pixels that changed at all.
            if (d.inside[k]) kept += u[k] == level;
            else moved += u[k] != ground;
          }
          const std::string what = std::to_string(connectivity) + (bright ? " bright" : " dark") +
                                   " r " + std::to_string(r) + " disc " + std::to_string(rho);
          EXPECT_EQ(moved, 0) << what;
          // A disc that goes must lose its level at every pixel. For r = 3 the radius 2 disc has
          // to vanish and the radius 4 disc has to stay, both under the same Lambda.
          if (rho < r) {
            EXPECT_EQ(kept, 0) << what;
          } else {
            // Whole but perhaps for its thinnest caps, which the axis presets
            // cut where a chord costs more than the pixels it holds.
            EXPECT_GE(kept, 0.85 * d.pixels) << what;
          }
        }
      }
    }
  }
}

TEST(FeatureLambda, AtASpacingFollowsTheSpacedWeights) {
  const std::vector<std::uint8_t> f(8 * 8, 0);
  Problem problem = presetProblem(4, 8, 1, f.data());
  // Taken before applySpacing, which changes the problem's weights in place. Doubling the spacing
  // in the plane halves Lambda for the same radius: about 0.509 becomes 0.255.
  const double plain = featureLambda(problem, 5);
  ASSERT_EQ(applySpacing(problem, Spacing{{2, 2, 1}}, "spacing"), "");
  EXPECT_NEAR(featureLambda(problem, 5), plain / 2, 1e-15);
}

TEST(FeatureSize, RefusesWhatGivesNoLambdaNamingTheArgument) {
  const std::vector<std::uint8_t> f(8 * 8, 0);
  const Problem four = presetProblem(4, 8, 1, f.data());
  // A copy, so zeroing its weights leaves four usable by the other cases, which hold references to
  // both problems.
  Problem unweighted = four;
  for (Column& c : unweighted.columns) c.weight = 0;
  const struct {
    const Problem& problem;
    double radius;
    const char* says;
  } cases[] = {
      {four, 0.0, "must be a finite radius > 0 in pixels, not 0"},
      {four, -2.0, "must be a finite radius > 0 in pixels, not -2"},
      {four, std::numeric_limits<double>::quiet_NaN(), "must be a finite radius > 0 in pixels, not nan"},
      {four, std::numeric_limits<double>::infinity(), "must be a finite radius > 0 in pixels, not inf"},
      {four, 1e302, "1e+302 gives a Lambda outside the solver's range"},
      {four, 1e-301, "1e-301 gives a Lambda outside the solver's range"},
      {unweighted, 3.0, "needs a neighbourhood with an arc of positive weight"},
  };
  for (const auto& c : cases) {
    const std::string message = featureSizeProblem(c.problem, c.radius, "feature_size");
    // rfind from position 0 matches only at the start, so the message must open with the
    // argument's name.
    EXPECT_EQ(message.rfind("feature_size ", 0), 0u) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  // An empty message means the radius is accepted, even below one pixel: 0.25 gives a Lambda near
  // 10.2, and 1e6 one near 2.5e-6.
  EXPECT_EQ(featureSizeProblem(four, 0.25, "--feature-size"), "");
  EXPECT_EQ(featureSizeProblem(four, 1e6, "--feature-size"), "");
}

}  // namespace
