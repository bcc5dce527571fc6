// The tool's console: the report, threads, the progress line on a terminal,
// an installed copy, the help, and files of other writers.
#include "tools/tests/tool_test_support.h"

namespace larch::tool {
namespace {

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
