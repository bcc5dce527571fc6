// The tool's automatic Lambda, --sigma and --weight, run as a user runs them:
// the choice the tool prints is the core's chooseLambda for the file's
// pixels, and its result the solver's for that Lambda.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "network/neighborhoods.h"
#include "solver/solve.h"
#include "tools/image_io.h"

namespace larch::tool {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class LambdaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/larch-lambda-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name) const { return dir_ / name; }

  // larch with args, standard output and error caught in files; the paths
  // made here hold no character the shell would read.
  Outcome larch(const std::vector<std::string>& args) {
    std::string command = "'" LARCH_EXECUTABLE "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >'" + file("stdout").string() + "' 2>'" + file("stderr").string() + "'";
    Outcome run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(file("stdout"));
    run.err = slurp(file("stderr"));
    return run;
  }

  fs::path dir_;
};

// Discs on a background with Gaussian noise of deviation 15 (times scale for
// 16 bits), 8 or 16 bits, file order.
Raster noisyDiscs(int bits, int scale) {
  Raster v;
  v.format = FileFormat::png;
  v.width = 90, v.height = 80, v.bits = bits;
  v.type = bits == 8 ? SampleType::u8 : SampleType::u16;
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0, 15);
  for (int y = 0; y < v.height; ++y)
    for (int x = 0; x < v.width; ++x) {
      const bool disc = std::hypot(x - 30.0, y - 40.0) < 20 || std::hypot(x - 65.0, y - 30.0) < 15;
      const double value = std::round((disc ? 170 : 90) + noise(random));
      v.samples.push_back(std::uint16_t(scale * std::clamp(value, 0.0, 255.0)));
    }
  return v;
}

// The same pixels in the solver's order (row fastest).
template <class Pixel>
std::vector<Pixel> solverOrder(const Raster& v) {
  std::vector<Pixel> pixels(v.samples.size());
  for (int y = 0; y < v.height; ++y)
    for (int x = 0; x < v.width; ++x)
      pixels[y + std::size_t(v.height) * x] = Pixel(v.samples[x + std::size_t(v.width) * y]);
  return pixels;
}

Problem problemOf(int rows, int cols, int connectivity, const void* pixels) {
  Problem problem;
  problem.rows = rows, problem.cols = cols, problem.slices = 1;
  problem.pixels = pixels;
  const Neighborhood n = neighborhood(connectivity);
  EXPECT_EQ(readDescription(n.values.data(), n.rows, n.columns, problem), nullptr);
  return problem;
}

// The numbers after "noise sigma " and "Lambda " in the tool's line.
double numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? NAN : std::atof(text.c_str() + at + key.size());
}

