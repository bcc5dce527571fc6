// The larch command-line tool, run as a program on small images made here:
// round trips of each format, depth and sample type, volumes, pixel order,
// the neighbourhood presets and files, Lambda maps, logical images, colour
// channel by channel, float Lambda units, metadata, output formats, pipes,
// batches, the refusal to replace inputs, threads, the progress line on a
// terminal, an installed copy, and every kind of bad input with its message
// and exit status.
//
// Expected images come from properties of the minimiser that hold whatever
// the solver does inside: a huge Lambda keeps the input; a tiny Lambda over a
// connected neighbourhood gives the constant nearest to the mean; a pixel of
// Lambda 0 whose neighbours agree takes their value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include "tools/image_io.h"
#include "tools/image_io_internal.h"
#include "tools/tests/image_fixtures.h"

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
// extraEnv. With terminal set, standard output and error are a pseudo-terminal;
// else they are files, and standardInput (when given) is read from a file.
Outcome runLarch(const std::vector<std::string>& args, const fs::path& scratch,
             const std::vector<std::string>& extraEnv = {}, bool terminal = false,
             const fs::path& standardInput = {}) {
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
    if (!standardInput.empty())
      posix_spawn_file_actions_addopen(&actions, 0, standardInput.c_str(), O_RDONLY, 0);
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

// Runs larch as another user (a shell's user who owns neither the scratch
// files nor root's privileges), standard output and error into files.
Outcome runLarchAs(uid_t user, const std::vector<std::string>& args, const fs::path& scratch) {
  std::vector<std::string> argStrings{LARCH_EXECUTABLE};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

// Runs a shell command line; its exit status as a shell reports it.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  return be32(static_cast<std::uint32_t>(data.size())) + typed +
         be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                               static_cast<uInt>(typed.size()))));
}

// An 8-bit grey PNG whose header claims width x height and whose data is one
// zero byte: it cannot be decoded, so only a refusal from the header can
// name the image's shape.
std::string claimingPng(std::uint32_t width, std::uint32_t height) {
  const std::string ihdr = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) +
         pngChunk("IEND", "");
}

// A file as the tool's reader decodes it, whatever its layout.
Raster decode(const fs::path& path) { return readImage(path.string(), kDefaultMaxPixels); }

using PixelFn = std::function<int(int x, int y, int z)>;

