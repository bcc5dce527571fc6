// PNG through libpng: grey, grey+alpha, RGB, RGBA at 8 or 16 bits, palettes
// expanded to RGB(A), low-bit grey expanded to 8 bits; the ICC profile in
// iCCP, EXIF in eXIf, the resolution in pHYs.
//
// libpng reports errors by longjmp. Every libpng call runs inside a function
// that holds the setjmp and has no automatic objects with destructors of its
// own; what those calls fill lives in the caller's frame, reached by pointer.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tools/image_io_internal.h"

namespace larch::tool::detail {
namespace {

// The error that ended a libpng call, and the first warning about a chunk of
// the metadata (libpng drops such a chunk when it is damaged or too large,
// and names it first: "iCCP: ..."), or, when writing, the first warning.
struct PngErrorSink {
  char message[256] = "";
  char warning[256] = "";
  bool writing = false;
};

void pngError(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", text);
  png_longjmp(png, 1);
}

// Other ancillary chunks' trouble is not ours.
void pngWarning(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  const bool metadata = std::strncmp(text, "iCCP", 4) == 0 || std::strncmp(text, "eXIf", 4) == 0 ||
                        std::strncmp(text, "pHYs", 4) == 0;
  if (sink->warning[0] == '\0' && (sink->writing || metadata))
    std::snprintf(sink->warning, sizeof sink->warning, "%s", text);
}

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
  // Of the ancillary chunks only the metadata kept is read. libpng's own
  // handlers of some (eXIf, tEXt, iTXt, sCAL) allocate what a chunk's length
  // claims before reading it, so EXIF is taken as an unknown chunk, whose
  // store libpng bounds, and the rest are skipped without being stored.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static const png_byte known[] = "iCCP\0pHYs";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, known, 2);
  static const png_byte exif[] = "eXIf";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, exif, 1);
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
// buffer rows[0] when `scratch` is set; then reads the end of the file, with
// the chunks after the data into info.
bool pngReadAll(png_structp png, png_infop info, png_uint_32 height, int passes, png_bytepp rows,
                bool scratch) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, scratch ? rows[0] : rows[y], nullptr);
  png_read_end(png, info);
  return true;
}

// Reads rows one by one, handing each to store(row, y) before the next is
// decoded; false after a libpng error.
template <class Store>
bool pngReadRows(png_structp png, png_infop info, png_uint_32 height, png_bytep row, Store* store) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row, nullptr);
    (*store)(row);
  }
  png_read_end(png, info);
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

// What libpng kept of the metadata chunks, read to the file's end.
Metadata pngMetadata(const PngReader& reader, const Warn& warn) {
  Metadata m;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(reader.png, reader.info, &name, &compression, &profile, &length) && profile)
    keepMetadata(m.icc, profile, length, "the ICC profile", warn);
  png_unknown_chunkp chunks = nullptr;
  const int count = png_get_unknown_chunks(reader.png, reader.info, &chunks);
  for (int k = 0; k < count; ++k) {
    if (std::memcmp(chunks[k].name, "eXIf", 4) != 0) continue;
    const std::size_t size = chunks[k].size;
    const char* data = reinterpret_cast<const char*>(chunks[k].data);
    if (size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0))
      keepMetadata(m.exif, data, size, "the EXIF block", warn);
    else
      tell(warn, "the EXIF block is not kept: it is damaged (no TIFF header)");
    break;
  }
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(reader.png, reader.info, &x, &y, &unit)) {
    if (unit == PNG_RESOLUTION_METER)
      keepResolution(m.resolution, {Resolution::Unit::centimetre, x / 100.0, y / 100.0}, warn);
    else
      keepResolution(m.resolution, {Resolution::Unit::none, static_cast<double>(x), static_cast<double>(y)}, warn);
  }
  const char* warning = reader.sink.warning;
  if (warning[0] != '\0') {
    const char* what = std::strncmp(warning, "iCCP", 4) == 0   ? "the ICC profile"
                       : std::strncmp(warning, "eXIf", 4) == 0 ? "the EXIF block"
                                                               : "the resolution";
    tell(warn, std::string(what) + " is not kept (" + warning + ")");
  }
  return m;
}

}  // namespace

Raster readPng(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader, const Warn& warn) {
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
    if (!pngReadRows(reader.png, reader.info, header.height, row.data(), &store)) throw reader.damaged();
  } else {
    // An interlaced image fills every row from its first pass on, so it is
    // decoded once into one scratch row, which proves the data is there, and
    // only then a second time into a whole-image buffer.
    png_bytep scratch = row.data();
    if (!pngReadAll(reader.png, reader.info, header.height, reader.passes, &scratch, true)) throw reader.damaged();
    PngReader again(source);
    again.setUp();
    std::vector<png_byte> bytes(reader.rowBytes * header.height);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = bytes.data() + reader.rowBytes * y;
    if (!pngReadAll(again.png, again.info, header.height, again.passes, rows.data(), false)) throw again.damaged();
    for (png_uint_32 y = 0; y < header.height; ++y) store(rows[y]);
  }

  volume.samples = planes.assemble();
  volume.metadata = pngMetadata(reader, warn);
  return volume;
}

