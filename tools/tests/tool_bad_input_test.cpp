// Every kind of bad input to the tool, with its message and exit status (the
// per-arc weights' own in tool_arc_weights_test.cpp).
#include "tools/tests/tool_test_support.h"

namespace larch::tool {
namespace {

// Runs the denoise command on one faulty input after another and checks that each is refused in
// the same orderly way. A table entry supplies a setup function, the arguments, the expected exit
// status and a piece of the expected message. The test body lets the setup write its files, turns
// the arguments into real paths, runs the tool once, and then examines the status, the error text
// and the folder. A new kind of bad input therefore needs only a new table entry, and it gets the
// general checks on prefix, control bytes and leftovers as well.
TEST_P(BadInput, ClearMessageExitStatusAndNoOutput) {
  const BadCase& c = GetParam();
  // This has to come before the run, because the arguments name files that the setup creates. The
  // setup receives the fixture as a LarchTool; since the object passed is this BadInput test, the
  // static_casts to BadInput& in the table are valid.
  c.setup(*this);
  std::vector<std::string> args{"denoise"};
  // A leading '@' marks a name inside the test's own folder, which is not known when the table is
  // built: "@in.png" becomes the path of in.png there, while "--lambda", "/dev/zero" and "-" pass
  // unchanged. A bare "@" leaves an empty name after substr(1), and the two folder cases use that
  // to hand over the folder itself. An empty argument would also pass unchanged, as a[0] of an
  // empty const string is the null character.
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? file(a.substr(1)).string() : a);
  const Outcome run = larch(args);
  // The checks are EXPECT, not ASSERT, so one run reports every property that fails, each with the
  // error text. In the table 2 goes with command-line mistakes such as an unknown option, 3 with
  // files that cannot be read or used, 4 with an output that cannot be written or is also an
  // input, and 1 with refused values such as a negative Lambda.
  EXPECT_EQ(run.status, c.status) << run.err;
  // A substring is enough because the messages carry full paths, whose folder part differs from
  // run to run. An entry can still pin the end of a line: LambdaNegative expects "must be > 0\n",
  // so further words after the 0 would fail it.
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  // With start position 0, rfind can match only at the very beginning, so this is a starts-with
  // test. Empty error text gives npos and fails too.
  EXPECT_EQ(run.err.rfind("larch: ", 0), 0u) << run.err;
  // Escape and bell bytes in a file name would act on the terminal if echoed raw. The entries
  // named WithControlBytes put them into names and expect them spelled out, as in
  // "gone\\x1b[2J\\x07.png"; this line makes sure that no raw copy appears elsewhere in the text.
  EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << "a raw control byte: " << run.err;
  // The tool's messages speak of its options, not of a plug-in's arguments.
  EXPECT_EQ(run.err.find("input argu"), std::string::npos) << run.err;
  // The message check above would still pass if the right sentence came wrapped in a plug-in's own
  // wording, so such phrases have to be ruled out separately.
  EXPECT_EQ(run.err.find("refused its arguments"), std::string::npos) << run.err;
  // Both usual output names are tested whichever one the entry uses; the other is simply absent. A
  // new entry should write to out.png or out.tif in the test's folder, or these two checks say
  // nothing about its output.
  EXPECT_FALSE(fs::exists(file("out.png")));
  EXPECT_FALSE(fs::exists(file("out.tif")));
  // Looking for the final names would not reveal a partly written file under another name, hence
  // this separate look at the folder.
  expectNoTemporaries(dir_);
}

// Each entry holds, in order, the name, setup, arguments, status and message. The last lambda
// turns the name into the test's name, so it must be unique and made of letters and digits.
// Several messages contain numbers that follow from the 6 x 5 test image: a Lambda map needs 6 * 5
// * 8 = 240 bytes, so the 29 doubles of MapWrongSize give the expected 232, and --max-pixels 29 is
// one less than the image's 30 pixels. Changing the image's size means changing these entries too.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadCase{"MissingFile", [](LarchTool&) {}, {"@none.png", "@out.png", "--lambda", "1"}, 3,
                "none.png: cannot open: No such file or directory"},
        BadCase{"EndlessDevice", grey, {"/dev/zero", "@out.png", "--lambda", "1"}, 3,
                "/dev/zero: not a PNG, TIFF or JPEG image"},
        BadCase{"ExtentsRefusedFromTheHeader",
                [](LarchTool& t) {
                  // The extents asked for are 67108864 by 1, so the height breaks the 2 x 2
                  // minimum. The expected message speaks of the size and not of a damaged file.
                  // The unnamed stream is destroyed at the end of the statement, which flushes and
                  // closes the file before the tool opens it.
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
                  // The setup for an intact image is called directly here, because in.png must
                  // exist before it can be read and cut.
                  grey(t);
                  const std::string whole = slurp(static_cast<BadInput&>(t).file("in.png"));
                  // The first half keeps the 8-byte signature, so the file is still recognised as
                  // PNG and must fail as damaged, not as "not a PNG, TIFF or JPEG image". Binary
                  // mode keeps the bytes exactly as they were read.
                  std::ofstream(static_cast<BadInput&>(t).file("cut.png"), std::ios::binary)
                      << whole.substr(0, whole.size() / 2);
                },
                {"@cut.png", "@out.png", "--lambda", "1"}, 3, "damaged PNG file"},
        BadCase{"TruncatedTiff",
                [](LarchTool& t) {
                  // This writes the intact in.tif that the next lines shorten; the cut copy gets a
                  // name of its own.
                  volume(t);
                  const std::string whole = slurp(static_cast<BadInput&>(t).file("in.tif"));
                  // Sixteen bytes keep the byte-order mark and version number that identify a
                  // TIFF, but leave no room for a complete image directory: after the classic
                  // 8-byte header only 8 bytes remain, and a directory with a single entry takes
                  // 18.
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
                  // The samples run from 0 to 0.005 in steps of 0.001. Lambda 1e-298 lies within
                  // the allowed range by itself, but it is multiplied by the grid step: even a
                  // step as wide as the whole range would give 5e-301, below 1e-300. TIFF is used
                  // because PNG has no floating-point samples.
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
                  // Only one of the 30 samples is NaN. Its x and y differ, and (3, 2) would also
                  // lie inside the 6 x 5 image, so a message with swapped coordinates fails the
                  // check. The expected "(2, 3)" also fixes that pixels are counted from 0, x
                  // first.
                  static_cast<BadInput&>(t).save("nan.tif", makeImage(FileFormat::tiff, SampleType::f32, 1, false, 6, 5, 1,
                      [](int x, int y, int, int) { return x == 2 && y == 3 ? NAN : 1.0 * x; }));
                },
                {"@nan.tif", "@out.tif", "--lambda", "1"}, 3, "the sample at pixel (2, 3) is not a finite number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larch::tool
