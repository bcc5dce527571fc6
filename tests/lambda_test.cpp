// The noise estimate and the automatic Lambda.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "lambda/noise.h"
#include "network/neighborhoods.h"
#include "network/pool.h"
#include "solver/solve.h"

namespace larch {
namespace {

constexpr double kPi = 3.14159265358979323846;

enum class Scene { flat, ramp, texture, discs };

// A clean scene in 8-bit grey levels (times scale for 16-bit), around mid-grey
// so that noise up to 50 levels is seldom clipped.
double sceneValue(Scene scene, int y, int x, int z) {
  switch (scene) {
    case Scene::flat:
      return 128;
    case Scene::ramp:
      return 70 + 0.25 * y + 0.2 * x + 1.5 * z;  // along every extent
    case Scene::texture:
      return 128 + 30 * std::sin(2 * kPi * y / 23.0) * std::sin(2 * kPi * x / 17.0) *
                       std::cos(2 * kPi * z / 13.0);
    case Scene::discs: {
      const double a = std::hypot(y - 40.0, x - 44.0), b = std::hypot(y - 90.0, x - 80.0);
      return a < 25 ? 170 : b < 30 ? 80 : 125;
    }
  }
  return 0;
}

template <class Pixel>
std::vector<Pixel> image(Scene scene, int rows, int cols, int slices, double sigma, double scale,
                         unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  const double top = scale * 255;
  std::vector<Pixel> pixels;
  for (int z = 0; z < slices; ++z)
    for (int x = 0; x < cols; ++x)
      for (int y = 0; y < rows; ++y) {
        const double v =
            std::round(scale * sceneValue(scene, y, x, z) + (sigma > 0 ? noise(random) : 0));
        pixels.push_back(Pixel(v < 0 ? 0 : v > top ? top : v));
      }
  return pixels;
}

struct NoiseCase {
  const char* name;
  Scene scene;
  int slices;    // 1: 2-D 256 x 256; more: 3-D 64 x 64 x slices
  bool sixteen;  // 16-bit, scene and noise times 257
};

class NoiseEstimate : public testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseEstimate, IsWithinTenPercentOfTheDrawnDeviation) {
  const NoiseCase& c = GetParam();
  const int side = c.slices == 1 ? 256 : 64;
  const double scale = c.sixteen ? 257 : 1;
  unsigned seed = 1;
  for (double sigma : {5.0, 10.0, 20.0, 30.0, 50.0}) {
    double estimate = 0;
    if (c.sixteen)
      estimate = estimateNoise(
          image<std::uint16_t>(c.scene, side, side, c.slices, sigma * scale, scale, ++seed).data(),
          side, side, c.slices);
    else
      estimate = estimateNoise(
          image<std::uint8_t>(c.scene, side, side, c.slices, sigma, scale, ++seed).data(), side,
          side, c.slices);
    EXPECT_NEAR(estimate / scale, sigma, 0.1 * sigma) << "drawn deviation " << sigma;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, NoiseEstimate,
                         testing::Values(NoiseCase{"flat_2d_8bit", Scene::flat, 1, false},
                                         NoiseCase{"ramp_2d_8bit", Scene::ramp, 1, false},
                                         NoiseCase{"texture_2d_8bit", Scene::texture, 1, false},
                                         NoiseCase{"discs_2d_8bit", Scene::discs, 1, false},
                                         NoiseCase{"texture_2d_16bit", Scene::texture, 1, true},
                                         NoiseCase{"ramp_2d_16bit", Scene::ramp, 1, true},
                                         NoiseCase{"flat_3d_8bit", Scene::flat, 24, false},
                                         NoiseCase{"ramp_3d_8bit", Scene::ramp, 24, false},
                                         NoiseCase{"texture_3d_8bit", Scene::texture, 24, false},
                                         NoiseCase{"texture_3d_16bit", Scene::texture, 24, true}),
                         [](const testing::TestParamInfo<NoiseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NoiseEstimate, SeesNoNoiseInCleanScenes) {
  // A constant, and an exact ramp, which some zero-sum combination of a patch
  // cancels everywhere; a rounded ramp leaves only its rounding.
  std::vector<std::uint8_t> flat(40 * 30, 77);
  EXPECT_EQ(estimateNoise(flat.data(), 40, 30, 1), 0.0);
  std::vector<std::uint16_t> ramp;
  for (int z = 0; z < 5; ++z)
    for (int x = 0; x < 30; ++x)
      for (int y = 0; y < 40; ++y) ramp.push_back(std::uint16_t(100 * y + 300 * x + 7 * z));
  EXPECT_LT(estimateNoise(ramp.data(), 40, 30, 5), 1e-6);
  EXPECT_LT(
      estimateNoise(image<std::uint8_t>(Scene::ramp, 128, 128, 1, 0, 1, 0).data(), 128, 128, 1),
      0.5);
}

TEST(NoiseEstimate, DoesNotReadTextureAtThePixelScaleAsNoise) {
  // Stripes and a checkerboard of one pixel, which every 2 x 2 Haar detail
  // sees at full strength; a combination of the patch that cancels them
  // sees only the noise.
  for (double sigma : {0.0, 10.0}) {
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<std::uint8_t> pixels;
    for (int x = 0; x < 200; ++x)
      for (int y = 0; y < 160; ++y) {
        const double v = 128 + 40 * ((x + y) % 2 ? 1 : -1) + 25 * (y % 2 ? 1 : -1) +
                         (sigma > 0 ? noise(random) : 0);
        pixels.push_back(std::uint8_t(std::clamp(std::round(v), 0.0, 255.0)));
      }
    EXPECT_NEAR(estimateNoise(pixels.data(), 160, 200, 1), sigma, 0.1 * sigma + 1e-6);
  }
}

TEST(NoiseEstimate, IsUnbiasedOnSmallImages) {
  // The combination is chosen on one half and measured on the other, so few
  // patches do not pull the estimate down; images under 4 columns take the
  // Haar detail.
  double sum = 0;
  for (unsigned seed = 1; seed <= 20; ++seed)
    sum += estimateNoise(image<std::uint8_t>(Scene::flat, 32, 32, 1, 10, 1, seed).data(), 32, 32, 1);
  EXPECT_NEAR(sum / 20, 10.0, 0.5);
  EXPECT_NEAR(estimateNoise(image<std::uint8_t>(Scene::flat, 3000, 3, 1, 10, 1, 4).data(), 3000, 3, 1),
              10.0, 1.0);
}

TEST(NoiseEstimate, NeedsTwoPixelsAlongEachExtent) {
  const std::vector<std::uint8_t> line = image<std::uint8_t>(Scene::flat, 1, 50, 1, 20, 1, 3);
  EXPECT_EQ(estimateNoise(line.data(), 1, 50, 1), 0.0);
  EXPECT_EQ(estimateNoise(line.data(), 50, 1, 1), 0.0);
}

TEST(NoiseEstimate, DoesNotDependOnTheCornersOnly) {
  // Strong noise on one row only moves the median little; on every row it does.
  std::vector<std::uint8_t> pixels = image<std::uint8_t>(Scene::discs, 128, 128, 1, 10, 1, 9);
  const double before = estimateNoise(pixels.data(), 128, 128, 1);
  for (int x = 0; x < 128; ++x) pixels[std::size_t(64 + 128 * x)] = x % 2 ? 255 : 0;
  EXPECT_NEAR(estimateNoise(pixels.data(), 128, 128, 1), before, 0.05 * before);
}

TEST(NoiseEstimate, IsTheSameOnAPoolOfAnySize) {
  // Patches shared out in ranges that do not divide the halves evenly (or
  // leave a member none): 2-D, 3-D, 16-bit, a lattice thinned by its stride.
  struct Case {
    int rows, cols, slices;
    bool sixteen;
  };
  for (const Case& c : {Case{9, 11, 1, false}, Case{130, 190, 1, false}, Case{700, 610, 1, true},
                        Case{33, 21, 7, false}, Case{40, 40, 24, true}}) {
    const double scale = c.sixteen ? 257 : 1;
    const std::vector<std::uint8_t> narrow =
        image<std::uint8_t>(Scene::texture, c.rows, c.cols, c.slices, 12, 1, 3);
    const std::vector<std::uint16_t> wide =
        image<std::uint16_t>(Scene::texture, c.rows, c.cols, c.slices, 12 * scale, scale, 3);
    auto estimate = [&](Pool& pool) {
      return c.sixteen ? estimateNoise(wide.data(), c.rows, c.cols, c.slices, pool)
                       : estimateNoise(narrow.data(), c.rows, c.cols, c.slices, pool);
    };
    Pool one(1);
    const double serial = estimate(one);
    EXPECT_GT(serial, 6) << c.rows << " x " << c.cols << " x " << c.slices;
    for (int members : {2, 3, 8, 15}) {
      Pool pool(members);
      EXPECT_EQ(estimate(pool), serial) << c.rows << " x " << c.cols << " x " << c.slices << ", "
                                        << members;
    }
  }
}

Problem problemFor(int connectivity, int rows, int cols, int slices, const void* pixels) {
  Problem problem;
  problem.rows = rows, problem.cols = cols, problem.slices = slices;
  problem.pixels = pixels;
  const Neighborhood n = neighborhood(connectivity);
  EXPECT_EQ(readDescription(n.values.data(), n.rows, n.columns, problem), nullptr);
  return problem;
}

TEST(EqualRegions, FollowTheDescriptionsArcs) {
  // As rows:   1 1 1 1 9
  //            1 9 9 1 1
  //            1 9 9 1 1
  //            1 1 1 9 1
  //            1 1 1 1 1
  // The lone 9 at the bottom right of the block touches it across a corner
  // only: the 4-neighbourhood sees 4 regions, the 8 sees 3.
  const std::vector<std::uint8_t> u = {1, 1, 1, 1, 1,  // column 0, top to bottom
                                       1, 9, 9, 1, 1,  // column 1
                                       1, 9, 9, 1, 1,  // column 2
                                       1, 1, 1, 9, 1,  // column 3
                                       9, 1, 1, 1, 1};
  EXPECT_EQ(equalRegions(problemFor(4, 5, 5, 1, u.data()), u.data()), 4);
  EXPECT_EQ(equalRegions(problemFor(8, 5, 5, 1, u.data()), u.data()), 3);
  // A zero weight is no arc.
  Problem cut = problemFor(8, 5, 5, 1, u.data());
  for (Column& c : cut.columns)
    if (c.dy != 0 && c.dx != 0) c.weight = 0;
  EXPECT_EQ(equalRegions(cut, u.data()), 4);
}

template <class Pixel>
double psnr(const std::vector<Pixel>& a, const std::vector<Pixel>& b, double peak) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return 10 * std::log10(peak * peak * double(a.size()) / sum);
}

TEST(ChooseLambda, LandsNearTheBestOfASweep) {
  // Discs with noise of deviation 20 (stacked into a volume for 6 and 26):
  // the automatic Lambda against the best of a sweep in steps of 2^(1/4).
  for (int connectivity : {4, 8, 6, 26}) {
    const bool volume = connectivity == 6 || connectivity == 26;
    const int side = volume ? 40 : 96, slices = volume ? 6 : 1;
    const std::vector<std::uint8_t> clean =
        image<std::uint8_t>(Scene::discs, side, side, slices, 0, 1, 0);
    const std::vector<std::uint8_t> noisy =
        image<std::uint8_t>(Scene::discs, side, side, slices, 20, 1, 5);
    Problem problem = problemFor(connectivity, side, side, slices, noisy.data());
    const LambdaChoice choice = chooseLambda<U8Build>(problem, 0, Options{});
    EXPECT_NEAR(choice.sigma, 20, 2);
    EXPECT_STREQ(choice.method, "sure");
    std::vector<std::uint8_t> u(clean.size());
    double best = 0;
    for (int k = -8; k <= 14; ++k) {
      problem.lambda = std::pow(2.0, k / 4.0) / 20;
      problem.eps = flowTolerance(problem);
      solve<U8Build>(problem, u.data());
      best = std::max(best, psnr(u, clean, 255));
    }
    problem.lambda = choice.lambda;
    problem.eps = flowTolerance(problem);
    solve<U8Build>(problem, u.data());
    EXPECT_GT(psnr(u, clean, 255), best - 1.0) << connectivity << "-neighbourhood";
  }
}

TEST(ChooseLambda, DoesNotDependOnTheThreadCount) {
  // Whole, on the 2 x 2 board, on the 4 x 4 board, whose squares are solved
  // side by side, and on boxes of the 4 x 4 board's squares (the last two in
  // 2-D and 3-D): the same Lambda to the bit at every thread count.
  struct Shape {
    int connectivity, rows, cols, slices;
    std::int64_t samplePixels;
  };
  for (const Shape& s : {Shape{4, 48, 48, 1, kSurePixels}, Shape{4, 96, 96, 1, kSurePixels},
                         Shape{4, 272, 272, 1, kSurePixels}, Shape{4, 272, 272, 1, 12000},
                         Shape{6, 40, 40, 24, kSurePixels}, Shape{6, 40, 40, 24, 4000}}) {
    const std::vector<std::uint8_t> noisy =
        image<std::uint8_t>(Scene::discs, s.rows, s.cols, s.slices, 15, 1, unsigned(s.rows));
    const Problem problem = problemFor(s.connectivity, s.rows, s.cols, s.slices, noisy.data());
    Options one;
    one.threads = 1;
    const LambdaChoice serial = chooseLambda<U8Build>(problem, 0, one, s.samplePixels);
    for (int threads : {2, 3, 8, 16}) {
      Options many;
      many.threads = threads;
      const LambdaChoice parallel = chooseLambda<U8Build>(problem, 0, many, s.samplePixels);
      EXPECT_EQ(parallel.lambda, serial.lambda)
          << s.rows << " x " << s.cols << " x " << s.slices << " in " << s.samplePixels << ", "
          << threads;
      EXPECT_EQ(parallel.sigma, serial.sigma);
    }
  }
}

TEST(ChooseLambda, SolvingCandidatesAheadChoosesAsOneByOne) {
  // With several threads the third candidate's tiles may be solved before
  // the first two have picked it, and fewer or more threads than the 8 tiles
  // deal them differently: either way the choice is the one thread's.
  // Each case's choice lies where only its branch can put it: below base / 2
  // only after base / 4 was solved, above base only after base * 2 was.
  struct Case {
    const char* name;
    Scene scene;
    double deviation;
    bool lower;  // base / 2 beats base
  };
  for (const Case& c : {Case{"discs", Scene::discs, 15, true},
                        Case{"texture", Scene::texture, 30, false}}) {
    const std::vector<std::uint8_t> noisy =
        image<std::uint8_t>(c.scene, 272, 272, 1, c.deviation, 1, 7);
    const Problem problem = problemFor(4, 272, 272, 1, noisy.data());
    Options one;
    one.threads = 1;
    const LambdaChoice serial = chooseLambda<U8Build>(problem, 0, one);
    const double base = ruleLambda(lambdaRule(problem), serial.sigma, 255);
    if (c.lower)
      EXPECT_LT(serial.lambda, base / 2) << c.name;
    else
      EXPECT_GT(serial.lambda, base) << c.name;
    for (int threads : {2, 3, 8, 9, 15, 16, 40}) {
      Options many;
      many.threads = threads;
      EXPECT_EQ(chooseLambda<U8Build>(problem, 0, many).lambda, serial.lambda)
          << c.name << ", " << threads;
    }
  }
}

struct TileCase {
  int connectivity, rows, cols, slices;
  std::int64_t samplePixels;
};

// The board's squares while they fit the sample, boxes of a fixed size spread
// over the image once they do not: inside the image, apart, within the
// sample but not far below it, and reaching every part of each extent (a
// quarter for the 4 x 4 board's 8 boxes, an eighth for the 8 x 8 board's
// 32, which take over from 8192 pixels a box on).
TEST(SureTiles, AreTheBoardOrBoxesSpreadOverTheImage) {
  const TileCase cases[] = {
      {4, 48, 48, 1, kSurePixels},      {4, 96, 96, 1, kSurePixels},
      {4, 272, 272, 1, kSurePixels},    {4, 512, 512, 1, kSurePixels},
      {4, 600, 600, 1, kSurePixels},    {8, 2048, 2048, 1, kSurePixels},
      {4, 4097, 3001, 1, kSurePixels},  {4, 4096, 20, 1, kSurePixels},
      {4, 40000, 20, 1, kSurePixels},   {4, 20, 40000, 1, kSurePixels},
      {6, 64, 64, 16, kSurePixels},     {6, 256, 256, 128, kSurePixels},
      {26, 40, 40, 3000, kSurePixels},  {6, 512, 512, 2, kSurePixels},
      {4, 2048, 2048, 1, 0},            {4, 600, 600, 1, 5000},
      {4, 800, 800, 1, 32 * 8192},      {4, 800, 800, 1, 32 * 8192 - 1}};
  for (const TileCase& c : cases) {
    const Problem problem = problemFor(c.connectivity, c.rows, c.cols, c.slices, nullptr);
    const std::string shape = std::to_string(c.rows) + " x " + std::to_string(c.cols) + " x " +
                              std::to_string(c.slices) + " in " + std::to_string(c.samplePixels);
    const std::vector<SureTile> tiles = sureTiles(problem, c.samplePixels);
    const std::vector<SureTile> board = sureTiles(problem, 0);
    std::size_t sampled = 0, half = 0;
    for (const SureTile& t : tiles) sampled += t.pixels();
    for (const SureTile& t : board) half += t.pixels();
    const std::size_t n = std::size_t(problem.pixelCount());
    EXPECT_EQ(board.size(), n < 4096 ? 1u : n < 65536 ? 2u : 8u) << shape;
    const bool cut = c.samplePixels > 0 && half > std::size_t(c.samplePixels);
    const bool finer = cut && board.size() == 8 && c.samplePixels >= 32 * 8192;
    ASSERT_EQ(tiles.size(), finer ? 32u : board.size()) << shape;
    // The board's black squares hold every slice and about half the image.
    if (board.size() > 1) {
      EXPECT_NEAR(double(half), 0.5 * double(n), 0.02 * double(n)) << shape;
    } else {
      EXPECT_EQ(half, n) << shape;
    }
    if (!cut) {
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        EXPECT_EQ(tiles[k].y0, board[k].y0);
        EXPECT_EQ(tiles[k].x0, board[k].x0);
        EXPECT_EQ(tiles[k].pixels(), board[k].pixels()) << shape;
      }
    } else {
      EXPECT_LE(sampled, std::size_t(c.samplePixels)) << shape;
      EXPECT_GE(sampled, std::size_t(c.samplePixels) / 2) << shape;
    }
    const int parts = finer ? 8 : 4;
    int rowParts = 0, colParts = 0, depthQuarters = 0;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const SureTile& t = tiles[k];
      ASSERT_GT(t.pixels(), 0u) << shape;
      EXPECT_TRUE(t.y0 >= 0 && t.y0 + t.rows <= c.rows && t.x0 >= 0 && t.x0 + t.cols <= c.cols &&
                  t.z0 >= 0 && t.z0 + t.slices <= c.slices)
          << shape << ", tile " << k;
      for (std::size_t j = 0; j < k; ++j) {
        const SureTile& u = tiles[j];
        const bool apart = t.y0 + t.rows <= u.y0 || u.y0 + u.rows <= t.y0 ||
                           t.x0 + t.cols <= u.x0 || u.x0 + u.cols <= t.x0 ||
                           t.z0 + t.slices <= u.z0 || u.z0 + u.slices <= t.z0;
        EXPECT_TRUE(apart) << shape << ", tiles " << j << " and " << k;
      }
      rowParts |= 1 << (parts * (2 * t.y0 + t.rows) / (2 * c.rows));
      colParts |= 1 << (parts * (2 * t.x0 + t.cols) / (2 * c.cols));
      depthQuarters |= 1 << int(4 * (2.0 * t.z0 + t.slices) / (2.0 * c.slices));
    }
    if (tiles.size() >= 8) {
      EXPECT_EQ(rowParts, (1 << parts) - 1) << shape;
      EXPECT_EQ(colParts, (1 << parts) - 1) << shape;
      if (cut && tiles[0].slices < c.slices) {
        EXPECT_EQ(depthQuarters, 15) << shape;
      }
    }
  }
}

