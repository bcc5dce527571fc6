// The progress of a whole job (the automatic Lambda, then the solve): its
// steps in order, on the calling thread, a fraction that only grows and ends
// at 1 once, and the same choice and result as without it, at any thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lambda/choose.h"
#include "network/neighborhoods.h"
#include "solver/fast.h"

namespace larch {
namespace {

// Keeps its own copy of each reported step, so the whole sequence can be checked after the job has
// ended.
struct Heard {
  std::string stage;
  int done, steps;
  double fraction;
};

// One bright disc (180 on 70) centred at row rows / 3, column cols / 2, repeated in every slice,
// with noise from a fixed seed so that two calls give the same pixels. For 40 x 48 the squared
// radius is under 1920 / 9 = 213, about 14 pixels.
std::vector<std::uint8_t> noisyDiscs(int rows, int cols, int slices, double deviation) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, deviation);
  std::vector<std::uint8_t> pixels(std::size_t(rows) * cols * slices);
  for (int z = 0; z < slices; ++z)
    for (int x = 0; x < cols; ++x)
      for (int y = 0; y < rows; ++y) {
        const double base = ((x - cols / 2) * (x - cols / 2) + (y - rows / 3) * (y - rows / 3) <
                             rows * cols / 9)
                                ? 180
                                : 70;
        // A deviation of 0 drops the disc along with the noise: every pixel is 90.
        const double v = deviation > 0 ? base + noise(random) : 90;
        // Rows run fastest, then columns, then slices: with 30 rows and 32 columns, y = 2, x = 3,
        // z = 1 lands at 2 + 30 * (3 + 32) = 1052.
        pixels[y + std::size_t(rows) * (x + std::size_t(cols) * z)] =
            std::uint8_t(std::clamp(v, 0.0, 255.0));
      }
  return pixels;
}

// The problem points into pixels without copying them, so the vector must outlive it. Lambda 1 is
// only a start: both tests set their own and then eps before they solve.
Problem problemOf(const std::vector<std::uint8_t>& pixels, int connectivity, int rows, int cols,
                  int slices) {
  Problem problem;
  problem.rows = rows;
  problem.cols = cols;
  problem.slices = slices;
  problem.pixels = pixels.data();
  problem.lambda = 1;
  const Neighborhood n = neighborhood(connectivity);
  for (int k = 0; k < n.columns; ++k) {
    // Each arc takes n.rows consecutive values, of which v[0] is not used here; a fifth value, the
    // step across slices, exists only when n.rows is 5.
    const double* v = n.values.data() + std::size_t(k) * n.rows;
    problem.columns.push_back(
        Column{v[1], std::int32_t(v[2]), std::int32_t(v[3]), n.rows == 5 ? std::int32_t(v[4]) : 0});
  }
  return problem;
}

struct JobCase {
  const char* name;
  int connectivity, rows, cols, slices;
  double deviation;  // 0: a constant image
  double sigma;      // given to the choice; 0: estimated
};

class JobProgressTest : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobProgressTest, StepsInOrderOnTheCallingThreadAndTheSameResult) {
  const JobCase& c = GetParam();
  const std::vector<std::uint8_t> pixels = noisyDiscs(c.rows, c.cols, c.slices, c.deviation);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Options options;
    options.threads = threads;
    // The reference run, with no progress attached; the run below repeats its steps in the same
    // order on a fresh problem.
    Problem plain = problemOf(pixels, c.connectivity, c.rows, c.cols, c.slices);
    const LambdaChoice expected = chooseLambda<U8Build>(plain, c.sigma, options);
    plain.lambda = expected.lambda;
    plain.eps = flowTolerance(plain);
    std::vector<std::uint8_t> without(pixels.size()), with(pixels.size());
    solveFast<U8Build>(plain, without.data(), options);

