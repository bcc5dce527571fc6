// The tool's image files: exact round trips of every format, sample type and
// channel count; the layouts other programs write (tiles, planes, byte order,
// palettes, interlace, progressive JPEG, compression); metadata from each
// format to each, and metadata that cannot be kept; hostile files that
// claim more than they hold; and the ways an output is written (links,
// devices, FIFOs, standard output, modes, long names, signals).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

#include "fuzz/reader_check.h"
#include "tools/image_io.h"
#include "tools/image_io_internal.h"
#include "tools/tests/image_fixtures.h"

namespace larch::tool {
namespace {

namespace fs = std::filesystem;
using fixtures::SampleFn;
using fixtures::TiffLayout;

// Reads the file as raw bytes up to its end. A file that cannot be opened gives an empty string
// and no error, so a caller notices only by what it compares. On a FIFO the open waits for a
// writer and the read goes on until that writer closes, which FifoIsWrittenDirectly relies on.
std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Creates the file or empties an existing one. The stream is a temporary that dies at the end of
// the statement, so the bytes are flushed and the file closed before the caller reads the path. A
// failed write is not reported here.
void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives a test a scratch folder of its own, under a folder named after the process, so that test
// programs running side by side do not meet. The parameterised suites below derive from it to get
// the same folder.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised tests have slashes in both names. "Formats/RoundTrip" and
    // "ExactValues/png_u8_grey" become the single folder
    // Formats_RoundTrip_ExactValues_png_u8_grey; left as they are, the slashes would nest folders
    // and TearDown, which goes up one level, would leave the upper ones behind.
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("larch_image_io_" + std::to_string(getpid())) / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Removes the process's folder and not just the test's, which is possible because gtest runs the
  // tests of one process one after another. The forked children below call _exit so that they do
  // not return to gtest and delete the folder under their parent.
  void TearDown() override { fs::remove_all(dir_.parent_path()); }

  fs::path file(const std::string& name) const { return dir_ / name; }

  // Finds the writer's temporary files by the ".larch-" in their names, in this folder alone and
  // not below it. An empty list after a write shows that it cleaned up, and the signal tests wait
  // for a non-empty one to know that a write is under way. If the writer's naming changes, this
  // must change too, or the clean-up checks pass without checking.
  std::vector<std::string> temporaries(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().find(".larch-") != std::string::npos)
        found.push_back(entry.path().filename().string());
    return found;
  }

  fs::path dir_;
};

// A volume of the given type whose samples run over the type's whole range,
// extremes included, differently in every channel and page.
Raster makeVolume(SampleType type, int channels, int pages, int width = 7, int height = 5) {
  Raster v;
  v.type = type;
  // The inner conditions leave 8 bits for u8 and s8. The depth is set together with the type
  // because expectSameImage compares both.
  v.bits = type == SampleType::f32 ? 32 : type == SampleType::u16 || type == SampleType::s16 ? 16 : 8;
  v.width = width;
  v.height = height;
  v.pages = pages;
  v.channels = channels;
  // Two channels are grey with alpha and four are RGB with alpha; one and three have none.
  v.alpha = channels == 2 || channels == 4;
  // Taken after the size, pages and channels are set, since the count is derived from them.
  const std::size_t n = v.sampleCount();
  if (type == SampleType::f32) {
    // Values that a conversion on the way through a file would be likely to change: a negative
    // zero, a subnormal, an infinity and one close to the largest float. An image with fewer than
    // eight samples gets only the first of them.
    const float specials[] = {0.0f, -0.0f, 1.5f, -2.25e-3f, 3.4e38f, -1e-42f /* subnormal */,
                              std::numeric_limits<float>::infinity(), 65535.5f};
    for (std::size_t k = 0; k < n; ++k)
      v.floats.push_back(k < 8 ? specials[k] : static_cast<float>(std::sin(0.37 * k) * 1000.0));
  } else {
    // The first sample is 0, the second the largest value, and the others k times an odd factor,
    // cut to the depth. At 8 bits the sequence begins 0, 255, 98, 19. Signed types take the same
    // numbers, because a Raster stores them shifted up by half the range: an s8 sample of 0 means
    // -128.
    const std::uint32_t top = v.bits == 16 ? 65535 : 255;
    for (std::size_t k = 0; k < n; ++k)
      v.samples.push_back(static_cast<std::uint16_t>(k == 0 ? 0 : k == 1 ? top : (k * 2654435761u) % (top + 1)));
  }
  return v;
}

// Compares size, channels, type and samples, but not the format, compression, metadata, palette
// flag or minIsWhite. It can therefore compare images that came from different files, and tests
// that care about the rest check it themselves.
void expectSameImage(const Raster& a, const Raster& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.pages, b.pages);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.alpha, b.alpha);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_EQ(a.samples, b.samples);
  // The memcmp below reads as many floats from b as a has, so a different count has to stop here.
  // ASSERT leaves this helper only; the test that called it goes on.
  ASSERT_EQ(a.floats.size(), b.floats.size());
  // Bit for bit, so that -0 and NaN count.
  if (!a.floats.empty()) {
    EXPECT_EQ(std::memcmp(a.floats.data(), b.floats.data(), a.floats.size() * sizeof(float)), 0);
  }
}

// ------------------------------------------------------------ round trips

struct RoundTripCase {
  const char* name;
  FileFormat format;
  SampleType type;
  int channels, pages;
  // Matters to the TIFF cases, where the test also expects the reader to report the same scheme.
  // The PNG cases leave it at the default.
  std::uint16_t compression = COMPRESSION_NONE;
};
// gtest prints a parameter through this operator. Without it a failure would show the bytes of the
// struct instead of the case's name.
std::ostream& operator<<(std::ostream& out, const RoundTripCase& c) { return out << c.name; }

// Joins the scratch folder of ImageFiles to a parameter. WithParamInterface is used because
// ImageFiles already derives from ::testing::Test, and TestWithParam would bring in a second one.
class RoundTrip : public ImageFiles, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes the volume, reads it back and compares bit for bit. The file is called "image", without
// an extension: the writer is told the format, and the reader is given nothing but the path and so
// has to find it from the content.
TEST_P(RoundTrip, ExactValues) {
  const RoundTripCase& c = GetParam();
  Raster v = makeVolume(c.type, c.channels, c.pages);
  v.format = c.format;
  v.compression = c.compression;
  const std::string path = file("image").string();
  writeImage(path, v, c.format);
  const Raster back = readImage(path, kDefaultMaxPixels);
  EXPECT_EQ(back.format, c.format);
  expectSameImage(back, v);
  if (c.format == FileFormat::tiff) {
    EXPECT_EQ(back.compression, c.compression);
  }
  EXPECT_TRUE(temporaries(dir_).empty());
}

// PNG appears with u8 and u16 at one to four channels and a single page, as it can hold neither
// signed nor float samples nor volumes; TIFF covers those. The lambda at the end turns the case's
// name into the test's name, for which gtest accepts letters, digits and underscores, and which
// must be unique in the suite.
INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(
        RoundTripCase{"png_u8_grey", FileFormat::png, SampleType::u8, 1, 1},
        RoundTripCase{"png_u8_grey_alpha", FileFormat::png, SampleType::u8, 2, 1},
        RoundTripCase{"png_u8_rgb", FileFormat::png, SampleType::u8, 3, 1},
        RoundTripCase{"png_u8_rgba", FileFormat::png, SampleType::u8, 4, 1},
        RoundTripCase{"png_u16_grey", FileFormat::png, SampleType::u16, 1, 1},
        RoundTripCase{"png_u16_grey_alpha", FileFormat::png, SampleType::u16, 2, 1},
        RoundTripCase{"png_u16_rgb", FileFormat::png, SampleType::u16, 3, 1},
        RoundTripCase{"png_u16_rgba", FileFormat::png, SampleType::u16, 4, 1},
        RoundTripCase{"tiff_u8_rgb", FileFormat::tiff, SampleType::u8, 3, 1},
        RoundTripCase{"tiff_u16_rgba_volume", FileFormat::tiff, SampleType::u16, 4, 3},
        RoundTripCase{"tiff_s8_grey", FileFormat::tiff, SampleType::s8, 1, 1},
        RoundTripCase{"tiff_s16_grey_volume", FileFormat::tiff, SampleType::s16, 1, 2},
        RoundTripCase{"tiff_s16_grey_alpha", FileFormat::tiff, SampleType::s16, 2, 1},
        RoundTripCase{"tiff_f32_grey", FileFormat::tiff, SampleType::f32, 1, 1},
        RoundTripCase{"tiff_f32_rgb_volume", FileFormat::tiff, SampleType::f32, 3, 2},
        RoundTripCase{"tiff_u16_lzw", FileFormat::tiff, SampleType::u16, 1, 2, COMPRESSION_LZW},
        RoundTripCase{"tiff_f32_deflate", FileFormat::tiff, SampleType::f32, 1, 1, COMPRESSION_ADOBE_DEFLATE},
        RoundTripCase{"tiff_s8_packbits", FileFormat::tiff, SampleType::s8, 3, 1, COMPRESSION_PACKBITS}),
    [](const auto& info) { return std::string(info.param.name); });

// JPEG is lossy: a smooth image comes back close at high quality, and a low
// quality gives a smaller file.
TEST_F(ImageFiles, JpegRoundTripIsCloseAndQualityMatters) {
  for (int channels : {1, 3}) {
    Raster v = makeVolume(SampleType::u8, channels, 1, 32, 24);
    // Samples lie plane after plane, so k splits into a pixel p and a channel c. In this 32 x 24
    // image a plane has 768 samples: k = 800 is channel 1, p = 32, hence x = 0 and y = 1, and gets
    // 40 + 0 + 2 + 20 = 62. The largest value is 40 + 93 + 46 + 40 = 219, so nothing wraps or
    // clips, and the slopes are gentle enough for JPEG to keep closely.
    for (std::size_t k = 0; k < v.samples.size(); ++k) {
      const std::size_t p = k % v.pixelCount(), c = k / v.pixelCount();
      v.samples[k] = static_cast<std::uint16_t>(40 + (p % 32) * 3 + (p / 32) * 2 + 20 * c);
    }
    const std::string fine = file("fine.jpg").string(), coarse = file("coarse.jpeg").string();
    writeImage(fine, v, FileFormat::jpeg, WriteOptions{98});
    // The same image at quality 10. That its file is smaller than the one at 98 shows that the
    // option reaches the encoder.
    writeImage(coarse, v, FileFormat::jpeg, WriteOptions{10});
    const Raster back = readImage(fine, kDefaultMaxPixels);
    EXPECT_EQ(back.format, FileFormat::jpeg);
    EXPECT_EQ(back.channels, channels);
    EXPECT_EQ(back.type, SampleType::u8);
    // The loop below indexes both images by the written one's count, so a shorter result must stop
    // the test here.
    ASSERT_EQ(back.samples.size(), v.samples.size());
    int worst = 0;
    for (std::size_t k = 0; k < v.samples.size(); ++k)
      worst = std::max(worst, std::abs(int(back.samples[k]) - int(v.samples[k])));
    EXPECT_LE(worst, 3) << channels << " channels";
    EXPECT_LT(fs::file_size(coarse), fs::file_size(fine));
  }
}

TEST_F(ImageFiles, JpegQualityOutsideOneToHundredIsRefused) {
  const Raster v = makeVolume(SampleType::u8, 1, 1);
  // The values next to both ends of the range and a negative one. After the refusal nothing may
  // exist under the output's name.
  for (int q : {0, 101, -5}) {
    EXPECT_THROW(writeImage(file("q.jpg").string(), v, FileFormat::jpeg, WriteOptions{q}), ImageError) << q;
    EXPECT_FALSE(fs::exists(file("q.jpg")));
  }
}

// The two-argument writer of the tool's callers: the format and a depth
// given by `bits` alone.
TEST_F(ImageFiles, OldWriterKeepsFormatAndDepthFromBits) {
  Raster v;
  v.format = FileFormat::tiff;
  v.width = 3;
  v.height = 2;
  // The samples go up to 65535 although `type` was not set, so the writer has to take the depth
  // from `bits`. The file read back must then say u16, and cannotHold must also go by `bits`,
  // since 16 bits are too many for JPEG.
  v.bits = 16;  // type left at its default
  v.samples = {0, 1, 65535, 300, 4000, 9};
  writeImage(file("old.tif").string(), v);
  const Raster back = readImage(file("old.tif").string(), kDefaultMaxPixels);
  EXPECT_EQ(back.type, SampleType::u16);
  EXPECT_EQ(back.samples, v.samples);
  EXPECT_NE(cannotHold(FileFormat::jpeg, v), nullptr);
}

// ----------------------------------------------- layouts of other programs

struct LayoutCase {
  const char* name;
  TiffLayout layout;
};
std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

class TiffLayouts : public ImageFiles, public ::testing::WithParamInterface<LayoutCase> {};

// A sample computed from its place. The four factors differ, so a tile, row, page or plane put in
// the wrong place changes the values. At x = 1, y = 1 in the first page and channel k is 14: 14 as
// u8, 14 * 523 = 7322 as u16 and 7322 - 32768 = -25446 as s16. The factor 523 makes both bytes of
// a 16-bit sample vary, which shows a wrong byte order.
double layoutValue(const TiffLayout& l, int x, int y, int z, int c) {
  const int k = x + 13 * y + 101 * z + 37 * c;
  // Multiples of 1/8 are exact in a float, so the comparison can be bit for bit. The first column
  // of channel 0 is raised by 1e30, a size that no integer type here could carry.
  if (l.sampleFormat == SAMPLEFORMAT_IEEEFP) return (k - 50) * 0.125 + (c == 0 && x == 0 ? 1e30 : 0);
  if (l.sampleFormat == SAMPLEFORMAT_INT) return l.bits == 16 ? (k * 523) % 65536 - 32768 : k % 256 - 128;
  return l.bits == 16 ? (k * 523) % 65536 : k % 256;
}

// One function of the sample's place feeds both sides: tiffBytes stores it in the case's layout,
// and expectedVolume puts it straight into a Raster. Whatever the tiles, planes, byte order or
// compression, the reader has to arrive at the same volume. The minIsWhite flag is compared apart
// because expectSameImage leaves it out.
TEST_P(TiffLayouts, ReadExactly) {
  const TiffLayout& l = GetParam().layout;
  const SampleFn value = [&](int x, int y, int z, int c) { return layoutValue(l, x, y, z, c); };
  spit(file("in.tif"), fixtures::tiffBytes(l, value));
  const Raster back = readImage(file("in.tif").string(), kDefaultMaxPixels);
  const Raster expected = fixtures::expectedVolume(l, value);
  expectSameImage(back, expected);
  EXPECT_EQ(back.minIsWhite, expected.minIsWhite);
}

