// The larch command-line tool, run as a program on small images made here:
// round trips of each format and depth, volumes, pixel order, the
// neighbourhood presets and files, Lambda maps, logical images, batches, and
// every kind of bad input with its message and exit status.
//
// Expected images come from properties of the minimiser that hold whatever
// the solver does inside: a huge Lambda keeps the input; a tiny Lambda over a
// connected neighbourhood gives the constant nearest to the mean; a pixel of
// Lambda 0 whose neighbours agree takes their value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/image_io.h"

extern char** environ;

namespace larch::tool {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;  // on a terminal both arrive in out
};

std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs larch with the environment of the tests, less LARCH_PLUGIN_DIR, plus
// extraEnv. With terminal set, standard output and error are a pseudo-terminal.
Outcome runLarch(const std::vector<std::string>& args, const fs::path& scratch,
             const std::vector<std::string>& extraEnv = {}, bool terminal = false) {
  std::vector<std::string> argStrings{LARCH_EXECUTABLE};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("LARCH_PLUGIN_DIR=", 0) != 0) envStrings.push_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome run;
  int status = 0;
  if (terminal) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
    close(master);
    waitpid(pid, &status, 0);
  } else {
    const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    waitpid(pid, &status, 0);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

using PixelFn = std::function<int(int x, int y, int z)>;

GreyVolume makeVolume(FileFormat format, int bits, int width, int height, int pages,
                      const PixelFn& value) {
  GreyVolume v;
  v.format = format;
  v.bits = bits;
  v.width = width;
  v.height = height;
  v.pages = pages;
  v.samples.resize(v.pixelCount());
  for (int z = 0; z < pages; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) v.at(x, y, z) = static_cast<std::uint16_t>(value(x, y, z));
  return v;
}

// A colour or grey-with-alpha PNG, through libpng's simplified writer.
void writeColourPng(const fs::path& path, png_uint_32 format, int channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 3;
  image.format = format;
  std::vector<png_byte> pixels(4 * 3 * channels, 90);
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// A one-page TIFF of the given sample layout, filled with zeros.
void writeOddTiff(const fs::path& path, std::uint16_t samplesPerPixel, std::uint16_t bits,
                  std::uint16_t sampleFormat, std::uint16_t photometric) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::vector<unsigned char> line(4 * samplesPerPixel * bits / 8, 0);
  for (std::uint32_t y = 0; y < 3; ++y) TIFFWriteScanline(tif, line.data(), y, 0);
  TIFFClose(tif);
}

// Little-endian float64 values, as the --lambda-map file holds them.
void writeMap(const fs::path& path, const std::vector<double>& values) {
  std::ofstream file(path, std::ios::binary);
  for (double v : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int b = 0; b < 8; ++b) file.put(static_cast<char>(bits >> (8 * b) & 0xff));
  }
}

// The best constant image: the integer level in [min, max] nearest to the
// mean, the smaller one on a tie.
int bestConstant(const GreyVolume& v) {
  double best = INFINITY;
  int level = 0;
  const int lo = *std::min_element(v.samples.begin(), v.samples.end());
  const int hi = *std::max_element(v.samples.begin(), v.samples.end());
  for (int c = lo; c <= hi; ++c) {
    double energy = 0;
    for (int s : v.samples) energy += double(c - s) * (c - s);
    if (energy < best) best = energy, level = c;
  }
  return level;
}

class LarchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/larch-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    dir_ = root_ / "w";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file(const std::string& name) const { return dir_ / name; }
  Outcome larch(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            bool terminal = false) {
    return runLarch(args, root_, env, terminal);
  }
  fs::path save(const std::string& name, const GreyVolume& v) {
    writeImage(file(name).string(), v);
    return file(name);
  }
  // No temporary file may outlive a run.
  void expectNoTemporaries(const fs::path& folder) const {
    if (!fs::is_directory(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".larch-"), std::string::npos)
          << entry.path();
  }

  fs::path root_, dir_;
};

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
  const GreyVolume input = makeVolume(c.format, c.bits, 7, 5, c.pages, [&](int x, int y, int z) {
    return (x * 997 + y * 7919 + z * 104729 + 13) % (top + 1);
  });
  const std::string ext = c.format == FileFormat::png ? ".png" : ".tif";
  const fs::path in = save("in" + ext, input), out = file("out" + ext);
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e6"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(std::string("for the ") + c.model + " model."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Each node is connected to " + std::to_string(c.neighbours) + " neighbors."),
            std::string::npos);
  const GreyVolume result = readImage(out);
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
  const GreyVolume input = makeVolume(FileFormat::tiff, 16, 6, 4, 2, [](int, int, int) { return 41234; });
  const fs::path in = save("flat.tif", input), out = file("flat-out.tif");
  const Outcome run = larch({"denoise", in, out, "--lambda", "0.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(" Output is equal to input"), std::string::npos);
  EXPECT_EQ(readImage(out).samples, input.samples);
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
};

void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }

class PixelOrder : public LarchTool, public ::testing::WithParamInterface<AxisCase> {};

TEST_P(PixelOrder, ArcsAlongOneAxisFlattenExactlyThoseLines) {
  const AxisCase& c = GetParam();
  const GreyVolume input = makeVolume(c.pages > 1 ? FileFormat::tiff : FileFormat::png, 8, 6, 5,
                                      c.pages, c.value);
  const fs::path in = save(c.pages > 1 ? "in.tif" : "in.png", input);
  const fs::path out = file(c.pages > 1 ? "out.tif" : "out.png");
  std::ofstream(file("axis.txt")) << c.matrix;
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e-7", "--nbhd", file("axis.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  GreyVolume result = readImage(out);
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(result.at(x, y, z), c.expected(x, y, z)) << x << "," << y << "," << z;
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
                 [](int x, int y, int) { return 10 * x + 30 * y + 6; }}),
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
  const GreyVolume input = makeVolume(FileFormat::tiff, 8, 4, 3, c.pages, [](int x, int y, int z) {
    return (x * 17 + y * 29 + z * 11) % 61;
  });
  const fs::path in = save("in.tif", input), out = file("out.tif");
  std::vector<std::string> args{"denoise", in, out, "--lambda", "1e-7"};
  args.insert(args.end(), c.option.begin(), c.option.end());
  const Outcome run = larch(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Each node is connected to " + std::to_string(c.neighbours) + " neighbors."),
            std::string::npos)
      << run.out;
  const GreyVolume result = readImage(out);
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
  const GreyVolume input = makeVolume(c.format, c.bits, 6, 5, c.pages, value);
  const std::string ext = c.format == FileFormat::png ? ".png" : ".tif";
  const fs::path in = save("in" + ext, input), out = file("out" + ext);
  std::vector<double> map;
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) map.push_back(x == ox && y == oy && z == oz ? 0.0 : 1e6);
  writeMap(file("lambda.f64"), map);
  const Outcome run = larch({"denoise", in, out, "--lambda-map", file("lambda.f64")});
  ASSERT_EQ(run.status, 0) << run.err;
  GreyVolume expected = input;
  expected.at(ox, oy, oz) = static_cast<std::uint16_t>(base);
  EXPECT_EQ(readImage(out).samples, expected.samples);
}

