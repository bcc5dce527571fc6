// Writes the seed files of fuzz_readers into the folder given: one small
// valid file for each layout the readers take. Run once when the readers
// learn a layout; the seeds are kept in fuzz/reader_corpus.
#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/image_io_internal.h"
#include "tools/tests/image_fixtures.h"

using namespace larch::tool;
using fixtures::TiffLayout;

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the next one starts. Binary mode keeps newline bytes in the image data from being
// translated.
void save(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

// Gives the sample at a position from a weighted sum, with a different weight for each coordinate,
// and then fits it to the layout's range. The palette test comes first because those samples are
// indices: with 4 bits, a sum of 18 becomes index 2.
double value(const TiffLayout& l, int x, int y, int z, int c) {
  const int k = x * 3 + y * 5 + z * 7 + c * 11;
  if (l.photometric == PHOTOMETRIC_PALETTE) return k % (1 << l.bits);
  // Starts at -3 and moves in halves, so float seeds hold negative and fractional values that are
  // exact in binary.
  if (l.sampleFormat == SAMPLEFORMAT_IEEEFP) return k * 0.5 - 3;
  // At the origin this is -20, and a 9 by 6 single-channel page ends at 29, so both signs occur
  // and 8 bits suffice.
  if (l.sampleFormat == SAMPLEFORMAT_INT) return k - 20;
  return l.bits == 16 ? k * 997 : k * 9 % 256;
}

void saveTiff(const std::string& folder, const std::string& name, const std::function<void(TiffLayout&)>& change) {
  TiffLayout l;
  l.width = 9, l.height = 6;
  // Runs after the default size is set, so a change may replace it, as the tiled seed does. The
  // samples are then computed from the changed layout.
  change(l);
  save(folder, name, fixtures::tiffBytes(l, [&](int x, int y, int z, int c) { return value(l, x, y, z, c); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_reader_seeds FOLDER\n");
    return 2;
  }
  const std::string d = argv[1];
  // Sized for four channels, the widest PNG seed here; the seeds with fewer channels are given the
  // same vector.
  std::vector<std::uint16_t> s(9 * 6 * 4);
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<std::uint16_t>(k * 37 % 256);
  std::vector<std::uint16_t> wide(s.size());
  // The cast wraps modulo 65536: k = 16 gives 65584, stored as 48. High and low bytes differ in
  // most samples, so swapped bytes would show.
  for (std::size_t k = 0; k < s.size(); ++k) wide[k] = static_cast<std::uint16_t>(k * 4099);
  save(d, "grey8.png", fixtures::pngBytes(9, 6, 8, 1, s, false));
  save(d, "grey16.png", fixtures::pngBytes(9, 6, 16, 1, wide, false));
  save(d, "grey_alpha8.png", fixtures::pngBytes(9, 6, 8, 2, s, false));
  save(d, "rgb8_interlaced.png", fixtures::pngBytes(9, 6, 8, 3, s, true));
  save(d, "rgba16.png", fixtures::pngBytes(9, 6, 16, 4, wide, false));
  std::vector<std::uint16_t> bits(54);
  // Rows are 9 pixels wide, so columns 0, 3 and 6 are set in every row, and each row needs a ninth
  // bit in a second byte.
  for (std::size_t k = 0; k < bits.size(); ++k) bits[k] = k % 3 == 0;
  save(d, "grey1.png", fixtures::pngBytes(9, 6, 1, 1, bits, false));
  std::vector<int> indices(54);
  for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<int>(k % 4);
  // Four RGB triples, one for each index 0 to 3 used above.
  const std::vector<std::uint8_t> palette = {0, 0, 0, 200, 10, 10, 10, 200, 10, 250, 250, 250};
  save(d, "palette2.png", fixtures::palettePngBytes(9, 6, 2, indices, palette, {}));
  save(d, "palette_trns.png", fixtures::palettePngBytes(9, 6, 8, indices, palette, {0, 100}));

  saveTiff(d, "u8.tif", [](TiffLayout&) {});
  saveTiff(d, "s16.tif", [](TiffLayout& l) { l.bits = 16, l.sampleFormat = SAMPLEFORMAT_INT; });
  saveTiff(d, "f32.tif", [](TiffLayout& l) { l.bits = 32, l.sampleFormat = SAMPLEFORMAT_IEEEFP; });
  saveTiff(d, "s8_packbits.tif", [](TiffLayout& l) { l.sampleFormat = SAMPLEFORMAT_INT, l.compression = COMPRESSION_PACKBITS; });
  saveTiff(d, "rgb_lzw.tif", [](TiffLayout& l) { l.samplesPerPixel = 3, l.photometric = PHOTOMETRIC_RGB, l.compression = COMPRESSION_LZW; });
  saveTiff(d, "rgba16_deflate.tif", [](TiffLayout& l) {
    l.bits = 16, l.samplesPerPixel = 4, l.alpha = true, l.photometric = PHOTOMETRIC_RGB,
    l.compression = COMPRESSION_ADOBE_DEFLATE;
  });
  // Neither side is a multiple of 16, so the image takes four tiles, of which three are only
  // partly covered.
  saveTiff(d, "tiled.tif", [](TiffLayout& l) { l.width = 20, l.height = 18, l.tileWidth = 16, l.tileHeight = 16; });
  saveTiff(d, "separate_rgb.tif", [](TiffLayout& l) {
    l.samplesPerPixel = 3, l.photometric = PHOTOMETRIC_RGB, l.separate = true, l.rowsPerStrip = 2;
  });
  saveTiff(d, "big_endian_u16.tif", [](TiffLayout& l) { l.bits = 16, l.bigEndian = true; });
  saveTiff(d, "grey_alpha_min_is_white.tif", [](TiffLayout& l) {
    l.samplesPerPixel = 2, l.alpha = true, l.photometric = PHOTOMETRIC_MINISWHITE;
  });
  saveTiff(d, "pages3.tif", [](TiffLayout& l) { l.pages = 3, l.rowsPerStrip = 1; });
  saveTiff(d, "palette4.tif", [](TiffLayout& l) {
    l.bits = 4, l.photometric = PHOTOMETRIC_PALETTE;
    // A TIFF colour map holds all reds, then all greens, then all blues: 3 * 16 entries for 4
    // bits. Multiplying by 257 repeats a byte in both halves of the 16-bit entry, so the last is
    // 235 * 257 = 60395.
    for (int k = 0; k < 48; ++k) l.colourMap.push_back(static_cast<std::uint16_t>(k * 5 * 257));
  });

  std::vector<std::uint8_t> j(16 * 16 * 3);
  for (std::size_t k = 0; k < j.size(); ++k) j[k] = static_cast<std::uint8_t>(k * 13 % 256);
  save(d, "grey.jpg", fixtures::jpegBytes(16, 16, 1, j, false, 75));
  save(d, "rgb.jpg", fixtures::jpegBytes(16, 16, 3, j, false, 75));
  save(d, "rgb_progressive.jpg", fixtures::jpegBytes(16, 16, 3, j, true, 75));

  // Each format with a profile, EXIF and a resolution.
  Raster m;
  m.width = 9, m.height = 6, m.channels = 3;
  for (int k = 0; k < 9 * 6 * 3; ++k) m.samples.push_back(static_cast<std::uint16_t>(k * 37 % 256));
  m.metadata.icc = fixtures::iccProfile("RGB ");
  m.metadata.exif = fixtures::cameraExif(6);
  m.metadata.resolution = {Resolution::Unit::inch, 300, 150};
  save(d, "rgb_metadata.png", detail::encodeImage(m, FileFormat::png, {}));
  save(d, "rgb_metadata.jpg", detail::encodeImage(m, FileFormat::jpeg, {}));
  // TIFF with its descriptive tags and an EXIF directory.
  m.metadata.exif = fixtures::photoExif(6);
  save(d, "rgb_metadata.tif", detail::encodeImage(m, FileFormat::tiff, {}));
  return 0;
}