TEST_F(LambdaTool, ChoosesTheCoresLambdaAndSaysSo) {
  const Raster in = noisyDiscs(8, 1);
  writeImage(file("in.png").string(), in);
  const std::vector<std::uint8_t> pixels = solverOrder<std::uint8_t>(in);
  for (const char* given : {"", "12"}) {
    SCOPED_TRACE(*given ? "--sigma 12" : "estimated");
    const std::string out = file(std::string("out") + given + ".png").string();
    std::vector<std::string> args{"denoise", file("in.png").string(), out, "--nbhd", "8"};
    if (*given) args.insert(args.end(), {"--sigma", given});
    const Outcome run = larch(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Problem problem = problemOf(in.height, in.width, 8, pixels.data());
    const LambdaChoice choice = chooseLambda<U8Build>(problem, *given ? 12.0 : 0.0, {});
    EXPECT_NE(run.err.find(*given ? "grey levels (given)" : "grey levels (estimated)"),
              std::string::npos)
        << run.err;
    EXPECT_NEAR(numberAfter(run.err, "noise sigma "), choice.sigma, 1e-5 * choice.sigma);
    EXPECT_NEAR(numberAfter(run.err, "Lambda "), choice.lambda, 1e-5 * choice.lambda);
    EXPECT_NE(run.err.find("(sure)"), std::string::npos) << run.err;
    // The result is the solver's for exactly that Lambda.
    Problem solved = problem;
    solved.lambda = choice.lambda;
    solved.eps = flowTolerance(solved);
    std::vector<std::uint8_t> expected(pixels.size());
    solve<U8Build>(solved, expected.data());
    EXPECT_EQ(solverOrder<std::uint8_t>(readImage(out)), expected);
  }
}

TEST_F(LambdaTool, AutoIsTheDefaultAndQuietSaysNothing) {
  writeImage(file("in.png").string(), noisyDiscs(8, 1));
  const Outcome plain = larch({"denoise", file("in.png").string(), file("a.png").string()});
  const Outcome named =
      larch({"denoise", file("in.png").string(), file("b.png").string(), "--lambda", "auto", "-q"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(plain.err.find("Lambda "), std::string::npos);
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(named.out, "");
  EXPECT_FALSE(slurp(file("a.png")).empty());
  EXPECT_EQ(readImage(file("a.png").string()).samples, readImage(file("b.png").string()).samples);
}

TEST_F(LambdaTool, WeightServesEightAndSixteenBits) {
  // The 16-bit copy (times 257) of an 8-bit image, with one --weight, comes
  // out as 257 times the 8-bit result, up to the finer grid.
  writeImage(file("in8.png").string(), noisyDiscs(8, 1));
  writeImage(file("in16.png").string(), noisyDiscs(16, 257));
  const Outcome r8 = larch(
      {"denoise", file("in8.png").string(), file("o8.png").string(), "--weight", "0.08", "-q"});
  const Outcome r16 = larch(
      {"denoise", file("in16.png").string(), file("o16.png").string(), "--weight", "0.08", "-q"});
  ASSERT_EQ(r8.status, 0) << r8.err;
  ASSERT_EQ(r16.status, 0) << r16.err;
  const Raster in = readImage(file("in8.png").string());
  const Raster u8 = readImage(file("o8.png").string());
  const Raster u16 = readImage(file("o16.png").string());
  ASSERT_EQ(u16.bits, 16);
  int changed = 0, apart = 0;
  for (std::size_t k = 0; k < u8.samples.size(); ++k) {
    EXPECT_NEAR(u16.samples[k] / 257.0, u8.samples[k], 1.0) << "pixel " << k;
    apart += std::abs(u16.samples[k] / 257.0 - u8.samples[k]) > 0.5;
    changed += u8.samples[k] != in.samples[k];
  }
  EXPECT_GT(changed, int(u8.samples.size()) / 2);  // the weight smoothed
  EXPECT_LT(apart, int(u8.samples.size()) / 20);   // and alike at both depths
  // The line without -q states the conversion.
  const Outcome said = larch({"denoise", file("in16.png").string(), file("o16.png").string(),
                              "--weight", "0.08", "--overwrite"});
  EXPECT_NEAR(numberAfter(said.err, "Lambda "), 1 / (2 * 0.08 * 65535), 1e-9) << said.err;
  // On the 8-neighbourhood a step across an axis crosses 1 + sqrt(2) of
  // weight: Lambda grows by that much, as the arcs would shrink.
  const Outcome eight = larch({"denoise", file("in16.png").string(), file("o16.png").string(),
                               "--weight", "0.08", "--nbhd", "8", "--overwrite"});
  EXPECT_NEAR(numberAfter(eight.err, "Lambda "), (1 + std::sqrt(2.0)) / (2 * 0.08 * 65535), 1e-9)
      << eight.err;
}

struct BadValue {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class LambdaToolBadValue : public LambdaTool, public ::testing::WithParamInterface<BadValue> {};

TEST_P(LambdaToolBadValue, IsACommandLineError) {
  writeImage(file("in.png").string(), noisyDiscs(8, 1));
  std::ofstream(file("map.f64"), std::ios::binary) << std::string(90 * 80 * 8, '\0');
  std::vector<std::string> args{"denoise", file("in.png").string(), file("out.png").string()};
  for (const std::string& a : GetParam().args)
    args.push_back(a == "@map" ? file("map.f64").string() : a);
  const Outcome run = larch(args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err.rfind(std::string("larch: ") + GetParam().message, 0), 0u) << run.err;
  EXPECT_FALSE(fs::exists(file("out.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LambdaToolBadValue,
    ::testing::Values(
        BadValue{"SigmaZero", {"--sigma", "0"}, "--sigma 0: must be greater than 0"},
        BadValue{"SigmaNegative", {"--sigma", "-3"}, "--sigma -3: must be greater than 0"},
        BadValue{"SigmaNaN", {"--sigma", "nan"}, "--sigma nan: not a number"},
        BadValue{"SigmaWord", {"--sigma", "ten"}, "--sigma ten: not a number"},
        BadValue{"SigmaInfinite", {"--sigma", "inf"}, "--sigma inf: must be finite"},
        BadValue{"WeightNegative", {"--weight", "-1"}, "--weight -1: must be greater than 0"},
        BadValue{"WeightNaN", {"--weight", "NaN"}, "--weight NaN: not a number"},
        BadValue{"WeightZero", {"--weight=0"}, "--weight 0: must be greater than 0"},
        BadValue{
            "LambdaAndSigma", {"--lambda", "0.1", "--sigma", "5"}, "--lambda L takes no --sigma"},
        BadValue{"LambdaAndWeight",
                 {"--weight", "0.1", "--lambda", "0.1"},
                 "--lambda L takes no --weight"},
        BadValue{"MapAndAuto",
                 {"--lambda-map", "@map", "--lambda", "auto"},
                 "--lambda-map takes no --lambda auto"},
        BadValue{"SigmaAndWeight",
                 {"--sigma", "5", "--weight", "0.1"},
                 "give --sigma or --weight, not both"},
        BadValue{"AutoAndWeight",
                 {"--lambda", "auto", "--weight", "0.1"},
                 "--lambda auto takes no --weight"}),
    [](const ::testing::TestParamInfo<BadValue>& info) { return std::string(info.param.name); });

// The rule gives no Lambda the solver takes: the file's choice is refused
// by the option at fault, before any solve, and nothing is written. A large
// deviation that still leaves a Lambda in range is solved.
TEST_F(LambdaTool, AutomaticLambdaBeyondTheSolversRangeIsRefused) {
  writeImage(file("in.png").string(), noisyDiscs(8, 1));
  std::ofstream(file("flat.txt")) << "1 1\n0 0\n1 -1\n0 0\n";  // one pair of weight 0
  const std::string in = file("in.png").string(), out = file("out.png").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--sigma", "1e300"},
       ": --sigma 1e+300 is too large for this image: the Lambda chosen from it would lie below "
       "1e-300 (as the solver takes it)"},
      {{"--nbhd", file("flat.txt").string()},
       ": --lambda auto needs a neighbourhood with an arc of positive weight; give --lambda for "
       "this one"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"denoise", in, out, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = larch(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "larch: " + in + c.message + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(larch({"denoise", in, out, "--quiet", "--sigma", "1e100"}).status, 0);
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace
}  // namespace larch::tool
