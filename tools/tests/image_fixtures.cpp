/*
 * Builds TIFF, PNG, JPEG, ICC and EXIF data in memory and returns it as strings of bytes. The
 * images are encoded by libtiff, libpng and libjpeg, with the output caught in memory; the ICC and
 * EXIF blocks are laid out by hand, so their offsets must agree with the bytes appended. tiffBytes
 * and expectedVolume take the same layout and sample function, so a reader's result for the one
 * can be compared with the other. EXIF fields hold their values little-endian until exifOf puts
 * them in the byte order asked for.
 */
#include "tools/tests/image_fixtures.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace larch::tool::fixtures {
namespace {

// The client data libtiff passes back to the callbacks: a borrowed string standing for the file,
// and the offset of the next read or write. The string must outlive the TIFF handle. A seek may
// leave the position past the end.
struct Memory {
  std::string* out;
  std::uint64_t position = 0;
};

tmsize_t mRead(thandle_t h, void* b, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (m->position >= m->out->size()) return 0;
  // A read near the end is cut short: with 10 bytes held, position 8 and n = 4, k is 2.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), m->out->size() - m->position);
  std::memcpy(b, m->out->data() + m->position, k);
  m->position += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t mWrite(thandle_t h, void* b, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  // Grows the string only when the write passes its end; resize() fills any gap left by a seek
  // with zeros. A write inside the existing bytes replaces them, which libtiff needs when it goes
  // back to fill in offsets.
  if (m->position + n > m->out->size()) m->out->resize(m->position + n);
  std::memcpy(&(*m->out)[m->position], b, static_cast<std::size_t>(n));
  m->position += n;
  return n;
}
toff_t mSeek(thandle_t h, toff_t o, int whence) {
  auto* m = static_cast<Memory*>(h);
  // Any other whence counts from the start. toff_t is unsigned, so a negative offset arrives as a
  // huge number and the sum wraps round to the right position.
  m->position = (whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->out->size() : 0) + o;
  return m->position;
}
// Nothing to release: the string and the Memory are locals of tiffBytes.
int mClose(thandle_t) { return 0; }
toff_t mSize(thandle_t h) { return static_cast<Memory*>(h)->out->size(); }
// Returning 0 declines memory mapping, so mUnmap has nothing to undo.
int mMap(thandle_t, void**, toff_t*) { return 0; }
void mUnmap(thandle_t, void*, toff_t) {}

// One sample in the file's representation, machine byte order.
void putSample(unsigned char* at, const TiffLayout& l, double v) {
  if (l.sampleFormat == SAMPLEFORMAT_IEEEFP && l.bits == 32) {
    const float f = static_cast<float>(v);
    std::memcpy(at, &f, 4);
  } else if (l.bits == 16) {
    // Goes through a signed integer because converting a negative double straight to an unsigned
    // type is undefined: -2 becomes int32 -2, then 0xFFFE. The memcpy asks nothing of the
    // alignment of `at`.
    const std::uint16_t u = static_cast<std::uint16_t>(static_cast<std::int32_t>(v));
    std::memcpy(at, &u, 2);
  } else {
    *at = static_cast<unsigned char>(static_cast<std::int32_t>(v));
  }
}

}  // namespace

std::string tiffBytes(const TiffLayout& l, const SampleFn& value) {
  std::string bytes;
  Memory memory{&bytes};
  // The letter fixes the file's byte order whatever the machine's; libtiff swaps the samples from
  // machine order as it writes them.
  const std::string mode = std::string("w") + (l.bigEndian ? "b" : "l");
  TIFF* t = TIFFClientOpen("fixture", mode.c_str(), &memory, mRead, mWrite, mSeek, mClose, mSize, mMap, mUnmap);
  if (!t) throw std::runtime_error("TIFFClientOpen");
  const bool palette = l.photometric == PHOTOMETRIC_PALETTE;
  for (int z = 0; z < l.pages; ++z) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(l.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(l.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(l.bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(l.samplesPerPixel));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG,
                 static_cast<std::uint16_t>(l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    // Comes before the JPEG colour mode, a pseudo-tag that libtiff knows only once the JPEG codec
    // is chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.compression == COMPRESSION_JPEG && l.photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // RGB in, YCbCr in the file
    if (l.alpha) {
      const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), extra);
    }
    if (palette) {
      // The map must hold 3 * n entries. For 8 bits n is 256, so red starts at 0, green at 256 and
      // blue at 512. libtiff takes the length from the bits per sample, which therefore has to be
      // set already.
      const std::size_t n = std::size_t{1} << l.bits;
      TIFFSetField(t, TIFFTAG_COLORMAP, l.colourMap.data(), l.colourMap.data() + n, l.colourMap.data() + 2 * n);
    }
    if (l.pages > 1) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<std::uint32_t>(FILETYPE_PAGE));
      TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(z), static_cast<std::uint16_t>(l.pages));
    }
    // Separate planes are written as several one-sample images; otherwise there is one plane with
    // the samples interleaved.
    const int perPixel = l.separate ? 1 : l.samplesPerPixel;
    const int planes = l.separate ? l.samplesPerPixel : 1;
    const int bytesPerSample = l.bits >= 8 ? l.bits / 8 : 1;
    // Packs one row of plane s (x from x0, n pixels) into `row`.
    auto pack = [&](std::vector<unsigned char>& row, int y, int s, int x0, int n) {
      // The low-bit branch ORs into the row, so the previous row's bits have to go first. The
      // zeros also pad a tile that reaches past the right edge.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < n && x0 + x < l.width; ++x) {
        if (l.bits < 8) {
          const unsigned v = static_cast<unsigned>(value(x0 + x, y, z, 0));
          const int bit = x * l.bits;
          // The leftmost pixel takes the highest bits. With 4 bits, x = 0 is shifted by 4 and x =
          // 1 by 0; with 1 bit, x = 9 lands in byte 1, shifted by 6. A value wider than l.bits
          // would spill into its neighbour.
          row[bit / 8] = static_cast<unsigned char>(row[bit / 8] | v << (8 - l.bits - bit % 8));
          continue;
        }
        for (int k = 0; k < perPixel; ++k)
          putSample(&row[(static_cast<std::size_t>(x) * perPixel + k) * bytesPerSample], l,
                    value(x0 + x, y, z, l.separate ? s : k));
      }
    };
    if (l.tileWidth > 0) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(l.tileWidth));
      TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(l.tileHeight));
      // Asked only after the tags above are set, because libtiff computes it from the tile width,
      // the bits and the samples held in one plane.
      const std::size_t rowBytes = static_cast<std::size_t>(TIFFTileRowSize(t));
      std::vector<unsigned char> tile(rowBytes * l.tileHeight), row(rowBytes);
      for (int s = 0; s < planes; ++s)
        for (int ty = 0; ty < l.height; ty += l.tileHeight)
          for (int tx = 0; tx < l.width; tx += l.tileWidth) {
            // Tiles on the bottom edge are written at full size, so the rows below the image must
            // be zero, not left over from the tile before.
            std::fill(tile.begin(), tile.end(), 0);
            for (int r = 0; r < l.tileHeight && ty + r < l.height; ++r) {
              pack(row, ty + r, s, tx, l.tileWidth);
              std::memcpy(&tile[r * rowBytes], row.data(), rowBytes);
            }
            TIFFWriteTile(t, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                          static_cast<std::uint16_t>(s));
          }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                   l.rowsPerStrip > 0 ? static_cast<std::uint32_t>(l.rowsPerStrip) : TIFFDefaultStripSize(t, 0));
      std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(t)));
      // Finishes one plane before the next and goes down the rows in order, as libtiff cannot step
      // back inside a compressed strip.
      for (int s = 0; s < planes; ++s)
        for (int y = 0; y < l.height; ++y) {
          pack(row, y, s, 0, l.width);
          TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(s));
        }
    }
    // Ends the page and resets libtiff's tags, which is why the loop sets them all again for the
    // next one.
    TIFFWriteDirectory(t);
  }
  // Closed before the bytes are returned, since the handle still refers to `memory` and may write
  // through it.
  TIFFClose(t);
  return bytes;
}

