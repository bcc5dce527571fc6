// Per-arc weights for the tool: .npy and float TIFF files, their layouts, and
// the files it refuses.
#include "tools/tests/tool_test_support.h"

namespace larch::tool {
namespace {

// ------------------------------------------------------------ arc weights

// Weights in NumPy's order (column, [page,] y, x), C order, as a .npy file of
// the given dtype ('<f4', '<f8', or anything to be refused), format version
// and memory order.
std::string npyBytes(const std::vector<std::size_t>& shape, const std::string& descr,
                     const std::vector<double>& values, bool fortran = false, int version = 1) {
  // The shape is written as a Python tuple: {4, 5, 6} gives "(4, 5, 6)", while a single extent
  // needs the trailing comma, as in "(4,)", to be a tuple at all.
  std::string dims = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
  dims += shape.size() == 1 ? ",)" : ")";
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + dims + ", }";
  // Six bytes of magic and two of version come first, then the header's length, in two bytes for
  // version 1 and four for later ones: 10 or 12. Blanks then bring prefix, header and line break
  // to a multiple of 64. For "<f8" and (4, 5, 6) the header has 62 characters, 73 with the other
  // two, so 55 blanks make it 128. The Truncated case counts on that: 500 - 128 leaves 372 bytes
  // of values.
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(version);
  out += '\0';
  // The length is little-endian and counts the padding and the line break, so it must be taken
  // after both are added: 118 for the 128-byte example, written as 0x76 0x00.
  for (std::size_t b = 0; b < prefix - 8; ++b) out += static_cast<char>(header.size() >> (8 * b) & 0xff);
  out += header;
  // Fortran order: the first axis fastest.
  std::vector<double> stored = values;
  // Position i walks the file in Fortran order while c is the same element's place in C order,
  // built up axis by axis. For shape (2, 3), i = 1 is index (1, 0), so c = 3 and stored[1] =
  // values[3].
  if (fortran) {
    std::vector<std::size_t> index(shape.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::size_t c = 0;
      for (std::size_t a = 0; a < shape.size(); ++a) c = c * shape[a] + index[a];
      stored[i] = values[c];
      // Counts like an odometer with the first axis fastest: an axis that reaches its extent goes
      // back to 0 and the loop carries into the next one; an axis that does not ends the loop.
      for (std::size_t a = 0; a < shape.size() && ++index[a] == shape[a]; ++a) index[a] = 0;
    }
  }
  const bool big = descr[0] == '>';
  // Every dtype but "<f4" is written as 8-byte doubles. The "<i8" and ">f8" files therefore have
  // the right size, and only their dtype is left to be refused.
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
    // Bytes are taken from the value by shifting, so the file's byte order follows descr and not
    // the machine the test runs on.
    for (int b = 0; b < n; ++b) out += static_cast<char>(bits >> (8 * (big ? n - 1 - b : b)) & 0xff);
  }
  return out;
}

// The same weights as a float TIFF: page k * pages + z holds column k on page z.
void writeWeightsTiff(const fs::path& path, int width, int height, int pages, int columns,
                      const std::vector<double>& values, int bits) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // A fatal assertion returns from this function only, which is also why it returns void; the
  // calling test carries on.
  ASSERT_NE(t, nullptr);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  // The values are ordered by column, page, y and x, so the TIFF's pages are consecutive planes of
  // them and page * plane is where each begins.
  for (int page = 0; page < columns * pages; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    // 8 bits are there for the refusal of integer samples; 32 and 64 bits are the float forms.
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(bits == 8 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    // Odd pages are compressed and even ones are not, so a file of several pages makes the reader
    // handle both.
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(page % 2 ? COMPRESSION_LZW : COMPRESSION_NONE));
    // Two rows a strip split each page into several strips, and an odd height leaves a shorter
    // last one: 5 rows give strips of 2, 2 and 1.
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
    // Finishes this page and starts an empty one, which is why the tags are set anew on every turn
    // of the loop.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// Besides the container, each form fixes sample size and layout: npyC and npyFortran are float64
// in format version 1, and npyF4Version3 is float32 in C order.
enum class WeightsForm { npyC, npyFortran, npyF4Version3, tiff32, tiff64 };

// Pixels whose coordinate on the axis is below split form one side, the others the second. The
// split must lie from 1 to the extent less 1, or one side would be empty and have no constant.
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
    // A single image has no page axis: its shape is (4, 6, 7), where a volume of 4 pages has (6,
    // 4, 6, 7).
    std::vector<std::size_t> shape{static_cast<std::size_t>(columns)};
    if (c.pages > 1) shape.push_back(c.pages);
    shape.push_back(height);
    shape.push_back(width);
    switch (c.form) {
      case WeightsForm::npyC:
      case WeightsForm::npyFortran:
      case WeightsForm::npyF4Version3: {
        const bool f4 = c.form == WeightsForm::npyF4Version3;
        // The stream is a temporary, so it is flushed and closed at the end of the statement,
        // before the tool opens the file.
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
  // The ramps along x, y and the page pull the two sides' best constants apart whichever axis is
  // split. Their sum still fits 8 bits: at most 60 + 60 + 60 + 75 = 255 on the fourth page. A
  // steeper ramp or a fifth page would not.
  const Raster input = makeVolume(c.pages > 1 ? FileFormat::tiff : FileFormat::png, 8, width, height, c.pages,
                                  [](int x, int y, int z) { return (x * 37 + y * 11 + z * 53) % 61 + 10 * x + 12 * y + 25 * z; });
  // Row k must be the step of the preset's column k, since the file's columns carry no offsets of
  // their own. A single image uses the first four rows.
  const int steps[6][3] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};  // x, y, z
  std::vector<double> w;
  // The nesting, column outermost and x innermost, is the order that npyBytes and writeWeightsTiff
  // expect.
  for (int k = 0; k < columns; ++k)
    for (int z = 0; z < c.pages; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const int from[3] = {x, y, z}, extent[3] = {width, height, c.pages};
          int to[3];
          bool inside = true;
          for (int a = 0; a < 3; ++a) to[a] = from[a] + steps[k][a], inside = inside && to[a] >= 0 && to[a] < extent[a];
          // Comparing both ends catches the arc and its reverse: with axis 0 and split 3, the arcs
          // from x = 2 to 3 and from 3 to 2 both get 0. One left at 1 would still join the sides.
          const bool across = (from[c.axis] < c.split) != (to[c.axis] < c.split);
          // Inside is asked first because an arc out of the image has no pixel at its end. Its 3.5
          // differs from both real weights, so it could show in the result if it were used.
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
        // The comparison picks the index: false, below the split, is side 0 and true is side 1.
        sides[at[c.axis] >= c.split].push_back(input.samples[x + width * (y + height * z)]);
      }
  int best[2];
  for (int s = 0; s < 2; ++s) {
    Raster side;
    // The side is a loose set of pixels with no rectangle to describe, so only the samples are
    // filled in for bestConstant.
    side.samples.assign(sides[s].begin(), sides[s].end());
    best[s] = bestConstant(side);
  }
  // With equal constants the test would prove nothing, as an image flattened as a whole would pass
  // too.
  ASSERT_NE(best[0], best[1]);
  Raster result = decode(out);
  for (int z = 0; z < c.pages; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int at[3] = {x, y, z};
        ASSERT_EQ(result.at(x, y, z), best[at[c.axis] >= c.split]) << x << "," << y << "," << z;
      }
}

// Width 7 and height 6 differ, and each split leaves pixels on both sides. Between them the cases
// cut every axis, and both the .npy and the TIFF forms are tried on single images and on volumes.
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
  // The 8-neighbourhood has its four axis steps first, at weight 1, then the four diagonals at 1 /
  // sqrt(2). The shape below is therefore (8, 8, 9): columns, height, width.
  for (int k = 0; k < 8; ++k)
    for (int p = 0; p < width * height; ++p) w.push_back(k < 4 ? 1.0 : 1.0 / std::sqrt(2.0));
  std::ofstream(file("w.npy"), std::ios::binary) << npyBytes({8, 8, 9}, "<f8", w);
  const Outcome plain = larch({"denoise", in, file("plain.png"), "--lambda", "0.02", "--nbhd", "8", "--verbose"});
  const Outcome weighted = larch({"denoise", in, file("weighted.png"), "--lambda", "0.02", "--nbhd", "8",
                                  "--verbose", "--arc-weights", file("w.npy")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(weighted.status, 0) << weighted.err;
  EXPECT_EQ(decode(file("weighted.png")).samples, decode(file("plain.png")).samples);
  // Guards the comparison above: if Lambda left the image as it was, the two results would agree
  // whatever the weights.
  EXPECT_NE(decode(file("plain.png")).samples, input.samples);
  const std::size_t from = plain.out.find("push");
  ASSERT_NE(from, std::string::npos) << plain.out;
  // Only the 40 characters from the first "push" are compared, so the rest of the console text may
  // differ between the runs.
  EXPECT_NE(weighted.out.find(plain.out.substr(from, 40)), std::string::npos) << weighted.out;
}

// The odd value goes in the middle: of 120 values it is number 60, which in shape (4, 5, 6) is
// column 2 at pixel (0, 0). That is the step to x + 1, an arc inside the image and not one whose
// weight may be junk. An odd value of 1 gives plain ones.
std::vector<double> weightsWith(std::size_t count, double odd) {
  std::vector<double> w(count, 1.0);
  w[count / 2] = odd;
  return w;
}

// Returns the setup step of a case. The bytes are captured by value because the step runs long
// after the parameter list was built. The downcast needs a BadInput fixture, which is what these
// steps are used with here.
auto npy = [](std::string bytes) {
  return [=](LarchTool& t) {
    grey(t);
    std::ofstream(static_cast<BadInput&>(t).file("w.npy"), std::ios::binary) << bytes;
  };
};
// The case's pages are passed on as columns of a one-page image, so 4 is the right number for the
// default neighbourhood and 3 or 5 are wrong. Each holds 6 x 5 = 30 ones.
auto weightsTiff = [](int pages, int bits) {
  return [=](LarchTool& t) {
    grey(t);
    writeWeightsTiff(static_cast<BadInput&>(t).file("w.tif"), 6, 5, 1, pages, std::vector<double>(30 * pages, 1.0),
                     bits);
  };
};
// Lambda is given outright because per-arc weights are refused without it, as the AutomaticLambda
// case shows; otherwise that refusal would come in place of the one under test.
const std::vector<std::string> withNpy{"@in.png", "@out.png", "--lambda", "1", "--arc-weights", "@w.npy"};
const std::vector<std::string> withTiff{"@in.png", "@out.png", "--lambda", "1", "--arc-weights", "@w.tif"};

// A right file has 4 x 5 x 6 = 120 values, 960 bytes as float64, so "junk" makes 964. Cases
// numbered 1 have a readable file with bad values, 3 an unusable file, 2 options that do not go
// together, and 4 an output that would replace the weights. DamagedHeader states 16 bytes and has
// them, but its dictionary is cut short; HeaderBeyondTheFile states 32767 and has one.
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

}  // namespace
}  // namespace larch::tool
