// The tool's units, metadata and output files: float Lambda units, metadata,
// the output format, pipes, what a format cannot hold, the refusal to replace
// inputs, endless inputs, closed outputs, syncing and size limits.
#include "tools/tests/tool_test_support.h"

namespace larch::tool {
namespace {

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

}  // namespace
}  // namespace larch::tool