// A large scene of parts unlike each other: discs, texture and a ramp in
// squares of 128 pixels, in turn along the diagonals.
std::vector<std::uint8_t> mosaic(int rows, int cols, int slices, double sigma, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<std::uint8_t> pixels;
  for (int z = 0; z < slices; ++z)
    for (int x = 0; x < cols; ++x)
      for (int y = 0; y < rows; ++y) {
        const Scene part = (y / 128 + x / 128 + z / 128) % 3 == 0   ? Scene::discs
                           : (y / 128 + x / 128 + z / 128) % 3 == 1 ? Scene::texture
                                                                    : Scene::ramp;
        const double v = std::round(sceneValue(part, y % 128, x % 128, z % 128) +
                                    (sigma > 0 ? noise(random) : 0));
        pixels.push_back(std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v));
      }
  return pixels;
}

TEST(ChooseLambda, OnALargeImageReadsItsBoxesAndNothingElse) {
  // With the deviation given, the choice sees the pixels of SURE's boxes and
  // the image's range alone: other pixels redrawn within that range leave it
  // to the bit, while a change inside one box moves it.
  struct Large {
    int connectivity, rows, cols, slices;
  };
  for (const Large& c : {Large{4, 760, 720, 1}, Large{6, 112, 104, 48}}) {
    const std::string shape =
        std::to_string(c.rows) + " x " + std::to_string(c.cols) + " x " + std::to_string(c.slices);
    const std::vector<std::uint8_t> noisy = mosaic(c.rows, c.cols, c.slices, 15, 3);
    const Problem problem = problemFor(c.connectivity, c.rows, c.cols, c.slices, noisy.data());
    const std::vector<SureTile> tiles = sureTiles(problem, kSurePixels);
    ASSERT_LT(tiles[0].pixels(), sureTiles(problem, 0)[0].pixels()) << shape;
    std::vector<bool> inBox(noisy.size(), false);
    for (const SureTile& t : tiles)
      for (int z = t.z0; z < t.z0 + t.slices; ++z)
        for (int x = t.x0; x < t.x0 + t.cols; ++x)
          for (int y = t.y0; y < t.y0 + t.rows; ++y)
            inBox[std::size_t(y) + std::size_t(c.rows) * (x + std::size_t(c.cols) * z)] = true;
    const auto [low, high] = std::minmax_element(noisy.begin(), noisy.end());
    std::vector<std::uint8_t> redrawn = mosaic(c.rows, c.cols, c.slices, 40, 4);
    for (std::size_t p = 0; p < noisy.size(); ++p)
      redrawn[p] = inBox[p] ? noisy[p] : std::clamp(redrawn[p], *low, *high);
    Problem other = problem;
    other.pixels = redrawn.data();
    const double chosen = chooseLambda<U8Build>(problem, 15, Options{}).lambda;
    EXPECT_EQ(chooseLambda<U8Build>(other, 15, Options{}).lambda, chosen) << shape;
    // A flat patch inside the last box, where the noise was.
    std::vector<std::uint8_t> flattened = noisy;
    const SureTile& last = tiles.back();
    for (int z = last.z0; z < last.z0 + last.slices; ++z)
      for (int x = last.x0; x < last.x0 + last.cols; ++x)
        for (int y = last.y0; y < last.y0 + last.rows; ++y)
          flattened[std::size_t(y) + std::size_t(c.rows) * (x + std::size_t(c.cols) * z)] = 128;
    Problem flat = problem;
    flat.pixels = flattened.data();
    EXPECT_NE(chooseLambda<U8Build>(flat, 15, Options{}).lambda, chosen) << shape;
  }
}