// Computes the result straight from the sample function, without libtiff, so that it is an
// independent check on what a reader makes of tiffBytes.
Raster expectedVolume(const TiffLayout& l, const SampleFn& value) {
  Raster v;
  v.format = FileFormat::tiff;
  v.width = l.width;
  v.height = l.height;
  v.pages = l.pages;
  v.bits = l.bits;
  v.channels = l.samplesPerPixel;
  v.alpha = l.samplesPerPixel == 2 || l.samplesPerPixel == 4;
  v.minIsWhite = l.photometric == PHOTOMETRIC_MINISWHITE;
  v.compression = l.compression;
  const bool isFloat = l.sampleFormat == SAMPLEFORMAT_IEEEFP;
  const bool isSigned = l.sampleFormat == SAMPLEFORMAT_INT;
  v.type = isFloat ? SampleType::f32
           : l.bits == 16 ? (isSigned ? SampleType::s16 : SampleType::u16)
                          : (isSigned ? SampleType::s8 : SampleType::u8);
  // Signed samples are stored shifted into the unsigned range: for 8 bits -128 becomes 0 and -1
  // becomes 127; for 16 bits -32768 becomes 0.
  const double offset = isSigned ? (l.bits == 16 ? 32768 : 128) : 0;
  // The channel is the outermost loop, so the raster holds whole channels one after another, each
  // page by page, unlike the interleaved file.
  for (int c = 0; c < v.channels; ++c)
    for (int z = 0; z < l.pages; ++z)
      for (int y = 0; y < l.height; ++y)
        for (int x = 0; x < l.width; ++x) {
          if (isFloat) v.floats.push_back(static_cast<float>(value(x, y, z, c)));
          else v.samples.push_back(static_cast<std::uint16_t>(value(x, y, z, c) + offset));
        }
  return v;
}

