// What the tests of the larch command-line tool share: the tool run as a
// program, as a user runs it; the images they make; the fixture that gives
// each test a scratch folder; the bad inputs' test and the setups of its
// tables.
//
// Expected images come from properties of the minimiser that hold whatever
// the solver does inside: a huge Lambda keeps the input; a tiny Lambda over a
// connected neighbourhood gives the constant nearest to the mean; a pixel of
// Lambda 0 whose neighbours agree takes their value.
#pragma once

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

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;  // on a terminal both arrive in out
};

inline std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs larch with the environment of the tests, less LARCH_PLUGIN_DIR, plus
// extraEnv. With terminal set, standard output and error are a pseudo-terminal;
// else they are files, and standardInput (when given) is read from a file.
inline Outcome runLarch(const std::vector<std::string>& args, const fs::path& scratch,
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
inline Outcome runLarchAs(uid_t user, const std::vector<std::string>& args, const fs::path& scratch) {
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
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  return be32(static_cast<std::uint32_t>(data.size())) + typed +
         be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                               static_cast<uInt>(typed.size()))));
}

// An 8-bit grey PNG whose header claims width x height and whose data is one
// zero byte: it cannot be decoded, so only a refusal from the header can
// name the image's shape.
inline std::string claimingPng(std::uint32_t width, std::uint32_t height) {
  const std::string ihdr = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) +
         pngChunk("IEND", "");
}

// A file as the tool's reader decodes it, whatever its layout.
inline Raster decode(const fs::path& path) { return readImage(path.string(), kDefaultMaxPixels); }

using PixelFn = std::function<int(int x, int y, int z)>;

inline Raster makeVolume(FileFormat format, int bits, int width, int height, int pages,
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
inline Raster makeImage(FileFormat format, SampleType type, int channels, bool alpha, int width, int height,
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
inline Raster channelOf(const Raster& v, int c) {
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
inline void writeMap(const fs::path& path, const std::vector<double>& values) {
  std::ofstream file(path, std::ios::binary);
  for (double v : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int b = 0; b < 8; ++b) file.put(static_cast<char>(bits >> (8 * b) & 0xff));
  }
}

// The best constant image: the integer level in [min, max] nearest to the
// mean, the smaller one on a tie.
inline int bestConstant(const Raster& v) {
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


// ------------------------------------------------------------ bad input

struct BadCase {
  const char* name;
  std::function<void(LarchTool&)> setup;  // makes what args name
  std::vector<std::string> args;          // after "denoise"; "@x" is the work file x
  int status;
  const char* message;  // part of standard error
};

inline void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public LarchTool, public ::testing::WithParamInterface<BadCase> {
 public:
  using LarchTool::file;
  using LarchTool::save;
};

inline Raster smallGrey(int pages = 1) {
  return makeVolume(pages > 1 ? FileFormat::tiff : FileFormat::png, 8, 6, 5, pages,
                    [](int x, int y, int z) { return 10 * x + 3 * y + z; });
}

inline const auto grey = [](LarchTool& t) { static_cast<BadInput&>(t).save("in.png", smallGrey()); };
inline const auto volume = [](LarchTool& t) { static_cast<BadInput&>(t).save("in.tif", smallGrey(3)); };
inline const auto text = [](const char* name, const char* content) {
  return [=](LarchTool& t) {
    grey(t);
    std::ofstream(static_cast<BadInput&>(t).file(name)) << content;
  };
};
inline const auto map = [](std::vector<double> values) {
  return [=](LarchTool& t) {
    grey(t);
    writeMap(static_cast<BadInput&>(t).file("map.f64"), values);
  };
};
inline std::vector<double> mapWith(double odd) {
  std::vector<double> m(30, 1.0);
  m[7] = odd;
  return m;
}

}  // namespace larch::tool