// Images of parts unlike each other, the candidates solved on boxes (8 of
// about an eighth of the 4 x 4 board's squares, or 32 of 8192 pixels on the
// 8 x 8 board) and on the squares themselves: Lambda and the result's PSNR
// nearly the same.
struct LargeImage {
  int connectivity, rows, cols, slices;
  std::int64_t samplePixels;
};
void PrintTo(const LargeImage& c, std::ostream* os) {
  *os << c.connectivity << "-neighbourhood, " << c.rows << " x " << c.cols << " x " << c.slices;
}

class ChooseLambdaOnItsSample : public testing::TestWithParam<LargeImage> {};

TEST_P(ChooseLambdaOnItsSample, ChoosesAsOnHalfTheImage) {
  const LargeImage& c = GetParam();
  const std::vector<std::uint8_t> clean = mosaic(c.rows, c.cols, c.slices, 0, 0);
  const std::vector<std::uint8_t> noisy = mosaic(c.rows, c.cols, c.slices, 20, 9);
  Problem problem = problemFor(c.connectivity, c.rows, c.cols, c.slices, noisy.data());
  const LambdaChoice sampled = chooseLambda<U8Build>(problem, 0, Options{}, c.samplePixels);
  const LambdaChoice half = chooseLambda<U8Build>(problem, 0, Options{}, 0);
  EXPECT_EQ(sampled.sigma, half.sigma);
  EXPECT_STREQ(sampled.method, "sure");
  EXPECT_NEAR(std::log(sampled.lambda / half.lambda), 0, std::log(1.2));
  std::vector<std::uint8_t> u(clean.size());
  double quality[2];
  for (int k = 0; k < 2; ++k) {
    problem.lambda = k == 0 ? sampled.lambda : half.lambda;
    problem.eps = flowTolerance(problem);
    solve<U8Build>(problem, u.data());
    quality[k] = psnr(u, clean, 255);
  }
  EXPECT_GT(quality[0], quality[1] - 0.1) << sampled.lambda << " against " << half.lambda;
}