namespace {

void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// The bytes are in the string already. The function is still needed: given a null one, libpng
// falls back on a flush that treats the io pointer as a FILE*.
void pngFlush(png_structp) {}

// libpng's errors end the test program: the fixtures are always valid.
void pngFatal(png_structp, png_const_charp text) { throw std::runtime_error(text); }

// Expects `height` rows already packed in PNG's own layout. `extra`, which may be empty, adds
// further chunks to the info.
std::string writePng(int width, int height, int bitDepth, int colourType, bool interlaced,
                     const std::function<void(png_structp, png_infop)>& extra,
                     const std::vector<std::vector<png_byte>>& rows) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFatal, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &bytes, pngAppend, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth,
               colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Between IHDR and png_write_info, so that a palette and its transparency are known when the
  // chunks before the image data are written.
  if (extra) extra(png, info);
  png_write_info(png, info);
  // Adam7 takes 7 passes. Each one is given every full row, and libpng picks out the pixels that
  // belong to that pass.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rows[y].data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace

std::string palettePngBytes(int width, int height, int bitDepth, const std::vector<int>& indices,
                            const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& alphas) {
  // Row lengths round up to whole bytes: 5 pixels of 2 bits are 10 bits, so (10 + 7) / 8 = 2
  // bytes.
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>((width * bitDepth + 7) / 8, 0));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int bit = x * bitDepth;
      // The shift binds tighter than the OR. With 2 bits, x = 3 starts at bit 6 and is shifted by
      // 0, the low end of the byte. Indices must be below 2^bitDepth.
      rows[y][bit / 8] = static_cast<png_byte>(rows[y][bit / 8] | indices[y * width + x] << (8 - bitDepth - bit % 8));
    }
  std::vector<png_color> palette(rgb.size() / 3);
  for (std::size_t k = 0; k < palette.size(); ++k) palette[k] = {rgb[3 * k], rgb[3 * k + 1], rgb[3 * k + 2]};
  return writePng(width, height, bitDepth, PNG_COLOR_TYPE_PALETTE, false,
                  [&](png_structp png, png_infop info) {
                    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
                    // The list may be shorter than the palette; PNG takes the entries without an
                    // alpha as opaque.
                    if (!alphas.empty())
                      png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
                  },
                  rows);
}