namespace {

constexpr std::size_t kStoredProfileBytes = 80 << 10;

// The metadata as the chunks hold it, settled before libpng is called.
struct PngChunks {
  bool phys = false;
  png_uint_32 x = 0, y = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  const std::string* icc = nullptr;
  const std::string* exif = nullptr;
};

bool pngWrite(png_structp png, png_infop info, std::FILE* file, const Raster* volume, int colourType,
              const PngChunks* chunks, bool* iccWritten, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(volume->width),
               static_cast<png_uint_32>(volume->height), volume->bits, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (chunks->phys) png_set_pHYs(png, info, chunks->x, chunks->y, chunks->unit);
  if (chunks->icc) {
    // libpng checks the profile against the image (its size, its colour
    // space against the colour type) and, with benign errors, leaves out
    // one it refuses, with a warning.
    png_set_benign_errors(png, 1);
    // libpng's reader drops an iCCP chunk of fewer than 92 data bytes (the
    // longest keyword and 11 bytes of zlib stream). Stored, a profile (at
    // least 132 bytes) always makes more; compressed, only one of more than
    // about 1032 x 79 bytes is sure to, deflate packing at most 1032:1.
    if (chunks->icc->size() < kStoredProfileBytes) png_set_text_compression_level(png, 0);
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(chunks->icc->data()),
                 static_cast<png_uint_32>(chunks->icc->size()));
    *iccWritten = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
  }
  if (chunks->exif)
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(chunks->exif->size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(chunks->exif->data())));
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
  // Every chunk went before the data.
  png_write_end(png, nullptr);
  return true;
}


void writePngTo(std::FILE* file, const Raster& volume, const PngChunks& chunks, const Warn& warn) {
  static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                              PNG_COLOR_TYPE_RGB_ALPHA};
  const std::size_t rowBytes =
      static_cast<std::size_t>(volume.width) * volume.channels * (volume.bits / 8);
  std::vector<png_byte> row(rowBytes);
  PngErrorSink sink;
  sink.writing = true;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (!png) throw ImageError("out of memory");
  png_infop info = png_create_info_struct(png);
  bool iccWritten = true;
  const bool written = info && pngWrite(png, info, file, &volume, types[volume.channels - 1], &chunks,
                                        &iccWritten, row.data());
  png_destroy_write_struct(&png, &info);
  if (!written) throw ImageError(std::string("cannot write PNG (") + sink.message + ")");
  if (!iccWritten) tell(warn, std::string("the ICC profile is not kept: PNG does not take it (") + sink.warning + ")");
}

}  // namespace

void writePng(const Output& out, const Raster& volume, const WriteOptions& /*options*/, const Warn& warn) {
  const Metadata& m = volume.metadata;
  PngChunks chunks;
  if (m.resolution.given()) {
    const Resolution& r = m.resolution;
    // pHYs holds whole pixels per metre, or a ratio of whole numbers.
    const double scale = r.unit == Resolution::Unit::inch         ? 100 / 2.54
                         : r.unit == Resolution::Unit::centimetre ? 100
                                                                  : 1;
    const double x = std::round(r.x * scale), y = std::round(r.y * scale);
    if (x >= 1 && y >= 1 && x <= PNG_UINT_31_MAX && y <= PNG_UINT_31_MAX) {
      chunks.phys = true;
      chunks.x = static_cast<png_uint_32>(x);
      chunks.y = static_cast<png_uint_32>(y);
      chunks.unit = r.unit == Resolution::Unit::none ? PNG_RESOLUTION_UNKNOWN : PNG_RESOLUTION_METER;
    } else {
      tell(warn, "the resolution of " + resolutionText(r) + " is not kept: PNG holds 1 to 2^31-1 pixels a metre");
    }
  }
  // libpng's readers refuse a chunk, or a profile, beyond their limit on
  // the memory of one: such a file could not be read back.
  auto fits = [&](const std::string& bytes, const char* what) {
    if (bytes.size() <= PNG_USER_CHUNK_MALLOC_MAX) return true;
    tell(warn, std::string(what) + " of " + std::to_string(bytes.size()) +
                   " bytes is not kept: PNG readers take at most " + std::to_string(PNG_USER_CHUNK_MALLOC_MAX));
    return false;
  };
  if (!m.icc.empty() && fits(m.icc, "the ICC profile")) chunks.icc = &m.icc;
  if (!m.exif.empty() && fits(m.exif, "the EXIF block")) chunks.exif = &m.exif;
  streamTo(out, [&](std::FILE* file) { writePngTo(file, volume, chunks, warn); });
}

namespace {

  // IHDR: width, height, depth, colour type.
// IHDR: width, height, depth, colour type.
void pngClaim(const std::string& bytes, std::size_t data, HeaderWalk& walk) {
  const std::uint64_t width = bigEndian(bytes, data, 4), height = bigEndian(bytes, data + 4, 4);
  const int depth = static_cast<unsigned char>(bytes[data + 8]);
  int channels = 0;
  switch (bytes[data + 9]) {
    case 0: case 3: channels = 1; break;  // grey, palette indices
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return;
  }
  if (depth < 1 || depth > 16) return;
  // Every row starts with its filter byte.
  walk.claim(width, height, height * (1 + (width * channels * depth + 7) / 8));
}

}  // namespace

// Chunks, after the signature: length, type, data, CRC.
void walkPng(const std::string& bytes, HeaderWalk& walk) {
  if (walk.next == 0) walk.next = 8;
  while (!walk.done) {
    const std::size_t at = walk.next;
    if (at + 8 > bytes.size()) return;
    const std::uint64_t length = bigEndian(bytes, at, 4);
    const std::string type = bytes.substr(at + 4, 4);
    if (length > 0x7FFFFFFF || type == "IEND") {
      walk.done = true;
      return;
    }
    if (type == "IDAT") {  // libpng's header ends with this chunk's length and type
      walk.headerEnd = at + 8;
      walk.done = true;
      return;
    }
    if (type == "IHDR") {
      if (length != 13) {
        walk.done = true;
        return;
      }
      if (at + 8 + 13 > bytes.size()) return;
      pngClaim(bytes, at + 8, walk);
    }
    walk.next = at + 12 + static_cast<std::size_t>(length);
  }
}

}  // namespace larch::tool::detail