INSTANTIATE_TEST_SUITE_P(Images, ChooseLambdaOnItsSample,
                         testing::Values(LargeImage{4, 512, 480, 1, 16384},
                                         LargeImage{8, 400, 560, 1, 16384},
                                         LargeImage{6, 64, 64, 48, 16384},
                                         LargeImage{4, 720, 640, 1, 32 * 8192},
                                         LargeImage{6, 96, 96, 64, 32 * 8192}));

TEST(ChooseLambda, TakesTheRuleForAConstantImage) {
  const std::vector<std::uint16_t> flat(20 * 20, 4000);
  const LambdaChoice choice = chooseLambda<U16Build>(problemFor(4, 20, 20, 1, flat.data()), 0, {});
  EXPECT_EQ(choice.sigma, 0);
  EXPECT_STREQ(choice.method, "c/sigma");
  EXPECT_EQ(choice.lambda, ruleLambda(lambdaRule(problemFor(4, 20, 20, 1, flat.data())), 0, 65535));
  EXPECT_TRUE(std::isfinite(choice.lambda));
}

TEST(ChooseLambda, ScalesWithThePixelDepth) {
  // The same scene and noise in 16-bit levels (times 257) wants Lambda / 257;
  // the candidates of both are solved on grids fine for the noise, so the 8
  // bits' coarse grid does not pull the choice.
  const std::vector<std::uint8_t> f8 = image<std::uint8_t>(Scene::discs, 96, 96, 1, 15, 1, 8);
  std::vector<std::uint16_t> f16(f8.begin(), f8.end());
  for (std::uint16_t& v : f16) v = std::uint16_t(257 * v);
  for (double sigma : {15.0, 0.0}) {
    const LambdaChoice c8 = chooseLambda<U8Build>(problemFor(8, 96, 96, 1, f8.data()), sigma, {});
    const LambdaChoice c16 =
        chooseLambda<U16Build>(problemFor(8, 96, 96, 1, f16.data()), sigma * 257, {});
    if (sigma > 0) {
      EXPECT_EQ(c8.sigma, sigma);
    }
    EXPECT_NEAR(c16.sigma / 257, c8.sigma, 0.5);
    EXPECT_NEAR(std::log(c8.lambda / c16.lambda / 257), 0, std::log(1.1)) << "sigma " << sigma;
  }
}