    std::vector<Heard> heard;
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    Problem problem = problemOf(pixels, c.connectivity, c.rows, c.cols, c.slices);
    JobProgress job(problem, true, c.sigma == 0, [&](const JobStep& step) {
      // Once set, the flag stays set, so a later step on the right thread cannot hide an earlier
      // one on the wrong thread.
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      heard.push_back({step.stage, step.done, step.steps, step.fraction});
    });
    // kSurePixels is spelled out only to reach the job parameter behind it.
    const LambdaChoice choice = chooseLambda<U8Build>(problem, c.sigma, options, kSurePixels, &job);
    EXPECT_EQ(choice.lambda, expected.lambda);
    EXPECT_EQ(choice.sigma, expected.sigma);
    problem.lambda = choice.lambda;
    problem.eps = flowTolerance(problem);
    Options withProgress = options;
    // The choice reports through the job pointer, the solve through this hook; one job spans both,
    // so its fractions run on from one to the other.
    withProgress.progress = job.depthHook();
    solveFast<U8Build>(problem, with.data(), withProgress);
    job.finish();
    job.finish();  // a second end says nothing
    EXPECT_EQ(with, without);
    EXPECT_FALSE(elsewhere) << "a step was reported on another thread";

    // noise (when estimated), sure 1..3 of 3 (a constant image, solving no
    // candidate, goes to 3 at once), the depths but the last, the end.
    std::vector<std::string> expectedStages;
    if (c.sigma == 0) expectedStages.push_back("noise 1/1");
    for (int k = c.deviation > 0 ? 1 : kSureCandidates; k <= kSureCandidates; ++k)
      expectedStages.push_back("sure " + std::to_string(k) + "/" + std::to_string(kSureCandidates));
    // k carries over from this loop to the depth loop below. The bound on heard.size() keeps a
    // short report from being read past its end; the assertion after the loop then fails it.
    std::size_t k = 0;
    for (; k < expectedStages.size() && k < heard.size(); ++k)
      EXPECT_EQ(heard[k].stage + " " + std::to_string(heard[k].done) + "/" +
                    std::to_string(heard[k].steps),
                expectedStages[k]);
    ASSERT_GT(heard.size(), expectedStages.size());
    // Small expects 4 steps before the solve and so needs at least 6 in all; Constant expects 2
    // and must hear exactly 3, the last being the end.
    EXPECT_EQ(c.deviation > 0, heard.size() > expectedStages.size() + 1) << "a constant image has no depths";
    for (; k + 1 < heard.size(); ++k) {
      EXPECT_EQ(heard[k].stage, "solve");
      EXPECT_EQ(heard[k].done, int(k - expectedStages.size() + 1));
    }
    EXPECT_EQ(heard.back().stage, "solve");
    EXPECT_EQ(heard.back().fraction, 1.0);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      // Strict growth also catches a second finish() that reports: another 1 would not exceed the
      // 1 before it.
      EXPECT_GT(heard[i].fraction, i ? heard[i - 1].fraction : 0.0) << i;
      EXPECT_LE(heard[i].fraction, 1.0);
    }
  }
}

// GivenSigma alone passes a sigma, so it alone expects no noise step.
INSTANTIATE_TEST_SUITE_P(
    Jobs, JobProgressTest,
    ::testing::Values(JobCase{"Small", 4, 40, 48, 1, 20, 0}, JobCase{"Board", 8, 300, 280, 1, 25, 0},
                      JobCase{"GivenSigma", 4, 90, 90, 1, 20, 20},
                      JobCase{"Volume", 6, 30, 32, 8, 15, 0}, JobCase{"Constant", 4, 30, 30, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobProgress, WithoutAChoiceTheSolveIsTheWholeJob) {
  const std::vector<std::uint8_t> pixels = noisyDiscs(50, 60, 1, 20);
  Problem problem = problemOf(pixels, 4, 50, 60, 1);
  problem.lambda = 0.05;
  problem.eps = flowTolerance(problem);
  std::vector<double> fractions;
  // Holds each step's total, not its index, as the divisor for the first fraction.
  std::vector<int> depths;
  JobProgress job(problem, false, false, [&](const JobStep& step) {
    fractions.push_back(step.fraction);
    depths.push_back(step.steps);
  });
  Options options;
  options.progress = job.depthHook();
  std::vector<std::uint8_t> out(pixels.size());
  solveFast<U8Build>(problem, out.data(), options);
  job.finish();
  // At least one depth and the end; stopping here also keeps the element reads below in range.
  ASSERT_GE(fractions.size(), 2u);
  // Depth d of D is d / D of the job.
  EXPECT_DOUBLE_EQ(fractions[0], 1.0 / depths[0]);
  EXPECT_EQ(fractions.back(), 1.0);
}

}  // namespace
}  // namespace larch