Raster makeVolume(FileFormat format, int bits, int width, int height, int pages,
                  const PixelFn& value) {
  Raster v;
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

// A volume of the given layout whose channels all differ: channel c of pixel
// (x, y, z) is value(x, y, z, c).
Raster makeImage(FileFormat format, SampleType type, int channels, bool alpha, int width, int height,
                 int pages, const std::function<double(int, int, int, int)>& value) {
  Raster v;
  v.format = format;
  v.type = type;
  v.bits = type == SampleType::u8 || type == SampleType::s8 ? 8 : type == SampleType::f32 ? 32 : 16;
  v.channels = channels;
  v.alpha = alpha;
  v.width = width;
  v.height = height;
  v.pages = pages;
  if (type == SampleType::f32) v.floats.resize(v.sampleCount());
  else v.samples.resize(v.sampleCount());
  std::size_t k = 0;
  for (int c = 0; c < channels; ++c)
    for (int z = 0; z < pages; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, ++k) {
          if (type == SampleType::f32) v.floats[k] = static_cast<float>(value(x, y, z, c));
          else v.samples[k] = static_cast<std::uint16_t>(value(x, y, z, c));
        }
  return v;
}

// Channel c of a volume as a grey volume of the same type.
Raster channelOf(const Raster& v, int c) {
  Raster grey = v;
  grey.channels = 1;
  grey.alpha = false;
  grey.palette = false;
  const std::size_t n = v.pixelCount();
  if (v.type == SampleType::f32) grey.floats.assign(v.floats.begin() + c * n, v.floats.begin() + (c + 1) * n);
  else grey.samples.assign(v.samples.begin() + c * n, v.samples.begin() + (c + 1) * n);
  return grey;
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
int bestConstant(const Raster& v) {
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
  fs::path save(const std::string& name, const Raster& v) {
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

Raster smallGrey(int pages = 1) {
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
  EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << "a raw control byte: " << run.err;
  // The tool's messages speak of its options, not of a plug-in's arguments.
  EXPECT_EQ(run.err.find("input argu"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("refused its arguments"), std::string::npos) << run.err;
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
        BadCase{"EndlessDevice", grey, {"/dev/zero", "@out.png", "--lambda", "1"}, 3,
                "/dev/zero: not a PNG, TIFF or JPEG image"},
        BadCase{"ExtentsRefusedFromTheHeader",
                [](LarchTool& t) {
                  std::ofstream(static_cast<BadInput&>(t).file("wide.png"), std::ios::binary)
                      << claimingPng(67108864, 1);
                },
                {"@wide.png", "@out.png", "--lambda", "1"}, 1,
                "wide.png: the image must be at least 2 x 2 pixels."},
        BadCase{"MissingFileNamedWithControlBytes", [](LarchTool&) {},
                {"@gone\x1b[2J\x07.png", "@out.png", "--lambda", "1"}, 3,
                "gone\\x1b[2J\\x07.png: cannot open: No such file or directory"},
        BadCase{"NotAnImageNamedWithControlBytes", text("odd\x1b]0;\x07.png", "just some words\n"),
                {"@odd\x1b]0;\x07.png", "@out.png", "--lambda", "1"}, 3,
                "odd\\x1b]0;\\x07.png: not a PNG, TIFF or JPEG image"},
        BadCase{"OutIsInNamedWithControlBytes",
                [](LarchTool& t) { static_cast<BadInput&>(t).save("self\x1b[1m.png", smallGrey()); },
                {"@self\x1b[1m.png", "@self\x1b[1m.png", "--lambda", "1"}, 4,
                "self\\x1b[1m.png: is the input "},
        BadCase{"OutputFolderNamedWithControlBytes", grey, {"@in.png", "@no\x07/out.png", "--lambda", "1"}, 4,
                "no\\x07/out.png: cannot write: No such file or directory"},
        BadCase{"OutIsTheLambdaMap", map(mapWith(1)), {"@in.png", "@map.f64", "--lambda-map", "@map.f64"}, 4,
                "map.f64: is the Lambda map "},
        BadCase{"NotAnImage", text("notes.png", "just some words\n"),
                {"@notes.png", "@out.png", "--lambda", "1"}, 3, "not a PNG, TIFF or JPEG image"},
        BadCase{"EmptyFile", text("empty.tif", ""), {"@empty.tif", "@out.tif", "--lambda", "1"}, 3,
                "not a PNG, TIFF or JPEG image"},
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
        BadCase{"LambdaNotANumber", grey, {"@in.png", "@out.png", "--lambda", "abc"}, 2,
                "--lambda abc: not a number"},
        BadCase{"LambdaTrailingJunk", grey, {"@in.png", "@out.png", "--lambda", "0.5x"}, 2,
                "--lambda 0.5x: not a number"},
        BadCase{"LambdaNegative", grey, {"@in.png", "@out.png", "--lambda", "-1"}, 1,
                "in.png: --lambda must be > 0\n"},
        BadCase{"LambdaInfinite", grey, {"@in.png", "@out.png", "--lambda", "inf"}, 1,
                "in.png: --lambda must be finite."},
        BadCase{"LambdaBeyondTheRange", grey, {"@in.png", "@out.png", "--lambda", "1e301"}, 1,
                "in.png: --lambda must lie between 1e-300 and 1e+300."},
        BadCase{"LambdaBelowTheRange", grey, {"@in.png", "@out.png", "--lambda", "1e-301"}, 1,
                "in.png: --lambda must lie between 1e-300 and 1e+300."},
        BadCase{"MapBeyondTheRange", map(mapWith(1e301)), {"@in.png", "@out.png", "--lambda-map", "@map.f64"}, 1,
                "in.png: --lambda-map must hold values between 0 and 1e+300."},
        BadCase{"FloatLambdaOnTheGridBelowTheRange",
                [](LarchTool& t) {
                  static_cast<BadInput&>(t).save("f.tif", makeImage(FileFormat::tiff, SampleType::f32, 1, false, 6, 5, 1,
                      [](int x, int, int, int) { return 1e-3 * x; }));
                },
                {"@f.tif", "@out.tif", "--lambda", "1e-298"}, 1,
                "f.tif: --lambda must lie between 1e-300 and 1e+300. (Lambda times the grid step"},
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
                "in.tif: --nbhd 8 needs a 2-D image (give --nbhd 6 or 26 for a volume)"},
        BadCase{"VolumePresetForAPlane", grey, {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "6"}, 1,
                "in.png: --nbhd 6 needs a 3-D image (give --nbhd 4 or 8 for a 2-D image)"},
        BadCase{"MatrixRowsForTheOtherDimension", text("three.txt", "1 1\n1 1\n1 -1\n0 0\n0 0\n"),
                {"@in.png", "@out.png", "--lambda", "1", "--nbhd", "@three.txt"}, 1,
                "in.png: the --nbhd matrix must have 4 rows for 2D images."},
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
        BadCase{"UnknownDataTerm", grey, {"@in.png", "@out.png", "--lambda", "1", "--data", "l3"}, 2,
                "--data takes l2 or l1, not l3"},
        BadCase{"AbsoluteDataTermWithoutLambda", grey, {"@in.png", "@out.png", "--data", "l1"}, 2,
                "--data l1 needs --lambda L, --lambda-map MAP or --feature-size R"},
        BadCase{"SpacingOfThreeForAPlane", grey, {"@in.png", "@out.png", "--lambda", "1", "--spacing", "1,1,1"}, 2,
                "--spacing must hold 2 values (one per axis) for a 2-D image, not 3"},
        BadCase{"SpacingOfTwoForAVolume", volume, {"@in.tif", "@out.tif", "--lambda", "1", "--spacing", "1,2"}, 2,
                "--spacing must hold 3 values (one per axis) for a 3-D image, not 2"},
        BadCase{"SpacingOfOne", grey, {"@in.png", "@out.png", "--spacing", "2"}, 2,
                "--spacing must hold 2 or 3 values (one per axis), not 1"},
        BadCase{"SpacingOfFour", grey, {"@in.png", "@out.png", "--spacing", "1,1,1,1"}, 2, "not 4"},
        BadCase{"SpacingZero", grey, {"@in.png", "@out.png", "--spacing", "1,0"}, 2,
                "--spacing values must be finite and > 0, not 0 (value 2)"},
        BadCase{"SpacingNegative", grey, {"@in.png", "@out.png", "--spacing=-1,1"}, 2, "not -1 (value 1)"},
        BadCase{"SpacingNaN", grey, {"@in.png", "@out.png", "--spacing", "nan,1"}, 2, "not nan (value 1)"},
        BadCase{"SpacingInfinite", grey, {"@in.png", "@out.png", "--spacing", "1,inf"}, 2, "not inf (value 2)"},
        BadCase{"SpacingNotNumbers", grey, {"@in.png", "@out.png", "--spacing", "1,,2"}, 2,
                "--spacing 1,,2: give 2 or 3 numbers separated by commas"},
        BadCase{"SpacingTooFine", grey, {"@in.png", "@out.png", "--lambda", "1", "--spacing", "1e-301,1"}, 2,
                "--spacing gives a column of the neighbourhood a weight above 1e300"},
        BadCase{"FeatureSizeWithTheSquare", grey, {"@in.png", "@out.png", "--feature-size", "3"}, 2,
                "--feature-size sets the Lambda of --data l1"},
        BadCase{"FeatureSizeWithLambda", grey,
                {"@in.png", "@out.png", "--data", "l1", "--feature-size", "3", "--lambda", "1"}, 2,
                "--feature-size takes no --lambda, --lambda-map, --sigma or --weight"},
        BadCase{"FeatureSizeWithSigma", grey,
                {"@in.png", "@out.png", "--data", "l1", "--feature-size", "3", "--sigma", "5"}, 2,
                "--feature-size takes no"},
        BadCase{"FeatureSizeZero", grey, {"@in.png", "@out.png", "--data", "l1", "--feature-size", "0"}, 2,
                "--feature-size 0: must be greater than 0"},
        BadCase{"FeatureSizeNaN", grey, {"@in.png", "@out.png", "--data", "l1", "--feature-size", "nan"}, 2,
                "--feature-size nan: not a number"},
        BadCase{"FeatureSizeBeyondTheRange", grey, {"@in.png", "@out.png", "--data", "l1", "--feature-size", "1e305"}, 2,
                "--feature-size 1e+305 gives a Lambda outside the solver's range"},
        BadCase{"FeatureSizeWithoutWeightedArcs", text("flat.txt", "1 1 1 1\n0 0 0 0\n1 -1 0 0\n0 0 1 -1\n"),
                {"@in.png", "@out.png", "--data", "l1", "--feature-size", "3", "--nbhd", "@flat.txt"}, 2,
                "--feature-size needs a neighbourhood with an arc of positive weight"},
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
        BadCase{"OneName", grey, {"@in.png", "--lambda", "1"}, 2, "give an input image and an output name"},
        BadCase{"QualityZero", grey, {"@in.png", "@out.png", "--lambda", "1", "--quality", "0"}, 2,
                "--quality 0: out of range (give a whole number from 1 to 100)"},
        BadCase{"NoSuchFormat", grey, {"@in.png", "@out.png", "--lambda", "1", "--format", "gif"}, 2,
                "--format gif: give png, tiff or jpeg"},
        BadCase{"MaxPixelsZero", grey, {"@in.png", "@out.png", "--lambda", "1", "--max-pixels", "0"}, 2,
                "--max-pixels 0: out of range"},
        BadCase{"MorePixelsThanAllowed", grey, {"@in.png", "@out.png", "--lambda", "1", "--max-pixels", "29"}, 3,
                "in.png: "},
        BadCase{"StandardStreamInABatch", grey, {"@in.png", "@in.png", "-", "--lambda", "1"}, 2,
                "- (standard input or output) names one image, not part of a batch"},
        BadCase{"FloatWithNaN",
                [](LarchTool& t) {
                  static_cast<BadInput&>(t).save("nan.tif", makeImage(FileFormat::tiff, SampleType::f32, 1, false, 6, 5, 1,
                      [](int x, int y, int, int) { return x == 2 && y == 3 ? NAN : 1.0 * x; }));
                },
                {"@nan.tif", "@out.tif", "--lambda", "1"}, 3, "the sample at pixel (2, 3) is not a finite number"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ arc weights

// Weights in NumPy's order (column, [page,] y, x), C order, as a .npy file of
// the given dtype ('<f4', '<f8', or anything to be refused), format version
// and memory order.
std::string npyBytes(const std::vector<std::size_t>& shape, const std::string& descr,
                     const std::vector<double>& values, bool fortran = false, int version = 1) {
  std::string dims = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
  dims += shape.size() == 1 ? ",)" : ")";
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + dims + ", }";
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(version);
  out += '\0';
  for (std::size_t b = 0; b < prefix - 8; ++b) out += static_cast<char>(header.size() >> (8 * b) & 0xff);
  out += header;
  // Fortran order: the first axis fastest.
  std::vector<double> stored = values;
  if (fortran) {
    std::vector<std::size_t> index(shape.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::size_t c = 0;
      for (std::size_t a = 0; a < shape.size(); ++a) c = c * shape[a] + index[a];
      stored[i] = values[c];
      for (std::size_t a = 0; a < shape.size() && ++index[a] == shape[a]; ++a) index[a] = 0;
    }
  }
  const bool big = descr[0] == '>';
  const bool single = descr == "<f4";
  for (double v : stored) {
    std::uint64_t bits;
    if (single) {
      const float f = static_cast<float>(v);
      std::uint32_t narrow;
      std::memcpy(&narrow, &f, 4);
      bits = narrow;
    } else {
      std::memcpy(&bits, &v, 8);
    }
    const int n = single ? 4 : 8;
    for (int b = 0; b < n; ++b) out += static_cast<char>(bits >> (8 * (big ? n - 1 - b : b)) & 0xff);
  }
  return out;
}

// The same weights as a float TIFF: page k * pages + z holds column k on page z.
void writeWeightsTiff(const fs::path& path, int width, int height, int pages, int columns,
                      const std::vector<double>& values, int bits) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  for (int page = 0; page < columns * pages; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(bits == 8 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(page % 2 ? COMPRESSION_LZW : COMPRESSION_NONE));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(2));
    std::vector<unsigned char> line(static_cast<std::size_t>(width) * bits / 8);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double v = values[page * plane + static_cast<std::size_t>(y) * width + x];
        if (bits == 8) line[x] = static_cast<unsigned char>(v);
        if (bits == 32) {
          const float f = static_cast<float>(v);
          std::memcpy(&line[4 * x], &f, 4);
        }
        if (bits == 64) std::memcpy(&line[8 * x], &v, 8);
      }
      ASSERT_GE(TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(y), 0), 0);
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

enum class WeightsForm { npyC, npyFortran, npyF4Version3, tiff32, tiff64 };

struct WeightsCase {
  const char* name;
  WeightsForm form;
  int pages;
  int axis;  // 0: x, 1: y, 2: the page; the arcs across at split weigh 0
  int split;
};

void PrintTo(const WeightsCase& c, std::ostream* os) { *os << c.name; }

class ArcWeights : public LarchTool, public ::testing::WithParamInterface<WeightsCase> {
 protected:
  // Writes the weights (NumPy's order) in the case's form; returns the file.
  fs::path writeWeights(const WeightsCase& c, int width, int height, int columns, const std::vector<double>& w) {
    std::vector<std::size_t> shape{static_cast<std::size_t>(columns)};
    if (c.pages > 1) shape.push_back(c.pages);
    shape.push_back(height);
    shape.push_back(width);
    switch (c.form) {
      case WeightsForm::npyC:
      case WeightsForm::npyFortran:
      case WeightsForm::npyF4Version3: {
        const bool f4 = c.form == WeightsForm::npyF4Version3;
        std::ofstream(file("w.npy"), std::ios::binary)
            << npyBytes(shape, f4 ? "<f4" : "<f8", w, c.form == WeightsForm::npyFortran, f4 ? 3 : 1);
        return file("w.npy");
      }
      case WeightsForm::tiff32:
      case WeightsForm::tiff64:
        writeWeightsTiff(file("w.tif"), width, height, c.pages, columns, w, c.form == WeightsForm::tiff32 ? 32 : 64);
        return file("w.tif");
    }
    return {};
  }
};

// The default neighbourhood (4 or 6: steps along y, then x, then the page)
// with the arcs across one line of pixels at weight 0, the rest at 1 and the
// arcs that leave the image at junk: with a tiny Lambda each side becomes
// its own best constant, which it does only if the file's axes reach the
// solver as the image's.
TEST_P(ArcWeights, ALineOfZerosGivesEachSideItsOwnConstant) {
  const WeightsCase& c = GetParam();
  const int width = 7, height = 6, columns = c.pages > 1 ? 6 : 4;
  const Raster input = makeVolume(c.pages > 1 ? FileFormat::tiff : FileFormat::png, 8, width, height, c.pages,
                                  [](int x, int y, int z) { return (x * 37 + y * 11 + z * 53) % 61 + 10 * x + 12 * y + 25 * z; });
  const int steps[6][3] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};  // x, y, z
  std::vector<double> w;
  for (int k = 0; k < columns; ++k)
    for (int z = 0; z < c.pages; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const int from[3] = {x, y, z}, extent[3] = {width, height, c.pages};
          int to[3];
          bool inside = true;
          for (int a = 0; a < 3; ++a) to[a] = from[a] + steps[k][a], inside = inside && to[a] >= 0 && to[a] < extent[a];
          const bool across = (from[c.axis] < c.split) != (to[c.axis] < c.split);
          w.push_back(!inside ? 3.5 : across ? 0.0 : 1.0);
        }
  const fs::path in = save(c.pages > 1 ? "in.tif" : "in.png", input);
  const fs::path out = file(c.pages > 1 ? "out.tif" : "out.png");
  const Outcome run =
      larch({"denoise", in, out, "--lambda", "1e-7", "--arc-weights", writeWeights(c, width, height, columns, w)});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<int> sides[2];
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int at[3] = {x, y, z};
        sides[at[c.axis] >= c.split].push_back(input.samples[x + width * (y + height * z)]);
      }
  int best[2];
  for (int s = 0; s < 2; ++s) {
    Raster side;
    side.samples.assign(sides[s].begin(), sides[s].end());
    best[s] = bestConstant(side);
  }
  ASSERT_NE(best[0], best[1]);
  Raster result = decode(out);
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int at[3] = {x, y, z};
        ASSERT_EQ(result.at(x, y, z), best[at[c.axis] >= c.split]) << x << "," << y << "," << z;
      }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ArcWeights,
    ::testing::Values(WeightsCase{"NpyAcrossX", WeightsForm::npyC, 1, 0, 3},
                      WeightsCase{"NpyFortranDownY", WeightsForm::npyFortran, 1, 1, 2},
                      WeightsCase{"NpyFloat32Version3AcrossX", WeightsForm::npyF4Version3, 1, 0, 5},
                      WeightsCase{"Tiff32DownY", WeightsForm::tiff32, 1, 1, 4},
                      WeightsCase{"Tiff64AcrossX", WeightsForm::tiff64, 1, 0, 2},
                      WeightsCase{"NpyVolumeThroughThePages", WeightsForm::npyC, 4, 2, 2},
                      WeightsCase{"NpyFortranVolumeDownY", WeightsForm::npyFortran, 3, 1, 3},
                      WeightsCase{"Tiff64VolumeThroughThePages", WeightsForm::tiff64, 4, 2, 1},
                      WeightsCase{"Tiff32VolumeAcrossX", WeightsForm::tiff32, 3, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Weights equal to the preset's own give the preset's result, with the same
// counters in the report.
TEST_F(LarchTool, ArcWeightsOfThePresetsOwnWeightsGiveItsResult) {
  const int width = 9, height = 8;
  const Raster input = makeVolume(FileFormat::png, 8, width, height, 1,
                                  [](int x, int y, int) { return (x * 41 + y * 29) % 113 + 5 * y; });
  const fs::path in = save("in.png", input);
  std::vector<double> w;
  for (int k = 0; k < 8; ++k)
    for (int p = 0; p < width * height; ++p) w.push_back(k < 4 ? 1.0 : 1.0 / std::sqrt(2.0));
  std::ofstream(file("w.npy"), std::ios::binary) << npyBytes({8, 8, 9}, "<f8", w);
  const Outcome plain = larch({"denoise", in, file("plain.png"), "--lambda", "0.02", "--nbhd", "8", "--verbose"});
  const Outcome weighted = larch({"denoise", in, file("weighted.png"), "--lambda", "0.02", "--nbhd", "8",
                                  "--verbose", "--arc-weights", file("w.npy")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(weighted.status, 0) << weighted.err;
  EXPECT_EQ(decode(file("weighted.png")).samples, decode(file("plain.png")).samples);
  EXPECT_NE(decode(file("plain.png")).samples, input.samples);
  const std::size_t from = plain.out.find("push");
  ASSERT_NE(from, std::string::npos) << plain.out;
  EXPECT_NE(weighted.out.find(plain.out.substr(from, 40)), std::string::npos) << weighted.out;
}

std::vector<double> weightsWith(std::size_t count, double odd) {
  std::vector<double> w(count, 1.0);
  w[count / 2] = odd;
  return w;
}

auto npy = [](std::string bytes) {
  return [=](LarchTool& t) {
    grey(t);
    std::ofstream(static_cast<BadInput&>(t).file("w.npy"), std::ios::binary) << bytes;
  };
};
auto weightsTiff = [](int pages, int bits) {
  return [=](LarchTool& t) {
    grey(t);
    writeWeightsTiff(static_cast<BadInput&>(t).file("w.tif"), 6, 5, 1, pages, std::vector<double>(30 * pages, 1.0),
                     bits);
  };
};
const std::vector<std::string> withNpy{"@in.png", "@out.png", "--lambda", "1", "--arc-weights", "@w.npy"};
const std::vector<std::string> withTiff{"@in.png", "@out.png", "--lambda", "1", "--arc-weights", "@w.tif"};

INSTANTIATE_TEST_SUITE_P(
    ArcWeights, BadInput,
    ::testing::Values(
        BadCase{"Negative", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, -1))), withNpy, 1,
                "in.png: the --arc-weights values must be non-negative finite values."},
        BadCase{"NotANumber", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, NAN))), withNpy, 1,
                "in.png: the --arc-weights values must be non-negative finite values."},
        BadCase{"Infinite", npy(npyBytes({4, 5, 6}, "<f4", weightsWith(120, INFINITY))), withNpy, 1,
                "in.png: the --arc-weights values must be non-negative finite values."},
        BadCase{"BeyondTheRange", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1e301))), withNpy, 1,
                "in.png: the --arc-weights values must lie between 0 and 1e+300."},
        BadCase{"WrongShape", npy(npyBytes({4, 6, 5}, "<f8", weightsWith(120, 1))), withNpy, 3,
                "w.npy: has shape (4, 6, 5); this image and neighbourhood need (4, 5, 6)"},
        BadCase{"ColumnsForAnotherNeighbourhood", npy(npyBytes({8, 5, 6}, "<f8", weightsWith(240, 1))), withNpy, 3,
                "has shape (8, 5, 6); this image and neighbourhood need (4, 5, 6)"},
        BadCase{"IntegerDtype", npy(npyBytes({4, 5, 6}, "<i8", weightsWith(120, 1))), withNpy, 3,
                "holds dtype '<i8'; the weights must be little-endian float32 or float64"},
        BadCase{"BigEndian", npy(npyBytes({4, 5, 6}, ">f8", weightsWith(120, 1))), withNpy, 3,
                "holds dtype '>f8'"},
        BadCase{"Truncated", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1)).substr(0, 500)), withNpy, 3,
                "w.npy: holds 372 bytes of values; shape (4, 5, 6) needs 960"},
        BadCase{"TrailingBytes", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1)) + "junk"), withNpy, 3,
                "holds 964 bytes of values"},
        BadCase{"UnknownVersion", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1), false, 4)), withNpy, 3,
                ".npy format version 4 is not one of 1, 2, 3"},
        BadCase{"DamagedHeader", npy(std::string("\x93NUMPY\x01\x00\x10\x00{'descr': '<f8',", 26)), withNpy, 3,
                "w.npy: has a damaged .npy header"},
        BadCase{"HeaderBeyondTheFile", npy(std::string("\x93NUMPY\x01\x00\xff\x7f{", 11)), withNpy, 3,
                "w.npy: ends inside its header"},
        BadCase{"NeitherForm", text("w.npy", "0 1 2 3\n"), withNpy, 3,
                "w.npy: is neither a float TIFF nor a .npy file"},
        BadCase{"Missing", grey, withNpy, 3, "--arc-weights "},
        BadCase{"AFolder", grey, {"@in.png", "@out.png", "--lambda", "1", "--arc-weights", "@"}, 3,
                "is not a regular file"},
        BadCase{"TiffOfTooFewPages", weightsTiff(3, 32), withTiff, 3,
                "w.tif: holds 3 pages of 6 x 5; this image and neighbourhood need 4 pages"},
        BadCase{"TiffOfTooManyPages", weightsTiff(5, 64), withTiff, 3, "w.tif: more than the 120 values expected"},
        BadCase{"TiffOfIntegers", weightsTiff(4, 8), withTiff, 3,
                "this needs one 32- or 64-bit float sample per pixel"},
        BadCase{"AutomaticLambda", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1))),
                {"@in.png", "@out.png", "--arc-weights", "@w.npy"}, 2,
                "--arc-weights needs --lambda L, --lambda-map MAP or --weight W"},
        BadCase{"WithSpacing", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1))),
                {"@in.png", "@out.png", "--lambda", "1", "--arc-weights", "@w.npy", "--spacing", "2,1"}, 2,
                "in.png: --spacing does not apply to per-arc weights"},
        BadCase{"WithFeatureSize", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1))),
                {"@in.png", "@out.png", "--data", "l1", "--feature-size", "2", "--arc-weights", "@w.npy"}, 2,
                "--feature-size is derived from the neighbourhood's own weights"},
        BadCase{"OutIsTheWeights", npy(npyBytes({4, 5, 6}, "<f8", weightsWith(120, 1))),
                {"@in.png", "@w.npy", "--lambda", "1", "--arc-weights", "@w.npy"}, 4, "is the arc weights"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ no plug-ins

// The tool runs the solver itself: a plug-in folder named by an old script,
// or by the environment, is neither needed nor looked at.
TEST_F(LarchTool, PluginFoldersAreAcceptedAndIgnored) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e6", "-q", "--plugins", "/nonexistent-larch"},
                            {"LARCH_PLUGIN_DIR=/nonexistent-larch"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decode(out).samples, smallGrey().samples);
}