TEST(LambdaRule, RecognisesThePresetsAndScalesOtherDescriptions) {
  const std::vector<std::uint8_t> f(16 * 16 * 4, 0);
  const Problem four = problemFor(4, 16, 16, 1, f.data());
  Problem reordered = four;
  std::reverse(reordered.columns.begin(), reordered.columns.end());
  EXPECT_EQ(lambdaRule(reordered).c, lambdaRule(four).c);
  EXPECT_EQ(lambdaRule(reordered).alpha, lambdaRule(four).alpha);
  // Not a preset: c follows the edge scale, so doubling every weight doubles it.
  Problem light = four, heavy = four;
  for (Column& c : light.columns) c.weight = 0.7;
  for (Column& c : heavy.columns) c.weight = 1.4;
  EXPECT_NEAR(lambdaRule(heavy).c, 2 * lambdaRule(light).c, 1e-12);
  EXPECT_NEAR(edgeScale(four), 4 / kPi, 1e-12);
  EXPECT_NEAR(edgeScale(problemFor(26, 16, 16, 4, f.data())), 6.5, 1e-12);
  // The rule for a custom description lands near the fitted one of a preset
  // it nearly equals.
  const LambdaRule cube = lambdaRule(problemFor(26, 16, 16, 4, f.data()));
  Problem almost = problemFor(26, 16, 16, 4, f.data());
  for (Column& c : almost.columns) c.weight *= 1.001;
  EXPECT_NEAR(lambdaRule(almost).c, cube.c, 0.25 * cube.c);
  EXPECT_NEAR(lambdaRule(almost).alpha, cube.alpha, 0.1);
}