std::string pngBytes(int width, int height, int bitDepth, int channels, const std::vector<std::uint16_t>& samples,
                     bool interlaced) {
  // Indexed by channels - 1, so channels has to be 1 to 4.
  static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  const std::size_t perRow = static_cast<std::size_t>(width) * channels;
  std::vector<std::vector<png_byte>> rows(height);
  for (int y = 0; y < height; ++y) {
    std::vector<png_byte>& row = rows[y];
    if (bitDepth < 8) {
      row.assign((width * bitDepth + 7) / 8, 0);
      for (int x = 0; x < width; ++x) {
        const int bit = x * bitDepth;
        row[bit / 8] = static_cast<png_byte>(row[bit / 8] | samples[y * perRow + x] << (8 - bitDepth - bit % 8));
      }
    } else {
      for (std::size_t k = 0; k < perRow; ++k) {
        const std::uint16_t s = samples[y * perRow + k];
        // PNG stores 16-bit samples high byte first: 0x1234 becomes 12 34.
        if (bitDepth == 16) row.push_back(static_cast<png_byte>(s >> 8));
        row.push_back(static_cast<png_byte>(s & 0xff));
      }
    }
  }
  return writePng(width, height, bitDepth, types[channels - 1], interlaced, nullptr, rows);
}

std::string jpegBytes(int width, int height, int channels, const std::vector<std::uint8_t>& samples,
                      bool progressive, int quality, bool cmyk) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors;
  // Set before jpeg_create_compress, which already reports errors through it. The standard handler
  // prints the message and ends the process on a fatal error.
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates one itself and enlarges it as needed. The pointer and
  // size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = channels;
  // Has to precede jpeg_set_defaults, which chooses the file's colour space from it. The quality
  // and the progression follow, because the defaults would overwrite them. CMYK needs channels to
  // be 4.
  c.in_color_space = cmyk ? JCS_CMYK : channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&samples[static_cast<std::size_t>(y) * width * channels]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // jpeg_destroy_compress leaves the output buffer to the caller, so it is copied here and then
  // freed.
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

namespace {

// Overwrites bytes that must already exist, highest first: 144 in 4 bytes is 00 00 00 90. count is
// at most 4.
void putBig(std::string& bytes, std::size_t at, std::uint32_t value, int count) {
  for (int k = 0; k < count; ++k) bytes[at + k] = static_cast<char>(value >> (8 * (count - 1 - k)));
}

// Appends the lowest byte first: 0x0112 in 2 bytes becomes 12 01.
void appendLittle(std::string& bytes, std::uint32_t value, int count) {
  for (int k = 0; k < count; ++k) bytes += static_cast<char>(value >> (8 * k));
}

}  // namespace

std::string iccProfile(const char* colourSpace, std::size_t padding) {
  const std::size_t tagData = 20 + padding;  // "XYZ ", 4 reserved, one XYZ number, the padding
  // The header, the tag count and one tag entry make 144 bytes, where the tag's data begins.
  // Without padding the profile is 164 bytes long. Whatever is not set below stays zero.
  std::string p(128 + 4 + 12 + tagData, '\0');
  putBig(p, 0, static_cast<std::uint32_t>(p.size()), 4);
  putBig(p, 8, 0x02100000, 4);  // version 2.1
  p.replace(12, 4, "mntr");
  // colourSpace must be exactly four characters, as in "RGB " with its space; another length would
  // shift everything after it.
  p.replace(16, 4, colourSpace);
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  putBig(p, 68, 0x0000F6D6, 4);  // D50
  // The numbers are 16.16 fixed point, so 0x00010000 is 1.0. The tag's data repeats the same three
  // values.
  putBig(p, 72, 0x00010000, 4);
  putBig(p, 76, 0x0000D32D, 4);
  putBig(p, 128, 1, 4);  // one tag: wtpt at 144
  p.replace(132, 4, "wtpt");
  putBig(p, 136, 144, 4);
  putBig(p, 140, static_cast<std::uint32_t>(tagData), 4);
  p.replace(144, 4, "XYZ ");
  putBig(p, 152, 0x0000F6D6, 4);
  putBig(p, 156, 0x00010000, 4);
  putBig(p, 160, 0x0000D32D, 4);
  for (std::size_t k = 0; k < padding; ++k) p[164 + k] = static_cast<char>(k * 7);
  return p;
}