// Starts from the default layout and applies the case's changes, so that a case states only what
// differs and can be written as one expression in the lists below.
TiffLayout layout(std::function<void(TiffLayout&)> change) {
  TiffLayout l;
  change(l);
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiffLayouts,
    ::testing::Values(
        LayoutCase{"tiled_partial_tiles", layout([](TiffLayout& l) {
                     // Three tiles across and two down. The right-hand ones hold 37 - 32 = 5
                     // columns of the image and the lower ones 21 - 16 = 5 rows; the rest of them
                     // is padding that must not reach the result.
                     l.width = 37, l.height = 21, l.tileWidth = 16, l.tileHeight = 16;
                   })},
        LayoutCase{"tile_larger_than_image", layout([](TiffLayout& l) {
                     // A single tile of 64 x 32 samples holds the whole 5 x 3 image, so rows have
                     // to be copied with the tile's stride and the image's width.
                     l.width = 5, l.height = 3, l.tileWidth = 64, l.tileHeight = 32, l.bits = 16;
                   })},
        LayoutCase{"tiled_rgb_lzw_volume", layout([](TiffLayout& l) {
                     // Four tiles a page, with the three channels interleaved inside a tile. The
                     // reader has to spread them over three planes and put the second page behind
                     // the first within each plane.
                     l.width = 20, l.height = 18, l.pages = 2, l.samplesPerPixel = 3,
                     l.photometric = PHOTOMETRIC_RGB, l.tileWidth = 16, l.tileHeight = 16,
                     l.compression = COMPRESSION_LZW;
                   })},
        LayoutCase{"planar_separate_strips", layout([](TiffLayout& l) {
                     // Each channel has its own run of two-row strips, so the strip number depends
                     // on the channel as well as on the row.
                     l.samplesPerPixel = 3, l.photometric = PHOTOMETRIC_RGB, l.separate = true, l.bits = 16,
                     l.rowsPerStrip = 2;
                   })},
        LayoutCase{"planar_separate_tiles_rgba", layout([](TiffLayout& l) {
                     // A 19 x 17 image needs 2 x 2 tiles, and with separate planes that makes four
                     // tiles for each of the four channels, 16 in all.
                     l.width = 19, l.height = 17, l.samplesPerPixel = 4, l.alpha = true,
                     l.photometric = PHOTOMETRIC_RGB, l.separate = true, l.tileWidth = 16, l.tileHeight = 16;
                   })},
        LayoutCase{"big_endian_u16", layout([](TiffLayout& l) { l.bits = 16, l.bigEndian = true; })},
        LayoutCase{"big_endian_f32_deflate", layout([](TiffLayout& l) {
                     l.bits = 32, l.sampleFormat = SAMPLEFORMAT_IEEEFP, l.bigEndian = true,
                     l.compression = COMPRESSION_ADOBE_DEFLATE;
                   })},
        LayoutCase{"big_endian_s16_tiled", layout([](TiffLayout& l) {
                     // The second column of tiles carries a single column of the image, in samples
                     // that also need their bytes swapped and their sign shifted.
                     l.width = 17, l.bits = 16, l.sampleFormat = SAMPLEFORMAT_INT, l.bigEndian = true,
                     l.tileWidth = 16, l.tileHeight = 16;
                   })},
        LayoutCase{"s8_packbits", layout([](TiffLayout& l) {
                     l.sampleFormat = SAMPLEFORMAT_INT, l.compression = COMPRESSION_PACKBITS;
                   })},
        LayoutCase{"min_is_white", layout([](TiffLayout& l) { l.photometric = PHOTOMETRIC_MINISWHITE; })},
        LayoutCase{"grey_alpha_lzw", layout([](TiffLayout& l) {
                     l.samplesPerPixel = 2, l.alpha = true, l.compression = COMPRESSION_LZW;
                   })},
        LayoutCase{"one_row_per_strip_volume", layout([](TiffLayout& l) {
                     l.pages = 3, l.rowsPerStrip = 1, l.bits = 16, l.sampleFormat = SAMPLEFORMAT_INT;
                   })}),
    [](const auto& info) { return std::string(info.param.name); });

// JPEG-compressed YCbCr TIFF, as scanners and cameras write it: libtiff's
// codec hands it over as RGB, close to what was written.
TEST_F(ImageFiles, JpegYCbCrTiffComesBackAsRgb) {
  TiffLayout l;
  l.width = 32, l.height = 32, l.samplesPerPixel = 3, l.photometric = PHOTOMETRIC_YCBCR;
  l.compression = COMPRESSION_JPEG;
  // Lies between 60 and 60 + 62 + 31 + 60 = 213 over the 32 x 32 image, so the way to YCbCr and
  // back has room at both ends and does not clip.
  const SampleFn value = [](int x, int y, int, int c) { return 60 + 2 * x + y + 30 * c; };
  spit(file("ycbcr.tif"), fixtures::tiffBytes(l, value));
  const Raster v = readImage(file("ycbcr.tif").string(), kDefaultMaxPixels);
  ASSERT_EQ(v.channels, 3);
  EXPECT_EQ(v.type, SampleType::u8);
  EXPECT_EQ(v.compression, COMPRESSION_NONE);  // written back without loss
  // The largest difference over all samples. Plane c of the raster begins at 1024 * c, since a
  // plane has 32 x 32 samples.
  int worst = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        worst = std::max(worst, std::abs(v.samples[x + 32 * y + 1024 * c] - static_cast<int>(value(x, y, 0, c))));
  EXPECT_LE(worst, 8);
}

// Palette TIFFs: 8-bit entries (times 257) give an 8-bit image, others a
// 16-bit one; 4-bit indices are unpacked.
TEST_F(ImageFiles, PaletteTiffExpandsToRgb) {
  for (bool eightBit : {true, false})
    for (int bits : {4, 8}) {
      TiffLayout l;
      // Seven 4-bit indices take three and a half bytes, and a TIFF row starts on a whole byte, so
      // the unpacking has to skip half a byte at the end of a row.
      l.width = 7, l.height = 3, l.bits = bits, l.photometric = PHOTOMETRIC_PALETTE;
      const int entries = 1 << bits;
      // A TIFF colour map holds all the reds, then the greens, then the blues. Entry i of channel
      // c is therefore at c * entries + i, the way the check below looks it up.
      l.colourMap.resize(3 * entries);
      // Multiplying by 257 repeats a byte in both halves: k = 6 gives 42 * 257 = 10794, which is
      // 0x2A2A, and the reader can go back to 42 without loss. The other formula starts with 1, 12
      // and 23, which have no such form, so the image has to stay at 16 bits.
      for (int k = 0; k < 3 * entries; ++k) l.colourMap[k] = static_cast<std::uint16_t>(eightBit ? (k * 7 % 256) * 257 : k * 11 + 1);
      const auto index = [&](int x, int y) { return (x * 3 + y * 5) % entries; };
      spit(file("p.tif"), fixtures::tiffBytes(l, [&](int x, int y, int, int) { return index(x, y); }));
      const Raster v = readImage(file("p.tif").string(), kDefaultMaxPixels);
      ASSERT_EQ(v.channels, 3);
      EXPECT_FALSE(v.alpha);
      EXPECT_TRUE(v.palette);
      EXPECT_EQ(v.type, eightBit ? SampleType::u8 : SampleType::u16);
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 7; ++x) {
            const std::uint16_t entry = l.colourMap[c * entries + index(x, y)];
            // A plane has 7 x 3 = 21 samples. Dividing by 257 recovers the byte that was repeated.
            EXPECT_EQ(v.samples[x + 7 * y + 21 * c], eightBit ? entry / 257 : entry) << bits << " " << x << "," << y;
          }
    }
}

TEST_F(ImageFiles, PalettePngExpandsToRgbOrRgba) {
  const std::vector<int> indices = {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2};  // 4 x 3
  const std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 255, 0, 128};
  for (bool transparent : {false, true}) {
    // Alpha is given for two of the four colours, so a list shorter than the palette is exercised
    // too.
    const std::vector<std::uint8_t> alphas = transparent ? std::vector<std::uint8_t>{0, 128} : std::vector<std::uint8_t>{};
    spit(file("p.png"), fixtures::palettePngBytes(4, 3, 2, indices, rgb, alphas));
    const Raster v = readImage(file("p.png").string(), kDefaultMaxPixels);
    // The checks below index three or four planes of 12 samples, so the number of channels has to
    // be right before they run.
    ASSERT_EQ(v.channels, transparent ? 4 : 3);
    EXPECT_EQ(v.alpha, transparent);
    EXPECT_TRUE(v.palette);
    for (int k = 0; k < 12; ++k) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(v.samples[k + 12 * c], rgb[3 * indices[k] + c]);
      // Entries beyond the tRNS list are opaque.
      if (transparent) {
        // The alpha plane is the fourth and begins at 3 * 12 = 36. Pixel 1 has index 1 and so
        // alpha 128; pixel 2 has index 2, beyond the list, and so 255.
        EXPECT_EQ(v.samples[k + 36], indices[k] < 2 ? alphas[indices[k]] : 255);
      }
    }
  }
}

TEST_F(ImageFiles, InterlacedPngEqualsPlain) {
  for (int channels : {1, 3}) {
    // Neither side is a multiple of 8, the block that Adam7 interlacing works in, so its passes
    // end in partial blocks.
    const int w = 13, h = 11;
    std::vector<std::uint16_t> samples(w * h * channels);
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint16_t>(k * 977 % 65536);
    spit(file("a.png"), fixtures::pngBytes(w, h, 16, channels, samples, true));
    spit(file("b.png"), fixtures::pngBytes(w, h, 16, channels, samples, false));
    const Raster a = readImage(file("a.png").string(), kDefaultMaxPixels);
    expectSameImage(a, readImage(file("b.png").string(), kDefaultMaxPixels));
    // Comparing the two files would not show a mistake made with both, so one sample is checked
    // against the source. pngBytes takes pixels interleaved and the raster is in planes: with
    // three channels the pixel at (3, 2) has its last sample at 29 * 3 + 2 = 89 in the source and
    // at 29 + 2 * 143 = 315 in the raster.
    EXPECT_EQ(a.samples[(2 * w + 3) + (channels - 1) * w * h], samples[(2 * w + 3) * channels + channels - 1]);
  }
}

TEST_F(ImageFiles, LowBitGreyPngIsScaledToEightBits) {
  // Two bits give four levels, and 255 / 3 = 85 is the step between them, so 0, 1, 2 and 3 become
  // 0, 85, 170 and 255. Both ends of the range stay at the ends.
  const std::vector<std::uint16_t> levels = {0, 1, 2, 3, 3, 2};
  spit(file("g2.png"), fixtures::pngBytes(3, 2, 2, 1, levels, false));
  const Raster v = readImage(file("g2.png").string(), kDefaultMaxPixels);
  EXPECT_EQ(v.type, SampleType::u8);
  EXPECT_EQ(v.samples, (std::vector<std::uint16_t>{0, 85, 170, 255, 255, 170}));
}

TEST_F(ImageFiles, ProgressiveJpegEqualsBaseline) {
  const int w = 40, h = 24;
  for (int channels : {1, 3}) {
    std::vector<std::uint8_t> samples(w * h * channels);
    // The sum is at most 199 + 49 = 248, so the cast to 8 bits loses nothing.
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint8_t>(k * 7 % 200 + (k / 97) % 50);
    spit(file("p.jpg"), fixtures::jpegBytes(w, h, channels, samples, true));
    spit(file("b.jpg"), fixtures::jpegBytes(w, h, channels, samples, false));
    const Raster p = readImage(file("p.jpg").string(), kDefaultMaxPixels);
    const Raster b = readImage(file("b.jpg").string(), kDefaultMaxPixels);
    EXPECT_EQ(p.channels, channels);
    // Same coefficients, so the same pixels (libjpeg's IDCT is exact given them).
    EXPECT_EQ(p.samples, b.samples);
  }
}

TEST_F(ImageFiles, CmykJpegIsRefusedByName) {
  std::vector<std::uint8_t> samples(16 * 8 * 4, 100);
  spit(file("cmyk.jpg"), fixtures::jpegBytes(16, 8, 4, samples, false, 90, true));
  // Written out instead of EXPECT_THROW because the message is checked as well. An exception of
  // another type is not caught here and fails the test.
  try {
    readImage(file("cmyk.jpg").string(), kDefaultMaxPixels);
    FAIL() << "read a CMYK JPEG";
  } catch (const UnsupportedImage& e) {
    EXPECT_NE(std::string(e.what()).find("CMYK"), std::string::npos) << e.what();
  }
}

struct RefusedTiff {
  const char* name;
  TiffLayout layout;
  const char* message;
};
std::ostream& operator<<(std::ostream& out, const RefusedTiff& c) { return out << c.name; }

class RefusedTiffs : public ImageFiles, public ::testing::WithParamInterface<RefusedTiff> {};