TEST(RuleLambda, IsOneRuleForEveryDepth) {
  const LambdaRule rule{1.5, 0.25};
  EXPECT_NEAR(ruleLambda(rule, 20, 255), 1.5 / 20, 1e-15);  // at the reference deviation
  EXPECT_NEAR(ruleLambda(rule, 40, 255), 1.5 / 40 * std::pow(0.5, 0.25), 1e-15);
  EXPECT_NEAR(ruleLambda(rule, 40 * 257, 65535) * 257, ruleLambda(rule, 40, 255), 1e-15);
  // A noise-free image gets a large, finite Lambda.
  EXPECT_EQ(ruleLambda(rule, 0, 255), ruleLambda(rule, 0.5, 255));
}

TEST(LambdaForWeight, AxisEdgeCostOfThePresets) {
  const double r2 = std::sqrt(2.0), r3 = std::sqrt(3.0);
  const struct {
    int connectivity, slices;
    double cost;
  } cases[] = {{4, 1, 1.0}, {8, 1, 1 + r2}, {6, 3, 1.0}, {26, 3, 1 + 4 / r2 + 4 / r3}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> f(std::size_t(8 * 8 * c.slices), 0);
    const Problem p = problemFor(c.connectivity, 8, 8, c.slices, f.data());
    EXPECT_NEAR(axisEdgeCost(p), c.cost, 1e-12) << c.connectivity;
    EXPECT_NEAR(lambdaForWeight(0.1, 255, p), c.cost / 51, 1e-12) << c.connectivity;
  }
  // Only the forward step along each axis counts, as many times as it
  // crosses the plane: a lone long arc (2, 1) costs 2 on rows, 1 on columns.
  Problem p;
  p.rows = p.cols = 8;
  p.columns = {{0.5, 2, 1, 0}, {0.5, -2, -1, 0}};
  EXPECT_DOUBLE_EQ(axisEdgeCost(p), 0.5 * 3 / 2);
}

