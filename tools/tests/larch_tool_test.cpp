// The larch command-line tool, run as a program on small images made here:
// round trips of each format, depth and sample type, volumes, pixel order, the
// neighbourhood presets, Lambda maps, logical images, the absolute data term,
// spacing and feature size.
#include "tools/tests/tool_test_support.h"

namespace larch::tool {
namespace {

// ------------------------------------------------------------ round trips

struct FormatCase {
  const char* name;
  FileFormat format;
  int bits;
  int pages;
  const char* model;
  int neighbours;  // of the default neighbourhood
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public LarchTool, public ::testing::WithParamInterface<FormatCase> {};

// Every level differs from its neighbours in both bytes, and a transposed or
// byte-swapped result differs from the input.
TEST_P(RoundTrip, HugeLambdaGivesTheInputBackInItsFormatAndDepth) {
  const FormatCase& c = GetParam();
  const int top = c.bits == 8 ? 255 : 65535;
  const Raster input = makeVolume(c.format, c.bits, 7, 5, c.pages, [&](int x, int y, int z) {
    return (x * 997 + y * 7919 + z * 104729 + 13) % (top + 1);
  });
  const std::string ext = c.format == FileFormat::png ? ".png" : ".tif";
  const fs::path in = save("in" + ext, input), out = file("out" + ext);
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e6", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(std::string("for the ") + c.model + " model."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Each node is connected to " + std::to_string(c.neighbours) + " neighbors."),
            std::string::npos);
  const Raster result = decode(out);
  EXPECT_EQ(result.format, c.format);
  EXPECT_EQ(result.bits, c.bits);
  EXPECT_EQ(result.width, 7);
  EXPECT_EQ(result.height, 5);
  EXPECT_EQ(result.pages, c.pages);
  EXPECT_EQ(result.samples, input.samples);
  expectNoTemporaries(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(FormatCase{"png8", FileFormat::png, 8, 1, "8-bit TV_L2", 4},
                      FormatCase{"png16", FileFormat::png, 16, 1, "16-bit TV_L2", 4},
                      FormatCase{"tiff8", FileFormat::tiff, 8, 1, "8-bit TV_L2", 4},
                      FormatCase{"tiff16", FileFormat::tiff, 16, 1, "16-bit TV_L2", 4},
                      FormatCase{"tiff8stack", FileFormat::tiff, 8, 3, "8-bit TV_L2", 6},
                      FormatCase{"tiff16stack", FileFormat::tiff, 16, 4, "16-bit TV_L2", 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LarchTool, ConstantImageComesBackUnchanged) {
  const Raster input = makeVolume(FileFormat::tiff, 16, 6, 4, 2, [](int, int, int) { return 41234; });
  const fs::path in = save("flat.tif", input), out = file("flat-out.tif");
  const Outcome run = larch({"denoise", in, out, "--lambda", "0.5", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The plug-ins' console: the line comes straight after the neighbourhood
  // line and ends the text, without a line break.
  const std::string tail = "neighbors.\n Output is equal to input";
  ASSERT_GE(run.out.size(), tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_EQ(decode(out).samples, input.samples);
}

// ------------------------------------------------------------ pixel order

// A neighbourhood along one axis only splits the image into independent
// lines; with a tiny Lambda each line becomes its own mean. The lines are
// columns, rows or pixel stacks through the pages only if the tool hands the
// pixels to the plug-in in the host's order.
struct AxisCase {
  const char* name;
  const char* matrix;  // the --nbhd file
  int pages;
  std::function<int(int, int, int)> value;
  std::function<int(int, int, int)> expected;
  int width = 6, height = 5;  // past 64 along an extent: the tool copies in squares of 64
};

void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }

class PixelOrder : public LarchTool, public ::testing::WithParamInterface<AxisCase> {};

TEST_P(PixelOrder, ArcsAlongOneAxisFlattenExactlyThoseLines) {
  const AxisCase& c = GetParam();
  const Raster input = makeVolume(c.pages > 1 ? FileFormat::tiff : FileFormat::png, 8,
                                  c.width, c.height, c.pages, c.value);
  const fs::path in = save(c.pages > 1 ? "in.tif" : "in.png", input);
  const fs::path out = file(c.pages > 1 ? "out.tif" : "out.png");
  std::ofstream(file("axis.txt")) << c.matrix;
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e-7", "--nbhd", file("axis.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  Raster result = decode(out);
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(result.at(x, y, z), c.expected(x, y, z)) << x << "," << y << "," << z;
}

// noise(i) over i = 0..4 is 0, 6, 12, 3, 9: mean 6.
int noise(int i) { return (i * 7 % 5) * 3; }

INSTANTIATE_TEST_SUITE_P(
    Axes, PixelOrder,
    ::testing::Values(
        AxisCase{"DownTheImage", "1 1\n1 1\n1 -1\n0 0\n", 1,
                 [](int x, int y, int) { return 20 * x + noise(y); },
                 [](int x, int, int) { return 20 * x + 6; }},
        AxisCase{"AcrossTheImage", "# along x\n1 1\n1 1\n0 0\n1 -1\n", 1,
                 [](int x, int y, int) { return 30 * y + noise(x % 5) + (x == 5 ? 6 : 0); },
                 [](int, int y, int) { return 30 * y + 6; }},
        AxisCase{"ThroughThePages", "1 1\n1 1\n0 0\n0 0\n1 -1\n", 5,
                 [](int x, int y, int z) { return 10 * x + 30 * y + noise(z); },
                 [](int x, int y, int) { return 10 * x + 30 * y + 6; }},
        AxisCase{"DownALargeImage", "1 1\n1 1\n1 -1\n0 0\n", 1,
                 [](int x, int y, int) { return 20 * (x % 12) + noise(y); },
                 [](int x, int, int) { return 20 * (x % 12) + 6; }, 150, 70},
        AxisCase{"AcrossALargeImage", "1 1\n1 1\n0 0\n1 -1\n", 1,
                 [](int x, int y, int) { return 30 * (y % 8) + noise(x); },
                 [](int, int y, int) { return 30 * (y % 8) + 6; }, 150, 70},
        AxisCase{"ThroughThePagesOfALargeImage", "1 1\n1 1\n0 0\n0 0\n1 -1\n", 5,
                 [](int x, int y, int z) { return 10 * (x % 8) + 30 * (y % 6) + noise(z); },
                 [](int x, int y, int) { return 10 * (x % 8) + 30 * (y % 6) + 6; }, 70, 130}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ presets

struct PresetCase {
  const char* name;
  std::vector<std::string> option;  // empty: the default
  int pages;
  int neighbours;
};

void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class Presets : public LarchTool, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(Presets, TinyLambdaOverAConnectedNeighbourhoodGivesTheBestConstant) {
  const PresetCase& c = GetParam();
  const Raster input = makeVolume(FileFormat::tiff, 8, 4, 3, c.pages, [](int x, int y, int z) {
    return (x * 17 + y * 29 + z * 11) % 61;
  });
  const fs::path in = save("in.tif", input), out = file("out.tif");
  std::vector<std::string> args{"denoise", in, out, "--lambda", "1e-7", "--verbose"};
  args.insert(args.end(), c.option.begin(), c.option.end());
  const Outcome run = larch(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Each node is connected to " + std::to_string(c.neighbours) + " neighbors."),
            std::string::npos)
      << run.out;
  const Raster result = decode(out);
  EXPECT_EQ(result.samples, std::vector<std::uint16_t>(input.pixelCount(), bestConstant(input)));
}

INSTANTIATE_TEST_SUITE_P(
    Connectivity, Presets,
    ::testing::Values(PresetCase{"Default2D", {}, 1, 4}, PresetCase{"Four", {"--nbhd", "4"}, 1, 4},
                      PresetCase{"Eight", {"--nbhd=8"}, 1, 8}, PresetCase{"Default3D", {}, 3, 6},
                      PresetCase{"Six", {"--nbhd", "6"}, 3, 6},
                      PresetCase{"TwentySix", {"--nbhd", "26"}, 3, 26}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ Lambda maps

struct MapCase {
  const char* name;
  FileFormat format;
  int bits;
  int pages;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class LambdaMap : public LarchTool, public ::testing::WithParamInterface<MapCase> {};

// Lambda 0 frees one outlier, whose neighbours agree; a huge Lambda pins every
// other pixel. The outlier sits off the diagonal, so a map read in the wrong
// order frees an ordinary pixel instead and the outlier stays.
TEST_P(LambdaMap, AFreedPixelTakesItsNeighboursValueAndTheRestStays) {
  const MapCase& c = GetParam();
  const int base = c.bits == 8 ? 100 : 30000, spike = c.bits == 8 ? 200 : 60000;
  const int ox = 4, oy = 1, oz = c.pages - 1;
  auto value = [&](int x, int y, int z) {
    if (x == ox && y == oy && z == oz) return spike;
    if (x == 0 && y == 0 && z == 0) return base / 2;  // pinned, differs from its neighbours
    return base;
  };
  const Raster input = makeVolume(c.format, c.bits, 6, 5, c.pages, value);
  const std::string ext = c.format == FileFormat::png ? ".png" : ".tif";
  const fs::path in = save("in" + ext, input), out = file("out" + ext);
  std::vector<double> map;
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) map.push_back(x == ox && y == oy && z == oz ? 0.0 : 1e6);
  writeMap(file("lambda.f64"), map);
  const Outcome run = larch({"denoise", in, out, "--lambda-map", file("lambda.f64")});
  ASSERT_EQ(run.status, 0) << run.err;
  Raster expected = input;
  expected.at(ox, oy, oz) = static_cast<std::uint16_t>(base);
  EXPECT_EQ(decode(out).samples, expected.samples);
}

INSTANTIATE_TEST_SUITE_P(Maps, LambdaMap,
                         ::testing::Values(MapCase{"png8", FileFormat::png, 8, 1},
                                           MapCase{"tiff16stack", FileFormat::tiff, 16, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The left half held, the right half free (Lambda 0), joined by weights far
// below 1e-5: the free half takes the held half's level. Were the weights
// taken for no arcs, it would keep its own levels, the lowest of them below
// the held level. The same problem at scales from 1e-8 to 1e8.
class TinyWeights : public LarchTool, public ::testing::WithParamInterface<double> {};

TEST_P(TinyWeights, JoinTheFreeHalfToTheHeldOne) {
  const double scale = GetParam();
  auto value = [](int x, int y, int) { return x < 4 ? 100 : 20 + 30 * ((x * y + y) % 7); };
  const fs::path in = save("in.png", makeVolume(FileFormat::png, 8, 8, 8, 1, value));
  std::vector<double> map;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) map.push_back(x < 4 ? scale : 0.0);
  writeMap(file("lambda.f64"), map);
  char weight[32];
  std::snprintf(weight, sizeof weight, "%.17g", 5e-6 * scale);
  std::ofstream(file("four.txt")) << "1 1 1 1\n"
                                  << weight << ' ' << weight << ' ' << weight << ' ' << weight
                                  << "\n1 -1 0 0\n0 0 1 -1\n";
  const Outcome run =
      larch({"denoise", in, file("out.png"), "--lambda-map", file("lambda.f64"), "--nbhd", file("four.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  Raster result = decode(file("out.png"));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(result.at(x, y, 0), 100) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Scales, TinyWeights, ::testing::Values(1e-8, 1e-4, 1.0, 1e4, 1e8));

// ------------------------------------------------------------ logical images

// In units of the 1-bit model, Lambda 1.5: a lone corner pixel (2 arcs, so
// a TV of 2) is cheaper to flip, a 3 x 3 block (TV 12, fidelity 13.5) is not.
TEST_F(LarchTool, LogicalImageRunsThroughTheOneBitPluginAndKeepsItsTwoValues) {
  auto value = [](int x, int y, int) {
    if (x >= 2 && x <= 4 && y >= 1 && y <= 3) return 220;
    return x == 0 && y == 4 ? 220 : 30;
  };
  const Raster input = makeVolume(FileFormat::png, 8, 7, 5, 1, value);
  const fs::path in = save("two.png", input), out = file("two-out.png");
  const Outcome run = larch({"denoise", in, out, "--lambda", "1.5", "--logical", "-v"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("for the 1-bit TV_L2 model."), std::string::npos) << run.out;
  Raster expected = input;
  expected.at(0, 4) = 30;
  EXPECT_EQ(decode(out).samples, expected.samples);
}

// The same picture with TV-L1 on the 8-bit levels: the data term weighs
// Lambda per level of change, the boundary its length per level, so the
// corner pixel goes (1.5 < 2) and the block stays (13.5 > 12), both with
// their full contrast.
TEST_F(LarchTool, AbsoluteDataTermRemovesSmallFeaturesWholeAndKeepsTheContrastOfTheRest) {
  auto value = [](int x, int y, int) {
    if (x >= 2 && x <= 4 && y >= 1 && y <= 3) return 220;
    return x == 0 && y == 4 ? 220 : 30;
  };
  const Raster input = makeVolume(FileFormat::png, 8, 7, 5, 1, value);
  const fs::path in = save("impulse.png", input), out = file("impulse-out.png");
  const Outcome run = larch({"denoise", in, out, "--lambda", "1.5", "--data", "l1", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("for the 8-bit TV_L1 model."), std::string::npos) << run.out;
  Raster expected = input;
  expected.at(0, 4) = 30;
  EXPECT_EQ(decode(out).samples, expected.samples);
}

// --spacing A,B,C is between rows, columns and pages: each axis's columns
// weigh 1 / its step, as the --nbhd file's columns of the 6-neighbourhood
// with those weights do; all ones is no spacing at all.
TEST_F(LarchTool, SpacingWeighsTheColumnsOfEachAxisOneOverItsStep) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> noise(0, 60);
  const Raster input = makeVolume(FileFormat::tiff, 8, 9, 8, 4, [&](int x, int y, int z) {
    return (x > 3 ? 100 : 40) + (y > 4 ? 50 : 0) + 10 * z + noise(random);
  });
  const fs::path in = save("vol.tif", input);
  auto denoised = [&](const std::string& name, std::vector<std::string> options) {
    const fs::path out = file(name);
    std::vector<std::string> args{"denoise", in, "-o", out, "--lambda", "0.03"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome run = larch(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return decode(out).samples;
  };
  const auto plain = denoised("plain.tif", {});
  EXPECT_EQ(denoised("ones.tif", {"--spacing", "1,1,1"}), plain);
  const struct {
    const char* spacing;
    const char* weights;  // of the columns (+-1,0,0) (0,+-1,0) (0,0,+-1)
  } cases[] = {{"2,1,1", "0.5 0.5 1 1 1 1"}, {"1,1,4", "1 1 1 1 0.25 0.25"}, {"1,0.5,1", "1 1 2 2 1 1"}};
  for (const auto& c : cases) {
    std::ofstream(file("six.txt")) << "1 1 1 1 1 1\n"
                                   << c.weights << "\n1 -1 0 0 0 0\n0 0 1 -1 0 0\n0 0 0 0 1 -1\n";
    const auto spaced = denoised("spaced.tif", {"--spacing", c.spacing});
    EXPECT_EQ(spaced, denoised("described.tif", {"--nbhd", file("six.txt").string()})) << c.spacing;
    EXPECT_NE(spaced, plain) << c.spacing;
  }
}

// One step h on every axis makes the weights 1 / h, and the automatic
// Lambda, which solves its candidates at the spacing, 1 / h of its own.
TEST_F(LarchTool, SpacingOfOneStepOnEveryAxisDividesTheAutomaticLambda) {
  std::mt19937 random(6);
  std::normal_distribution<double> noise(0, 15);
  const Raster input = makeVolume(FileFormat::png, 8, 72, 64, 1, [&](int x, int y, int) {
    return std::clamp(int(std::lround((x > 30 ? 150 : 80) + (y > 20 ? 40 : 0) + noise(random))), 0, 255);
  });
  const fs::path in = save("auto.png", input);
  auto chosen = [&](std::vector<std::string> options) {
    std::vector<std::string> args{"denoise", in, "-o", file("auto-out.png"), "--overwrite"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome run = larch(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::size_t at = run.err.find("Lambda ");
    EXPECT_NE(at, std::string::npos) << run.err;
    return std::stod(run.err.substr(at + 7));
  };
  EXPECT_NEAR(chosen({"--spacing", "2,2"}), chosen({}) / 2, 1e-5 * chosen({}));
}

// --feature-size R with TV-L1: a disc of radius R - 1 goes, one of R + 1
// stays, and the line on standard error says which Lambda that was.
TEST_F(LarchTool, FeatureSizeRemovesTheSmallerDiscAndKeepsTheLarger) {
  for (const double radius : {4.0, 6.0}) {
    const double small = radius - 1, large = radius + 1;
    Raster input = makeVolume(FileFormat::png, 8, 48, 24, 1, [&](int x, int y, int) {
      const double d1 = std::hypot(x - 11.5, y - 11.5), d2 = std::hypot(x - 35.5, y - 11.5);
      return d1 <= small || d2 <= large ? 210 : 35;
    });
    const fs::path in = save("discs.png", input), out = file("discs-out.png");
    const Outcome run = larch({"denoise", in, "-o", out, "--overwrite", "--data", "l1", "--feature-size",
                               radius == 4 ? "4" : "6", "--nbhd", "8"});
    ASSERT_EQ(run.status, 0) << run.err;
    char line[64];
    std::snprintf(line, sizeof line, ": Lambda %.6g from --feature-size %g", 16 / 3.14159265358979323846 / radius, radius);
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    Raster u = decode(out);
    int keptOfLarge = 0, largePixels = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 48; ++x) {
        if (std::hypot(x - 35.5, y - 11.5) <= large) {
          ++largePixels;
          keptOfLarge += u.at(x, y) == 210;
        } else {
          EXPECT_EQ(u.at(x, y), 35) << x << "," << y;  // the small disc and the ground
        }
      }
    EXPECT_GE(keptOfLarge, 0.85 * largePixels) << radius;
  }
}

}  // namespace
}  // namespace larch::tool