std::string cameraExif(int orientation, std::size_t padding) {
  // The header; IFD0 at 8 with three entries; the make; the EXIF IFD with
  // two entries; the exposure time and the maker note.
  const std::string make = "Larch Camera";  // 12 bytes, with its terminator 13
  std::string e = std::string("II*\0", 4);
  appendLittle(e, 8, 4);
  // An IFD is a 2-byte count, 12 bytes an entry and a 4-byte link to the next. That puts the make
  // at 8 + 2 + 36 + 4 = 50 and the EXIF IFD at 64; the appends below must keep to these offsets.
  const std::uint32_t ifd0 = 8, makeAt = ifd0 + 2 + 3 * 12 + 4, exifAt = makeAt + 14;
  appendLittle(e, 3, 2);
  // An entry is tag, type, count and a 4-byte value field. Writing the SHORT as 4 little-endian
  // bytes puts it in the first two, with zeros after it.
  appendLittle(e, 0x0112, 2), appendLittle(e, 3, 2), appendLittle(e, 1, 4), appendLittle(e, orientation, 4);
  appendLittle(e, 0x010F, 2), appendLittle(e, 2, 2), appendLittle(e, 13, 4), appendLittle(e, makeAt, 4);
  appendLittle(e, 0x8769, 2), appendLittle(e, 4, 2), appendLittle(e, 1, 4), appendLittle(e, exifAt, 4);
  appendLittle(e, 0, 4);
  e += make;
  e += std::string(2, '\0');  // the terminator, and a byte to keep the IFD on a word boundary
  // Comes to 64 + 2 + 24 + 4 = 94. The exposure time takes 8 bytes there, so the maker note starts
  // at 102.
  const std::uint32_t valuesAt = exifAt + 2 + 2 * 12 + 4;
  appendLittle(e, 2, 2);
  appendLittle(e, 0x829A, 2), appendLittle(e, 5, 2), appendLittle(e, 1, 4), appendLittle(e, valuesAt, 4);
  appendLittle(e, 0x927C, 2), appendLittle(e, 7, 2), appendLittle(e, static_cast<std::uint32_t>(padding), 4),
      appendLittle(e, valuesAt + 8, 4);
  appendLittle(e, 0, 4);
  appendLittle(e, 1, 4), appendLittle(e, 125, 4);  // 1/125 s
  for (std::size_t k = 0; k < padding; ++k) e += static_cast<char>(k * 13);
  return e;
}