TEST(LambdaForWeight, EqualsDividingTheArcsByTheirCost) {
  // The 8-neighbourhood at scikit-image's scale two ways: its weights
  // divided by the cost with lambdaFromWeight, or as they are with
  // lambdaForWeight. One minimiser.
  const int side = 48;
  const std::vector<std::uint8_t> f = image<std::uint8_t>(Scene::texture, side, side, 1, 20, 1, 9);
  Problem as = problemFor(8, side, side, 1, f.data()), scaled = as;
  const double cost = axisEdgeCost(as);
  for (Column& c : scaled.columns) c.weight /= cost;
  as.lambda = lambdaForWeight(0.08, 255, as);
  scaled.lambda = lambdaFromWeight(0.08, 255);
  as.eps = flowTolerance(as), scaled.eps = as.eps / cost;
  std::vector<std::uint8_t> u(f.size()), v(f.size());
  solve<U8Build>(as, u.data());
  solve<U8Build>(scaled, v.data());
  // Equal up to a level where rounding breaks a tie the other way.
  int apart = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    EXPECT_LE(std::abs(int(u[i]) - int(v[i])), 1) << "pixel " << i;
    apart += u[i] != v[i];
  }
  EXPECT_LT(apart, int(u.size()) / 100);
  EXPECT_NE(u, f);
}