INSTANTIATE_TEST_SUITE_P(Maps, LambdaMap,
                         ::testing::Values(MapCase{"png8", FileFormat::png, 8, 1},
                                           MapCase{"tiff16stack", FileFormat::tiff, 16, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ logical images

// In units of the 1-bit model, Lambda 1.5: a lone corner pixel (2 arcs, so
// a TV of 2) is cheaper to flip, a 3 x 3 block (TV 12, fidelity 13.5) is not.
TEST_F(LarchTool, LogicalImageRunsThroughTheOneBitPluginAndKeepsItsTwoValues) {
  auto value = [](int x, int y, int) {
    if (x >= 2 && x <= 4 && y >= 1 && y <= 3) return 220;
    return x == 0 && y == 4 ? 220 : 30;
  };
  const GreyVolume input = makeVolume(FileFormat::png, 8, 7, 5, 1, value);
  const fs::path in = save("two.png", input), out = file("two-out.png");
  const Outcome run = larch({"denoise", in, out, "--lambda", "1.5", "--logical"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("for the 1-bit TV_L2 model."), std::string::npos) << run.out;
  GreyVolume expected = input;
  expected.at(0, 4) = 30;
  EXPECT_EQ(readImage(out).samples, expected.samples);
}

// ------------------------------------------------------------ bad input

struct BadCase {
  const char* name;
  std::function<void(LarchTool&)> setup;  // makes what args name
  std::vector<std::string> args;          // after "denoise"; "@x" is the work file x
  int status;
  const char* message;  // part of standard error
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public LarchTool, public ::testing::WithParamInterface<BadCase> {
 public:
  using LarchTool::file;
  using LarchTool::save;
};

GreyVolume smallGrey(int pages = 1) {
  return makeVolume(pages > 1 ? FileFormat::tiff : FileFormat::png, 8, 6, 5, pages,
                    [](int x, int y, int z) { return 10 * x + 3 * y + z; });
}



TEST_P(BadInput, ClearMessageExitStatusAndNoOutput) {
  const BadCase& c = GetParam();
  c.setup(*this);
  std::vector<std::string> args{"denoise"};
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
  const Outcome run = larch(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.err.rfind("larch: ", 0), 0u) << run.err;
  EXPECT_FALSE(fs::exists(file("out.png")));
  EXPECT_FALSE(fs::exists(file("out.tif")));
  expectNoTemporaries(dir_);
}

auto grey = [](LarchTool& t) { static_cast<BadInput&>(t).save("in.png", smallGrey()); };
auto volume = [](LarchTool& t) { static_cast<BadInput&>(t).save("in.tif", smallGrey(3)); };
auto text = [](const char* name, const char* content) {
  return [=](LarchTool& t) {
    grey(t);
    std::ofstream(static_cast<BadInput&>(t).file(name)) << content;
  };
};
auto map = [](std::vector<double> values) {
  return [=](LarchTool& t) {
    grey(t);
    writeMap(static_cast<BadInput&>(t).file("map.f64"), values);
  };
};
std::vector<double> mapWith(double odd) {
  std::vector<double> m(30, 1.0);
  m[7] = odd;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadCase{"MissingFile", [](LarchTool&) {}, {"@none.png", "@out.png", "--lambda", "1"}, 3,
                "none.png: cannot open: No such file or directory"},
        BadCase{"NotAnImage", text("notes.png", "just some words\n"),
                {"@notes.png", "@out.png", "--lambda", "1"}, 3, "not a PNG or TIFF image"},
        BadCase{"EmptyFile", text("empty.tif", ""), {"@empty.tif", "@out.tif", "--lambda", "1"}, 3,
                "not a PNG or TIFF image"},
        BadCase{"TruncatedPng",
                [](LarchTool& t) {
                  grey(t);
                  const std::string whole = slurp(static_cast<BadInput&>(t).file("in.png"));
                  std::ofstream(static_cast<BadInput&>(t).file("cut.png"), std::ios::binary)
                      << whole.substr(0, whole.size() / 2);
                },
                {"@cut.png", "@out.png", "--lambda", "1"}, 3, "damaged PNG file"},
        BadCase{"TruncatedTiff",
                [](LarchTool& t) {
                  volume(t);
                  const std::string whole = slurp(static_cast<BadInput&>(t).file("in.tif"));
                  std::ofstream(static_cast<BadInput&>(t).file("cut.tif"), std::ios::binary)
                      << whole.substr(0, 16);
                },
                {"@cut.tif", "@out.tif", "--lambda", "1"}, 3, "damaged TIFF file"},
        BadCase{"ColourPng",
                [](LarchTool& t) { writeColourPng(static_cast<BadInput&>(t).file("rgb.png"), PNG_FORMAT_RGB, 3); },
                {"@rgb.png", "@out.png", "--lambda", "1"}, 3,
                "colour image (RGB): larch denoises grey images only; convert it to grey first"},
        BadCase{"GreyAlphaPng",
                [](LarchTool& t) { writeColourPng(static_cast<BadInput&>(t).file("ga.png"), PNG_FORMAT_GA, 2); },
                {"@ga.png", "@out.png", "--lambda", "1"}, 3, "grey image with an alpha channel"},
        BadCase{"ColourTiff",
                [](LarchTool& t) {
                  writeOddTiff(static_cast<BadInput&>(t).file("rgb.tif"), 3, 8, SAMPLEFORMAT_UINT,
                               PHOTOMETRIC_RGB);
                },
                {"@rgb.tif", "@out.tif", "--lambda", "1"}, 3,
                "colour image: larch denoises grey images only; convert it to grey first"},
        BadCase{"FloatTiff",
                [](LarchTool& t) {
                  writeOddTiff(static_cast<BadInput&>(t).file("f.tif"), 1, 32, SAMPLEFORMAT_IEEEFP,
                               PHOTOMETRIC_MINISBLACK);
                },
                {"@f.tif", "@out.tif", "--lambda", "1"}, 3, "floating-point samples"},
        BadCase{"LambdaNotANumber", grey, {"@in.png", "@out.png", "--lambda", "abc"}, 2,
                "--lambda abc: not a number"},
        BadCase{"LambdaTrailingJunk", grey, {"@in.png", "@out.png", "--lambda", "0.5x"}, 2,
                "--lambda 0.5x: not a number"},
        BadCase{"LambdaNegative", grey, {"@in.png", "@out.png", "--lambda", "-1"}, 1,
                "larch_u8 refused its arguments: The 2nd input arguement (Lambda) must be strictly positive."},
        BadCase{"LambdaInfinite", grey, {"@in.png", "@out.png", "--lambda", "inf"}, 1,
                "The 2nd input arguement (Lambda) must be finite."},
        BadCase{"LambdaAndMap", map(mapWith(1)), {"@in.png", "@out.png", "--lambda", "1", "--lambda-map", "@map.f64"}, 2,
                "give --lambda or --lambda-map, not both"},
        BadCase{"MapWrongSize", map(std::vector<double>(29, 1.0)), {"@in.png", "@out.png", "--lambda-map", "@map.f64"}, 3,
                "holds 232 bytes; an image of 6 x 5 pixels needs 240"},
        BadCase{"MapNotFinite", map(mapWith(NAN)), {"@in.png", "@out.png", "--lambda-map", "@map.f64"}, 3,
                "the value at pixel (1, 1) is not a finite number"},
        BadCase{"MapNegative", map(mapWith(-2)), {"@in.png", "@out.png", "--lambda-map", "@map.f64"}, 1,
                "Run-time ERROR: Found negative Lambda value; nothing written"},
        BadCase{"MapMissing", grey, {"@in.png", "@out.png", "--lambda-map", "@nomap.f64"}, 3,
                "nomap.f64: cannot open"},
        BadCase{"OutputFolderMissing", grey, {"@in.png", "@no/such/out.png", "--lambda", "1"}, 4,
                "out.png: cannot write: No such file or directory"},
        BadCase{"OutputUnderAFile", grey, {"@in.png", "@in.png/out.png", "--lambda", "1"}, 4,
                "cannot write: Not a directory"},
        BadCase{"LogicalWithThreeValues", grey, {"@in.png", "@out.png", "--lambda", "1", "--logical"}, 3,
                "--logical needs an image with at most two grey values"},
        BadCase{"PresetOfTheWrongDimension", volume, {"@in.tif", "@out.tif", "--lambda", "1", "--nbhd", "8"}, 1,
                "The 3rd input arguement (neighborhood description) must have 5 rows for 3D images."},
        BadCase{"NoSuchPreset", grey, {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "5"}, 2,
                "the presets are 4, 8 (2-D) and 6, 26 (3-D)"},
        BadCase{"MatrixWithoutNegation", text("half.txt", "1 1\n1 1\n1 0\n0 1\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@half.txt"}, 1,
                "must list the negation of every column."},
        BadCase{"MatrixRagged", text("ragged.txt", "1 1\n1\n1 -1\n0 0\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@ragged.txt"}, 3,
                "ragged.txt: line 2 has 1 values, the first row 2"},
        BadCase{"MatrixWithWords", text("words.txt", "1 1\n1 one\n1 -1\n0 0\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@words.txt"}, 3,
                "words.txt: line 2: \"one\" is not a number"},
        BadCase{"MatrixOfSixRows", text("six.txt", "1 1\n1 1\n1 -1\n0 0\n0 0\n0 0\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@six.txt"}, 3,
                "six.txt: line 6: more than 5 rows"},
        BadCase{"MatrixRowOf33", text("wide.txt", "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@wide.txt"}, 3,
                "wide.txt: line 1 has more than 32 values"},
        BadCase{"MatrixEndless", grey, {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "/dev/zero"}, 3,
                "/dev/zero: longer than 65536 bytes; a neighbourhood description has at most 5 rows of 32 values"},
        BadCase{"MatrixBinaryJunkShownEscaped", text("junk.txt", "1 1\n1 \x01\x7f\xc3\xa9z\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@junk.txt"}, 3,
                "junk.txt: line 2: \"\\x01\\x7f\\xc3\\xa9z\" is not a number"},
        BadCase{"MatrixMissing", grey, {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "/nonexistent"}, 3,
                "--nbhd /nonexistent: cannot open: No such file or directory"},
        BadCase{"MatrixIsAFolder", grey, {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@"}, 3,
                "is a folder, not a neighbourhood file"},
        BadCase{"MapIsAFolder", grey, {"@in.png", "@out.png", "--lambda-map", "@"}, 3,
                "is a folder, not a Lambda map"},
        BadCase{"UnknownOption", grey, {"@in.png", "@out.png", "--lambda", "1", "--fast"}, 2,
                "unknown option --fast"},
        BadCase{"SwitchGivenAValue", grey, {"@in.png", "@out.png", "--lambda", "1", "--logical=yes"}, 2,
                "unknown option --logical=yes"},
        BadCase{"OptionWithoutValue", grey, {"@in.png", "@out.png", "--lambda"}, 2, "--lambda needs a value"},
        BadCase{"ThreadsNotANumber", grey, {"@in.png", "@out.png", "--lambda", "1", "--threads", "two"}, 2,
                "--threads two: not a number (give a whole number from 1 to 1024, or 0 for the default)"},
        BadCase{"ThreadsNegative", grey, {"@in.png", "@out.png", "--lambda", "1", "--threads=-1"}, 2,
                "--threads -1: out of range"},
        BadCase{"ThreadsFraction", grey, {"@in.png", "@out.png", "--lambda", "1", "--threads", "1.5"}, 2,
                "--threads 1.5: out of range"},
        BadCase{"ThreadsTooMany", grey, {"@in.png", "@out.png", "--lambda", "1", "--threads", "1e9"}, 2,
                "--threads 1e9: out of range"},
        BadCase{"OneName", grey, {"@in.png", "--lambda", "1"}, 2, "give an input image and an output name"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ no plug-ins

// The tool runs the solver itself: a plug-in folder named by an old script,
// or by the environment, is neither needed nor looked at.
TEST_F(LarchTool, PluginFoldersAreAcceptedAndIgnored) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e6", "-q", "--plugins", "/nonexistent-larch"},
                            {"LARCH_PLUGIN_DIR=/nonexistent-larch"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readImage(out).samples, smallGrey().samples);
}

TEST_F(LarchTool, QuietHidesTheReportAndOutputReplacesAnOldFile) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  std::ofstream(out) << "old";
  const Outcome run = larch({"denoise", "--quiet", in, out, "--lambda=1e6"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readImage(out).samples, smallGrey().samples);
}

// ------------------------------------------------------------ batches

class Batch : public LarchTool {
 protected:
  void SetUp() override {
    LarchTool::SetUp();
    fs::create_directory(file("in"));
    a_ = smallGrey();
    b_ = makeVolume(FileFormat::tiff, 16, 4, 3, 2, [](int x, int y, int z) { return 5000 * x + 300 * y + z; });
    writeImage(file("in/a.png"), a_);
    writeImage(file("in/b.tif"), b_);
    std::ofstream(file("in/c.png")) << "not an image";
    std::ofstream(file("in/notes.txt")) << "skipped";
  }
  GreyVolume a_, b_;
};

TEST_F(Batch, FolderGoesToOutputFolderAndOneBadFileDoesNotStopTheOthers) {
  const Outcome run = larch({"denoise", file("in"), file("out"), "--lambda", "1e6", "-q"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("c.png: not a PNG or TIFF image"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("larch: 1 of 3 files failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("[1/3]"), std::string::npos) << "progress lines only on a terminal";
  EXPECT_EQ(readImage(file("out/a.png")).samples, a_.samples);
  EXPECT_EQ(readImage(file("out/b.tif")).samples, b_.samples);
  EXPECT_FALSE(fs::exists(file("out/c.png")));
  EXPECT_FALSE(fs::exists(file("out/notes.txt")));
  EXPECT_NE(run.err.find(file("in/notes.txt").string() + ": skipped: not a .png, .tif, .tiff, .jpg or .jpeg file"),
            std::string::npos)
      << run.err;
  expectNoTemporaries(file("out"));
}

TEST_F(Batch, SeveralFilesShowAProgressLineEachOnATerminal) {
  const Outcome run = larch({"denoise", file("in/b.tif"), file("in/a.png"), file("out"), "--lambda", "1e6"},
                        {}, true);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[1/2] " + file("in/b.tif").string() + " -> " + file("out/b.tif").string()),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" left)"), std::string::npos) << "the first line estimates the time left";
  EXPECT_NE(run.out.find("[2/2] " + file("in/a.png").string() + " -> " + file("out/a.png").string()),
            std::string::npos)
      << run.out;
  EXPECT_EQ(readImage(file("out/a.png")).samples, a_.samples);

  const Outcome quiet = larch({"denoise", file("in/b.tif"), file("in/a.png"), file("out"), "--lambda", "1e6", "-q"},
                              {}, true);
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("[1/2]"), std::string::npos) << quiet.out;
}

TEST_F(Batch, InputsOfTheSameNameAreRefusedBeforeAnythingIsWritten) {
  fs::create_directory(file("other"));
  writeImage(file("other/a.png"), a_);
  const Outcome run = larch({"denoise", file("in/a.png"), file("other/a.png"), file("out"), "--lambda", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("two inputs are named a.png"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(file("out/a.png")));
}

// ------------------------------------------------------------ overwriting inputs

struct OverwriteCase {
  const char* name;
  // Makes what the case needs beside the input in.png and returns the
  // arguments after "denoise"; the last of them, or in.png in it when it is a
  // folder, is where the result goes.
  std::function<std::vector<std::string>(const fs::path& in)> args;
};

void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.name; }

class Overwrite : public LarchTool, public ::testing::WithParamInterface<OverwriteCase> {};

// A tiny Lambda flattens the image, so a replaced input is seen at once.
TEST_P(Overwrite, AnInputIsReplacedOnlyWithOverwrite) {
  const OverwriteCase& c = GetParam();
  const GreyVolume input = smallGrey();
  const fs::path in = save("in.png", input);
  std::vector<std::string> args = c.args(in);
  fs::path result = args.back();
  if (fs::is_directory(result)) result /= "in.png";
  args.insert(args.begin(), "denoise");
  args.insert(args.end(), {"--lambda", "1e-7", "-q"});

  const Outcome refused = larch(args);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("give --overwrite"), std::string::npos) << refused.err;
  EXPECT_EQ(readImage(in).samples, input.samples);

  args.push_back("--overwrite");
  const Outcome done = larch(args);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(readImage(result).samples, std::vector<std::uint16_t>(input.pixelCount(), bestConstant(input)));
  expectNoTemporaries(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Overwrite,
    ::testing::Values(
        OverwriteCase{"OutIsIn", [](const fs::path& in) { return std::vector<std::string>{in, in}; }},
        OverwriteCase{"OutIsInByAnotherName",
                      [](const fs::path& in) {
                        return std::vector<std::string>{in, (in.parent_path() / "." / "in.png").string()};
                      }},
        OverwriteCase{"OutIsASymlinkToIn",
                      [](const fs::path& in) {
                        fs::create_symlink(in, in.parent_path() / "link.png");
                        return std::vector<std::string>{in, (in.parent_path() / "link.png").string()};
                      }},
        OverwriteCase{"OutIsAHardLinkToIn",
                      [](const fs::path& in) {
                        fs::create_hard_link(in, in.parent_path() / "hard.png");
                        return std::vector<std::string>{in, (in.parent_path() / "hard.png").string()};
                      }},
        OverwriteCase{"BatchIntoItsOwnFolder",
                      [](const fs::path& in) {
                        return std::vector<std::string>{in.parent_path(), in.parent_path()};
                      }},
        OverwriteCase{"BatchOfFilesIntoTheirFolder", [](const fs::path& in) {
                        fs::copy_file(in, in.parent_path() / "other.png");
                        return std::vector<std::string>{in, (in.parent_path() / "other.png").string(),
                                                        in.parent_path()};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ threads and progress

// A noisy scene large enough for several threads and a deep level tree.
GreyVolume noisyScene(int width, int height) {
  return makeVolume(FileFormat::png, 8, width, height, 1, [](int x, int y, int) {
    const int base = (x - 40) * (x - 40) + (y - 30) * (y - 30) < 400 ? 200 : 60;
    return std::clamp(base + static_cast<int>((x * 7919 + y * 104729) % 61) - 30, 0, 255);
  });
}

// The lines of the report that count the work (not the times).
std::string counters(const std::string& report) {
  std::string kept;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.find("pushes") != std::string::npos || line.find("relabels") != std::string::npos ||
        line.find("gap") != std::string::npos || line.find("updates") != std::string::npos)
      kept += line.substr(line.find("updates") != std::string::npos ? line.find("(with") : 0) + "\n";
  return kept;
}

TEST_F(LarchTool, ThreadCountChangesNeitherTheResultNorTheCounters) {
  const fs::path in = save("scene.png", noisyScene(96, 80));
  std::string firstCounters;
  std::vector<std::uint16_t> firstResult;
  for (const char* threads : {"1", "2", "3", "4", "16"}) {
    const fs::path out = file(std::string("out-") + threads + ".png");
    const Outcome run = larch({"denoise", in, out, "--lambda", "0.05", "--threads", threads});
    ASSERT_EQ(run.status, 0) << threads << ": " << run.err;
    const std::string seen = counters(run.out);
    ASSERT_NE(seen.find("pushes"), std::string::npos) << run.out;
    if (firstCounters.empty()) {
      firstCounters = seen;
      firstResult = readImage(out).samples;
    } else {
      EXPECT_EQ(seen, firstCounters) << threads << " threads";
      EXPECT_EQ(readImage(out).samples, firstResult) << threads << " threads";
    }
  }
}

struct ProgressCase {
  const char* name;
  bool terminal;
  bool quiet;
  bool shown;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class Progress : public LarchTool, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, TheDepthLineAppearsOnATerminalOnlyAndIsErased) {
  const ProgressCase& c = GetParam();
  const fs::path in = save("scene.png", noisyScene(64, 48)), out = file("out.png");
  std::vector<std::string> args{"denoise", in, out, "--lambda", "0.05"};
  if (c.quiet) args.push_back("-q");
  const Outcome run = larch(args, {}, c.terminal);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string seen = run.out + run.err;
  EXPECT_EQ(seen.find("larch: depth 1 of ") != std::string::npos, c.shown) << seen;
  if (c.shown) {
    // The last depth is not left standing: the line is erased before the report.
    const std::size_t erase = seen.rfind("\r\033[K");
    ASSERT_NE(erase, std::string::npos);
    EXPECT_LT(erase, seen.find(" Graph_init time")) << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Progress,
                         ::testing::Values(ProgressCase{"TerminalQuiet", true, true, false},
                                           ProgressCase{"Pipe", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ installed copy

// cmake --install into a fresh prefix; the copy runs from another folder with
// no path of the build tree in its environment or in its file.
TEST_F(LarchTool, InstalledCopyRunsFromAnotherFolder) {
  const fs::path prefix = root_ / "prefix";
  const std::string install = std::string("'") + LARCH_CMAKE + "' --install '" + LARCH_BUILD_DIR +
                              "' --prefix '" + prefix.string() + "' >'" + (root_ / "install.log").string() +
                              "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << slurp(root_ / "install.log");
  const fs::path larchCopy = prefix / LARCH_INSTALL_BINDIR / "larch";
  ASSERT_TRUE(fs::exists(larchCopy));
  for (const char* plugin : {"larch_bin", "larch_u8", "larch_u16", "larch_bin_map", "larch_u8_map", "larch_u16_map"})
    EXPECT_TRUE(fs::exists(prefix / LARCH_INSTALL_LIBDIR / "larch/plugins" / (std::string(plugin) + ".so"))) << plugin;
  if (LARCH_TOOLBOX_BUILT) {
    EXPECT_TRUE(fs::exists(prefix / LARCH_INSTALL_DATADIR / "larch/toolbox/larch_u8.m"));
    EXPECT_TRUE(fs::exists(prefix / LARCH_INSTALL_DATADIR / "larch/toolbox/private/larch_u8.mex"));
  }
  EXPECT_EQ(slurp(larchCopy).find(LARCH_BUILD_DIR), std::string::npos) << "a build path is compiled in";

  const GreyVolume input = noisyScene(40, 30);
  const fs::path in = save("in.png", input);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string run = "cd '" + elsewhere.string() + "' && env -u LARCH_PLUGIN_DIR '" + larchCopy.string() +
                          "' denoise '" + in.string() + "' out.png --lambda 1e6 -q";
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_EQ(readImage((elsewhere / "out.png").string()).samples, input.samples);
  const std::string version = "'" + larchCopy.string() + "' --version >'" + (root_ / "version").string() + "'";
  ASSERT_EQ(std::system(version.c_str()), 0);
  EXPECT_EQ(slurp(root_ / "version"), "larch " LARCH_VERSION "\n");
}

// ------------------------------------------------------------ help

TEST_F(LarchTool, HelpNamesEveryOptionAndTheMapLayout) {
  const Outcome run = larch({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* part : {"--lambda L", "--lambda-map MAP", "--nbhd N|FILE", "--logical", "--plugins DIR",
                           "--threads N", "LARCH_THREADS", "--overwrite", "--version", "--quiet", "--help",
                           "little-endian 64-bit floats",
                           "x fastest", "Colour images", "Exit status", "make-sample"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  EXPECT_EQ(larch({"denoise", "-h"}).out, run.out);
  EXPECT_EQ(larch({}).status, 2);
}

// ------------------------------------------------------------ other readers

// Files written by another implementation (tifffile, imageio) go through
// larch and come back identical in that implementation's eyes: the byte order
// of 16-bit samples, the orientation and the page order agree with theirs.
TEST_F(LarchTool, FilesOfOtherWritersRoundTrip) {
  const std::string probe = std::string(LARCH_PYTHON) + " -c 'import numpy, imageio, tifffile' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no numpy, imageio and tifffile for " LARCH_PYTHON;
  std::ofstream(file("make.py")) << R"(
import numpy as np, imageio, tifffile
a16 = (np.arange(35).reshape(5, 7) * 1871 + 17).astype(np.uint16)
a8 = (np.arange(35).reshape(5, 7) * 7 + 3).astype(np.uint8)
s16 = (np.arange(105).reshape(3, 5, 7) * 613 + 5).astype(np.uint16)
imageio.imwrite('a16.png', a16)
imageio.imwrite('a8.png', a8)
tifffile.imwrite('s16.tif', s16, photometric='minisblack')
tifffile.imwrite('a8.tif', a8, photometric='minisblack')
)";
  std::ofstream(file("check.py")) << R"(
import numpy as np, imageio, tifffile
for name in ['a16.png', 'a8.png']:
    a, b = imageio.imread(name), imageio.imread('out-' + name)
    assert a.dtype == b.dtype and a.shape == b.shape and (a == b).all(), name
for name in ['s16.tif', 'a8.tif']:
    a, b = tifffile.imread(name), tifffile.imread('out-' + name)
    assert a.dtype == b.dtype and a.shape == b.shape and (a == b).all(), name
print('same')
)";
  const std::string cd = "cd '" + dir_.string() + "' && " + LARCH_PYTHON;
  ASSERT_EQ(std::system((cd + " make.py").c_str()), 0);
  for (const char* name : {"a16.png", "a8.png", "s16.tif", "a8.tif"}) {
    const Outcome run = larch({"denoise", file(name), file(std::string("out-") + name), "--lambda", "1e6", "-q"});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
  }
  EXPECT_EQ(std::system((cd + " check.py >/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace larch::tool