TEST_F(LarchTool, QuietHidesTheReportAndOutputReplacesAnOldFile) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  std::ofstream(out) << "old";
  const Outcome run = larch({"denoise", "--quiet", in, out, "--lambda=1e6"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(decode(out).samples, smallGrey().samples);
}

// larch denoise a.png b.png with b.png an image already: b.png may be a
// second input named by mistake, so it is kept unless --overwrite or -o says
// it is the output. A file there that is no image is just replaced.
struct SecondImageCase {
  const char* name;
  bool outIsImage;                 // out.png holds an image beforehand (else "old")
  std::vector<std::string> args;   // after "denoise"; "@x" is the work file x
  bool replaced;
};

void PrintTo(const SecondImageCase& c, std::ostream* os) { *os << c.name; }

class SecondImage : public LarchTool, public ::testing::WithParamInterface<SecondImageCase> {};

TEST_P(SecondImage, IsReplacedOnlyWhenNamedAsTheOutput) {
  const SecondImageCase& c = GetParam();
  const Raster input = smallGrey();
  const Raster other = makeVolume(FileFormat::png, 8, 6, 5, 1, [](int x, int y, int) { return 200 - x - y; });
  save("in.png", input);
  if (c.outIsImage) save("out.png", other);
  else std::ofstream(file("out.png")) << "old";
  std::vector<std::string> args{"denoise"};
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
  args.insert(args.end(), {"--lambda", "1e6"});
  const Outcome run = larch(args);
  if (c.replaced) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(decode(file("out.png")).samples, input.samples);
  } else {
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find(file("out.png").string() +
                           ": is an existing image; give --overwrite to replace it, or name the output with -o"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(decode(file("out.png")).samples, other.samples);
  }
  expectNoTemporaries(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SecondImage,
    ::testing::Values(SecondImageCase{"TwoImagesRefused", true, {"@in.png", "@out.png"}, false},
                      SecondImageCase{"Overwrite", true, {"@in.png", "@out.png", "--overwrite"}, true},
                      SecondImageCase{"OutputOption", true, {"@in.png", "-o", "@out.png"}, true},
                      SecondImageCase{"OutputOptionFirst", true, {"--output", "@out.png", "@in.png"}, true},
                      SecondImageCase{"NotAnImageIsReplaced", false, {"@in.png", "@out.png"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LarchTool, OutputOptionTakesEveryOtherNameAsAnInput) {
  writeImage(file("a.png"), smallGrey());
  writeImage(file("b.png"), smallGrey());
  const Outcome run = larch({"denoise", file("a.png"), file("b.png"), "-o", file("out"), "--lambda", "1e6"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decode(file("out/a.png")).samples, smallGrey().samples);
  EXPECT_EQ(decode(file("out/b.png")).samples, smallGrey().samples);
  const Outcome none = larch({"denoise", "-o", file("o.png"), "--lambda", "1"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("give an input image"), std::string::npos) << none.err;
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
  Raster a_, b_;
};

TEST_F(Batch, FolderGoesToOutputFolderAndOneBadFileDoesNotStopTheOthers) {
  const Outcome run = larch({"denoise", file("in"), file("out"), "--lambda", "1e6", "-q"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("c.png: not a PNG, TIFF or JPEG image"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("larch: 1 of 3 files failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("[1/3]"), std::string::npos) << "progress lines only on a terminal";
  EXPECT_EQ(decode(file("out/a.png")).samples, a_.samples);
  EXPECT_EQ(decode(file("out/b.tif")).samples, b_.samples);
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
  EXPECT_EQ(decode(file("out/a.png")).samples, a_.samples);

  const Outcome quiet = larch({"denoise", file("in/b.tif"), file("in/a.png"), file("out"), "--lambda", "1e6", "-q"},
                              {}, true);
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("[1/2]"), std::string::npos) << quiet.out;
}

// A batch's own lines show names escaped too: no byte of a name reaches the
// terminal as a control code.
TEST_F(Batch, ProgressLinesAndMessagesShowNamesEscaped) {
  writeImage(file("in/bell\x07.png"), a_);
  std::ofstream(file("in/esc\x1b[2J.png")) << "not an image";
  const Outcome run = larch({"denoise", file("in/bell\x07.png"), file("in/esc\x1b[2J.png"), file("out"),
                             "--lambda", "1e6"},
                            {}, true);
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.out.find("[1/2] " + file("in/bell\\x07.png").string() + " -> " +
                         file("out/bell\\x07.png").string()),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(file("in/esc\\x1b[2J.png").string() + ": not a PNG, TIFF or JPEG image"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[2/2] " + file("in/esc\\x1b[2J.png").string() + " failed"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
  EXPECT_EQ(decode(file("out/bell\x07.png")).samples, a_.samples);
}

TEST_F(Batch, InputsOfTheSameNameAreRefusedBeforeAnythingIsWritten) {
  fs::create_directory(file("other"));
  writeImage(file("other/a.png"), a_);
  const Outcome run = larch({"denoise", file("in/a.png"), file("other/a.png"), file("out"), "--lambda", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("two inputs are named a.png"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(file("out/a.png")));
}

// ------------------------------------------------------------ colour, signed and float

struct ColourCase {
  const char* name;
  FileFormat in;   // the input file's format
  FileFormat out;  // a lossless one for the results
  SampleType type;
  int channels;
  bool alpha;
  int pages;
  const char* lambda;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

const char* extensionOf(FileFormat f) { return f == FileFormat::png ? ".png" : f == FileFormat::tiff ? ".tif" : ".jpg"; }

class Colour : public LarchTool, public ::testing::WithParamInterface<ColourCase> {};

// The input as the reader decodes it is the reference, so a lossy JPEG input
// compares as well as a lossless one.
TEST_P(Colour, EachChannelIsSolvedAsAGreyImageOfThatChannelAndAlphaPassesThrough) {
  const ColourCase& c = GetParam();
  const double top = c.type == SampleType::u8 || c.type == SampleType::s8 ? 255 : 65535;
  const Raster made = makeImage(c.in, c.type, c.channels, c.alpha, 9, 7, c.pages, [&](int x, int y, int z, int ch) {
    const double noise = ((x * 37 + y * 101 + z * 17 + ch * 53) % 23) / 22.0;
    const double shape = (x - 4) * (x - 4) + (y - 3) * (y - 3) < 6 + 2 * ch ? 0.7 : 0.2 + 0.1 * ch;
    if (c.type == SampleType::f32) return (shape + 0.3 * noise) * (ch + 1) * 10 - 5;
    return std::round(std::min(1.0, shape + 0.25 * noise) * top);
  });
  const fs::path in = save(std::string("in") + extensionOf(c.in), made);
  const Raster input = decode(in);
  ASSERT_EQ(input.channels, c.channels);
  const fs::path out = file(std::string("out") + extensionOf(c.out));
  const Outcome run = larch({"denoise", in, out, "--lambda", c.lambda, "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Raster result = decode(out);
  ASSERT_EQ(result.channels, c.channels);
  EXPECT_EQ(result.type, c.type);
  EXPECT_EQ(result.alpha, c.alpha);
  const int solved = c.channels - (c.alpha ? 1 : 0);
  bool someChannelChanged = false;
  for (int ch = 0; ch < solved; ++ch) {
    const std::string name = "channel" + std::to_string(ch);
    Raster channel = channelOf(input, ch);
    channel.format = c.out;
    const fs::path greyIn = save(name + extensionOf(c.out), channel);
    const fs::path greyOut = file(name + "-out" + extensionOf(c.out));
    const Outcome grey = larch({"denoise", greyIn, greyOut, "--lambda", c.lambda, "-q"});
    ASSERT_EQ(grey.status, 0) << grey.err;
    const Raster expected = decode(greyOut);
    EXPECT_EQ(channelOf(result, ch).samples, expected.samples) << name;
    EXPECT_EQ(channelOf(result, ch).floats, expected.floats) << name;
    someChannelChanged = someChannelChanged || channelOf(result, ch).samples != channelOf(input, ch).samples ||
                         channelOf(result, ch).floats != channelOf(input, ch).floats;
  }
  EXPECT_TRUE(someChannelChanged) << "Lambda too large to tell the channels apart";
  if (c.alpha) {
    EXPECT_EQ(channelOf(result, c.channels - 1).samples, channelOf(input, c.channels - 1).samples);
  }
  // One report per solved channel.
  std::size_t reports = 0;
  for (std::size_t at = run.out.find("Parametric maximum flow"); at != std::string::npos;
       at = run.out.find("Parametric maximum flow", at + 1))
    ++reports;
  EXPECT_EQ(reports, static_cast<std::size_t>(solved));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Colour,
    ::testing::Values(
        ColourCase{"RgbPng8", FileFormat::png, FileFormat::png, SampleType::u8, 3, false, 1, "0.02"},
        ColourCase{"RgbaPng8", FileFormat::png, FileFormat::png, SampleType::u8, 4, true, 1, "0.02"},
        ColourCase{"GreyAlphaPng16", FileFormat::png, FileFormat::png, SampleType::u16, 2, true, 1, "0.0001"},
        ColourCase{"RgbTiff16", FileFormat::tiff, FileFormat::tiff, SampleType::u16, 3, false, 1, "0.0001"},
        ColourCase{"RgbaTiff8Stack", FileFormat::tiff, FileFormat::tiff, SampleType::u8, 4, true, 3, "0.02"},
        ColourCase{"RgbTiffFloat", FileFormat::tiff, FileFormat::tiff, SampleType::f32, 3, false, 1, "0.5"},
        ColourCase{"GreySignedTiff16", FileFormat::tiff, FileFormat::tiff, SampleType::s16, 1, false, 1, "0.0001"},
        ColourCase{"RgbJpegIntoPng", FileFormat::jpeg, FileFormat::png, SampleType::u8, 3, false, 1, "0.02"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExactCase {
  const char* name;
  FileFormat format;
  SampleType type;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactTypes : public LarchTool, public ::testing::WithParamInterface<ExactCase> {};

// A huge Lambda keeps every level, so integer samples come back exactly and
// float samples within half a step of the grid.
TEST_P(ExactTypes, HugeLambdaGivesTheSamplesBackInTheirType) {
  const ExactCase& c = GetParam();
  const Raster input = makeImage(c.format, c.type, 1, false, 7, 5, 2, [&](int x, int y, int z, int) {
    const int k = x * 997 + y * 7919 + z * 104729 + 13;
    switch (c.type) {
      case SampleType::f32: return -3.5 + (k % 1000) * 0.0123;
      case SampleType::u8: case SampleType::s8: return double(k % 256);
      default: return double(k % 65536);
    }
  });
  const fs::path in = save(std::string("in") + extensionOf(c.format), input);
  const fs::path out = file(std::string("out") + extensionOf(c.format));
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e6", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Raster result = decode(out);
  EXPECT_EQ(result.type, c.type);
  EXPECT_EQ(result.pages, 2);
  if (c.type != SampleType::f32) {
    EXPECT_EQ(result.samples, input.samples);
    return;
  }
  const auto [low, high] = std::minmax_element(input.floats.begin(), input.floats.end());
  const double halfStep = (*high - *low) / 65535 / 2;
  ASSERT_EQ(result.floats.size(), input.floats.size());
  for (std::size_t k = 0; k < input.floats.size(); ++k)
    EXPECT_NEAR(result.floats[k], input.floats[k], halfStep * 1.001 + 1e-6) << k;
}

INSTANTIATE_TEST_SUITE_P(Types, ExactTypes,
                         ::testing::Values(ExactCase{"TiffSigned8", FileFormat::tiff, SampleType::s8},
                                           ExactCase{"TiffSigned16", FileFormat::tiff, SampleType::s16},
                                           ExactCase{"TiffFloat", FileFormat::tiff, SampleType::f32}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lambda is in the image's units: the image times 1000 with Lambda / 1000 has
// the energy times 1000, so the same minimiser times 1000.
TEST_F(LarchTool, FloatLambdaIsInTheImagesOwnUnits) {
  auto scene = [](double scale) {
    return makeImage(FileFormat::tiff, SampleType::f32, 1, false, 12, 10, 1, [=](int x, int y, int, int) {
      return scale * (((x - 5) * (x - 5) + (y - 4) * (y - 4) < 12 ? 1.0 : 0.25) + ((x * 31 + y * 17) % 13) * 0.02);
    });
  };
  const fs::path small = save("small.tif", scene(1)), large = save("large.tif", scene(1000));
  ASSERT_EQ(larch({"denoise", small, file("small-out.tif"), "--lambda", "4", "-q"}).status, 0);
  ASSERT_EQ(larch({"denoise", large, file("large-out.tif"), "--lambda", "0.004", "-q"}).status, 0);
  const Raster a = decode(file("small-out.tif")), b = decode(file("large-out.tif"));
  ASSERT_EQ(a.floats.size(), b.floats.size());
  std::set<float> levels;
  for (std::size_t k = 0; k < a.floats.size(); ++k) {
    EXPECT_NEAR(b.floats[k], 1000 * a.floats[k], 1e-3 * std::abs(b.floats[k]) + 1e-3) << k;
    levels.insert(a.floats[k]);
  }
  // Neither the input back nor one constant: the Lambda bites.
  EXPECT_GT(levels.size(), 1u);
  EXPECT_LT(levels.size(), 20u);
}

// A map of one value everywhere is that scalar Lambda, in the same units.
TEST_F(LarchTool, FloatLambdaMapIsInTheSameUnitsAsTheScalar) {
  const Raster input = makeImage(FileFormat::tiff, SampleType::f32, 1, false, 6, 5, 1, [](int x, int y, int, int) {
    return 0.001 * ((x * 7 + y * 3) % 5) + (x > 2 ? 0.01 : 0.0);
  });
  const fs::path in = save("in.tif", input);
  writeMap(file("map.f64"), std::vector<double>(30, 2000.0));
  ASSERT_EQ(larch({"denoise", in, file("scalar.tif"), "--lambda", "2000", "-q"}).status, 0);
  const Outcome run = larch({"denoise", in, file("map.tif"), "--lambda-map", file("map.f64"), "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Raster scalar = decode(file("scalar.tif")), map = decode(file("map.tif"));
  EXPECT_EQ(map.floats, scalar.floats);
  EXPECT_NE(scalar.floats, input.floats) << "Lambda too large to tell";
  EXPECT_GT(std::set<float>(scalar.floats.begin(), scalar.floats.end()).size(), 1u) << "Lambda too small to tell";
}

TEST_F(LarchTool, GreyOptionSolvesTheLumaOfAColourImage) {
  const Raster rgb = makeImage(FileFormat::png, SampleType::u8, 3, false, 8, 6, 1, [](int x, int y, int, int c) {
    return double((x * 40 + y * 25 + c * 70) % 256);
  });
  const fs::path in = save("rgb.png", rgb);
  const Outcome run = larch({"denoise", in, file("out.png"), "--lambda", "0.05", "--grey", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path greyIn = save("luma.png", toGrey(decode(in)));
  ASSERT_EQ(larch({"denoise", greyIn, file("luma-out.png"), "--lambda", "0.05", "-q"}).status, 0);
  const Raster result = decode(file("out.png"));
  EXPECT_EQ(result.channels, 1);
  EXPECT_EQ(result.samples, decode(file("luma-out.png")).samples);
}

// ------------------------------------------------------------ metadata

struct MetadataRoad {
  const char* name;
  std::vector<std::string> args;  // @NAME for a file here: @in.jpg, or the folder @in; "-" reads in.jpg
  const char* result;             // the file to read, or "-": standard output
  bool icc;                       // the profile is there, its bytes unchanged
  const char* exif;               // "whole", "tags" (TIFF: every tag but the GPS directory) or "none"
  const char* warning;            // on standard error, or nullptr: nothing there
};

void PrintTo(const MetadataRoad& c, std::ostream* os) { *os << c.name; }

class MetadataRoads : public LarchTool, public ::testing::WithParamInterface<MetadataRoad> {};

// An RGB photograph's profile, EXIF (orientation 6, with a GPS directory)
// and resolution reach the output on every road of the tool, the channels
// solved side by side; what the output cannot hold (TIFF: the GPS
// directory) is named on standard error, unless -q.
TEST_P(MetadataRoads, ProfileExifAndResolutionReachTheOutput) {
  const MetadataRoad& c = GetParam();
  Raster photo = makeImage(FileFormat::jpeg, SampleType::u8, 3, false, 24, 16, 1, [](int x, int y, int, int ch) {
    return double((x * 9 + y * 13 + ch * 60) % 256);
  });
  photo.metadata.icc = fixtures::iccProfile("RGB ");
  std::vector<fixtures::ExifField> image = fixtures::photoImageFields(6);
  image.push_back(fixtures::exifLong(0x8825, 8));
  photo.metadata.exif = fixtures::exifOf(image, fixtures::photoExifFields());
  photo.metadata.resolution = {Resolution::Unit::inch, 300, 300};
  const fs::path in = save("in.jpg", photo);
  fs::create_directory(file("in"));
  fs::copy_file(in, file("in/in.jpg"));
  std::vector<std::string> args{"denoise"};
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
  args.insert(args.end(), {"--lambda", "0.05"});
  const bool piped = c.args[0] == "-";
  const Outcome run = runLarch(args, root_, {}, false, piped ? in : fs::path());
  ASSERT_EQ(run.status, 0) << run.err;
  if (c.warning) {
    EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
  const Raster result = std::string(c.result) == "-" ? detail::readImageBytes(run.out, kDefaultMaxPixels)
                                                     : decode(file(c.result));
  EXPECT_EQ(result.metadata.icc, c.icc ? photo.metadata.icc : "");
  // TIFF gives back the block's tags in a block of its own making.
  const std::string exif = c.exif == std::string("whole") ? photo.metadata.exif
                           : c.exif == std::string("tags")
                               ? detail::exifBlock(*detail::parseExif(photo.metadata.exif))
                               : "";
  EXPECT_EQ(result.metadata.exif, exif);
  const Resolution& r = result.metadata.resolution;
  ASSERT_TRUE(r.given());
  EXPECT_NEAR(r.unit == Resolution::Unit::centimetre ? r.x * 2.54 : r.x, 300, 0.02);
  EXPECT_NEAR(r.unit == Resolution::Unit::centimetre ? r.y * 2.54 : r.y, 300, 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MetadataRoads,
    ::testing::Values(
        MetadataRoad{"colour_jpeg_to_jpeg", {"@in.jpg", "@out.jpg"}, "out.jpg", true, "whole", nullptr},
        MetadataRoad{"colour_jpeg_to_png", {"@in.jpg", "@out.png"}, "out.png", true, "whole", nullptr},
        MetadataRoad{"colour_jpeg_to_tiff", {"@in.jpg", "@out.tif"}, "out.tif", true, "tags",
                     "out.tif: the EXIF block is kept but for 1 part: the GPS directory"},
        MetadataRoad{"quiet_to_tiff", {"@in.jpg", "@out.tif", "-q"}, "out.tif", true, "tags", nullptr},
        MetadataRoad{"grey", {"@in.jpg", "@grey.jpg", "--grey"}, "grey.jpg", false, "whole",
                     "in.jpg: the ICC profile is not kept: it describes colour, and the image is made grey"},
        MetadataRoad{"batch", {"@in", "@out"}, "out/in.jpg", true, "whole", nullptr},
        MetadataRoad{"pipes", {"-", "-", "--format", "png"}, "-", true, "whole", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ formats and pipes

struct FormatChoiceCase {
  const char* name;
  const char* out;                  // OUT's name
  std::vector<std::string> option;  // --format ...
  FileFormat expected;
};

void PrintTo(const FormatChoiceCase& c, std::ostream* os) { *os << c.name; }

class FormatChoice : public LarchTool, public ::testing::WithParamInterface<FormatChoiceCase> {};

TEST_P(FormatChoice, OutputFormatFollowsTheExtensionThenTheOptionThenTheInput) {
  const FormatChoiceCase& c = GetParam();
  const fs::path in = save("in.png", smallGrey());
  std::vector<std::string> args{"denoise", in, file(c.out), "--lambda", "1e6", "-q"};
  args.insert(args.end(), c.option.begin(), c.option.end());
  const Outcome run = larch(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const Raster result = decode(file(c.out));
  EXPECT_EQ(result.format, c.expected);
  if (c.expected != FileFormat::jpeg) {
    EXPECT_EQ(result.samples, smallGrey().samples);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, FormatChoice,
    ::testing::Values(FormatChoiceCase{"TifExtension", "o.tif", {}, FileFormat::tiff},
                      FormatChoiceCase{"TiffUpperCase", "o.TIFF", {}, FileFormat::tiff},
                      FormatChoiceCase{"JpgExtension", "o.jpg", {}, FileFormat::jpeg},
                      FormatChoiceCase{"JpegExtensionBeatsTheOption", "o.jpeg", {"--format", "tiff"}, FileFormat::jpeg},
                      FormatChoiceCase{"NoExtensionTakesTheOption", "o", {"--format=tiff"}, FileFormat::tiff},
                      FormatChoiceCase{"NoExtensionTakesTheInputs", "o", {}, FileFormat::png},
                      FormatChoiceCase{"UnknownExtensionTakesTheOption", "o.out", {"--format", "tiff"}, FileFormat::tiff}),
    [](const auto& info) { return std::string(info.param.name); });

// The image through real pipes on both sides; the report goes to standard
// error, so standard output holds the image and nothing else.
TEST_F(LarchTool, StandardInputToStandardOutputThroughPipes) {
  struct Case {
    const char* format;  // --format, or empty
    const char* magic;   // first bytes of the output
  };
  const fs::path in = save("in.png", smallGrey());
  for (const Case& c : {Case{"", "\x89PNG"}, Case{"tiff", "II*"}, Case{"jpeg", "\xff\xd8\xff"}}) {
    const fs::path out = file(std::string("piped-") + c.format), err = file("piped.err");
    const std::string command = "cat '" + in.string() + "' | '" LARCH_EXECUTABLE "' denoise - - --lambda 1e6 --verbose" +
                                (*c.format ? std::string(" --format ") + c.format : "") + " 2>'" + err.string() +
                                "' | cat >'" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(err);
    const std::string bytes = slurp(out);
    EXPECT_EQ(bytes.rfind(c.magic, 0), 0u) << c.format;
    EXPECT_EQ(bytes.find("Parametric maximum flow"), std::string::npos);
    EXPECT_NE(slurp(err).find("for the 8-bit TV_L2 model."), std::string::npos) << slurp(err);
    if (std::string(c.format) != "jpeg") {
      EXPECT_EQ(decode(out).samples, smallGrey().samples) << c.format;
    }
  }
  EXPECT_FALSE(fs::exists(file("-")));
  EXPECT_FALSE(fs::exists(fs::current_path() / "-"));
}

TEST_F(LarchTool, StandardInputIsAnOrdinaryFileToo) {
  const fs::path in = save("in.tif", smallGrey(3));
  const Outcome run = runLarch({"denoise", "-", file("out"), "--lambda", "1e6", "-q"}, root_, {}, false, in);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decode(file("out")).format, FileFormat::tiff) << "the input's format, read from its content";
  EXPECT_EQ(decode(file("out")).samples, smallGrey(3).samples);
}

struct HoldCase {
  const char* name;
  std::function<Raster()> image;
  const char* inName;
  const char* outName;
  std::vector<std::string> option;
  const char* message;  // part of the refusal
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class CannotHold : public LarchTool, public ::testing::WithParamInterface<HoldCase> {};

// Refused before any work: no banner, no report, no file.
TEST_P(CannotHold, RefusedBeforeAnyWorkNamingTheFormatAndTheData) {
  const HoldCase& c = GetParam();
  const fs::path in = save(c.inName, c.image());
  std::vector<std::string> args{"denoise", in, file(c.outName), "--lambda", "1", "--verbose"};
  args.insert(args.end(), c.option.begin(), c.option.end());
  const Outcome run = larch(args);
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(file(c.outName)));
  expectNoTemporaries(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CannotHold,
    ::testing::Values(
        HoldCase{"SixteenBitIntoJpeg",
                 [] { return makeVolume(FileFormat::png, 16, 6, 5, 1, [](int x, int, int) { return 1000 * x; }); },
                 "in.png", "out.jpg", {}, "JPEG"},
        HoldCase{"FloatIntoPng",
                 [] { return makeImage(FileFormat::tiff, SampleType::f32, 1, false, 6, 5, 1,
                                       [](int x, int, int, int) { return 0.5 * x; }); },
                 "in.tif", "out.png", {}, "PNG"},
        HoldCase{"PagesIntoPngThroughTheOption", [] { return smallGrey(3); }, "in.tif", "out", {"--format", "png"}, "PNG"},
        HoldCase{"AlphaIntoJpeg",
                 [] { return makeImage(FileFormat::png, SampleType::u8, 2, true, 6, 5, 1,
                                       [](int x, int, int, int c) { return c ? 255.0 : 30.0 * x; }); },
                 "in.png", "out.jpeg", {}, "JPEG"}),
    [](const auto& info) { return std::string(info.param.name); });

// An extension of a format the tool does not write is refused before the
// input is even read (here it does not exist), and an old file of that name
// stays as it was.
struct UnwrittenCase {
  const char* name;
  std::vector<std::string> args;  // "@x" is the work file x
  const char* out;                // the refused name, made beforehand with "old"
};

void PrintTo(const UnwrittenCase& c, std::ostream* os) { *os << c.name; }

class UnwrittenExtension : public LarchTool, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(UnwrittenExtension, IsRefusedBeforeAnyWork) {
  const UnwrittenCase& c = GetParam();
  std::ofstream(file(c.out)) << "old";
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
  const Outcome run = larch(args);
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_NE(run.err.find(file(c.out).string() + ": larch does not write ."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("or give --format"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(slurp(file(c.out)), "old");
  expectNoTemporaries(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnwrittenExtension,
    ::testing::Values(UnwrittenCase{"Webp", {"denoise", "@missing.png", "@out.webp", "--lambda", "1", "--verbose"}, "out.webp"},
                      UnwrittenCase{"UpperCaseBmp", {"denoise", "@missing.png", "@OUT.BMP"}, "OUT.BMP"},
                      UnwrittenCase{"Sample", {"make-sample", "@sample.webp"}, "sample.webp"}),
    [](const auto& info) { return std::string(info.param.name); });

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
  const Raster input = smallGrey();
  const fs::path in = save("in.png", input);
  std::vector<std::string> args = c.args(in);
  fs::path result = args.back();
  if (fs::is_directory(result)) result /= "in.png";
  args.insert(args.begin(), "denoise");
  args.insert(args.end(), {"--lambda", "1e-7", "-q"});

  const Outcome refused = larch(args);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("give --overwrite"), std::string::npos) << refused.err;
  EXPECT_EQ(decode(in).samples, input.samples);

  args.push_back("--overwrite");
  const Outcome done = larch(args);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(decode(result).samples, std::vector<std::uint16_t>(input.pixelCount(), bestConstant(input)));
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
        OverwriteCase{"OutIsTheNeighbourhoodFile",
                      [](const fs::path& in) {
                        const fs::path nbhd = in.parent_path() / "four.txt";
                        std::ofstream(nbhd) << "1 1 1 1\n1 1 1 1\n1 -1 0 0\n0 0 1 -1\n";
                        return std::vector<std::string>{"--format", "png", "--nbhd", nbhd, in, nbhd};
                      }},
        OverwriteCase{"BatchOfFilesIntoTheirFolder", [](const fs::path& in) {
                        fs::copy_file(in, in.parent_path() / "other.png");
                        return std::vector<std::string>{in, (in.parent_path() / "other.png").string(),
                                                        in.parent_path()};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ write-protected outputs

struct ProtectedCase {
  const char* name;
  mode_t mode;
  bool othersFile;  // owned by root, not by the user who runs larch
  bool batch;       // OUT is a folder holding the result's name
};

void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.name; }

class WriteProtected : public LarchTool, public ::testing::WithParamInterface<ProtectedCase> {};

// The shell's redirection refuses a file its user may not write, so larch
// does, unless --overwrite. Root may write any file, so as root the tool runs
// as nobody, and the other owner is root.
TEST_P(WriteProtected, IsRefusedAsTheShellWouldUnlessOverwrite) {
  const ProtectedCase& c = GetParam();
  const bool root = geteuid() == 0;
  if (c.othersFile && !root) GTEST_SKIP() << "making another owner's file needs root";
  const uid_t user = root ? 65534 : geteuid();
  fs::permissions(root_, fs::perms::all);
  fs::permissions(dir_, fs::perms::all);
  const Raster input = smallGrey();
  const fs::path in = save("in.png", input);
  fs::path target = file("out.png");
  if (c.batch) {
    fs::create_directory(file("outdir"));
    fs::permissions(file("outdir"), fs::perms::all);
    target = file("outdir/in.png");
  }
  std::ofstream(target) << "old";
  if (root && !c.othersFile && chown(target.c_str(), user, user) != 0) FAIL() << "chown";
  chmod(target.c_str(), c.mode);
  std::vector<std::string> args{"denoise", in, c.batch ? file("outdir") : target, "--lambda", "1e6", "-q"};
  auto run = [&] { return root ? runLarchAs(user, args, root_) : larch(args); };

  const Outcome refused = run();
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find(target.string() + ": is write-protected; give --overwrite to replace it"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(slurp(target), "old");

  args.push_back("--overwrite");
  const Outcome done = run();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(decode(target).samples, input.samples);
  expectNoTemporaries(target.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Owners, WriteProtected,
                         ::testing::Values(ProtectedCase{"ReadOnly", 0444, false, false},
                                           ProtectedCase{"AnotherOwners", 0644, true, false},
                                           ProtectedCase{"ReadOnlyInABatch", 0444, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ endless and closed streams

struct FeedCase {
  const char* name;
  std::function<void(LarchTool&)> setup;
  const char* feed;  // the shell command whose output is larch's standard input; @x is the work file x
  int status;
  const char* message;
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class EndlessInput : public LarchTool, public ::testing::WithParamInterface<FeedCase> {
 public:
  using LarchTool::file;
  using LarchTool::save;
};

// An endless stream is refused once its first bytes, or its header, say
// that no image can take more: the run ends, and the feeder with it.
TEST_P(EndlessInput, IsRefusedWithoutReadingOn) {
  const FeedCase& c = GetParam();
  c.setup(*this);
  std::string feed = c.feed;
  for (std::size_t at; (at = feed.find('@')) != std::string::npos;) {
    const std::size_t end = feed.find_first_of(" ;}", at);
    feed.replace(at, end - at, quoted(file(feed.substr(at + 1, end - at - 1))));
  }
  const fs::path err = root_ / "stderr";
  const int status = shell("(" + feed + ") | '" + LARCH_EXECUTABLE + "' denoise - " + quoted(file("out.png")) +
                           " --lambda 1 2>" + quoted(err) + " >/dev/null");
  EXPECT_EQ(status, c.status) << slurp(err);
  EXPECT_NE(slurp(err).find(c.message), std::string::npos) << slurp(err);
  EXPECT_FALSE(fs::exists(file("out.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, EndlessInput,
    ::testing::Values(
        FeedCase{"Zeros", [](LarchTool&) {}, "cat /dev/zero", 3, "-: not a PNG, TIFF or JPEG image"},
        FeedCase{"PngThenZeros", [](LarchTool& t) { static_cast<EndlessInput&>(t).save("small.png", smallGrey()); },
                 "cat @small.png; cat /dev/zero", 3, "bytes from a pipe or device, more than a PNG image of 6 x 5 pixels can take"},
        FeedCase{"ExtentsFromTheHeader",
                 [](LarchTool& t) {
                   std::ofstream(static_cast<EndlessInput&>(t).file("wide.png"), std::ios::binary)
                       << claimingPng(67108864, 1);
                 },
                 "cat @wide.png; cat /dev/zero", 1,
                 "-: the image must be at least 2 x 2 pixels."}),
    [](const auto& info) { return std::string(info.param.name); });

// The --verbose report is all that goes to standard output; once the result
// is written, a reader of the report that has gone does not make the run fail.
TEST_F(LarchTool, AClosedStandardOutputAfterTheWriteIsNoFailure) {
  const Raster input = smallGrey();
  const fs::path in = save("in.png", input);
  fs::create_directory(file("outdir"));
  for (const fs::path& out : {file("out.png"), file("outdir")}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeSignal;  // as a shell starts it, whatever the test runner ignores
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args{LARCH_EXECUTABLE, "denoise", in.string(), out.string(), "--lambda", "1e6",
                                  "--verbose"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << ": status " << status << " "
                                                               << slurp(root_ / "stderr");
    const fs::path result = out == file("outdir") ? file("outdir/in.png") : out;
    EXPECT_EQ(decode(result).samples, input.samples) << out;
  }
}

// The result reaches the disk before its name does, and its name after it:
// the temporary file is synced, renamed over OUT, then the folder is synced.
TEST_F(LarchTool, TheResultIsSyncedBeforeItsRenameAndTheFolderAfter) {
  if (shell("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  std::ofstream(out) << "old";
  const fs::path trace = root_ / "trace";
  // The leak check of a sanitizer build cannot run under a tracer.
  const int status = shell("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -y "
                           "-e trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
                           quoted(trace) + " '" + LARCH_EXECUTABLE + "' denoise " + quoted(in) + " " +
                           quoted(out) + " --lambda 1e6 -q 2>/dev/null");
  if (status != 0 && slurp(out) == "old") GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(status, 0);
  std::vector<std::string> calls;
  std::istringstream lines(slurp(trace));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  const auto rename = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.find("rename") != std::string::npos && call.find(".larch-") != std::string::npos &&
           call.find(out.string() + "\"") != std::string::npos;
  });
  ASSERT_NE(rename, calls.end()) << slurp(trace);
  const bool fileSynced = std::any_of(calls.begin(), rename, [](const std::string& call) {
    return call.find("sync(") != std::string::npos && call.find(".larch-") != std::string::npos;
  });
  const bool folderSynced = std::any_of(rename, calls.end(), [&](const std::string& call) {
    return call.find("sync(") != std::string::npos && call.find("<" + dir_.string() + ">") != std::string::npos;
  });
  EXPECT_TRUE(fileSynced) << slurp(trace);
  EXPECT_TRUE(folderSynced) << slurp(trace);
  EXPECT_EQ(decode(out).samples, smallGrey().samples);
}

// A file size limit (ulimit -f) stops the write with SIGXFSZ: the run ends by
// that signal, and neither a partial result nor the temporary file stays.
TEST_F(LarchTool, FileSizeLimitDuringTheWriteLeavesNothingBehind) {
  // Hashed samples: a PNG that does not compress.
  const fs::path in = save("in.png", makeVolume(FileFormat::png, 8, 128, 128, 1, [](int x, int y, int) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<int>((h ^ h >> 15) & 0xff);
  }));
  ASSERT_GT(fs::file_size(in), 16384u);
  const fs::path err = root_ / "stderr";
  const int status = shell("ulimit -c 0; ulimit -f 8; exec '" + std::string(LARCH_EXECUTABLE) + "' denoise " +
                           quoted(in) + " " + quoted(file("out.png")) + " --lambda 1e6 -q 2>" + quoted(err));
  EXPECT_EQ(status, 128 + SIGXFSZ) << slurp(err);
  EXPECT_FALSE(fs::exists(file("out.png")));
  expectNoTemporaries(dir_);
}

// ------------------------------------------------------------ threads and progress

// A noisy scene large enough for several threads and a deep level tree.
Raster noisyScene(int width, int height) {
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

// What reaches the console on success, by the way Lambda is given and by
// --verbose and -q: the report only when asked, the chosen Lambda unless -q.
struct ConsoleCase {
  const char* name;
  std::vector<std::string> options;
  bool report;  // the plug-ins' banner on standard output
  bool choice;  // the chosen sigma and Lambda on standard error
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleText : public LarchTool, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleText, ReportOnlyWithVerboseChosenLambdaUnlessQuiet) {
  const ConsoleCase& c = GetParam();
  const fs::path in = save("scene.png", noisyScene(48, 40)), out = file("out.png");
  std::vector<std::string> args{"denoise", in, out};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const Outcome run = larch(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(run.out.find("for the 8-bit TV_L2 model.") != std::string::npos, c.report) << run.out;
  EXPECT_EQ(run.out.find("Parametric maximum flow") != std::string::npos, c.report) << run.out;
  if (!c.report) {
    EXPECT_EQ(run.out, "");
  }
  if (c.choice) {
    EXPECT_NE(run.err.find("noise sigma "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(", Lambda "), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConsoleText,
    ::testing::Values(ConsoleCase{"GivenLambda", {"--lambda", "0.05"}, false, false},
                      ConsoleCase{"AutoLambda", {}, false, true},
                      ConsoleCase{"GivenSigma", {"--sigma", "20"}, false, true},
                      ConsoleCase{"AutoQuiet", {"-q"}, false, false},
                      ConsoleCase{"GivenVerbose", {"--lambda", "0.05", "--verbose"}, true, false},
                      ConsoleCase{"AutoVerbose", {"-v"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LarchTool, QuietAndVerboseTogetherAreACommandLineError) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  const Outcome run = larch({"denoise", in, out, "--lambda", "1", "-q", "--verbose"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("give -q or --verbose, not both"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out));
}

// Channels are solved side by side, sharing the threads; neither the share
// nor the count changes a channel's result, its counters, the order of the
// reports or the chosen Lambda lines.
TEST_F(LarchTool, ThreadCountChangesNeitherTheResultNorTheCounters) {
  const Raster rgb = makeImage(FileFormat::png, SampleType::u8, 3, false, 96, 80, 1, [](int x, int y, int, int c) {
    const int base = (x - 40 - 5 * c) * (x - 40) + (y - 30) * (y - 30) < 400 ? 200 - 40 * c : 60 + 20 * c;
    return static_cast<double>(std::clamp(base + static_cast<int>((x * 7919 + y * 104729 + c * 31) % 61) - 30, 0, 255));
  });
  struct Case {
    const char* name;
    Raster image;
    std::vector<std::string> lambda;
  };
  for (const Case& c : {Case{"grey", noisyScene(96, 80), {"--lambda", "0.05"}},
                        Case{"rgb", rgb, {"--lambda", "0.05"}}, Case{"rgbAuto", rgb, {}}}) {
    SCOPED_TRACE(c.name);
    const fs::path in = save(std::string(c.name) + ".png", c.image);
    std::string firstCounters, firstChoice;
    std::vector<std::uint16_t> firstResult;
    for (const char* threads : {"1", "2", "3", "4", "16"}) {
      const fs::path out = file(std::string(c.name) + "-out-" + threads + ".png");
      std::vector<std::string> args{"denoise", in, out, "--threads", threads, "--verbose"};
      args.insert(args.end(), c.lambda.begin(), c.lambda.end());
      const Outcome run = larch(args);
      ASSERT_EQ(run.status, 0) << threads << ": " << run.err;
      const std::string seen = counters(run.out);
      ASSERT_NE(seen.find("pushes"), std::string::npos) << run.out;
      if (firstCounters.empty()) {
        firstCounters = seen;
        firstChoice = run.err;
        firstResult = decode(out).samples;
      } else {
        EXPECT_EQ(seen, firstCounters) << threads << " threads";
        EXPECT_EQ(run.err, firstChoice) << threads << " threads";
        EXPECT_EQ(decode(out).samples, firstResult) << threads << " threads";
      }
    }
    if (c.lambda.empty()) {
      const std::size_t one = firstChoice.find(" channel 1: noise sigma"), three = firstChoice.find(" channel 3: noise sigma");
      EXPECT_TRUE(one != std::string::npos && three != std::string::npos && one < three) << firstChoice;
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
  args.push_back(c.quiet ? "-q" : "--verbose");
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
                         ::testing::Values(ProgressCase{"Terminal", true, false, true},
                                           ProgressCase{"TerminalQuiet", true, true, false},
                                           ProgressCase{"Pipe", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The line on a terminal covers the whole job: the noise estimate, the three
// candidates of the automatic Lambda, then the depths, with a share of the
// job that grows. The result is the one written without a terminal.
TEST_F(LarchTool, TheProgressLineCoversTheAutomaticLambda) {
  const fs::path in = save("scene.png", noisyScene(96, 80));
  const fs::path shown = file("shown.png"), piped = file("piped.png");
  const Outcome run = larch({"denoise", in, shown}, {}, true);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(larch({"denoise", in, piped}).status, 0);
  EXPECT_EQ(decode(shown).samples, decode(piped).samples);
  // The line's texts, one per rewrite, without their share "(N%)".
  std::vector<std::string> texts;
  std::vector<int> percents;
  std::istringstream parts(run.out);
  for (std::string part; std::getline(parts, part, '\r');) {
    const std::size_t open = part.rfind(" (");
    if (part.rfind("larch: ", 0) != 0 || open == std::string::npos || part.find("%)") == std::string::npos)
      continue;
    texts.push_back(part.substr(0, open));
    percents.push_back(std::atoi(part.c_str() + open + 2));
  }
  ASSERT_GE(texts.size(), 5u) << run.out;
  const std::vector<std::string> first{"larch: noise estimated", "larch: Lambda candidate 1 of 3 solved",
                                       "larch: Lambda candidate 2 of 3 solved",
                                       "larch: Lambda candidate 3 of 3 solved", "larch: depth 1 of"};
  for (std::size_t k = 0; k < first.size(); ++k) EXPECT_EQ(texts[k].substr(0, first[k].size()), first[k]);
  for (std::size_t k = 1; k < percents.size(); ++k) EXPECT_LE(percents[k - 1], percents[k]) << run.out;
  EXPECT_GT(percents.front(), 0);
  EXPECT_LT(percents.back(), 100) << "the end is erased, not shown";
  EXPECT_NE(run.out.find("noise sigma"), std::string::npos) << run.out;
}

// Channels side by side show one line, their mean share, which only grows;
// the result is the one written without a terminal.
TEST_F(LarchTool, ChannelsSideBySideShowTheirMeanShare) {
  const Raster rgb = makeImage(FileFormat::png, SampleType::u8, 3, false, 96, 80, 1, [](int x, int y, int, int c) {
    return static_cast<double>(std::clamp((x > 40 ? 180 : 60) + static_cast<int>((x * 7919 + y * 104729 + c * 31) % 61) - 30, 0, 255));
  });
  const fs::path in = save("rgb.png", rgb), shown = file("shown.png"), piped = file("piped.png");
  const Outcome run = larch({"denoise", in, shown, "--threads", "3"}, {}, true);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(larch({"denoise", in, piped, "--threads", "3"}).status, 0);
  EXPECT_EQ(decode(shown).samples, decode(piped).samples);
  std::vector<int> percents;
  std::istringstream parts(run.out);
  const std::string prefix = "larch: 3 channels, ";
  for (std::string part; std::getline(parts, part, '\r');)
    if (part.rfind(prefix, 0) == 0) percents.push_back(std::atoi(part.c_str() + prefix.size()));
  ASSERT_FALSE(percents.empty()) << run.out;
  for (std::size_t k = 1; k < percents.size(); ++k) EXPECT_LE(percents[k - 1], percents[k]) << run.out;
  EXPECT_GT(percents.front(), 0);
  EXPECT_LT(percents.back(), 100) << "the end is erased, not shown";
  EXPECT_EQ(run.out.find("larch: depth "), std::string::npos) << "one line for the channels";
}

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
  // The manual page is the help as man sets it: every option line of the
  // help is there, its minus signs kept as such.
  const std::string page = slurp(prefix / LARCH_INSTALL_MANDIR / "man1/larch.1");
  EXPECT_EQ(page.rfind(".TH LARCH 1 ", 0), 0u) << page.substr(0, 200);
  const std::string helpText = "'" + larchCopy.string() + "' --help >'" + (root_ / "help").string() + "'";
  ASSERT_EQ(std::system(helpText.c_str()), 0);
  std::istringstream helpLines(slurp(root_ / "help"));
  int optionLines = 0;
  for (std::string line; std::getline(helpLines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    ++optionLines;
    std::string set;
    for (char ch : line) set += ch == '-' ? std::string("\\-") : std::string(1, ch);
    EXPECT_NE(page.find(set + "\n"), std::string::npos) << line;
  }
  EXPECT_GT(optionLines, 10);
  // The program's constants (debug information may name the build folder).
  const fs::path constants = root_ / "rodata";
  const std::string dump = "objcopy -O binary --only-section=.rodata '" + larchCopy.string() + "' '" +
                           constants.string() + "'";
  ASSERT_EQ(std::system(dump.c_str()), 0);
  ASSERT_NE(slurp(constants).find("Parametric maximum flow"), std::string::npos) << "not the constants";
  EXPECT_EQ(slurp(constants).find(LARCH_BUILD_DIR), std::string::npos) << "a build path is compiled in";

  const Raster input = noisyScene(40, 30);
  const fs::path in = save("in.png", input);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string run = "cd '" + elsewhere.string() + "' && env -u LARCH_PLUGIN_DIR '" + larchCopy.string() +
                          "' denoise '" + in.string() + "' out.png --lambda 1e6 -q";
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_EQ(decode((elsewhere / "out.png").string()).samples, input.samples);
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
                           "x fastest", "Colour images are denoised channel by channel", "--grey", "--format F",
                           "--quality Q", "--max-pixels N", "'-' reads standard input", "Exit status",
                           "make-sample"})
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