TEST(LambdaFromWeight, GivesOneResultForEightAndSixteenBits) {
  // scikit-image's weight is for intensities in [0, 1]: an 8-bit image and
  // its 16-bit copy (times 257) denoise alike, up to the 16-bit grid.
  const int side = 64;
  const std::vector<std::uint8_t> f8 = image<std::uint8_t>(Scene::texture, side, side, 1, 20, 1, 4);
  std::vector<std::uint16_t> f16(f8.begin(), f8.end());
  for (std::uint16_t& v : f16) v = std::uint16_t(257 * v);
  Problem p8 = problemFor(4, side, side, 1, f8.data()),
          p16 = problemFor(4, side, side, 1, f16.data());
  p8.lambda = lambdaFromWeight(0.1, 255);
  p16.lambda = lambdaFromWeight(0.1, 65535);
  p8.eps = flowTolerance(p8), p16.eps = flowTolerance(p16);
  std::vector<std::uint8_t> u8(f8.size());
  std::vector<std::uint16_t> u16(f16.size());
  solve<U8Build>(p8, u8.data());
  solve<U16Build>(p16, u16.data());
  int changed = 0;
  for (std::size_t i = 0; i < u8.size(); ++i) {
    EXPECT_NEAR(u16[i] / 257.0, u8[i], 1.0) << "pixel " << i;
    changed += u8[i] != f8[i];
  }
  EXPECT_GT(changed, int(u8.size()) / 2);  // the weight did smooth
}

}  // namespace
}  // namespace larch