TEST_P(RefusedTiffs, SayWhatTheImageIs) {
  // The sample values do not matter: the refusal has to come from what the tags say about the
  // image.
  spit(file("x.tif"), fixtures::tiffBytes(GetParam().layout, [](int, int, int, int) { return 1; }));
  try {
    readImage(file("x.tif").string(), kDefaultMaxPixels);
    FAIL() << "read it";
  } catch (const UnsupportedImage& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Each case changes a few fields of the default layout and gives a part of the message that must
// name the trouble. Photometric interpretation 5 is TIFF's number for PHOTOMETRIC_SEPARATED. The
// last case keeps the default photometric and gives it three samples, which is neither grey nor
// grey with alpha.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTiffs,
    ::testing::Values(
        RefusedTiff{"u32", layout([](TiffLayout& l) { l.bits = 32; }), "32-bit unsigned TIFF samples"},
        RefusedTiff{"f16", layout([](TiffLayout& l) { l.bits = 16, l.sampleFormat = SAMPLEFORMAT_IEEEFP; }),
                    "16-bit floating-point"},
        RefusedTiff{"cmyk", layout([](TiffLayout& l) { l.samplesPerPixel = 4, l.photometric = PHOTOMETRIC_SEPARATED; }),
                    "photometric interpretation 5"},
        RefusedTiff{"grey_three_samples", layout([](TiffLayout& l) { l.samplesPerPixel = 3; }),
                    "grey TIFF with 3 samples per pixel"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ the pixel limit

TEST_F(ImageFiles, PixelLimitIsTheCallersAndCountsPages) {
  const Raster v = makeVolume(SampleType::u8, 3, 4, 10, 10);  // 400 pixels, 1200 samples
  writeImage(file("v.tif").string(), v, FileFormat::tiff);
  // The limit itself is still allowed, and it counts pixels over the pages and not samples: 10 x
  // 10 x 4 is 400, although the volume has 1200 samples.
  EXPECT_NO_THROW(readImage(file("v.tif").string(), 400));
  try {
    readImage(file("v.tif").string(), 399);
    FAIL() << "read beyond the limit";
  } catch (const UnsupportedImage& e) {
    EXPECT_NE(std::string(e.what()).find("more than the limit of 399"), std::string::npos) << e.what();
  }
  EXPECT_THROW(readImage(file("v.tif").string(), 100), UnsupportedImage);  // one page fits, four do not
}

// --------------------------------------------------------- hostile files

std::uint32_t crc(const std::string& bytes) {
  // The CRC-32 that PNG uses, one bit at a time: it starts from all ones, takes the low bit first
  // and is inverted at the end. It lets the tests alter a chunk and still give it a valid
  // checksum.
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Most significant byte first, as PNG stores numbers: 46340 is 0xB504 and becomes 00 00 B5 04.
// Built from a list of characters, the string keeps its zero bytes.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers the type and the data but not the
// length.
std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
}

// A PNG whose header claims width x height and whose data is a few bytes.
std::string claimingPng(std::uint32_t width, std::uint32_t height, char colourType = 0, char interlace = 0) {
  // The header's 13 bytes: width and height, then the bit depth of 8, the colour type, the
  // compression and filter methods, both 0, and the interlace method. Case png_rgba16_one_huge_row
  // patches the depth by its position.
  const std::string ihdr = be32(width) + be32(height) + std::string{8, colourType, 0, 0, interlace};
  // The length is given because the literal contains zero bytes, at which the string would
  // otherwise end. The signature and the TIFF header below are built the same way or from
  // characters for that reason.
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);  // zlib of one zero byte
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

// Least significant byte first, for TIFF files that start with "II". le32 puts the low half before
// the high half, so 0x12345678 becomes 78 56 34 12.
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// A little-endian TIFF built from entries (tag, type, value) that claim a
// size; its one strip or tile holds 16 bytes.
std::string claimingTiff(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string ifd = le16(static_cast<std::uint16_t>(entries.size()));
  // Where the data begins: 8 bytes of file header, 2 for the number of entries, 12 for each entry
  // and 4 for the offset of the next directory. Eight entries give 8 + 2 + 96 + 4 = 110.
  const std::uint32_t dataAt = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const auto& e : entries) {
    ifd += le16(static_cast<std::uint16_t>(e[0])) + le16(static_cast<std::uint16_t>(e[1])) + le32(1);
    // The place of the data depends on the number of entries, so a case writes kAtData for it and
    // the offset is filled in here.
    const std::uint32_t v = e[2] == 0xFFFFFFFF ? dataAt : e[2];
    // The value field is four bytes wide. A SHORT (type 3) sits in its first two, followed by
    // padding; the other entries are written as LONG.
    ifd += e[1] == 3 ? le16(static_cast<std::uint16_t>(v)) + le16(0) : le32(v);
  }
  ifd += le32(0);
  // The zero written just before ends the chain of directories, so the file has one page. Its
  // directory starts at byte 8, right after the header, and the 16 bytes of 0x11 are all the data
  // there is.
  return std::string("II*\0", 4) + le32(8) + ifd + std::string(16, '\x11');
}

// Placeholder in a claimingTiff entry for the offset of the data. claimingTiff compares with the
// same number written out, so the two have to change together.
constexpr std::uint32_t kAtData = 0xFFFFFFFF;

// An intact 64 x 48 colour JPEG, which the cases below cut short or give a false size.
std::string validJpeg(bool progressive) {
  std::vector<std::uint8_t> samples(64 * 48 * 3);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint8_t>(k * 31 % 251);
  return fixtures::jpegBytes(64, 48, 3, samples, progressive);
}

// The JPEG with its frame header's size replaced.
std::string resizedJpeg(std::string bytes, std::uint16_t width, std::uint16_t height) {
  // Looks for the first baseline (FF C0) or progressive (FF C2) frame header after the two bytes
  // that open the file. The marker takes 2 bytes, the length 2 and the precision 1, so the height
  // is at k + 5 and the width at k + 7, each with its high byte first: 46000 is stored as B3 B0.
  // The loop's bound keeps k + 8 inside the string.
  for (std::size_t k = 2; k + 9 < bytes.size(); ++k)
    if (static_cast<unsigned char>(bytes[k]) == 0xFF &&
        (static_cast<unsigned char>(bytes[k + 1]) == 0xC0 || static_cast<unsigned char>(bytes[k + 1]) == 0xC2)) {
      bytes[k + 5] = static_cast<char>(height >> 8), bytes[k + 6] = static_cast<char>(height);
      bytes[k + 7] = static_cast<char>(width >> 8), bytes[k + 8] = static_cast<char>(width);
      return bytes;
    }
  ADD_FAILURE() << "no frame header";
  return bytes;
}

// A file that lies about its size or is damaged, and a part of the message that must refuse it.
// The bytes come from a function, so a file is built when its test runs and not when the tests are
// registered.
struct HostileCase {
  const char* name;
  std::function<std::string()> bytes;
  const char* message;
};
std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class Hostile : public ImageFiles, public ::testing::WithParamInterface<HostileCase> {};

// With the limit at the plug-ins' own, each file must still be refused with
// a clear message, and without taking the memory its header claims: the
// child process that reads it has a ceiling of 1 GiB of address space.
TEST_P(Hostile, RefusedClearlyWithinBoundedMemory) {
  const HostileCase& c = GetParam();
  spit(file("hostile"), c.bytes());
  // For measuring the tool's memory on them: LARCH_KEEP_HOSTILE=FOLDER.
  if (const char* keep = std::getenv("LARCH_KEEP_HOSTILE")) spit(fs::path(keep) / c.name, c.bytes());
  // The first read happens in this process, where the message can be checked. The second, in the
  // child, checks the memory; the child can report only through its exit status.
  std::string message;
  try {
    readImage(file("hostile").string(), kMaxPixels);
    ADD_FAILURE() << "read a hostile file";
  } catch (const ImageError& e) {
    message = e.what();
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "ran out of memory instead of refusing";
  }
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves terabytes of address space
  const pid_t pid = fork();
  if (pid == 0) {
    // RLIMIT_AS counts address space as it is reserved, whether or not it is touched, so a buffer
    // of the claimed size fails to allocate at once. Set in the child, the limit does not bind the
    // tests that follow.
    const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
    try {
      readImage(file("hostile").string(), kMaxPixels);
    } catch (const std::bad_alloc&) {
      // The statuses tell the outcomes apart: 0 for a refusal, 2 for running out of memory, and 1
      // when the file was read after all. The parent accepts 0 alone, so a crash counts as a
      // failure too.
      _exit(2);
    } catch (const ImageError&) {
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

// 46340 squared is 2147395600, just under 2^31 pixels. The expected messages show where a refusal
// comes from: "damaged" when the data runs out, "a PNG row of", "a TIFF tile of" or "a JPEG
// coefficient store of" when one buffer would be too large. A progressive JPEG needs the
// coefficients of the whole image until its last scan, whereas a baseline one can be decoded row
// by row, so the same false size ends in different messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        HostileCase{"png_46340_squared", [] { return claimingPng(46340, 46340); }, "damaged PNG file"},
        HostileCase{"png_interlaced_46340_squared", [] { return claimingPng(46340, 46340, 0, 1); },
                    "damaged PNG file"},
        HostileCase{"png_rgba16_one_huge_row",
                    [] {
                      std::string b = claimingPng(0x7FFFFFF0u, 1, 6);
                      // The depth is at byte 24: 8 of signature, 4 of length, 4 of chunk type, 4
                      // of width and 4 of height come before it. With four 16-bit channels a pixel
                      // takes 8 bytes, so the single row claims 2147483632 * 8 = 17179869056
                      // bytes.
                      b[24] = 16;  // 16-bit
                      const std::string ihdr = b.substr(16, 13);
                      // Bytes 29 to 32 hold the header's checksum, which is computed again over
                      // the changed header. Otherwise the file would be refused for the checksum
                      // and the size of the row would not be tested.
                      return b.substr(0, 29) + be32(crc("IHDR" + ihdr)) + b.substr(33);
                    },
                    "a PNG row of"},
        HostileCase{"png_truncated",
                    [] {
                      const std::string whole = fixtures::pngBytes(40, 30, 8, 1, std::vector<std::uint16_t>(1200, 7), false);
                      // Takes away the closing IEND chunk, which is 12 bytes long, and 8 bytes of
                      // what comes before it.
                      return whole.substr(0, whole.size() - 20);
                    },
                    "damaged PNG file"},
        HostileCase{"png_corrupt_data",
                    [] {
                      std::vector<std::uint16_t> s(1200);
                      for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<std::uint16_t>(k * 13 % 256);
                      std::string whole = fixtures::pngBytes(40, 30, 8, 1, s, false);
                      // Exclusive-or with a number other than zero changes the byte whatever it
                      // was.
                      whole[whole.size() / 2] = static_cast<char>(whole[whole.size() / 2] ^ 0x55);
                      return whole;
                    },
                    "damaged PNG file"},
        HostileCase{"tiff_strips_46340_squared",
                    [] {
                      // One LZW strip (compression 5) of 46340 rows, said to be 0x7FFFFFFF bytes
                      // long, with 16 bytes behind it. Neither the size of the image nor the
                      // length of the strip can be used for a buffer before the data is known to
                      // be there.
                      return claimingTiff({{256, 4, 46340}, {257, 4, 46340}, {258, 3, 8}, {259, 3, 5},
                                           {262, 3, 1}, {273, 4, kAtData}, {278, 4, 46340}, {279, 4, 0x7FFFFFFF}});
                    },
                    "damaged TIFF file"},
        HostileCase{"tiff_uncompressed_46340_squared",
                    [] {
                      // The same claim without compression and at 16 bits: 46340 x 46340 x 2 is
                      // 4294791200 bytes, just under 4 GiB.
                      return claimingTiff({{256, 4, 46340}, {257, 4, 46340}, {258, 3, 16}, {259, 3, 1},
                                           {262, 3, 1}, {273, 4, kAtData}, {278, 4, 46340}, {279, 4, 0x7FFFFFFF}});
                    },
                    "damaged TIFF file"},
        HostileCase{"tiff_4x4_with_65536_tile",
                    [] {
                      // The image has 16 pixels and passes the pixel limit easily, but its one
                      // tile of 65536 x 65536 16-bit samples would unpack to 8 GiB. The size of
                      // the tile has to be judged apart from that of the image.
                      return claimingTiff({{256, 4, 4}, {257, 4, 4}, {258, 3, 16}, {259, 3, 5}, {262, 3, 1},
                                           {322, 4, 65536}, {323, 4, 65536}, {324, 4, kAtData}, {325, 4, 16}});
                    },
                    "damaged TIFF file"},
        HostileCase{"tiff_one_tile_for_46336_squared",
                    [] {
                      // TIFF tile sides are multiples of 16, and 46336 is 16 * 2896. The tile is
                      // as large as the image, 2147024896 bytes, so here the size of the buffer is
                      // what the message names.
                      return claimingTiff({{256, 4, 46336}, {257, 4, 46336}, {258, 3, 8}, {259, 3, 8}, {262, 3, 1},
                                           {322, 4, 46336}, {323, 4, 46336}, {324, 4, kAtData}, {325, 4, 16}});
                    },
                    "a TIFF tile of"},
        HostileCase{"tiff_truncated",
                    [] {
                      TiffLayout l;
                      l.width = 64, l.height = 64, l.compression = COMPRESSION_LZW;
                      const std::string whole = fixtures::tiffBytes(l, [](int x, int y, int, int) { return (x * y) % 256; });
                      return whole.substr(0, whole.size() / 3);
                    },
                    "damaged TIFF file"},
        HostileCase{"jpeg_truncated", [] { const std::string j = validJpeg(false); return j.substr(0, j.size() / 2); },
                    "damaged JPEG file"},
        HostileCase{"jpeg_progressive_truncated",
                    [] { const std::string j = validJpeg(true); return j.substr(0, j.size() / 2); },
                    "damaged JPEG file"},
        HostileCase{"jpeg_baseline_claims_46000_squared", [] { return resizedJpeg(validJpeg(false), 46000, 46000); },
                    "damaged JPEG file"},
        HostileCase{"jpeg_progressive_claims_46000_squared", [] { return resizedJpeg(validJpeg(true), 46000, 46000); },
                    "a JPEG coefficient store of"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, DefaultLimitRefusesAHugeClaimBeforeReading) {
  spit(file("big.png"), claimingPng(46340, 46340));
  try {
    readImage(file("big.png").string(), kDefaultMaxPixels);
    FAIL() << "read it";
  } catch (const UnsupportedImage& e) {
    // The same file is reported as damaged under the larger limit of the Hostile cases. That the
    // limit is named here instead shows that it is applied from the header, before the data is
    // decoded. 46340 squared is 2147395600, about 32 times the 67108864 allowed.
    EXPECT_NE(std::string(e.what()).find("46340 x 46340 pixels is more than the limit of 67108864"),
              std::string::npos)
        << e.what();
  }
}

// -------------------------------------------- formats, conversions, names

TEST(ImageFormats, OutputFormatFollowsTheExtensionElseTheInput) {
  const struct {
    const char* out;
    FileFormat input, expected;
  } cases[] = {
      {"o.tif", FileFormat::png, FileFormat::tiff},   {"dir.v2/o.TIFF", FileFormat::jpeg, FileFormat::tiff},
      {"o.JPG", FileFormat::png, FileFormat::jpeg},   {"o.jpeg", FileFormat::tiff, FileFormat::jpeg},
      {"o.Png", FileFormat::tiff, FileFormat::png},   {"o", FileFormat::tiff, FileFormat::tiff},
      {"dir.png/o", FileFormat::jpeg, FileFormat::jpeg}, {"-", FileFormat::png, FileFormat::png},
      {"o.bmp", FileFormat::jpeg, FileFormat::jpeg},  {".tif", FileFormat::png, FileFormat::tiff},
  };
  // The extension counts in any case. A dot in a folder's name is not an extension, so "dir.png/o"
  // follows the input, as do "-" and the unknown ".bmp". The name ".tif" does count as TIFF,
  // although std::filesystem's extension() gives nothing for a name that merely starts with a dot.
  for (const auto& c : cases) EXPECT_EQ(formatForOutput(c.out, c.input), c.expected) << c.out;
}

// Each row of the codec table is the one its format, its files' first
// bytes, its extensions (any case) and its --format words lead to.
TEST(ImageFormats, EveryCodecIsFoundByItsFormatMagicExtensionsAndWords) {
  for (const detail::Codec& c : detail::codecs()) {
    // Compares addresses, not contents: the look-ups have to return the very row of the one table
    // that codecs() gives out.
    EXPECT_EQ(&detail::codecFor(c.format), &c) << c.name;
    EXPECT_STREQ(formatName(c.format), c.name);
    // The smallest common ground, one 8-bit grey page, can be held by PNG, TIFF and JPEG alike.
    // Its encoded bytes have to lead back to the codec that wrote them.
    EXPECT_EQ(detail::codecOf(detail::encodeImage(makeVolume(SampleType::u8, 1, 1), c.format, {})), &c) << c.name;
    for (const std::string& magic : c.magics) {
      EXPECT_EQ(detail::codecOf(magic + "rest"), &c) << c.name;
      EXPECT_EQ(formatFromMagic(magic), c.format) << c.name;
    }
    EXPECT_EQ(formatFromWord(c.name), c.format);
    // The extension is copied, not referenced, because the loop below turns it into capitals in
    // place.
    for (std::string ext : c.extensions) {
      EXPECT_EQ(formatFromExtension("dir.x/name." + ext), c.format) << ext;
      EXPECT_EQ(formatFromWord(ext), c.format) << ext;
      for (char& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(formatFromExtension("name." + ext), c.format) << ext;
    }
  }
  EXPECT_EQ(detail::codecOf("GIF89a"), nullptr);
  // One byte short of TIFF's four-byte "II*\0" beginning, so a partial match must not count.
  EXPECT_EQ(formatFromMagic("II*"), std::nullopt);
  EXPECT_EQ(formatFromWord("webp"), std::nullopt);
  EXPECT_EQ(formatFromWord(""), std::nullopt);
  EXPECT_EQ(extensionList(), ".png, .tif, .tiff, .jpg or .jpeg");
  EXPECT_EQ(formatWordList(), "png, tiff or jpeg");
}

TEST(ImageFormats, CannotHoldNamesTheFormatAndTheData) {
  const struct {
    FileFormat format;
    SampleType type;
    int channels, pages;
    const char* message;  // nullptr: it can
  } cases[] = {
      {FileFormat::jpeg, SampleType::u16, 1, 1, "JPEG file cannot hold 16-bit samples"},
      {FileFormat::jpeg, SampleType::f32, 1, 1, "JPEG file cannot hold 32-bit float samples"},
      {FileFormat::jpeg, SampleType::s8, 1, 1, "JPEG file cannot hold signed samples"},
      {FileFormat::jpeg, SampleType::u8, 4, 1, "JPEG file cannot hold an alpha channel"},
      {FileFormat::jpeg, SampleType::u8, 2, 1, "JPEG file cannot hold an alpha channel"},
      {FileFormat::jpeg, SampleType::u8, 1, 3, "JPEG file cannot hold a volume of several pages"},
      {FileFormat::png, SampleType::f32, 3, 1, "PNG file cannot hold 32-bit float samples"},
      {FileFormat::png, SampleType::s16, 1, 1, "PNG file cannot hold signed samples"},
      {FileFormat::png, SampleType::u16, 1, 2, "PNG file cannot hold a volume of several pages"},
      {FileFormat::jpeg, SampleType::u8, 3, 1, nullptr},
      {FileFormat::png, SampleType::u16, 4, 1, nullptr},
      {FileFormat::tiff, SampleType::f32, 4, 5, nullptr},
      {FileFormat::tiff, SampleType::s8, 2, 1, nullptr},
  };
  for (const auto& c : cases) {
    const Raster v = makeVolume(c.type, c.channels, c.pages, 2, 2);
    const char* why = cannotHold(c.format, v);
    if (!c.message) {
      EXPECT_EQ(why, nullptr) << why;
      continue;
    }
    // The message is turned into a std::string next, which a null pointer would break, so the test
    // stops here.
    ASSERT_NE(why, nullptr) << c.message;
    EXPECT_NE(std::string(why).find(c.message), std::string::npos) << why;
    // writeImage refuses it the same way, before creating anything.
    const fs::path out = fs::temp_directory_path() / ("larch_cannot_hold_" + std::to_string(getpid()));
    try {
      writeImage(out.string(), v, c.format);
      ADD_FAILURE() << "wrote " << c.message;
    } catch (const UnsupportedImage& e) {
      // The exception must carry the text cannotHold gave, word for word, so that a caller who
      // asks first and one who simply writes are told the same.
      EXPECT_STREQ(e.what(), why);
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(ImageFormats, ToGreyIsRoundedLumaAndDropsAlpha) {
  Raster rgba = makeVolume(SampleType::u16, 4, 2, 3, 2);
  const Raster grey = toGrey(rgba);
  ASSERT_EQ(grey.channels, 1);
  EXPECT_FALSE(grey.alpha);
  EXPECT_EQ(grey.type, SampleType::u16);
  // Counts the pixels of both pages, 3 x 2 x 2 = 12. A channel's samples for all pages lie
  // together, so red begins at 0, green at 12 and blue at 24; the alpha at 36 takes no part.
  const std::size_t n = rgba.pixelCount();
  ASSERT_EQ(grey.samples.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    const double luma = 0.299 * rgba.samples[k] + 0.587 * rgba.samples[n + k] + 0.114 * rgba.samples[2 * n + k];
    // Rounding to the nearest whole number moves the exact luma by at most one half.
    EXPECT_NEAR(grey.samples[k], luma, 0.5) << k;
  }
  // Offset-binary signed samples: the luma of the values, shifted.
  Raster s = makeVolume(SampleType::s8, 3, 1, 2, 1);
  s.samples = {128 - 100, 128 + 50, 128 + 0, 128 + 100, 128 - 10, 128 + 0};  // (-100, 0, -10) and (50, 100, 0): -31.04 and 73.65
  // The weights add up to 1, so the shift of 128 passes through the sum unchanged. -31.04 rounds
  // to -31 and is stored as 97, and 73.65 rounds to 74 and is stored as 202.
  EXPECT_EQ(toGrey(s).samples, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(128 - 31), 128 + 74}));
  // Grey and alpha: the grey plane.
  Raster ga = makeVolume(SampleType::f32, 2, 1, 3, 2);
  const Raster g = toGrey(ga);
  EXPECT_EQ(g.channels, 1);
  EXPECT_EQ(std::vector<float>(ga.floats.begin(), ga.floats.begin() + 6).size(), g.floats.size());
  // With no colours to mix the grey plane is copied, so it has to match bit for bit, the negative
  // zero and the subnormal included.
  EXPECT_EQ(std::memcmp(g.floats.data(), ga.floats.data(), 6 * sizeof(float)), 0);
  Raster rgbf = makeVolume(SampleType::f32, 3, 1, 2, 2);
  const Raster gf = toGrey(rgbf);
  // The first pixel's green is 3.4e38 and the third's is infinity, so the sums include one of
  // about 2e38 and one that stays infinite. The expected value is computed in double and narrowed
  // once at the end.
  for (std::size_t k = 0; k < 4; ++k)
    EXPECT_FLOAT_EQ(gf.floats[k], static_cast<float>(0.299 * rgbf.floats[k] + 0.587 * rgbf.floats[4 + k] +
                                                     0.114 * rgbf.floats[8 + k]));
}

// ------------------------------------------------------------- metadata

// The messages a reader or writer gives its Warn.
struct Warnings {
  std::vector<std::string> messages;
  // The function returned holds a pointer to this object, so the Warnings must outlive it and stay
  // where it is.
  Warn warn() {
    return [this](const std::string& message) { messages.push_back(message); };
  }
  std::string all() const {
    std::string text;
    for (const std::string& m : messages) text += m + "\n";
    return text;
  }
};

// Takes an image through a format in memory, without a file. The writer's and the reader's
// warnings go into the same list, so a test that counts them covers both directions.
Raster encodedAndRead(const Raster& v, FileFormat format, Warnings& warnings) {
  return detail::readImageBytes(detail::encodeImage(v, format, {}, warnings.warn()), kDefaultMaxPixels, {},
                                warnings.warn());
}

// The tags of an EXIF block as text ("IFD0 0x010F" -> "ASCII Larch Camera",
// "EXIF 0x829A" -> "RATIONAL 1/125", a RATIONAL in lowest terms) and what a
// parse left out ("left: the GPS directory"), so that blocks compare tag by
// tag whatever their layout and byte order.
std::map<std::string, std::string> exifTags(const std::string& block) {
  const std::optional<detail::ExifTags> parsed = detail::parseExif(block);
  // A block that cannot be parsed becomes a map with one special key, which differs from the map
  // of any readable block.
  if (!parsed) return {{"unreadable", ""}};
  std::map<std::string, std::string> tags;
  auto add = [&](const char* ifd, const detail::ExifEntry& e) {
    // Puts a number together from its bytes, the last one being the most significant: 7D 00 00 00
    // is 125. The values of a parsed entry are read this way even when the block itself was
    // big-endian.
    auto at = [&](std::size_t from, std::size_t n) {
      std::uint64_t v = 0;
      for (std::size_t b = n; b-- > 0;) v = v << 8 | static_cast<unsigned char>(e.values[from + b]);
      return v;
    };
    std::string text = detail::exifTypeName(e.type);
    const std::size_t size = detail::exifTypeBytes(e.type);
    // Type 2 is ASCII, which ends at its first zero byte. The loop below passes over this type, as
    // its count is in characters.
    if (e.type == 2) text += " " + e.values.substr(0, e.values.find('\0'));
    for (std::uint32_t k = 0; k < e.count && e.type != 2; ++k) {
      // Types 5 and 10 are RATIONAL and SRATIONAL, pairs of four-byte numbers. For the signed one
      // the narrowing to 32 bits restores the sign, so 0xFFFFFFFF becomes -1.
      if (e.type == 5 || e.type == 10) {
        std::int64_t n = static_cast<std::int64_t>(at(8 * k, 4)), d = static_cast<std::int64_t>(at(8 * k + 4, 4));
        if (e.type == 10) n = static_cast<std::int32_t>(n), d = static_cast<std::int32_t>(d);
        // Lowest terms make fractions comparable when a writer chose another denominator: 28/10
        // and 14/5 both read 14/5. The gcd of 0/0 is 0, and the lower bound of 1 keeps the
        // divisions below defined.
        const std::int64_t g = std::max<std::int64_t>(std::gcd(n, d), 1);
        text += " " + std::to_string(n / g) + "/" + std::to_string(d / g);
      } else {
        text += " " + std::to_string(at(k * size, size));
      }
    }
    char key[24];
    std::snprintf(key, sizeof key, "%s 0x%04X", ifd, e.tag);
    tags[key] = text;
  };
  for (const detail::ExifEntry& e : parsed->image) add("IFD0", e);
  for (const detail::ExifEntry& e : parsed->exif) add("EXIF", e);
  for (const std::string& left : parsed->left) tags["left: " + left] = "";
  return tags;
}

// The photograph's tags that the travels check by name.
void expectPhotoTags(const std::string& block, int orientation) {
  // Kept as a non-const map so that operator[] can be used. A tag that is not there gives an empty
  // text, which fails the comparison.
  std::map<std::string, std::string> tags = exifTags(block);
  EXPECT_EQ(tags["IFD0 0x0112"], "SHORT " + std::to_string(orientation));
  EXPECT_EQ(tags["IFD0 0x010F"], "ASCII Larch Camera");
  EXPECT_EQ(tags["EXIF 0x829A"], "RATIONAL 1/125");
  EXPECT_EQ(tags["EXIF 0x8827"], "SHORT 400");
  EXPECT_EQ(tags["EXIF 0x9204"], "SRATIONAL -1/3");
  EXPECT_EQ(tags["EXIF 0xA432"], "RATIONAL 24/1 70/1 14/5 4/1");
}

double perInch(const Resolution& r, double value) {
  // There are 2.54 centimetres to the inch, so 118.11 pixels a centimetre are 299.9994 an inch. A
  // value in another unit is returned as it is.
  return r.unit == Resolution::Unit::centimetre ? value * 2.54 : value;
}

struct MetadataCase {
  const char* name;
  FileFormat in, out;
  int channels;
  int pages = 1;
};
std::ostream& operator<<(std::ostream& out, const MetadataCase& c) { return out << c.name; }

class MetadataTravels : public ::testing::TestWithParam<MetadataCase> {};

// A photograph's EXIF (orientation 6, a make, an EXIF IFD with an exposure
// time, ISO speed and maker note), a profile of the image's colour space and
// 300 x 150 pixels an inch, written in one format, read, written in another
// and read, without a warning. The profile's bytes come through every way;
// EXIF's bytes between PNG and JPEG, and its every tag and value through
// TIFF, which keeps EXIF as tags; the resolution exactly within a format and
// to PNG's whole pixels a metre across.
TEST_P(MetadataTravels, ProfileExifAndResolutionComeThrough) {
  const MetadataCase& c = GetParam();
  Raster v = makeVolume(SampleType::u8, c.channels, c.pages);
  // The profile's colour space follows the channels, since PNG does not take an RGB profile on a
  // grey image and the test allows no warning.
  v.metadata.icc = fixtures::iccProfile(c.channels >= 3 ? "RGB " : "GRAY");
  v.metadata.exif = fixtures::photoExif(6);
  v.metadata.resolution = {Resolution::Unit::inch, 300, 150};
  Warnings warnings;
  // The image goes through the first format into `first`, and that result through the second into
  // `last`. Losses of the first step are therefore what the second starts from, and one list
  // collects the warnings of both.
  const Raster first = encodedAndRead(v, c.in, warnings);
  const Raster last = encodedAndRead(first, c.out, warnings);

  EXPECT_EQ(first.metadata.icc, v.metadata.icc);
  EXPECT_EQ(last.metadata.icc, v.metadata.icc);
  EXPECT_EQ(warnings.messages.size(), 0u) << warnings.all();
  if (c.in == FileFormat::tiff) {
    EXPECT_EQ(exifTags(first.metadata.exif), exifTags(v.metadata.exif));
  } else {
    EXPECT_EQ(first.metadata.exif, v.metadata.exif);
  }
  if (c.in == FileFormat::tiff || c.out == FileFormat::tiff) {
    EXPECT_EQ(exifTags(last.metadata.exif), exifTags(v.metadata.exif));
  } else {
    EXPECT_EQ(last.metadata.exif, v.metadata.exif);
  }
  expectPhotoTags(last.metadata.exif, 6);

  const Resolution& read = first.metadata.resolution;
  if (c.in == FileFormat::png) {  // 11811 and 5906 pixels a metre
    EXPECT_EQ(read.unit, Resolution::Unit::centimetre);
    // PNG stores whole pixels a metre. 300 an inch is 11811.02 a metre, kept as 11811 or 118.11 a
    // centimetre; 150 an inch is 5905.51, kept as 5906 or 59.06.
    EXPECT_DOUBLE_EQ(read.x, 118.11);
    EXPECT_DOUBLE_EQ(read.y, 59.06);
  } else {
    EXPECT_EQ(read.unit, Resolution::Unit::inch);
    EXPECT_EQ(read.x, 300);
    EXPECT_EQ(read.y, 150);
  }
  const Resolution& out = last.metadata.resolution;
  ASSERT_TRUE(out.given());
  EXPECT_NEAR(perInch(out, out.x), 300, 0.02);
  // After PNG the vertical value is 59.06 * 2.54 = 150.0124, so the tolerance of 0.02 has to allow
  // for its rounding.
  EXPECT_NEAR(perInch(out, out.y), 150, 0.02);
  if (c.out == FileFormat::jpeg) {  // whole numbers, in the unit that holds them best
    // Coming from PNG, 118.11 and 59.06 a centimetre would have to become 118 and 59, which is
    // 299.72 and 149.86 an inch. Taken as inches they round to 300 and 150, much closer to what
    // was read.
    EXPECT_EQ(out.unit, Resolution::Unit::inch);
    EXPECT_EQ(out.x, 300);
    EXPECT_EQ(out.y, 150);
  }
  if (c.in != FileFormat::jpeg && c.out != FileFormat::jpeg) {
    EXPECT_EQ(last.samples, v.samples);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MetadataTravels,
    ::testing::Values(MetadataCase{"png_to_png", FileFormat::png, FileFormat::png, 3},
                      MetadataCase{"png_to_jpeg", FileFormat::png, FileFormat::jpeg, 3},
                      MetadataCase{"png_to_tiff", FileFormat::png, FileFormat::tiff, 3},
                      MetadataCase{"jpeg_to_png", FileFormat::jpeg, FileFormat::png, 3},
                      MetadataCase{"jpeg_to_jpeg", FileFormat::jpeg, FileFormat::jpeg, 3},
                      MetadataCase{"jpeg_to_tiff", FileFormat::jpeg, FileFormat::tiff, 3},
                      MetadataCase{"tiff_to_png", FileFormat::tiff, FileFormat::png, 3},
                      MetadataCase{"tiff_to_jpeg", FileFormat::tiff, FileFormat::jpeg, 3},
                      MetadataCase{"tiff_to_tiff", FileFormat::tiff, FileFormat::tiff, 3},
                      MetadataCase{"grey_png_to_jpeg", FileFormat::png, FileFormat::jpeg, 1},
                      MetadataCase{"grey_jpeg_to_png", FileFormat::jpeg, FileFormat::png, 1},
                      MetadataCase{"grey_alpha_tiff_to_png", FileFormat::tiff, FileFormat::png, 2},
                      MetadataCase{"tiff_volume_to_tiff", FileFormat::tiff, FileFormat::tiff, 3, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The first occurrence of `what` in bytes, which must be there.
std::size_t find(const std::string& bytes, const std::string& what) {
  const std::size_t at = bytes.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  // A missing text is recorded as a failure, and 0 is returned so that the callers, which go on to
  // patch the bytes there, stay inside the string.
  return at == std::string::npos ? 0 : at;
}

// `change` works on the metadata before encoding, for what a format cannot hold; `corrupt` works
// on the encoded bytes, for damage that only a reader meets. Either may be empty, and the case of
// a colour profile on a grey image needs neither.
struct DroppedCase {
  const char* name;
  FileFormat format;
  int channels;
  std::function<void(Metadata&)> change;      // from a profile, EXIF and 300 x 150 dpi
  std::function<void(std::string&)> corrupt;  // the file's bytes, when set
  const char* warning;
  bool icc, exif, resolution;  // what comes back unchanged; the rest is gone
};
std::ostream& operator<<(std::ostream& out, const DroppedCase& c) { return out << c.name; }

class DroppedMetadata : public ::testing::TestWithParam<DroppedCase> {};

// Metadata that is damaged, beyond the bound, or more than the format can
// hold is left out with one clear warning, and the rest of the file, the
// other metadata included, is read as ever.
TEST_P(DroppedMetadata, IsLeftOutWithAWarningAndTheRestKept) {
  const DroppedCase& c = GetParam();
  Raster v = makeVolume(SampleType::u8, c.channels, 1);
  v.metadata.icc = fixtures::iccProfile("RGB ");
  // TIFF gives EXIF back as a block of its own making.
  v.metadata.exif = c.format == FileFormat::tiff ? detail::exifBlock(*detail::parseExif(fixtures::photoExif(3)))
                                                 : fixtures::cameraExif(3);
  v.metadata.resolution = {Resolution::Unit::inch, 300, 150};
  if (c.change) c.change(v.metadata);
  Warnings warnings;
  std::string bytes = detail::encodeImage(v, c.format, {}, warnings.warn());
  if (c.corrupt) c.corrupt(bytes);
  const Raster read = detail::readImageBytes(bytes, kDefaultMaxPixels, {}, warnings.warn());
  // Encoding and decoding together must give exactly one warning: what the writer left out may not
  // be reported again by the reader.
  ASSERT_EQ(warnings.messages.size(), 1u) << warnings.all();
  EXPECT_NE(warnings.messages[0].find(c.warning), std::string::npos) << warnings.messages[0];
  // Compared with the metadata after `change`, so whatever is marked as kept has to come back
  // whole, and the rest as an empty string.
  EXPECT_EQ(read.metadata.icc, c.icc ? v.metadata.icc : "");
  EXPECT_EQ(read.metadata.exif, c.exif ? v.metadata.exif : "");
  EXPECT_EQ(read.metadata.resolution.given(), c.resolution);
  if (c.format != FileFormat::jpeg) {
    EXPECT_EQ(read.samples, v.samples);
  }
}

// The sizes in the messages follow from the fixtures: the profile has 164 bytes besides its
// filling and the camera's block 102, so 9000000 gives 9000164 and 70000 gives 70102. The first
// case is one byte over the bound of 16777216. JPEG's 65527 is the 65535 a segment can count, less
// 2 bytes of length and 6 of "Exif\0\0".
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedMetadata,
    ::testing::Values(
        DroppedCase{"tiff_profile_beyond_the_bound", FileFormat::tiff, 3,
                    [](Metadata& m) { m.icc = fixtures::iccProfile("RGB ", kMaxMetadataBytes + 1 - 164); },
                    nullptr, "the ICC profile of 16777217 bytes is not kept: larch keeps at most 16777216",
                    false, true, true},
        DroppedCase{"tiff_exif_beyond_the_bound", FileFormat::tiff, 3,
                    [](Metadata& m) {
                      // The text alone is as long as the bound, so the block around it goes
                      // beyond.
                      m.exif = fixtures::exifOf({fixtures::exifAscii(0x010E, std::string(kMaxMetadataBytes, 'a'))}, {});
                    },
                    nullptr, "bytes is not kept: larch keeps at most 16777216", true, false, true},
        DroppedCase{"png_profile_beyond_libpng", FileFormat::png, 3,
                    [](Metadata& m) { m.icc = fixtures::iccProfile("RGB ", 9000000); }, nullptr,
                    "the ICC profile of 9000164 bytes is not kept: PNG readers take at most 8000000", false, true,
                    true},
        DroppedCase{"png_exif_beyond_libpng", FileFormat::png, 3,
                    [](Metadata& m) { m.exif = fixtures::cameraExif(3, 8000000); }, nullptr,
                    "the EXIF block of 8000102 bytes is not kept: PNG readers take at most 8000000", true, false,
                    true},
        DroppedCase{"png_colour_profile_on_grey", FileFormat::png, 1, nullptr, nullptr,
                    "the ICC profile is not kept: PNG does not take it", false, true, true},
        DroppedCase{"png_zero_resolution", FileFormat::png, 3, nullptr,
                    [](std::string& bytes) {
                      // The position of the chunk's type. Nine bytes of data follow it, beginning
                      // with the four of the horizontal resolution, so the checksum is at + 13 and
                      // covers the 13 bytes before it. It is computed again so that the zero is
                      // what the reader objects to, and not the checksum.
                      const std::size_t at = find(bytes, "pHYs");
                      bytes.replace(at + 4, 4, std::string(4, '\0'));
                      bytes.replace(at + 13, 4, be32(crc(bytes.substr(at, 13))));
                    },
                    "the resolution is not kept: it is damaged", true, true, false},
        DroppedCase{"png_resolution_beyond_phys", FileFormat::png, 3,
                    [](Metadata& m) { m.resolution = {Resolution::Unit::inch, 1e9, 1e9}; }, nullptr,
                    "the resolution of 1e+09 x 1e+09 pixels an inch is not kept", true, true, false},
        DroppedCase{"jpeg_exif_beyond_app1", FileFormat::jpeg, 3,
                    [](Metadata& m) { m.exif = fixtures::cameraExif(3, 70000); }, nullptr,
                    "the EXIF block of 70102 bytes is not kept: a JPEG file holds at most 65527", true, false,
                    true},
        DroppedCase{"jpeg_exif_without_tiff_header", FileFormat::jpeg, 3, nullptr,
                    [](std::string& bytes) { bytes[find(bytes, std::string("Exif\0\0II", 8)) + 6] = 'X'; },
                    "the EXIF block is not kept: it is damaged", true, false, true},
        DroppedCase{"jpeg_profile_markers_out_of_order", FileFormat::jpeg, 3, nullptr,
                    [](std::string& bytes) { bytes[find(bytes, std::string("ICC_PROFILE\0", 12)) + 12] = 2; },
                    "the ICC profile is not kept: it is damaged", false, true, true},
        DroppedCase{"jpeg_resolution_beyond_jfif", FileFormat::jpeg, 3,
                    [](Metadata& m) { m.resolution = {Resolution::Unit::none, 100000, 1}; }, nullptr,
                    "the resolution of 100000 x 1 (a ratio) is not kept: JPEG holds 1 to 65535", true, true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The JFIF density as encoders write it: a unit and two values, where "no
// unit" with zeros or equal values says nothing and is no fault.
TEST(Resolution, JfifDensityWithoutMeaningIsNoWarning) {
  const struct {
    char unit, x, y;
    bool given, warned;
  } cases[] = {{0, 0, 0, false, false}, {0, 1, 1, false, false}, {0, 2, 1, true, false},
               {1, 0, 0, false, true},  {2, 72, 0, false, true}, {1, 72, 72, true, false},
               {3, 72, 72, false, true}};
  const std::string plain = detail::encodeImage(makeVolume(SampleType::u8, 1, 1), FileFormat::jpeg, {});
  for (const auto& c : cases) {
    std::string bytes = plain;
    // Five bytes of name and two of version lie before the density. Its five bytes are the unit
    // and two 16-bit values with the high byte first, overwritten in place so that the rest of the
    // file does not move.
    const std::size_t at = find(bytes, std::string("JFIF\0", 5)) + 7;  // after the version
    bytes.replace(at, 5, std::string{c.unit, 0, c.x, 0, c.y});
    Warnings warnings;
    const Raster read = detail::readImageBytes(bytes, kDefaultMaxPixels, {}, warnings.warn());
    // A ratio of 2 to 1 is worth keeping even without a unit. A zero beside a real unit, or the
    // undefined unit 3, is damage and gives a warning.
    EXPECT_EQ(read.metadata.resolution.given(), c.given) << int(c.unit) << " " << int(c.x) << " " << int(c.y);
    EXPECT_EQ(warnings.messages.size(), c.warned ? 1u : 0u) << warnings.all();
  }
}

// The photograph's block with `image` and `exif` fields put in: each takes
// the place of the photograph's field of its tag, or joins in tag order.
std::string photoWith(const std::vector<fixtures::ExifField>& image, const std::vector<fixtures::ExifField>& exif) {
  // Puts a field before the first one with a larger tag, or at the end, because the entries of a
  // TIFF directory are in ascending order. The resolution 0x011A, for instance, goes between
  // Orientation (0x0112) and DateTime (0x0132). A field with the same tag is replaced, so no tag
  // appears twice.
  auto merged = [](std::vector<fixtures::ExifField> fields, const std::vector<fixtures::ExifField>& extra) {
    for (const fixtures::ExifField& f : extra) {
      auto at = std::find_if(fields.begin(), fields.end(), [&](const fixtures::ExifField& g) { return g.tag >= f.tag; });
      if (at != fields.end() && at->tag == f.tag) *at = f;
      else fields.insert(at, f);
    }
    return fields;
  };
  return fixtures::exifOf(merged(fixtures::photoImageFields(6), image), merged(fixtures::photoExifFields(), exif));
}

struct BlockCase {
  const char* name;
  std::string block;
  bool readable;
  std::vector<std::string> gone;  // the photograph's tags that are not read ("IFD0 0x010F")
  const char* left;               // what the parse names as left out, or nullptr
};

// An EXIF block is taken apart in either byte order, each offset checked:
// what lies beyond the block is left out and named, the rest kept, and a
// block without a readable IFD0 is no block. Put together again, it holds
// the same tags.
TEST(Exif, BlockIsTakenApartWithEveryOffsetChecked) {
  const std::string photo = fixtures::photoExif(6);
  // IFD0 at 8: the count, then Make, Model, Orientation, DateTime and the
  // EXIF pointer at 10 + 12 k, then the next IFD's offset.
  auto changed = [&](std::size_t at, const std::string& bytes) { return std::string(photo).replace(at, bytes.size(), bytes); };
  // The patched positions follow from entries of 12 bytes starting at 10: tag, type at + 2, count
  // at + 4, value at + 8. So 18 is where Make's text lies, 24 the type of Model, 66 the EXIF
  // directory's offset and 70 the offset of the next IFD. For "thumbnail" an offset that is not
  // zero is enough, and "ifd0_beyond" leaves one byte where the count needs two.
  const BlockCase cases[] = {
      {"little_endian", photo, true, {}, nullptr},
      {"big_endian", fixtures::photoExif(6, true), true, {}, nullptr},
      {"put_together_again", detail::exifBlock(*detail::parseExif(fixtures::photoExif(6, true))), true, {}, nullptr},
      {"gps_directory", photoWith({fixtures::exifLong(0x8825, 26)}, {}), true, {}, "the GPS directory"},
      {"thumbnail", changed(70, le32(8)), true, {}, "the thumbnail (IFD1)"},
      {"exif_directory_beyond",
       changed(66, le32(0xFFFFFF00)),
       true,
       {"EXIF 0x829A", "EXIF 0x829D", "EXIF 0x8827", "EXIF 0x9000", "EXIF 0x9003", "EXIF 0x9204", "EXIF 0x927C",
        "EXIF 0xA432"},
       "the EXIF directory (it lies beyond the block)"},
      {"values_beyond", changed(18, le32(0x7FFFFFFF)), true, {"IFD0 0x010F"},
       "tag 0x010F (its values lie beyond the block)"},
      {"unknown_type", changed(24, le16(0)), true, {"IFD0 0x0110"}, "tag 0x0110 (of type 0)"},
      {"not_tiff", changed(0, "XX"), false, {}, nullptr},
      {"ifd0_beyond", changed(4, le32(photo.size() - 1)), false, {}, nullptr},
      {"entries_beyond", changed(8, le16(0xFFFF)), false, {}, nullptr},
      {"cut_in_the_header", photo.substr(0, 7), false, {}, nullptr},
  };
  for (const BlockCase& c : cases) {
    if (!c.readable) {
      EXPECT_FALSE(detail::parseExif(c.block)) << c.name;
      continue;
    }
    std::map<std::string, std::string> expected = exifTags(photo);
    // That erase removes exactly one entry also checks the case itself: a mistyped tag would
    // otherwise go unnoticed.
    for (const std::string& tag : c.gone) EXPECT_EQ(expected.erase(tag), 1u) << c.name << " " << tag;
    if (c.left) expected[std::string("left: ") + c.left] = "";
    EXPECT_EQ(exifTags(c.block), expected) << c.name;
  }
  // The cases compare blocks with the photograph's own tags as parsed. This ties that parse to
  // known values, so that a mistake common to both sides does show.
  expectPhotoTags(photo, 6);
}

struct LeftOutCase {
  const char* name;
  std::vector<fixtures::ExifField> image, exif;  // put into the photograph's
  const char* warning;                           // nullptr: none
  std::vector<std::string> gone;                 // the block's tags that do not come back
};
std::ostream& operator<<(std::ostream& out, const LeftOutCase& c) { return out << c.name; }

class ExifIntoTiff : public ::testing::TestWithParam<LeftOutCase> {};

// A block written as TIFF keeps every tag libtiff holds in the form the
// block gives; a tag libtiff does not know, one of another type or count,
// or a directory of offsets is left out with one warning naming it. The
// tags that describe how the block's own file was stored (its size, a
// description of its pages' layout) are the writer's to set and are passed
// over without a word.
TEST_P(ExifIntoTiff, LeavesOutWhatTiffCannotHoldWithOneWarning) {
  const LeftOutCase& c = GetParam();
  Raster v = makeVolume(SampleType::u8, 3, 1);
  v.metadata.exif = photoWith(c.image, c.exif);
  Warnings warnings;
  const Raster read = encodedAndRead(v, FileFormat::tiff, warnings);
  if (c.warning) {
    ASSERT_EQ(warnings.messages.size(), 1u) << warnings.all();
    EXPECT_EQ(warnings.messages[0], c.warning);
  } else {
    EXPECT_EQ(warnings.messages.size(), 0u) << warnings.all();
  }
  // The expectation is the original block's tags less those named in the case. The reader's block
  // is thus checked for tags that were lost and for ones that were added or altered.
  std::map<std::string, std::string> expected = exifTags(v.metadata.exif);
  for (const std::string& tag : c.gone) EXPECT_EQ(expected.erase(tag), 1u) << tag;
  EXPECT_EQ(exifTags(read.metadata.exif), expected);
  expectSameImage(read, v);
}

// The messages count as EXIF does: "2026:12:25" is 10 characters and a closing zero, hence 11
// values where 20 belong, and 70000 does not fit a SHORT, which ends at 65535. In
// "structure_is_the_writers" the block claims 4000 x 3000 pixels, which would be false for the 7 x
// 5 image written, so the tags are dropped without a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExifIntoTiff,
    ::testing::Values(
        LeftOutCase{"unknown_image_tag", {fixtures::exifUndefined(0xC4A5, "PrintIM")}, {},
                    "the EXIF block is kept but for 1 part: tag 0xC4A5 (unknown to libtiff)", {"IFD0 0xC4A5"}},
        LeftOutCase{"unknown_exif_tag", {}, {fixtures::exifShort(0xEEEE, 1)},
                    "the EXIF block is kept but for 1 part: tag 0xEEEE (unknown to libtiff)", {"EXIF 0xEEEE"}},
        LeftOutCase{"image_tag_of_another_page", {fixtures::exifAscii(0x011D, "page one")}, {},
                    "the EXIF block is kept but for 1 part: PageName (not kept on a TIFF page)", {"IFD0 0x011D"}},
        LeftOutCase{"rational_as_short", {}, {fixtures::exifShort(0x829A, 8)},
                    "the EXIF block is kept but for 1 part: ExposureTime (SHORT, where TIFF has RATIONAL)",
                    {"EXIF 0x829A"}},
        LeftOutCase{"short_as_text", {}, {fixtures::exifAscii(0x8827, "400")},
                    "the EXIF block is kept but for 1 part: ISOSpeedRatings (ASCII, where TIFF has SHORT)",
                    {"EXIF 0x8827"}},
        LeftOutCase{"short_beyond_its_width", {}, {fixtures::exifLong(0x8827, 70000)},
                    "the EXIF block is kept but for 1 part: ISOSpeedRatings (a value beyond SHORT)",
                    {"EXIF 0x8827"}},
        LeftOutCase{"another_count", {}, {fixtures::exifUndefined(0x9000, "023")},
                    "the EXIF block is kept but for 1 part: ExifVersion (3 values, where TIFF has 4)",
                    {"EXIF 0x9000"}},
        LeftOutCase{"text_of_another_length", {}, {fixtures::exifAscii(0x9003, "2026:12:25")},
                    "the EXIF block is kept but for 1 part: DateTimeOriginal (11 values, where TIFF has 20)",
                    {"EXIF 0x9003"}},
        LeftOutCase{"maker_note_beyond_libtiff", {}, {fixtures::exifUndefined(0x927C, std::string(70000, 'm'))},
                    "the EXIF block is kept but for 1 part: MakerNote (70000 values, where TIFF holds at most 65535)",
                    {"EXIF 0x927C"}},
        LeftOutCase{"zero_denominator", {}, {fixtures::exifRational(0x829D, 14, 0)},
                    "the EXIF block is kept but for 1 part: FNumber (a zero denominator)", {"EXIF 0x829D"}},
        LeftOutCase{"orientation_out_of_range", {fixtures::exifShort(0x0112, 0)}, {},
                    "the EXIF block is kept but for 1 part: Orientation (0, not 1 to 8)", {"IFD0 0x0112"}},
        // Not an orientation to the reader of the image it came from either.
        LeftOutCase{"orientation_as_long", {fixtures::exifLong(0x0112, 6)}, {},
                    "the EXIF block is kept but for 1 part: Orientation (LONG, where TIFF has SHORT)",
                    {"IFD0 0x0112"}},
        LeftOutCase{"gps_directory", {fixtures::exifLong(0x8825, 26)}, {},
                    "the EXIF block is kept but for 1 part: the GPS directory", {"left: the GPS directory"}},
        LeftOutCase{"two_at_once", {fixtures::exifUndefined(0xC4A5, "PrintIM")}, {fixtures::exifShort(0x829A, 8)},
                    "the EXIF block is kept but for 2 parts: ExposureTime (SHORT, where TIFF has RATIONAL), "
                    "tag 0xC4A5 (unknown to libtiff)",
                    {"EXIF 0x829A", "IFD0 0xC4A5"}},
        LeftOutCase{"structure_is_the_writers",
                    {fixtures::exifLong(0x0100, 4000), fixtures::exifLong(0x0101, 3000),
                     fixtures::exifRational(0x011A, 72, 1), fixtures::exifShort(0x0213, 1)},
                    {},
                    nullptr,
                    {"IFD0 0x0100", "IFD0 0x0101", "IFD0 0x011A", "IFD0 0x0213"}},
        LeftOutCase{"layout_description_is_the_writers", {fixtures::exifAscii(0x010E, "{\"shape\": [3, 5, 7]}")}, {},
                    nullptr, {"IFD0 0x010E"}},
        LeftOutCase{"caption_is_kept", {fixtures::exifAscii(0x010E, "A larch in winter")}, {}, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A TIFF whose EXIF directory another program wrote (after the page, the
// page rewritten to point at it) gives its tags as a block that PNG and
// JPEG carry whole, and that TIFF writes again as an EXIF directory libtiff
// reads.
TEST_F(ImageFiles, TiffExifDirectoryIsReadAndWrittenAgain) {
  const fs::path in = dir_ / "in.tif";
  {
    TIFF* t = TIFFOpen(in.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_MAKE, "Other Camera");
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT);
    // Reserves the entry for the EXIF directory in the page; its true offset is not known until
    // that directory has been written.
    TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{0});
    const unsigned char row[4] = {10, 20, 30, 40};
    for (std::uint32_t y = 0; y < 3; ++y) ASSERT_GE(TIFFWriteScanline(t, const_cast<unsigned char*>(row), y, 0), 0);
    // The order matters to libtiff. The page is written first, then TIFFCreateEXIFDirectory starts
    // an empty directory in its place, TIFFWriteCustomDirectory stores that and tells its offset,
    // and TIFFSetDirectory goes back to the page. There the offset is filled in, and TIFFClose
    // writes the changed page out.
    ASSERT_TRUE(TIFFWriteDirectory(t));
    ASSERT_EQ(TIFFCreateEXIFDirectory(t), 0);
    TIFFSetField(t, EXIFTAG_EXPOSURETIME, 1.0 / 250);
    TIFFSetField(t, EXIFTAG_FNUMBER, 4.0);
    const std::uint16_t iso[] = {800};
    TIFFSetField(t, EXIFTAG_ISOSPEEDRATINGS, 1, iso);
    TIFFSetField(t, EXIFTAG_DATETIMEORIGINAL, "2026:12:24 18:00:00");
    std::uint64_t exifAt = 0;
    ASSERT_TRUE(TIFFWriteCustomDirectory(t, &exifAt));
    ASSERT_TRUE(TIFFSetDirectory(t, 0));
    TIFFSetField(t, TIFFTAG_EXIFIFD, exifAt);
    TIFFClose(t);
  }
  Warnings warnings;
  const Raster read = readImage(in.string(), kDefaultMaxPixels, {}, warnings.warn());
  EXPECT_EQ(warnings.messages.size(), 0u) << warnings.all();
  EXPECT_EQ(read.samples, (std::vector<std::uint16_t>{10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}));
  const std::map<std::string, std::string> tags = exifTags(read.metadata.exif);
  // The page's size, depth and photometric tags are not in the list: they describe how the image
  // is stored and do not belong in the block. ORIENTATION_BOTRIGHT is 3.
  const std::map<std::string, std::string> expected = {
      {"IFD0 0x010F", "ASCII Other Camera"}, {"IFD0 0x0112", "SHORT 3"},
      {"EXIF 0x829A", "RATIONAL 1/250"},     {"EXIF 0x829D", "RATIONAL 4/1"},
      {"EXIF 0x8827", "SHORT 800"},          {"EXIF 0x9003", "ASCII 2026:12:24 18:00:00"}};
  EXPECT_EQ(tags, expected);
  for (const FileFormat format : {FileFormat::png, FileFormat::jpeg}) {
    EXPECT_EQ(encodedAndRead(read, format, warnings).metadata.exif, read.metadata.exif) << formatName(format);
  }

  const fs::path out = dir_ / "out.tif";
  writeImage(out.string(), read, FileFormat::tiff, {}, warnings.warn());
  EXPECT_EQ(warnings.messages.size(), 0u) << warnings.all();
  // The output is opened with libtiff itself, so the check does not depend on the reader that the
  // rest of this test uses.
  TIFF* t = TIFFOpen(out.c_str(), "r");
  ASSERT_TRUE(t);
  // libtiff returns a pointer into its own storage, valid while the page's directory is the
  // current one. The text is therefore compared before TIFFReadEXIFDirectory makes the EXIF
  // directory current, and the date before TIFFClose.
  char* make = nullptr;
  std::uint16_t orientation = 0;
  std::uint64_t exifAt = 0;
  EXPECT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &make) && make && std::string(make) == "Other Camera");
  EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation) && orientation == ORIENTATION_BOTRIGHT);
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifAt));
  ASSERT_TRUE(TIFFReadEXIFDirectory(t, exifAt));
  float exposure = 0, fNumber = 0;
  std::uint16_t count = 0;
  std::uint16_t* speeds = nullptr;
  char* taken = nullptr;
  EXPECT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
  EXPECT_EQ(exposure, 1.0f / 250);
  EXPECT_TRUE(TIFFGetField(t, EXIFTAG_FNUMBER, &fNumber));
  EXPECT_EQ(fNumber, 4.0f);
  ASSERT_TRUE(TIFFGetField(t, EXIFTAG_ISOSPEEDRATINGS, &count, &speeds));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(speeds[0], 800);
  EXPECT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &taken) && taken &&
              std::string(taken) == "2026:12:24 18:00:00");
  TIFFClose(t);
}

struct DamagedDirectoryCase {
  const char* name;
  std::uint32_t at;       // the EXIF directory's offset
  std::string directory;  // appended after the page's data, at kAfterData
  const char* warning;    // how the one warning begins
  // An empty map means that no EXIF may come back at all.
  std::map<std::string, std::string> tags;  // what is kept
};

// A TIFF's EXIF directory that cannot be read, or that holds no tag of
// EXIF's, is dropped with a warning, and so is a tag that libtiff passes
// over; the image is read as ever.
// A block whose IFD0 claims more entries than it holds cannot be taken
// apart, but the orientation it gives before it runs out still reaches the
// TIFF file; a block that gives none leaves nothing.
TEST(Exif, ADamagedBlockIntoTiffKeepsItsOrientation) {
  // In the camera's block the directory starts at 8 with its count, and the orientation's entry
  // comes first, at 10. With the count set to 65535 the entries would need 786420 bytes, so 40
  // bytes cannot hold them, but the first entry is still complete.
  std::string cut = fixtures::cameraExif(5).substr(0, 40);
  cut.replace(8, 2, std::string("\xFF\xFF", 2));  // entries beyond the end
  std::string none = cut;
  // Byte 10 is the low half of the tag, so 0x0112 becomes 0x0100 and the block no longer gives an
  // orientation.
  none[10] = 0;  // the orientation's entry another tag's
  const struct {
    std::string exif;
    std::optional<int> orientation;
    const char* warning;
  } cases[] = {
      {cut, 5, "the EXIF block is not kept but for its orientation: it is damaged (its IFD0 lies beyond it)"},
      {none, std::nullopt, "the EXIF block is not kept: it is damaged (its IFD0 lies beyond it)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(detail::parseExif(c.exif));
    Raster v = makeVolume(SampleType::u8, 3, 1);
    v.metadata.exif = c.exif;
    Warnings warnings;
    const Raster read = encodedAndRead(v, FileFormat::tiff, warnings);
    // The block read back is one made from the TIFF file's tags and not the damaged original, so
    // its orientation is compared and not its bytes.
    EXPECT_EQ(detail::exifOrientation(read.metadata.exif), c.orientation);
    if (!c.orientation) {
      EXPECT_EQ(read.metadata.exif, "");
    }
    ASSERT_EQ(warnings.messages.size(), 1u) << warnings.all();
    EXPECT_EQ(warnings.messages[0], c.warning);
    expectSameImage(read, v);
  }
}

TEST(Exif, DamagedTiffExifDirectoryIsDroppedWithAWarning) {
  // After the page's IFD of nine entries and its 16 bytes of data.
  constexpr std::uint32_t kAfterData = 8 + 2 + 9 * 12 + 4 + 16;
  // ISOSpeedRatings of three values, ExifVersion of two (libtiff's has four).
  const std::string twoCounts = le16(2) + le16(0x8827) + le16(3) + le32(3) + le32(kAfterData + 30) + le16(0x9000) +
                                le16(7) + le32(2) + std::string("02\0\0", 4) + le32(0) + le16(100) + le16(200) +
                                le16(300);
  // In the second case kAtData makes the directory's offset that of the pixel data, whose first
  // two bytes, 0x1111, read as 4369 entries. In the third, offset 8 is the page's own directory,
  // whose nine tags are then all named as left out. In the last, three SHORT values do not fit the
  // four bytes of an entry and lie 30 bytes into the directory, after its count, two entries and
  // closing offset.
  const DamagedDirectoryCase cases[] = {
      {"beyond_the_file", 0x7FFFFFF0, "", "the EXIF directory is not kept: it is damaged", {}},
      {"entries_beyond_the_file", kAtData, "", "the EXIF directory is not kept: it is damaged", {}},
      {"the_page_itself", 8, "", "EXIF is kept but for 9 parts: tag 0x0100 (unknown to libtiff), tag 0x0101", {}},
      {"a_tag_of_another_count", kAfterData, twoCounts,
       "EXIF is kept but for 1 part: incorrect count for field \"ExifVersion\" (2, expecting 4)",
       {{"EXIF 0x8827", "SHORT 100 200 300"}}},
  };
  for (const DamagedDirectoryCase& c : cases) {
    // Nine entries, the number kAfterData is computed from; adding one here moves the appended
    // directory by 12 bytes.
    const std::string bytes = claimingTiff({{256, 4, 4}, {257, 4, 4}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                                            {273, 4, kAtData}, {278, 4, 4}, {279, 4, 16}, {34665, 4, c.at}}) +
                              c.directory;
    Warnings warnings;
    const Raster read = detail::readImageBytes(bytes, kDefaultMaxPixels, {}, warnings.warn());
    EXPECT_EQ(read.samples, std::vector<std::uint16_t>(16, 0x11)) << c.name;
    // The image has to be intact in every case, while the EXIF is either absent or reduced to the
    // tags the case lists.
    if (c.tags.empty()) EXPECT_EQ(read.metadata.exif, "") << c.name;
    else EXPECT_EQ(exifTags(read.metadata.exif), c.tags) << c.name;
    ASSERT_EQ(warnings.messages.size(), 1u) << c.name << "\n" << warnings.all();
    // A search that may only match at position 0, so it tests how the message begins. The rest of
    // the text may come from libtiff or go on naming tags.
    EXPECT_EQ(warnings.messages[0].rfind(c.warning, 0), 0u) << c.name << "\n" << warnings.messages[0];
  }
}

TEST(Exif, OrientationIsReadWithEveryOffsetChecked) {
  std::string far = fixtures::cameraExif(5);
  // The offset 0xFFFFFFF0 is so close to 2^32 that adding 16 to it in 32 bits gives 0. A check
  // that adds before it compares could then take it for one inside the block.
  far.replace(4, 4, std::string("\xF0\xFF\xFF\xFF", 4));  // IFD0 beyond the end
  std::string many = fixtures::cameraExif(5).substr(0, 40);
  many.replace(8, 2, std::string("\xFF\xFF", 2));  // entries beyond the end
  many[10] = 0;  // the orientation's entry another tag's
  std::string longs = fixtures::cameraExif(5);
  // Eight bytes of header, two of count and two of tag come before the type.
  longs[8 + 2 + 2] = 4;  // LONG instead of SHORT
  const struct {
    const char* name;
    std::string exif;
    std::optional<int> orientation;
  } cases[] = {
      {"camera", fixtures::cameraExif(5), 5},
      {"camera with a long maker note", fixtures::cameraExif(8, 1000), 8},
      {"the smallest", fixtures::orientationExif(2), 2},
      {"empty", "", std::nullopt},
      {"not TIFF", "XX*\0\x08\0\0\0", std::nullopt},
      {"cut in the header", fixtures::cameraExif(5).substr(0, 7), std::nullopt},
      {"cut in the entry", fixtures::cameraExif(5).substr(0, 20), std::nullopt},
      {"IFD0 beyond the end", far, std::nullopt},
      {"entries beyond the end", many, std::nullopt},
      {"LONG", longs, std::nullopt},
      {"orientation 9", fixtures::cameraExif(9), std::nullopt},
      {"orientation 0", fixtures::cameraExif(0), std::nullopt},
  };
  // "cut in the entry" keeps 20 bytes, while the first entry runs from 10 to 21. The optional must
  // be empty for it, for offsets beyond the end, and for the values 0 and 9 on either side of the
  // valid 1 to 8.
  for (const auto& c : cases) EXPECT_EQ(detail::exifOrientation(c.exif), c.orientation) << c.name;
  for (int o = 1; o <= 8; ++o) EXPECT_EQ(detail::exifOrientation(fixtures::orientationExif(o)), o);
}

// Made grey, an image keeps its EXIF and resolution, and its profile only
// when it describes grey.
TEST(ImageFormats, ToGreyKeepsTheMetadataButAColourProfile) {
  for (const char* space : {"RGB ", "GRAY"}) {
    Raster rgb = makeVolume(SampleType::u8, 3, 1, 3, 2);
    rgb.metadata.icc = fixtures::iccProfile(space);
    rgb.metadata.exif = fixtures::cameraExif(6);
    rgb.metadata.resolution = {Resolution::Unit::centimetre, 40, 40};
    Warnings warnings;
    const Raster grey = toGrey(rgb, warnings.warn());
    // An RGB profile says nothing about grey samples and goes with one warning; a GRAY one stays
    // without a word.
    const bool colour = std::string(space) == "RGB ";
    EXPECT_EQ(grey.metadata.icc, colour ? "" : rgb.metadata.icc) << space;
    EXPECT_EQ(warnings.messages.size(), colour ? 1u : 0u) << warnings.all();
    EXPECT_EQ(grey.metadata.exif, rgb.metadata.exif);
    EXPECT_EQ(grey.metadata.resolution.x, 40);
    EXPECT_EQ(grey.metadata.resolution.unit, Resolution::Unit::centimetre);
  }
}

// ----------------------------------------------------- standard streams

// Runs f in a child whose standard output is a pipe; returns what it wrote.
std::string captureStdout(const std::function<void()>& f) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child keeps one end only: its standard output is now the pipe, and the two original
    // descriptors are closed.
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    try {
      f();
    } catch (...) {
      // Both ways out use _exit, so the child neither runs the rest of the tests nor writes out
      // buffers copied from its parent. The status tells the parent whether f threw.
      _exit(1);
    }
    _exit(0);
  }
  // While the parent held this end open, its own reads would never come to an end of input.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // The pipe is emptied before waiting for the child. The other way round, a child with more
  // output than the pipe holds would wait for a reader and the parent for the child.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST_F(ImageFiles, DashWritesStandardOutputAndReadsStandardInput) {
  for (FileFormat format : {FileFormat::png, FileFormat::tiff, FileFormat::jpeg}) {
    const Raster v = makeVolume(format == FileFormat::png ? SampleType::u16 : SampleType::u8,
                                format == FileFormat::jpeg ? 1 : 3, format == FileFormat::tiff ? 2 : 1);
    const std::string bytes = captureStdout([&] { writeImage("-", v, format); });
    // Standard output must receive exactly the bytes that the encoder makes in memory, with
    // nothing before or after them.
    EXPECT_EQ(bytes, detail::encodeImage(v, format, {})) << formatName(format);
    EXPECT_TRUE(temporaries(dir_).empty());
    EXPECT_FALSE(fs::exists(dir_ / "-"));

    // Standard input: format from the content, through a pipe that cannot seek.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The test process has one standard input for all its tests, so it is saved here and put back
    // after the read.
    const int savedStdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    // An image larger than the pipe's buffer makes write wait for the reader, so it runs in a
    // thread of its own. Closing the descriptor is what tells the reader that the input has ended.
    std::thread feeder([&] {
      ssize_t unused = write(fds[1], bytes.data(), bytes.size());
      (void)unused;
      close(fds[1]);
    });
    Raster back;
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined,
    // which ends the program, and would leave the pipe as standard input.
    EXPECT_NO_THROW(back = readImage("-", kDefaultMaxPixels));
    feeder.join();
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    EXPECT_EQ(back.format, format);
    if (format != FileFormat::jpeg) {
      expectSameImage(back, v);
    } else {
      EXPECT_EQ(back.samples.size(), v.samples.size());
    }
  }
}

// ----------------------------------------------------- bounded streams

// What reading standard input made of a stream that starts with `front` and
// goes on with zeros (up to 256 MiB, for a reader that would take them all),
// and how many bytes the stream got into the pipe before the reader let go.
struct Fed {
  std::string message;  // "read" when it was read
  std::uint64_t fed = 0;
};

Fed readEndlessInput(const std::string& front, std::uint64_t maxPixels) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int savedStdin = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  std::atomic<std::uint64_t> fed{0};
  std::thread feeder([&] {
    // A write into the abandoned pipe fails instead of ending the tests.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const std::string zeros(65536, '\0');
    std::size_t done = 0;
    // A write to a pipe may take only part of the bytes, so it goes on from where the last one
    // stopped. An error means that the reader has let go.
    while (done < front.size()) {
      const ssize_t n = write(fds[1], front.data() + done, front.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::uint64_t total = done;
    // Zeros follow only after the whole front, and end at 256 MiB, so a reader that never refuses
    // still comes to an end of the input.
    while (done == front.size() && total < (std::uint64_t{256} << 20)) {
      const ssize_t n = write(fds[1], zeros.data(), zeros.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    fed = total;
    close(fds[1]);
  });
  Fed result;
  try {
    readImage("-", maxPixels);
    result.message = "read";
  } catch (const ImageError& e) {
    result.message = e.what();
  }
  // Must come before the join. The feeder may be waiting in write for room in the pipe; once the
  // last reading end is gone, that write fails and the thread can finish.
  dup2(savedStdin, STDIN_FILENO);  // the pipe's last reader goes
  close(savedStdin);
  feeder.join();
  result.fed = fed;
  return result;
}

struct StreamCase {
  const char* name;
  std::function<std::string()> front;
  std::uint64_t maxPixels;
  const char* message;
  std::uint64_t mostRead;  // what the reader may take before it refuses
};
std::ostream& operator<<(std::ostream& out, const StreamCase& c) { return out << c.name; }

class EndlessInput : public ImageFiles, public ::testing::WithParamInterface<StreamCase> {};

// The pipe holds what the reader has not taken: 64 KiB, or what the system
// allows, well under a mebibyte.
constexpr std::uint64_t kPipeRoom = std::uint64_t{1} << 20;

TEST_P(EndlessInput, IsRefusedAfterNoMoreThanItsHeaderAllows) {
  const StreamCase& c = GetParam();
  const Fed got = readEndlessInput(c.front(), c.maxPixels);
  EXPECT_NE(got.message.find(c.message), std::string::npos) << got.message;
  // `fed` counts what went into the pipe, including bytes the reader never took. The pipe's
  // capacity is therefore allowed on top of the reader's own bound.
  EXPECT_LE(got.fed, c.mostRead + kPipeRoom);
  // The same bound holds for bytes already in memory, as the fuzz target reads them.
  std::string held = c.front();
  // Somewhat longer than the reader may take, so that it comes to its bound and not to the end of
  // the bytes.
  held.resize(c.mostRead + 4096, '\0');
  try {
    detail::readImageBytes(held, c.maxPixels);
    ADD_FAILURE() << "read from memory";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// The bounds are worked out from the image. An 8 x 8 grey PNG unpacks to 8 rows of 8 samples and a
// filter byte, 72 bytes, and may take four times that and the slack; the JPEG has 64 * 48 * 3 =
// 9216 bytes of samples. The TIFF's bound comes from the pixel limit and not from its own size, so
// that limit is set to 4096. The last case ends after 33 bytes, the signature and the header
// chunk, so the refusal needs nothing more.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndlessInput,
    ::testing::Values(
        StreamCase{"zeros", [] { return std::string(); }, kDefaultMaxPixels, "not a PNG, TIFF or JPEG image", 8},
        StreamCase{"png_header_then_zeros",
                   [] { return fixtures::pngBytes(8, 8, 8, 1, std::vector<std::uint16_t>(64, 9), false); },
                   kDefaultMaxPixels, "more than a PNG image of 8 x 8 pixels can take", kStreamSlack + 4 * 72},
        StreamCase{"jpeg_header_then_zeros", [] { return validJpeg(false).substr(0, 1000); }, kDefaultMaxPixels,
                   "more than a JPEG image of 64 x 48 pixels can take", kStreamSlack + 4 * 64 * 48 * 3},
        StreamCase{"tiff_then_zeros",
                   [] { return fixtures::tiffBytes(TiffLayout{}, [](int x, int y, int, int) { return x + y; }); },
                   4096, "more than a TIFF image within the limit of 4096 pixels (--max-pixels) can take",
                   kStreamSlack + 4 * kMostSampleBytes * 4096},
        StreamCase{"png_beyond_the_limit_then_zeros", [] { return claimingPng(46340, 46340).substr(0, 33); },
                   kDefaultMaxPixels, "46340 x 46340 pixels is more than the limit of 67108864", 65536}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------- writing the output

TEST_F(ImageFiles, SymlinkIsFollowedAndItsTargetReplaced) {
  fs::create_directories(file("real"));
  fs::create_directories(file("links"));
  const Raster old = makeVolume(SampleType::u8, 1, 1), now = makeVolume(SampleType::u16, 3, 1);
  writeImage(file("real/target.png").string(), old, FileFormat::png);
  // The target is relative to the folder of the link and not to the working directory. Writing
  // through chain.png goes by way of out.png to real/target.png, and both links have to be links
  // afterwards.
  fs::create_symlink("../real/target.png", file("links/out.png"));
  fs::create_symlink("out.png", file("links/chain.png"));
  writeImage(file("links/chain.png").string(), now, FileFormat::png);
  EXPECT_TRUE(fs::is_symlink(file("links/out.png")));
  EXPECT_TRUE(fs::is_symlink(file("links/chain.png")));
  expectSameImage(readImage(file("real/target.png").string(), kDefaultMaxPixels), now);
  // Both folders are searched, since a temporary file could have been left beside the target or
  // beside the link.
  EXPECT_TRUE(temporaries(file("real")).empty());
  EXPECT_TRUE(temporaries(file("links")).empty());

  // A link to a file not there yet makes the file.
  fs::create_symlink("../real/new.tif", file("links/new.tif"));
  writeImage(file("links/new.tif").string(), now, FileFormat::tiff);
  EXPECT_TRUE(fs::is_symlink(file("links/new.tif")));
  expectSameImage(readImage(file("real/new.tif").string(), kDefaultMaxPixels), now);
}

TEST_F(ImageFiles, ReplacedFileKeepsItsMode) {
  const Raster v = makeVolume(SampleType::u8, 1, 1);
  // The permissions, not the set-ID and sticky bits: new content does not
  // inherit them.
  for (mode_t mode : {0600, 0640, 0604, 0755, 04755, 02750, 01644}) {
    const fs::path out = file("m" + std::to_string(mode) + ".png");
    spit(out, "old");
    // spit creates the file with what the umask leaves, and chmod then sets the mode exactly,
    // including the bits above 0777.
    chmod(out.c_str(), mode);
    writeImage(out.string(), v, FileFormat::png);
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    // A file of mode 04755 is expected to come back as 0755, and one of 0640 unchanged.
    EXPECT_EQ(info.st_mode & 07777, mode & 0777) << std::oct << mode;
    expectSameImage(readImage(out.string(), kDefaultMaxPixels), v);
  }
  // A new file gets what the umask leaves.
  const mode_t old = umask(027);
  // The mode 0666 without the bits of 027 is 0640. The umask belongs to the whole process, so it
  // is put back before anything else is created.
  writeImage(file("new.png").string(), v, FileFormat::png);
  umask(old);
  struct stat info;
  ASSERT_EQ(stat(file("new.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ImageFiles, FifoIsWrittenDirectly) {
  for (FileFormat format : {FileFormat::png, FileFormat::tiff}) {
    const fs::path fifo = file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Raster v = makeVolume(SampleType::u16, 2, 1);
    std::string got;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader has to
    // run beside the write.
    std::thread reader([&] { got = slurp(fifo); });
    EXPECT_NO_THROW(writeImage(fifo.string(), v, format));
    reader.join();
    struct stat info;
    // lstat looks at the entry itself. Had the writer renamed a finished file over the name, a
    // regular file would be found here in place of the FIFO.
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    expectSameImage(detail::readImageBytes(got, kDefaultMaxPixels), v);
    EXPECT_TRUE(temporaries(dir_).empty());
    // The name has to be free again before the next format's mkfifo.
    fs::remove(fifo);
  }
}

// A copy of the null device in the scratch folder (made when the tests run
// as root), so that a fault would replace the copy and not the real one.
TEST_F(ImageFiles, DeviceIsWrittenDirectlyAndStaysADevice) {
  const fs::path device = file("null");
  // Device 1, 3 is the null device on Linux. Making a node for it needs privileges that an
  // ordinary run does not have, and then the test is skipped.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
  fs::create_symlink("null", file("link-to-null"));
  const Raster v = makeVolume(SampleType::u8, 3, 1);
  for (const char* name : {"null", "link-to-null"}) {
    EXPECT_NO_THROW(writeImage(file(name).string(), v, FileFormat::tiff));
    EXPECT_NO_THROW(writeImage(file(name).string(), v, FileFormat::png));
    struct stat info;
    ASSERT_EQ(stat(device.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << name;
    // Still a character device and still the same one, whether it was written by its own name or
    // through the link.
    EXPECT_EQ(info.st_rdev, makedev(1, 3));
  }
  EXPECT_TRUE(fs::is_symlink(file("link-to-null")));
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(ImageFiles, NamesUpToTheLongestFitTheirTemporary) {
  const Raster v = makeVolume(SampleType::u8, 1, 1);
  // The lengths include ".png" and go up to 255, the longest name that common Linux file systems
  // allow. A temporary name that merely adds to the output's would be too long for the last of
  // them, so near the limit it has to be formed differently.
  for (std::size_t length : {240u, 241u, 242u, 250u, 254u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    writeImage(file(name).string(), v, FileFormat::png);
    expectSameImage(readImage(file(name).string(), kDefaultMaxPixels), v);
    writeImage(file(name).string(), v, FileFormat::png);  // and over the existing one
    EXPECT_TRUE(temporaries(dir_).empty()) << length;
    fs::remove(file(name));
  }
}

TEST_F(ImageFiles, FailedWriteLeavesNoTemporaryAndKeepsTheOldFile) {
  Raster v = makeVolume(SampleType::u8, 1, 1);
  spit(file("keep.png"), "old");
  // 34 samples where 7 x 5 pixels need 35. The refusal must come before the existing file is
  // touched.
  v.samples.pop_back();  // not a whole image
  EXPECT_THROW(writeImage(file("keep.png").string(), v, FileFormat::png), ImageError);
  EXPECT_EQ(slurp(file("keep.png")), "old");
  // A folder in the way.
  fs::create_directories(file("folder.png"));
  // The image itself is in order here, so the failure comes from the place it should go to.
  EXPECT_THROW(writeImage(file("folder.png").string(), makeVolume(SampleType::u8, 1, 1), FileFormat::png), ImageError);
  EXPECT_TRUE(fs::is_directory(file("folder.png")));
  EXPECT_TRUE(temporaries(dir_).empty());
}

// A signal that ends the process during the write removes the temporary
// file and still ends the process by that signal.
struct SignalCase {
  const char* name;
  int signal;
};
std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

class SignalDuringWrite : public ImageFiles, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringWrite, RemovesTheTemporaryAndDiesOfTheSignal) {
  const int signal = GetParam().signal;
  const fs::path out = file("big.png");
  // Compressing 16-bit noise takes long enough to be caught in the act.
  Raster v = makeVolume(SampleType::u16, 3, 1, 1500, 1500);
  // A linear congruential generator, wrapping at 32 bits, of which the upper half is used. The
  // 1500 x 1500 x 3 samples make 13500000 bytes that deflate can hardly shorten, and being
  // computed from a fixed start they are the same in every run.
  std::uint32_t r = 1;
  for (std::uint16_t& s : v.samples) s = static_cast<std::uint16_t>((r = r * 1664525u + 1013904223u) >> 16);
  bool caught = false;
  // Whether the temporary file is seen in time depends on the scheduler, so a child that finished
  // first is followed by another, up to five in all.
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit noCore{0, 0};  // SIGQUIT and SIGXFSZ would leave one
      setrlimit(RLIMIT_CORE, &noCore);
      ::signal(signal, SIG_DFL);  // as a shell starts a program, whatever the test runner ignores
      try {
        writeImage(out.string(), v, FileFormat::png);
      } catch (...) {
        // A status of its own, so that a write that failed shows in the message as something other
        // than a death by the signal.
        _exit(3);
      }
      _exit(0);
    }
    const auto start = std::chrono::steady_clock::now();
    while (!caught && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      // The temporary file is the sign that the write has begun and that the writer has something
      // to clean up; the signal is sent at that moment and once only.
      if (!temporaries(dir_).empty()) {
        kill(pid, signal);
        caught = true;
      }
      int status = 0;
      if (!caught && waitpid(pid, &status, WNOHANG) == pid) break;  // finished first: try again
    }
    int status = 0;
    // Collects the child that was signalled. If the loop above already collected one that finished
    // first, this call finds no child and returns at once.
    waitpid(pid, &status, 0);
    if (!caught) {
      // Clears away the finished image, so that the check at the end, that no output exists,
      // speaks of the interrupted attempt.
      fs::remove(out);
      continue;
    }
    // The child must have died of the signal itself, not exited with a status, because that is how
    // a shell or a parent process learns of an interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
  }
  ASSERT_TRUE(caught) << "the write never showed its temporary file";
  EXPECT_TRUE(temporaries(dir_).empty());
  // Nothing may appear under the output's name either, since the write did not come to its end.
  EXPECT_FALSE(fs::exists(out));
}

// The default action of each of these signals is to end the process, which the child restores
// before it writes. SIGKILL is missing because no program can act on it.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalDuringWrite,
    ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP},
                      SignalCase{"SIGQUIT", SIGQUIT}, SignalCase{"SIGUSR1", SIGUSR1}, SignalCase{"SIGUSR2", SIGUSR2},
                      SignalCase{"SIGALRM", SIGALRM}, SignalCase{"SIGPIPE", SIGPIPE}, SignalCase{"SIGXFSZ", SIGXFSZ},
                      SignalCase{"SIGXCPU", SIGXCPU}, SignalCase{"SIGVTALRM", SIGVTALRM},
                      SignalCase{"SIGRTMIN", SIGRTMIN}),
    [](const auto& info) { return std::string(info.param.name); });

// An ignored signal (as under nohup) stays ignored during a write.
TEST_F(ImageFiles, IgnoredSignalStaysIgnored) {
  // Done in a child so that the ignored signal does not carry over to the tests after this one.
  // The child's status says whether SIGHUP was still ignored once the write had returned.
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    Raster v = makeVolume(SampleType::u8, 1, 1);
    writeImage(file("a.png").string(), v, FileFormat::png);
    struct sigaction now;
    sigaction(SIGHUP, nullptr, &now);
    _exit(now.sa_handler == SIG_IGN ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A signal the program handles is its own: the write goes on and completes.
TEST_F(ImageFiles, HandledSignalLeavesTheWriteAlone) {
  const fs::path out = file("big.png");
  Raster v = makeVolume(SampleType::u16, 3, 1, 1500, 1500);
  std::uint32_t r = 1;
  for (std::uint16_t& s : v.samples) s = static_cast<std::uint16_t>((r = r * 1664525u + 1013904223u) >> 16);
  // The type a signal handler may write to. Being static, it can be used by a lambda without
  // captures, which is the only kind that converts to a handler's function pointer. The child sets
  // its own copy; the parent's stays 0.
  static volatile sig_atomic_t seen = 0;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGUSR1, [](int) { seen = 1; });
    try {
      writeImage(out.string(), v, FileFormat::png);
    } catch (...) {
      _exit(3);
    }
    // Status 0 needs both: a write that completed and a handler that ran. A finished write without
    // the signal gives 4, and a failed one 3.
    _exit(seen ? 0 : 4);
  }
  bool sent = false;
  const auto start = std::chrono::steady_clock::now();
  while (!sent && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (!temporaries(dir_).empty()) {
      kill(pid, SIGUSR1);
      sent = true;
    }
    int status = 0;
    if (!sent && waitpid(pid, &status, WNOHANG) == pid) break;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that finished before it was seen was never signalled, so there is nothing to judge and
  // the test is skipped instead of failed.
  if (!sent) GTEST_SKIP() << "the write ended before its temporary file was seen";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The image is read whole and compared, which would show a write cut short by the interruption.
  expectSameImage(readImage(out.string(), kDefaultMaxPixels), v);
  EXPECT_TRUE(temporaries(dir_).empty());
}

// ------------------------------------------- the fuzz target's kept inputs

// Every seed is a valid file the readers take whole; every kept input (seeds
// and what fuzzing found) passes the fuzz target's check.
TEST(ReaderCorpus, SeedsAreReadAndEveryKeptInputPassesTheCheck) {
  int seeds = 0;
  for (const auto& entry : fs::directory_iterator(LARCH_READER_CORPUS)) {
    const std::string bytes = slurp(entry.path());
    // Seeds have to be read without an exception and pass the check as well. The regressions
    // further down may be damaged files, so for them the check alone counts.
    EXPECT_NO_THROW(detail::readImageBytes(bytes, fuzz::kReaderPixels)) << entry.path();
    EXPECT_EQ(fuzz::checkReaderInput(bytes), "") << entry.path();
    ++seeds;
  }
  // An empty folder would let the loop pass without testing anything.
  EXPECT_GT(seeds, 0);
  // The folder of regressions may be absent, and then the test ends here. The corpus folder may
  // not: iterating over a missing one throws.
  if (!fs::is_directory(LARCH_READER_REGRESSIONS)) return;
  for (const auto& entry : fs::directory_iterator(LARCH_READER_REGRESSIONS))
    EXPECT_EQ(fuzz::checkReaderInput(slurp(entry.path())), "") << entry.path();
}

}  // namespace
}  // namespace larch::tool