std::string orientationExif(int orientation) {
  // The header, IFD0 at 8 with one entry (tag 0x0112, SHORT, count 1, the
  // value), no next IFD.
  std::string exif("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
  exif += static_cast<char>(orientation >> 8);
  exif += static_cast<char>(orientation & 0xff);
  // Two bytes fill up the 4-byte value field and four are the link to a next IFD; the block is 26
  // bytes in all.
  exif.append(6, '\0');
  return exif;
}

// The count includes the terminator, so "LC-1" counts 5 and no longer fits in an entry's value
// field.
ExifField exifAscii(std::uint16_t tag, const std::string& text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
ExifField exifShort(std::uint16_t tag, std::uint16_t value) {
  std::string v;
  appendLittle(v, value, 2);
  return {tag, 3, 1, v};
}
ExifField exifLong(std::uint16_t tag, std::uint32_t value) {
  std::string v;
  appendLittle(v, value, 4);
  return {tag, 4, 1, v};
}
// The count is 1 for the pair, though the value takes 8 bytes.
ExifField exifRational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
  std::string v;
  appendLittle(v, numerator, 4), appendLittle(v, denominator, 4);
  return {tag, 5, 1, v};
}
ExifField exifUndefined(std::uint16_t tag, const std::string& bytes) {
  return {tag, 7, static_cast<std::uint32_t>(bytes.size()), bytes};
}

std::string exifOf(const std::vector<ExifField>& ifd0, const std::vector<ExifField>& exif, bool bigEndian) {
  // The same number in either order: 0x8769 in 2 bytes is 87 69 big-endian and 69 87
  // little-endian.
  auto put = [bigEndian](std::string& out, std::uint32_t value, int count) {
    for (int k = 0; k < count; ++k) out += static_cast<char>(value >> (8 * (bigEndian ? count - 1 - k : k)));
  };
  // A value's bytes in the block's order: each unit (a RATIONAL's half)
  // turned on its own.
  auto ordered = [bigEndian](const ExifField& f) {
    std::string v = f.values;
    // Types 3 and 8 have 2-byte units, 4, 5, 9 and 10 have 4-byte ones, and the rest are left as
    // they are. A RATIONAL 1/125 turns as two units, so the numerator stays in front.
    const std::size_t unit = f.type == 3 || f.type == 8 ? 2 : f.type == 4 || f.type == 5 || f.type == 9 || f.type == 10 ? 4 : 1;
    if (bigEndian)
      for (std::size_t k = 0; k + unit <= v.size(); k += unit) std::reverse(v.begin() + k, v.begin() + k + unit);
    return v;
  };
  std::string out = bigEndian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  put(out, 8, 4);
  std::size_t pointerAt = 0;
  auto ifd = [&](const std::vector<ExifField>& fields, bool pointer) {
    const std::size_t count = fields.size() + (pointer ? 1 : 0);
    // Taken before anything is appended, while out.size() is still the IFD's own offset. With the
    // header's 8 bytes, four fields and the pointer, it is 8 + 2 + 60 + 4 = 74. Offsets count from
    // the start of the block.
    std::size_t dataAt = out.size() + 2 + 12 * count + 4;
    std::string data;
    put(out, static_cast<std::uint32_t>(count), 2);
    for (const ExifField& f : fields) {
      put(out, f.tag, 2), put(out, f.type, 2), put(out, f.count, 4);
      const std::string v = ordered(f);
      // Up to 4 bytes sit in the entry itself, padded on the right in both byte orders; longer
      // values go to `data` and the entry holds their offset.
      if (v.size() <= 4) {
        out += v + std::string(4 - v.size(), '\0');
      } else {
        put(out, static_cast<std::uint32_t>(dataAt + data.size()), 4);
        data += v;
        // Keeps the next value, and an IFD that follows, on an even offset. The count does not
        // include this byte.
        if (data.size() % 2) data += '\0';
      }
    }
    if (pointer) {
      put(out, 0x8769, 2), put(out, 4, 2), put(out, 1, 4);
      // The sub-IFD's offset is unknown until IFD0's values are out, so a zero holds its place.
      pointerAt = out.size();
      put(out, 0, 4);
    }
    put(out, 0, 4);
    out += data;
  };
  ifd(ifd0, !exif.empty());
  if (!exif.empty()) {
    std::string at;
    put(at, static_cast<std::uint32_t>(out.size()), 4);
    // Replaces four bytes with four, so no offset already written moves.
    out.replace(pointerAt, 4, at);
    ifd(exif, false);
  }
  return out;
}

// exifOf does not sort, so the tags are listed in the ascending order TIFF asks for, all below the
// 0x8769 pointer it adds last.
std::vector<ExifField> photoImageFields(int orientation) {
  return {exifAscii(0x010F, "Larch Camera"), exifAscii(0x0110, "LC-1"),
          exifShort(0x0112, static_cast<std::uint16_t>(orientation)), exifAscii(0x0132, "2026:12:25 07:30:00")};
}

// Covers values of several kinds: inside the entry, outside it, signed, and several to one count.
// The tags ascend here too, with `bias` and `lens` placed among them.
std::vector<ExifField> photoExifFields() {
  ExifField bias{0x9204, 10, 1, ""};  // SRATIONAL -1/3
  // -1 becomes FF FF FF FF, its two's complement form, followed by the denominator 3.
  appendLittle(bias.values, static_cast<std::uint32_t>(-1), 4), appendLittle(bias.values, 3, 4);
  ExifField lens{0xA432, 5, 4, ""};  // 24-70 mm f/2.8-4
  for (const std::uint32_t v : {24u, 1u, 70u, 1u, 14u, 5u, 4u, 1u}) appendLittle(lens.values, v, 4);
  return {exifRational(0x829A, 1, 125),
          exifRational(0x829D, 14, 5),
          exifShort(0x8827, 400),
          exifUndefined(0x9000, "0232"),
          exifAscii(0x9003, "2026:12:25 07:29:59"),
          bias,
          exifUndefined(0x927C, std::string("Larch\0\x01\x02\xff", 9)),
          lens};
}

std::string photoExif(int orientation, bool bigEndian) {
  return exifOf(photoImageFields(orientation), photoExifFields(), bigEndian);
}

}  // namespace larch::tool::fixtures
