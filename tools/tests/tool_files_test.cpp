// The tool's inputs and outputs: plug-in folders, a second image, batches and
// their progress, colour channel by channel, sample types kept exactly.
#include "tools/tests/tool_test_support.h"

namespace larch::tool {
namespace {

// ------------------------------------------------------------ no plug-ins

// The tool runs the solver itself: a plug-in folder named by an old script,
// or by the environment, is neither needed nor looked at.
TEST_F(LarchTool, PluginFoldersAreAcceptedAndIgnored) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  // With a Lambda this large the result equals the input, so the sample comparison below shows
  // that the run really solved and wrote an image although both folders named here do not exist.
  const Outcome run = larch({"denoise", in, out, "--lambda", "1e6", "-q", "--plugins", "/nonexistent-larch"},
                            {"LARCH_PLUGIN_DIR=/nonexistent-larch"});
  // ASSERT rather than EXPECT: after a failed run there may be no output to decode, and run.err
  // gives the reason.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decode(out).samples, smallGrey().samples);
}

TEST_F(LarchTool, QuietHidesTheReportAndOutputReplacesAnOldFile) {
  const fs::path in = save("in.png", smallGrey()), out = file("out.png");
  // The stream is a temporary, so it is closed, and its text flushed, at the end of this
  // statement, before larch starts.
  std::ofstream(out) << "old";
  // Uses the long --quiet and the joined --lambda=1e6, where other tests use -q and two separate
  // arguments, so both spellings stay covered.
  const Outcome run = larch({"denoise", "--quiet", in, out, "--lambda=1e6"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(decode(out).samples, smallGrey().samples);
}

// larch denoise a.png b.png with b.png an image already: b.png may be a
// second input named by mistake, so it is kept unless --overwrite or -o says
// it is the output. A file there that is no image is just replaced.
struct SecondImageCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and made of
  // letters, digits and underscores.
  const char* name;
  bool outIsImage;                 // out.png holds an image beforehand (else "old")
  std::vector<std::string> args;   // after "denoise"; "@x" is the work file x
  bool replaced;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const SecondImageCase& c, std::ostream* os) { *os << c.name; }

class SecondImage : public LarchTool, public ::testing::WithParamInterface<SecondImageCase> {};

TEST_P(SecondImage, IsReplacedOnlyWhenNamedAsTheOutput) {
  const SecondImageCase& c = GetParam();
  const Raster input = smallGrey();
  // Its values run from 200 down to 191 (x = 5, y = 4). They must differ from the input's samples,
  // or the last comparison could not tell a kept file from a replaced one.
  const Raster other = makeVolume(FileFormat::png, 8, 6, 5, 1, [](int x, int y, int) { return 200 - x - y; });
  save("in.png", input);
  if (c.outIsImage) save("out.png", other);
  else std::ofstream(file("out.png")) << "old";
  std::vector<std::string> args{"denoise"};
  // "@out.png" becomes the full path of out.png in the work folder; options such as "-o" pass
  // unchanged. The paths are known only at run time, so the table cannot hold them.
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
  args.insert(args.end(), {"--lambda", "1e6"});
  const Outcome run = larch(args);
  if (c.replaced) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(decode(file("out.png")).samples, input.samples);
  } else {
    // The refusal has a status of its own: 4 here, against 2 for a command line that makes no
    // sense and 3 for an input that cannot be read.
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find(file("out.png").string() +
                           ": is an existing image; give --overwrite to replace it, or name the output with -o"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(decode(file("out.png")).samples, other.samples);
  }
  // Holds on both roads: neither a finished replacement nor a refusal may leave a temporary file
  // beside the images.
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

// With -o, b.png is an input although it stands last, where a plain command line has its output.
// Two inputs make the -o name a folder, which the test does not create beforehand, and each result
// keeps its input's name.
TEST_F(LarchTool, OutputOptionTakesEveryOtherNameAsAnInput) {
  writeImage(file("a.png"), smallGrey());
  writeImage(file("b.png"), smallGrey());
  const Outcome run = larch({"denoise", file("a.png"), file("b.png"), "-o", file("out"), "--lambda", "1e6"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decode(file("out/a.png")).samples, smallGrey().samples);
  EXPECT_EQ(decode(file("out/b.png")).samples, smallGrey().samples);
  // The name after -o does not count as an input, so this command line has none and ends with the
  // usage status 2.
  const Outcome none = larch({"denoise", "-o", file("o.png"), "--lambda", "1"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("give an input image"), std::string::npos) << none.err;
}

// ------------------------------------------------------------ batches

class Batch : public LarchTool {
 protected:
  // Fills the folder with two good images, one file that has an image's extension but not its
  // content, and one that has neither. The base set-up runs first, before file() is used.
  void SetUp() override {
    LarchTool::SetUp();
    fs::create_directory(file("in"));
    a_ = smallGrey();
    // 24 different samples over 4 x 3 pixels and 2 pages, from 0 to 15000 + 600 + 1 = 15601, so a
    // swapped column, row or page shows, and so does a loss of 16-bit precision.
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
  // One bad file decides the status of the whole batch, even though the other two results are
  // written.
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("c.png: not a PNG, TIFF or JPEG image"), std::string::npos) << run.err;
  // The 3 are a.png, b.tif and c.png: notes.txt is passed over for its extension and counts
  // neither as a file nor as a failure.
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
  // The last argument runs larch on a terminal, so progress and messages are looked for in
  // run.out, not run.err. b.tif is given first and must be reported as [1/2]: the order is that of
  // the command line, not of the alphabet.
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

  // The first run has left images of the same names in the output folder. They are replaced
  // without --overwrite: the refusal of an existing image as a second name does not reach results
  // inside a named output folder.
  const Outcome quiet = larch({"denoise", file("in/b.tif"), file("in/a.png"), file("out"), "--lambda", "1e6", "-q"},
                              {}, true);
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("[1/2]"), std::string::npos) << quiet.out;
}

// A batch's own lines show names escaped too: no byte of a name reaches the
// terminal as a control code.
TEST_F(Batch, ProgressLinesAndMessagesShowNamesEscaped) {
  // A hex escape takes every hex digit that follows it, so the character after it matters: '.'
  // here and '[' in the next name end it. A letter from a to f would become part of the escape.
  writeImage(file("in/bell\x07.png"), a_);
  std::ofstream(file("in/esc\x1b[2J.png")) << "not an image";
  const Outcome run = larch({"denoise", file("in/bell\x07.png"), file("in/esc\x1b[2J.png"), file("out"),
                             "--lambda", "1e6"},
                            {}, true);
  EXPECT_EQ(run.status, 3) << run.out;
  // The doubled backslash makes the expected text the four visible characters \x07, not the bell
  // byte itself.
  EXPECT_NE(run.out.find("[1/2] " + file("in/bell\\x07.png").string() + " -> " +
                         file("out/bell\\x07.png").string()),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(file("in/esc\\x1b[2J.png").string() + ": not a PNG, TIFF or JPEG image"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[2/2] " + file("in/esc\\x1b[2J.png").string() + " failed"), std::string::npos)
      << run.out;
  // Looks for either byte anywhere in the output, so a progress line that used escape sequences of
  // its own, for colour say, would fail here too.
  EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
  // The escaping is for display: the file on disk keeps the raw byte in its name.
  EXPECT_EQ(decode(file("out/bell\x07.png")).samples, a_.samples);
}

// Both inputs would become out/a.png and the second would overwrite the first, so the clash is
// found while the command line is checked, with status 2.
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
  // Must be lossless because the result and the grey references are each written and decoded again
  // before their samples are compared for equality.
  FileFormat out;  // a lossless one for the results
  SampleType type;
  int channels;
  // An alpha channel is included in channels and comes last: 4 channels with alpha are three to
  // solve and one to copy.
  bool alpha;
  int pages;
  // Passed to the command line as it stands. It must shrink as the sample range grows: 16-bit
  // values are 257 times the 8-bit ones, and 0.02 / 257 is about 0.00008, hence the 0.0001 of the
  // 16-bit cases.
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
    // Repeatable noise from 0 to 1: x = 1, y = 0, z = 0, ch = 1 gives 90 % 23 = 21, so 21 / 22.
    const double noise = ((x * 37 + y * 101 + z * 17 + ch * 53) % 23) / 22.0;
    // A bright disc round (4, 3) on a darker ground. Both the disc's size and the ground's level
    // grow with ch, so solving or storing channels in the wrong order shows in the comparison.
    const double shape = (x - 4) * (x - 4) + (y - 3) * (y - 3) < 6 + 2 * ch ? 0.7 : 0.2 + 0.1 * ch;
    // Gives each float channel its own range, with negative values too: channel 0 lies within -3
    // to 5, channel 2 within 7 to 25.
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
    // The channel of a JPEG input still has to be stored without loss, or the grey run would start
    // from other samples than the colour run did.
    channel.format = c.out;
    const fs::path greyIn = save(name + extensionOf(c.out), channel);
    const fs::path greyOut = file(name + "-out" + extensionOf(c.out));
    const Outcome grey = larch({"denoise", greyIn, greyOut, "--lambda", c.lambda, "-q"});
    ASSERT_EQ(grey.status, 0) << grey.err;
    const Raster expected = decode(greyOut);
    // Integer types keep their values in samples and f32 in floats; comparing both serves every
    // case without a branch.
    EXPECT_EQ(channelOf(result, ch).samples, expected.samples) << name;
    EXPECT_EQ(channelOf(result, ch).floats, expected.floats) << name;
    // Gathers over the solved channels whether any differs from the input. Without a change, a
    // tool that merely copied its input would pass the comparisons above.
    someChannelChanged = someChannelChanged || channelOf(result, ch).samples != channelOf(input, ch).samples ||
                         channelOf(result, ch).floats != channelOf(input, ch).floats;
  }
  EXPECT_TRUE(someChannelChanged) << "Lambda too large to tell the channels apart";
  if (c.alpha) {
    EXPECT_EQ(channelOf(result, c.channels - 1).samples, channelOf(input, c.channels - 1).samples);
  }
  // One report per solved channel.
  std::size_t reports = 0;
  // Starting again at at + 1 counts each occurrence once. The stack of 3 pages with alpha must
  // give 3 reports, one per colour channel and not one per page.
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
    // Scatters the values over the range: the last sample (x = 6, y = 4, z = 1) has k = 142400,
    // which wraps to 11328 for 16 bits, to 64 for 8 bits, and gives -3.5 + 400 * 0.0123 = 1.42 as
    // a float.
    const int k = x * 997 + y * 7919 + z * 104729 + 13;
    switch (c.type) {
      case SampleType::f32: return -3.5 + (k % 1000) * 0.0123;
      // The conversions to double are needed: the lambda has no declared return type, so its
      // return statements must agree on one.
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
  // Float samples are solved on 65536 levels spread over the image's own range, which makes 65535
  // steps. The values here span at most 12.2877, so half a step is at most about 0.000094.
  const double halfStep = (*high - *low) / 65535 / 2;
  // The loop below indexes both vectors by the input's size, so a shorter result must stop the
  // test here.
  ASSERT_EQ(result.floats.size(), input.floats.size());
  for (std::size_t k = 0; k < input.floats.size(); ++k)
    EXPECT_NEAR(result.floats[k], input.floats[k], halfStep * 1.001 + 1e-6) << k;
}

INSTANTIATE_TEST_SUITE_P(Types, ExactTypes,
                         ::testing::Values(ExactCase{"TiffSigned8", FileFormat::tiff, SampleType::s8},
                                           ExactCase{"TiffSigned16", FileFormat::tiff, SampleType::s16},
                                           ExactCase{"TiffFloat", FileFormat::tiff, SampleType::f32}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larch::tool
