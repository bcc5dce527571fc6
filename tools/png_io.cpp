// PNG through libpng: grey, grey+alpha, RGB, RGBA at 8 or 16 bits, palettes
// expanded to RGB(A), low-bit grey expanded to 8 bits.
//
// libpng reports errors by longjmp. Every libpng call runs inside a function
// that holds the setjmp and has no automatic objects with destructors of its
// own; what those calls fill lives in the caller's frame, reached by pointer.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tools/image_io_internal.h"

namespace larch::tool::detail {
namespace {

struct PngErrorSink {
  char message[256] = "";
};

void pngError(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", text);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}  // ancillary chunk trouble is not ours

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  bool transparentPalette = false;
};

bool pngReadHeader(png_structp png, png_infop info, std::FILE* file, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // The pixel limit is ours to apply, with a message of our own.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth,
               &header->colourType, &header->interlace, nullptr, nullptr);
  header->transparentPalette = header->colourType == PNG_COLOR_TYPE_PALETTE &&
                               png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return true;
}

// Sets the transformations to 8/16-bit samples of 1 to 4 channels; the row
// size libpng will deliver goes to *rowBytes, the pass count to *passes.
bool pngSetUp(png_structp png, png_infop info, const PngHeader* header, std::size_t* rowBytes,
              int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (header->colourType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (header->transparentPalette) png_set_tRNS_to_alpha(png);
  } else if (header->colourType == PNG_COLOR_TYPE_GRAY && header->bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowBytes = png_get_rowbytes(png, info);
  return true;
}

// Calls png_read_row for every row of every pass into rows[y], or into the one
// buffer rows[0] when `scratch` is set; then reads the end of the file.
bool pngReadAll(png_structp png, png_uint_32 height, int passes, png_bytepp rows, bool scratch) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, scratch ? rows[0] : rows[y], nullptr);
  png_read_end(png, nullptr);
  return true;
}

// Reads rows one by one, handing each to store(row, y) before the next is
// decoded; false after a libpng error.
template <class Store>
bool pngReadRows(png_structp png, png_uint_32 height, png_bytep row, Store* store) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row, nullptr);
    (*store)(row);
  }
  png_read_end(png, nullptr);
  return true;
}

// libpng's read and info structures, released however the reader is left.
struct PngStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  explicit PngStructs(PngErrorSink* sink) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, sink, pngError, pngWarning);
    if (png) info = png_create_info_struct(png);
    if (!png || !info) {
      png_destroy_read_struct(&png, &info, nullptr);
      throw ImageError("out of memory");
    }
  }
  ~PngStructs() { png_destroy_read_struct(&png, &info, nullptr); }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;
};

struct PngReader {
  PngErrorSink sink;
  PngStructs structs{&sink};
  png_structp png = structs.png;
  png_infop info = structs.info;
  File file;
  PngHeader header;
  std::size_t rowBytes = 0;
  int passes = 1;

  explicit PngReader(const Source& source) : file(openStream(source)) {
    if (!pngReadHeader(png, info, file.get(), &header)) throw damaged();
  }

  ImageError damaged() const { return ImageError(std::string("damaged PNG file (") + sink.message + ")"); }
  void setUp() {
    if (!pngSetUp(png, info, &header, &rowBytes, &passes)) throw damaged();
  }
};

}  // namespace

Raster readPng(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader) {
  PngReader reader(source);
  const PngHeader& header = reader.header;
  int channels = 0;
  switch (header.colourType) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    case PNG_COLOR_TYPE_PALETTE: channels = header.transparentPalette ? 4 : 3; break;
    default: throw ImageError("damaged PNG file (unknown colour type)");
  }
  checkPixelCount(header.width, header.height, 1, maxPixels);
  const int bytesPerSample = header.bitDepth == 16 ? 2 : 1;
  Raster volume;
  volume.format = FileFormat::png;
  volume.width = static_cast<int>(header.width);
  volume.height = static_cast<int>(header.height);
  volume.bits = 8 * bytesPerSample;
  volume.type = bytesPerSample == 1 ? SampleType::u8 : SampleType::u16;
  volume.channels = channels;
  volume.alpha = channels == 2 || channels == 4;
  volume.palette = header.colourType == PNG_COLOR_TYPE_PALETTE;
  if (onHeader) onHeader(volume);
  const std::size_t width = header.width;
  // libpng allocates and clears its row buffers as soon as the
  // transformations are set, so the row is checked first: zlib packs at most
  // 1032 bytes into one.
  checkBuffer(static_cast<std::uint64_t>(width) * channels * bytesPerSample, source.size, 1100, "a PNG row");
  reader.setUp();
  if (reader.rowBytes != width * channels * bytesPerSample)
    throw ImageError("damaged PNG file (unexpected row size)");

  Planes<std::uint16_t> planes(channels);
  auto store = [&](png_const_bytep row) {
    for (int c = 0; c < channels; ++c) {
      std::vector<std::uint16_t>& plane = planes.planes[c];
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t k = x * channels + c;
        plane.push_back(bytesPerSample == 1 ? row[k]
                                            : static_cast<std::uint16_t>(row[2 * k] << 8 | row[2 * k + 1]));
      }
    }
  };
  std::vector<png_byte> row(reader.rowBytes);
  if (reader.passes == 1) {
    if (!pngReadRows(reader.png, header.height, row.data(), &store)) throw reader.damaged();
  } else {
    // An interlaced image fills every row from its first pass on, so it is
    // decoded once into one scratch row, which proves the data is there, and
    // only then a second time into a whole-image buffer.
    png_bytep scratch = row.data();
    if (!pngReadAll(reader.png, header.height, reader.passes, &scratch, true)) throw reader.damaged();
    PngReader again(source);
    again.setUp();
    std::vector<png_byte> bytes(reader.rowBytes * header.height);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = bytes.data() + reader.rowBytes * y;
    if (!pngReadAll(again.png, header.height, again.passes, rows.data(), false)) throw again.damaged();
    for (png_uint_32 y = 0; y < header.height; ++y) store(rows[y]);
  }

  volume.samples = planes.assemble();
  return volume;
}

namespace {

bool pngWrite(png_structp png, png_infop info, std::FILE* file, const Raster* volume,
              int colourType, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(volume->width),
               static_cast<png_uint_32>(volume->height), volume->bits, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t plane = volume->pixelCount();
  const int channels = volume->channels;
  const std::size_t width = static_cast<std::size_t>(volume->width);
  for (int y = 0; y < volume->height; ++y) {
    const std::uint16_t* source = volume->samples.data() + width * y;
    for (std::size_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const std::uint16_t s = source[x + plane * c];
        const std::size_t k = x * channels + c;
        if (volume->bits == 8) {
          row[k] = static_cast<png_byte>(s);
        } else {
          row[2 * k] = static_cast<png_byte>(s >> 8);
          row[2 * k + 1] = static_cast<png_byte>(s & 0xff);
        }
      }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

void writePng(std::FILE* file, const Raster& volume) {
  static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  const std::size_t rowBytes =
      static_cast<std::size_t>(volume.width) * volume.channels * (volume.bits / 8);
  std::vector<png_byte> row(rowBytes);
  PngErrorSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (!png) throw ImageError("out of memory");
  png_infop info = png_create_info_struct(png);
  const bool written = info && pngWrite(png, info, file, &volume, types[volume.channels - 1],
                                        row.data());
  png_destroy_write_struct(&png, &info);
  if (!written) throw ImageError(std::string("cannot write PNG (") + sink.message + ")");
}

}  // namespace larch::tool::detail
