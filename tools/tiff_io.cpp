// TIFF through libtiff: grey, grey+alpha, RGB, RGBA and palette images of
// unsigned or signed 8/16-bit or 32-bit float samples, in strips or tiles,
// contiguous or planar-separate, any compression and byte order libtiff
// decodes. Every page is one slice of the volume. The first page's ICC
// profile, resolution and EXIF are the volume's. TIFF keeps EXIF as tags of
// its own: the descriptive ones of IFD0 (make, model, orientation, ...) on
// the first page, the rest in an EXIF directory that the page points at.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/image_io_internal.h"
#include "tools/safe_write.h"

namespace larch::tool::detail {
namespace {

// Errors are collected per handle, so that readers on several threads do not
// mix their messages; the first error is the one that says what went wrong.
struct TiffMessages {
  std::string error;
  // When set, the tags libtiff passes over as it reads ("incorrect count for
  // field ..."), which it reports only as warnings.
  std::vector<std::string>* ignored = nullptr;
};

int tiffError(TIFF*, void* user, const char* /*module*/, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->error = text;
  }
  return 1;
}

int tiffWarning(TIFF*, void* user, const char* /*module*/, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages->ignored) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string warning = text;
    const std::size_t end = warning.find("; tag ignored");
    if (end != std::string::npos) messages->ignored->push_back(warning.substr(0, end));
  }
  return 1;
}

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

struct TiffCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// Memory as a libtiff file: standard input for reading, the output bytes for
// writing to a pipe or device (libtiff seeks back to write directory offsets).
struct MemoryFile {
  const char* data = nullptr;  // reading
  std::string* out = nullptr;  // writing
  std::uint64_t size = 0, position = 0;
};

tmsize_t memoryRead(thandle_t h, void* buffer, tmsize_t n) {
  auto* m = static_cast<MemoryFile*>(h);
  const char* data = m->out ? m->out->data() : m->data;
  const std::uint64_t size = m->out ? m->out->size() : m->size;
  if (n < 0 || m->position >= size) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - m->position);
  std::memcpy(buffer, data + m->position, count);
  m->position += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t memoryWrite(thandle_t h, void* buffer, tmsize_t n) {
  auto* m = static_cast<MemoryFile*>(h);
  if (!m->out || n < 0) return -1;
  const std::uint64_t end = m->position + static_cast<std::uint64_t>(n);
  if (end > m->out->size()) m->out->resize(end);
  std::memcpy(&(*m->out)[m->position], buffer, static_cast<std::size_t>(n));
  m->position = end;
  return n;
}

toff_t memorySeek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<MemoryFile*>(h);
  const std::uint64_t size = m->out ? m->out->size() : m->size;
  std::uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? size : 0;
  m->position = base + offset;
  return m->position;
}

int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t h) {
  auto* m = static_cast<MemoryFile*>(h);
  return m->out ? m->out->size() : m->size;
}
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

struct TiffHandle {
  TiffMessages messages;
  MemoryFile memory;
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options{TIFFOpenOptionsAlloc()};
  Tiff tif;

  TiffHandle() {
    if (!options) throw ImageError("out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffWarning, &messages);
  }
  std::string detail() const { return messages.error.empty() ? "" : " (" + messages.error + ")"; }
  ImageError damaged() const { return ImageError("damaged TIFF file" + detail()); }
  ImageError cannotWrite() const { return ImageError("cannot write TIFF" + detail()); }
};

// The layout of one page and how its samples become ours.
struct PageLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samplesPerPixel = 1, sampleFormat = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  SampleType type = SampleType::u8;
  int channels = 1;
  bool paletted = false;
  std::vector<std::uint16_t> colourMap[3];  // paletted: 2^bits entries each
  bool colourMap8 = false;                  // every entry is an 8-bit level times 257
};

SampleType sampleTypeOf(const PageLayout& p, const std::string& page) {
  if (p.sampleFormat == SAMPLEFORMAT_UINT && p.bits == 8) return SampleType::u8;
  if (p.sampleFormat == SAMPLEFORMAT_UINT && p.bits == 16) return SampleType::u16;
  if (p.sampleFormat == SAMPLEFORMAT_INT && p.bits == 8) return SampleType::s8;
  if (p.sampleFormat == SAMPLEFORMAT_INT && p.bits == 16) return SampleType::s16;
  if (p.sampleFormat == SAMPLEFORMAT_IEEEFP && p.bits == 32) return SampleType::f32;
  const char* kind = p.sampleFormat == SAMPLEFORMAT_IEEEFP ? "floating-point"
                     : p.sampleFormat == SAMPLEFORMAT_INT  ? "signed"
                     : p.sampleFormat == SAMPLEFORMAT_UINT ? "unsigned"
                                                           : "complex or untyped";
  throw UnsupportedImage(std::to_string(p.bits) + "-bit " + kind + " TIFF samples" + page +
                         ": larch reads 8- and 16-bit integer and 32-bit float samples");
}

PageLayout readLayout(TIFF* tif, const TiffHandle& handle, const std::string& page) {
  PageLayout p;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height))
    throw handle.damaged();
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric))
    p.photometric = p.samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  if (p.photometric == PHOTOMETRIC_YCBCR && p.compression == COMPRESSION_JPEG) {
    // libtiff's JPEG codec converts to RGB on request.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    p.photometric = PHOTOMETRIC_RGB;
  }

  const std::uint16_t spp = p.samplesPerPixel;
  switch (p.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      if (spp > 2)
        throw UnsupportedImage("grey TIFF with " + std::to_string(spp) + " samples per pixel" + page +
                               ": larch reads grey, grey+alpha, RGB and RGBA");
      p.channels = spp;
      break;
    case PHOTOMETRIC_RGB:
      if (spp != 3 && spp != 4)
        throw UnsupportedImage("RGB TIFF with " + std::to_string(spp) + " samples per pixel" + page +
                               ": larch reads RGB and RGBA");
      p.channels = spp;
      break;
    case PHOTOMETRIC_PALETTE: {
      if (spp != 1 || (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8) ||
          p.sampleFormat != SAMPLEFORMAT_UINT)
        throw UnsupportedImage("palette TIFF with " + std::to_string(spp) + " samples of " +
                               std::to_string(p.bits) + " bits" + page +
                               ": larch reads palettes of 1 to 8-bit indices");
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        throw ImageError("damaged TIFF file (palette image without a colour map)" + page);
      const std::size_t entries = std::size_t{1} << p.bits;
      p.colourMap8 = true;
      for (int c = 0; c < 3; ++c) {
        const std::uint16_t* map = c == 0 ? r : c == 1 ? g : b;
        p.colourMap[c].assign(map, map + entries);
        for (std::uint16_t v : p.colourMap[c]) p.colourMap8 = p.colourMap8 && v % 257 == 0;
      }
      p.paletted = true;
      p.channels = 3;
      p.type = p.colourMap8 ? SampleType::u8 : SampleType::u16;
      return p;
    }
    default:
      throw UnsupportedImage("TIFF photometric interpretation " + std::to_string(p.photometric) +
                             page + " (CMYK, YCbCr, Lab, ...): larch reads grey, RGB and palettes");
  }
  p.type = sampleTypeOf(p, page);
  return p;
}

int channelBits(SampleType type) {
  return type == SampleType::f32 ? 32 : type == SampleType::u16 || type == SampleType::s16 ? 16 : 8;
}

bool alphaOf(int channels) { return channels == 2 || channels == 4; }

// The decoded samples of one page, channel by channel.
struct PageReader {
  TIFF* tif;
  const TiffHandle& handle;
  const PageLayout& p;
  std::uint64_t fileSize;
  Planes<std::uint16_t>& integers;
  Planes<float>& floats;

  int bytesPerSample() const { return p.bits / 8; }
  bool compressed() const { return p.compression != COMPRESSION_NONE; }

  // The stored bytes of strip or tile `index`, as far as the file can hold them.
  std::uint64_t storedBytes(std::uint32_t index) const {
    return std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, index), fileSize);
  }

  // Appends n pixels (samplesInBuffer samples each, starting at channel
  // firstChannel) of decoded bytes to the planes.
  void append(const unsigned char* bytes, std::size_t n, int samplesInBuffer, int firstChannel) {
    if (p.paletted) {
      const unsigned mask = (1u << p.bits) - 1;
      for (std::size_t x = 0; x < n; ++x) {
        const std::size_t bit = x * p.bits;
        const unsigned index = bytes[bit / 8] >> (8 - p.bits - bit % 8) & mask;
        for (int c = 0; c < 3; ++c) {
          const std::uint16_t v = p.colourMap[c][index];
          integers.planes[c].push_back(p.colourMap8 ? v / 257 : v);
        }
      }
      return;
    }
    for (int s = 0; s < samplesInBuffer; ++s) {
      const int c = firstChannel + s;
      for (std::size_t x = 0; x < n; ++x) {
        const unsigned char* at = bytes + (x * samplesInBuffer + s) * bytesPerSample();
        switch (p.type) {  // libtiff hands samples over in the machine's byte order
          case SampleType::u8: integers.planes[c].push_back(at[0]); break;
          case SampleType::s8: integers.planes[c].push_back(static_cast<std::uint16_t>(at[0] ^ 0x80)); break;
          case SampleType::u16:
          case SampleType::s16: {
            std::uint16_t v;
            std::memcpy(&v, at, 2);
            integers.planes[c].push_back(p.type == SampleType::s16 ? v ^ 0x8000 : v);
            break;
          }
          case SampleType::f32: {
            float v;
            std::memcpy(&v, at, 4);
            floats.planes[c].push_back(v);
            break;
          }
        }
      }
    }
  }

  void readStrips() {
    const bool separate = p.planar == PLANARCONFIG_SEPARATE && p.samplesPerPixel > 1;
    const int planesInFile = separate ? p.samplesPerPixel : 1;
    const int samplesInLine = separate ? 1 : p.samplesPerPixel;
    const std::uint64_t lineBytes = TIFFScanlineSize64(tif);
    const std::uint64_t needed = (static_cast<std::uint64_t>(p.width) * samplesInLine * p.bits + 7) / 8;
    if (lineBytes == 0 || lineBytes < needed) throw handle.damaged();
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, p.height));
    // The first strip must be able to hold at least one line.
    checkBuffer(lineBytes, storedBytes(0), compressed() ? 4096 : 1, "a TIFF line");
    std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
    for (int s = 0; s < planesInFile; ++s)
      for (std::uint32_t y = 0; y < p.height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, static_cast<std::uint16_t>(s)) < 0)
          throw handle.damaged();
        append(line.data(), p.width, samplesInLine, s);
      }
  }

  void readTiles() {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    if (tileWidth == 0 || tileHeight == 0) throw handle.damaged();
    const bool separate = p.planar == PLANARCONFIG_SEPARATE && p.samplesPerPixel > 1;
    const int planesInFile = separate ? p.samplesPerPixel : 1;
    const int samplesInTile = separate ? 1 : p.samplesPerPixel;
    const std::uint64_t tileRowBytes = TIFFTileRowSize64(tif);
    if (tileRowBytes == 0 ||
        tileRowBytes < (static_cast<std::uint64_t>(tileWidth) * samplesInTile * p.bits + 7) / 8)
      throw handle.damaged();
    // Only the rows of a tile inside the image are decoded; the rows of a
    // whole row of tiles are kept until the last tile of it has arrived, each
    // tile's share cut to the image's width.
    const std::uint64_t pixelBytes = p.paletted ? 0 : static_cast<std::uint64_t>(samplesInTile) * bytesPerSample();
    std::vector<unsigned char> buffer;
    std::vector<std::vector<unsigned char>> rowOfTiles;
    for (int s = 0; s < planesInFile; ++s)
      for (std::uint32_t ty = 0; ty < p.height; ty += tileHeight) {
        const std::uint32_t rows = std::min(tileHeight, p.height - ty);
        rowOfTiles.clear();
        for (std::uint32_t tx = 0; tx < p.width; tx += tileWidth) {
          const std::uint32_t tile = TIFFComputeTile(tif, tx, ty, 0, static_cast<std::uint16_t>(s));
          const std::uint64_t bytes = tileRowBytes * rows;
          checkBuffer(bytes, storedBytes(tile), compressed() ? 4096 : 1, "a TIFF tile");
          buffer.resize(static_cast<std::size_t>(bytes));
          const tmsize_t got = TIFFReadEncodedTile(tif, tile, buffer.data(), static_cast<tmsize_t>(bytes));
          if (got < 0 || static_cast<std::uint64_t>(got) < bytes) throw handle.damaged();
          const std::uint32_t n = std::min(tileWidth, p.width - tx);
          const std::uint64_t keep = p.paletted ? (static_cast<std::uint64_t>(n) * p.bits + 7) / 8 : n * pixelBytes;
          std::vector<unsigned char> part(static_cast<std::size_t>(keep * rows));
          for (std::uint32_t r = 0; r < rows; ++r)
            std::memcpy(&part[r * keep], &buffer[r * tileRowBytes], static_cast<std::size_t>(keep));
          rowOfTiles.push_back(std::move(part));
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::uint32_t tx = 0;
          for (const std::vector<unsigned char>& part : rowOfTiles) {
            const std::uint32_t n = std::min(tileWidth, p.width - tx);
            append(part.data() + part.size() / rows * r, n, samplesInTile, s);
            tx += tileWidth;
          }
        }
      }
  }
};

// ------------------------------------------------------------------ EXIF
//
// A TIFF keeps EXIF as tags: the descriptive ones on its first page, the
// rest in an EXIF directory that the page points at. Between an EXIF block's
// entries and libtiff's typed fields each value is converted through the
// field's own storage (TIFFFieldSetGetSize: a SHORT as 2 bytes, a RATIONAL as
// a float or a double), so that no field is read or set in another form than
// libtiff keeps it.

// IFD0 tags of an EXIF block that describe the photograph rather than how a
// file stores it, which a TIFF's first page holds as tags of its own. Each is
// a plain field of libtiff's: a string, or one SHORT for the orientation.
constexpr std::uint16_t kDescriptiveTags[] = {
    TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,   TIFFTAG_MODEL,       TIFFTAG_ORIENTATION,
    TIFFTAG_SOFTWARE,     TIFFTAG_DATETIME,         TIFFTAG_ARTIST, TIFFTAG_HOSTCOMPUTER, TIFFTAG_COPYRIGHT};

// IFD0 tags that say how the block's own file stores its image (size,
// samples, strips, a JPEG's coding and its thumbnail) or what the writer sets
// from the metadata itself (resolution, profile): the output's own tags say
// that for the output, so these are passed over without a word.
constexpr std::uint16_t kStructureTags[] = {
    TIFFTAG_SUBFILETYPE,     TIFFTAG_OSUBFILETYPE,    TIFFTAG_IMAGEWIDTH,      TIFFTAG_IMAGELENGTH,
    TIFFTAG_BITSPERSAMPLE,   TIFFTAG_COMPRESSION,     TIFFTAG_PHOTOMETRIC,     TIFFTAG_THRESHHOLDING,
    TIFFTAG_CELLWIDTH,       TIFFTAG_CELLLENGTH,      TIFFTAG_FILLORDER,       TIFFTAG_STRIPOFFSETS,
    TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_ROWSPERSTRIP,    TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_MINSAMPLEVALUE,
    TIFFTAG_MAXSAMPLEVALUE,  TIFFTAG_XRESOLUTION,     TIFFTAG_YRESOLUTION,     TIFFTAG_PLANARCONFIG,
    TIFFTAG_RESOLUTIONUNIT,  TIFFTAG_PAGENUMBER,      TIFFTAG_PREDICTOR,       TIFFTAG_COLORMAP,
    TIFFTAG_TILEWIDTH,       TIFFTAG_TILELENGTH,      TIFFTAG_TILEOFFSETS,     TIFFTAG_TILEBYTECOUNTS,
    TIFFTAG_EXTRASAMPLES,    TIFFTAG_SAMPLEFORMAT,    TIFFTAG_SMINSAMPLEVALUE, TIFFTAG_SMAXSAMPLEVALUE,
    TIFFTAG_JPEGIFOFFSET,    TIFFTAG_JPEGIFBYTECOUNT, TIFFTAG_YCBCRCOEFFICIENTS, TIFFTAG_YCBCRSUBSAMPLING,
    TIFFTAG_YCBCRPOSITIONING, TIFFTAG_REFERENCEBLACKWHITE, TIFFTAG_ICCPROFILE};

// An ImageDescription that records how its file lays out its pages
// (tifffile's shape, ImageJ's hyperstack header, OME-XML) describes that
// file, not the photograph: a reader would lay out another file's pages by
// it, wrongly. Like the structure tags, it is passed over without a word.
bool layoutDescription(const ExifEntry& e) {
  if (e.tag != TIFFTAG_IMAGEDESCRIPTION) return false;
  for (const char* start : {"{\"shape\"", "ImageJ=", "<?xml", "<OME"})
    if (e.values.compare(0, std::strlen(start), start) == 0) return true;
  return false;
}

template <std::size_t n>
bool among(std::uint16_t tag, const std::uint16_t (&tags)[n]) {
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

// The field's name when libtiff knows the tag in the current directory.
std::string fieldName(TIFF* t, std::uint16_t tag) {
  const TIFFField* f = TIFFFindField(t, tag, TIFF_ANY);
  return f && !TIFFFieldIsAnonymous(f) ? TIFFFieldName(f) : exifTagText(tag);
}

bool unsignedInteger(int type) { return type == TIFF_BYTE || type == TIFF_SHORT || type == TIFF_LONG; }
bool signedInteger(int type) { return type == TIFF_SBYTE || type == TIFF_SSHORT || type == TIFF_SLONG; }
bool rational(int type) { return type == TIFF_RATIONAL || type == TIFF_SRATIONAL; }
bool real(int type) { return type == TIFF_FLOAT || type == TIFF_DOUBLE; }

// Whether a field of type `field` can take values of type `given`: the same
// type, or another width of the same kind of integer, or opaque bytes as
// BYTE or UNDEFINED. A RATIONAL is never an integer and the other way round.
bool takes(int field, int given) {
  if (field == given) return true;
  if (unsignedInteger(field) && unsignedInteger(given)) return true;
  if (signedInteger(field) && signedInteger(given)) return true;
  if ((field == TIFF_BYTE || field == TIFF_UNDEFINED) && (given == TIFF_BYTE || given == TIFF_UNDEFINED)) return true;
  return real(field) && real(given);
}

std::uint64_t littleAt(const std::string& bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t k = count; k-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

// An integer entry's value k, sign-extended for the signed types.
std::int64_t integerAt(const ExifEntry& e, std::uint32_t k) {
  const std::size_t size = exifTypeBytes(e.type);
  const std::uint64_t raw = littleAt(e.values, k * size, size);
  if (!signedInteger(e.type)) return static_cast<std::int64_t>(raw);
  const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
  return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

// The simplest fraction (both terms within `most`) that the field's storage
// rounds to the same value, from the continued fraction of |value|: libtiff
// keeps a RATIONAL as a float, and 1/125 comes back as 1/125.
bool simplestFraction(double value, bool asFloat, std::uint32_t most, std::uint32_t& numerator,
                      std::uint32_t& denominator) {
  if (!std::isfinite(value)) return false;
  const double target = std::fabs(value);
  auto same = [&](double candidate) {
    return asFloat ? static_cast<float>(candidate) == static_cast<float>(target) : candidate == target;
  };
  double h1 = 1, h2 = 0, k1 = 0, k2 = 1, x = target;
  bool found = false;
  for (int step = 0; step < 64; ++step) {
    const double a = std::floor(x);
    const double h = a * h1 + h2, k = a * k1 + k2;
    if (h > most || k > most) break;
    numerator = static_cast<std::uint32_t>(h), denominator = static_cast<std::uint32_t>(k);
    found = true;
    if (same(h / k) || x == a) break;
    x = 1 / (x - a);
    h2 = h1, h1 = h, k2 = k1, k1 = k;
  }
  return found && denominator > 0;
}

// Sets one entry as the current directory's field of its tag, converting its
// values to the field's storage. Empty when it is set; otherwise what to say
// of it in the warning ("ExposureTime (SHORT, where TIFF has RATIONAL)").
std::string setEntry(TIFF* t, TiffMessages& messages, const ExifEntry& e) {
  const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
  if (!f || TIFFFieldIsAnonymous(f)) return exifTagText(e.tag) + " (unknown to libtiff)";
  const std::string name = TIFFFieldName(f);
  const int type = TIFFFieldDataType(f);
  // larch reads an orientation as a SHORT alone (exifOrientation): written
  // as one from a BYTE or a LONG, it would turn the copy and not the image it
  // came from.
  if (!takes(type, e.type) || (e.tag == TIFFTAG_ORIENTATION && e.type != TIFF_SHORT))
    return name + " (" + exifTypeName(e.type) + ", where TIFF has " + exifTypeName(static_cast<std::uint16_t>(type)) + ")";
  const bool passCount = TIFFFieldPassCount(f) != 0;
  const int writeCount = TIFFFieldWriteCount(f);
  const auto size = static_cast<std::size_t>(TIFFFieldSetGetSize(f));
  // The storage this conversion knows: bytes, 16- and 32-bit integers,
  // floats and doubles.
  const bool integer = unsignedInteger(type) || signedInteger(type);
  if (integer ? size != 1 && size != 2 && size != 4 : (rational(type) || real(type)) && size != 4 && size != 8)
    return name + " (not a form larch writes)";
  if (e.count == 0) return name + " (no values)";
  if (!passCount && type != TIFF_ASCII && writeCount != static_cast<int>(e.count))
    return name + " (" + std::to_string(e.count) + " values, where TIFF has " +
           (writeCount > 0 ? std::to_string(writeCount) : "another count") + ")";
  if (passCount && TIFFFieldSetGetCountSize(f) == 2 && e.count > 0xFFFF)
    return name + " (" + std::to_string(e.count) + " values, where TIFF holds at most 65535)";

  // The values in the field's storage, in the machine's byte order.
  std::string stored;
  stored.reserve(static_cast<std::size_t>(e.count) * size);
  double single = 0;  // a RATIONAL or real one, passed by value
  for (std::uint32_t k = 0; k < e.count; ++k) {
    if (type == TIFF_ASCII || type == TIFF_UNDEFINED || (type == TIFF_BYTE && e.type == TIFF_UNDEFINED)) {
      stored += e.values[k];
    } else if (integer) {
      const std::int64_t v = integerAt(e, k);
      const std::int64_t low = signedInteger(type) ? -(std::int64_t{1} << (8 * size - 1)) : 0;
      const std::int64_t high = signedInteger(type) ? (std::int64_t{1} << (8 * size - 1)) - 1
                                                    : (std::int64_t{1} << (8 * size)) - 1;
      if (v < low || v > high) return name + " (a value beyond " + exifTypeName(static_cast<std::uint16_t>(type)) + ")";
      const auto bits = static_cast<std::uint32_t>(v);
      char raw[4];
      if (size == 1) raw[0] = static_cast<char>(bits);
      if (size == 2) { const auto b = static_cast<std::uint16_t>(bits); std::memcpy(raw, &b, 2); }
      if (size == 4) std::memcpy(raw, &bits, 4);
      stored.append(raw, size);
      single = static_cast<double>(v);
    } else {
      double v = 0;
      if (rational(type)) {
        const std::uint64_t n = littleAt(e.values, 8 * std::size_t{k}, 4), d = littleAt(e.values, 8 * std::size_t{k} + 4, 4);
        if (d == 0) return name + " (a zero denominator)";
        v = type == TIFF_SRATIONAL ? static_cast<double>(static_cast<std::int32_t>(n)) / static_cast<std::int32_t>(d)
                                   : static_cast<double>(n) / static_cast<double>(d);
      } else if (e.type == TIFF_FLOAT) {
        float x;
        const auto bits = static_cast<std::uint32_t>(littleAt(e.values, 4 * std::size_t{k}, 4));
        std::memcpy(&x, &bits, 4);
        v = x;
      } else {
        const std::uint64_t bits = littleAt(e.values, 8 * std::size_t{k}, 8);
        std::memcpy(&v, &bits, 8);
      }
      if (size == 4) {
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
          return name + " (a value beyond FLOAT)";
        const auto x = static_cast<float>(v);
        stored.append(reinterpret_cast<const char*>(&x), 4);
      } else {
        stored.append(reinterpret_cast<const char*>(&v), 8);
      }
      single = v;
    }
  }
  const std::string text = stored.substr(0, stored.find('\0'));
  // libtiff writes a string of any length but reads back only one of the
  // field's fixed length (DateTimeOriginal: 19 characters and the end).
  if (type == TIFF_ASCII && !passCount && writeCount > 0 && text.size() + 1 != static_cast<std::size_t>(writeCount))
    return name + " (" + std::to_string(text.size() + 1) + " values, where TIFF has " + std::to_string(writeCount) + ")";
  if (e.tag == TIFFTAG_ORIENTATION && (single < 1 || single > 8))
    return name + " (" + std::to_string(static_cast<long long>(single)) + ", not 1 to 8)";

  // libtiff reports a value it refuses as an error; the file is not at fault.
  const std::string before = messages.error;
  int done = 0;
  if (passCount) {
    done = TIFFSetField(t, e.tag, e.count, stored.data());
  } else if (type == TIFF_ASCII) {
    done = TIFFSetField(t, e.tag, text.c_str());
  } else if (writeCount == 1) {
    if (rational(type) || real(type)) done = TIFFSetField(t, e.tag, single);
    else if (size == 4) done = TIFFSetField(t, e.tag, static_cast<std::uint32_t>(static_cast<std::int64_t>(single)));
    else done = TIFFSetField(t, e.tag, static_cast<int>(single));
  } else {
    done = TIFFSetField(t, e.tag, stored.data());
  }
  messages.error = before;
  return done ? "" : name + " (refused by libtiff)";
}

// Reads the current directory's field of `tag` as an EXIF entry of the
// field's type. False when the directory does not hold it; `why` is set when
// it holds it in a form an EXIF block cannot take.
bool getEntry(TIFF* t, std::uint16_t tag, ExifEntry& e, std::string& why) {
  const TIFFField* f = TIFFFindField(t, tag, TIFF_ANY);
  if (!f) return false;
  const int type = TIFFFieldDataType(f);
  const auto size = static_cast<std::size_t>(TIFFFieldSetGetSize(f));
  const int readCount = TIFFFieldReadCount(f);
  std::uint32_t count = 0;
  const unsigned char* data = nullptr;
  alignas(8) unsigned char one[8] = {};
  if (TIFFFieldPassCount(f)) {
    void* p = nullptr;
    if (TIFFFieldSetGetCountSize(f) == 4) {
      std::uint32_t n = 0;
      if (!TIFFGetField(t, tag, &n, &p)) return false;
      count = n;
    } else {
      std::uint16_t n = 0;
      if (!TIFFGetField(t, tag, &n, &p)) return false;
      count = n;
    }
    data = static_cast<const unsigned char*>(p);
  } else if (type == TIFF_ASCII) {
    char* p = nullptr;
    if (!TIFFGetField(t, tag, &p)) return false;
    if (p) count = static_cast<std::uint32_t>(std::strlen(p) + 1);
    data = reinterpret_cast<const unsigned char*>(p);
  } else if (readCount == 1) {
    if (size > sizeof one || !TIFFGetField(t, tag, one)) return false;
    count = 1;
    data = one;
  } else if (readCount > 1) {
    void* p = nullptr;
    if (!TIFFGetField(t, tag, &p)) return false;
    count = static_cast<std::uint32_t>(readCount);
    data = static_cast<const unsigned char*>(p);
  } else {
    return false;
  }
  if (TIFFFieldIsAnonymous(f)) {
    why = exifTagText(tag) + " (unknown to libtiff)";
    return true;
  }
  const std::string name = TIFFFieldName(f);
  if (exifTypeBytes(static_cast<std::uint16_t>(type)) == 0) {
    why = name + " (of " + exifTypeName(static_cast<std::uint16_t>(type)) + ")";
    return true;
  }
  if (count == 0 || !data) {
    why = name + " (no values)";
    return true;
  }
  const bool stored = rational(type) ? size == 4 || size == 8
                      : real(type)   ? size == exifTypeBytes(static_cast<std::uint16_t>(type))
                                     : size == 1 || size == 2 || size == 4 || size == 8;
  if (!stored) {
    why = name + " (not a form larch reads)";
    return true;
  }
  e.tag = tag;
  e.type = static_cast<std::uint16_t>(type);
  e.count = count;
  e.values.clear();
  const std::size_t bytes = exifTypeBytes(e.type);
  // libtiff holds rationals and reals as floats or doubles, by the field's storage size.
  const auto valueAt = [size](const unsigned char* at) {
    if (size == 4) {
      float x;
      std::memcpy(&x, at, 4);
      return double{x};
    }
    double v;
    std::memcpy(&v, at, 8);
    return v;
  };
  for (std::uint32_t k = 0; k < count; ++k) {
    const unsigned char* at = data + std::size_t{k} * size;
    if (rational(type)) {
      const double v = valueAt(at);
      std::uint32_t n = 0, d = 1;
      const bool negative = v < 0;
      if ((negative && type == TIFF_RATIONAL) ||
          !simplestFraction(v, size == 4, type == TIFF_SRATIONAL ? 0x7FFFFFFFu : 0xFFFFFFFFu, n, d)) {
        why = name + " (a value beyond " + exifTypeName(e.type) + ")";
        return true;
      }
      putLittle(e.values, negative ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(n)) : n, 4);
      putLittle(e.values, d, 4);
    } else if (real(type)) {
      const double v = valueAt(at);
      if (type == TIFF_FLOAT) {
        const auto x = static_cast<float>(v);  // held as a float: the storage is checked above
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        putLittle(e.values, bits, 4);
      } else {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        putLittle(e.values, bits, 8);
      }
    } else {
      // Integers and bytes, stored in the machine's order at their own width.
      std::uint64_t v = 0;
      if (size == 1) v = at[0];
      if (size == 2) { std::uint16_t x; std::memcpy(&x, at, 2); v = x; }
      if (size == 4) { std::uint32_t x; std::memcpy(&x, at, 4); v = x; }
      if (size == 8) std::memcpy(&v, at, 8);
      putLittle(e.values, v, bytes);
    }
  }
  return true;
}

// One warning for everything of an EXIF block left out.
void tellLeftOut(const Warn& warn, const std::string& what, const std::vector<std::string>& left) {
  if (left.empty()) return;
  // A damaged directory can hold thousands of entries: the first few tell.
  constexpr std::size_t kNamed = 8;
  std::string list;
  for (std::size_t k = 0; k < left.size() && k < kNamed; ++k) list += (k ? ", " : "") + left[k];
  const std::size_t n = left.size();
  if (n > kNamed) list += " and " + std::to_string(n - kNamed) + " more";
  tell(warn, what + " is kept but for " + std::to_string(n) + (n == 1 ? " part" : " parts") + ": " + list);
}

// The first page's metadata, and of EXIF its descriptive tags and where its
// EXIF directory lies (0 for none), which is read once the pages are.
Metadata tiffMetadata(TIFF* tif, const Warn& warn, ExifTags& tags, std::uint64_t& exifDirectory) {
  Metadata m;
  std::uint32_t length = 0;
  void* profile = nullptr;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &profile) && profile)
    keepMetadata(m.icc, profile, length, "the ICC profile", warn);
  float x = 0, y = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x)) {
    if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) y = x;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_NONE || unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) {
      const Resolution::Unit kept = unit == RESUNIT_INCH         ? Resolution::Unit::inch
                                    : unit == RESUNIT_CENTIMETER ? Resolution::Unit::centimetre
                                                                 : Resolution::Unit::none;
      keepResolution(m.resolution, {kept, x, y}, warn);
    } else {
      tell(warn, "the resolution is not kept: it is damaged (resolution unit " + std::to_string(unit) + ")");
    }
  }
  for (const std::uint16_t tag : kDescriptiveTags) {
    ExifEntry e;
    std::string why;
    if (!getEntry(tif, tag, e, why)) continue;
    if (!why.empty()) {
      tags.left.push_back(why);
    } else if (tag == TIFFTAG_ORIENTATION && (integerAt(e, 0) < 1 || integerAt(e, 0) > 8)) {
      tell(warn, "the orientation is not kept: it is damaged (" + std::to_string(integerAt(e, 0)) + ")");
    } else if (!layoutDescription(e)) {
      tags.image.push_back(std::move(e));
    }
  }
  exifDirectory = 0;
  if (!TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifDirectory)) exifDirectory = 0;
  return m;
}

// The tags of the EXIF directory at `at` into tags.exif. It is read after
// the pages, since it takes the handle's one current directory.
void readExifDirectory(TIFF* tif, TiffHandle& handle, std::uint64_t at, ExifTags& tags, const Warn& warn) {
  handle.messages.error.clear();
  handle.messages.ignored = &tags.left;
  const int read = TIFFReadEXIFDirectory(tif, at);
  handle.messages.ignored = nullptr;
  if (!read) {
    tell(warn, "the EXIF directory is not kept: it is damaged" + handle.detail());
    handle.messages.error.clear();
    return;
  }
  const int count = TIFFGetTagListCount(tif);
  for (int k = 0; k < count; ++k) {
    const std::uint32_t tag = TIFFGetTagListEntry(tif, k);
    if (tag > 0xFFFF) continue;
    ExifEntry e;
    std::string why;
    if (!getEntry(tif, static_cast<std::uint16_t>(tag), e, why)) continue;
    if (why.empty()) tags.exif.push_back(std::move(e));
    else tags.left.push_back(why);
  }
  std::sort(tags.exif.begin(), tags.exif.end(), [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
  handle.messages.error.clear();
}

}  // namespace

Raster readTiff(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader, const Warn& warn) {
  TiffHandle handle;
  if (source.inMemory()) {
    handle.memory.data = source.bytes.data();
    handle.memory.size = source.bytes.size();
    handle.tif.reset(TIFFClientOpenExt("standard input", "rm", &handle.memory, memoryRead, memoryWrite,
                                       memorySeek, memoryClose, memorySize, memoryMap, memoryUnmap,
                                       handle.options.get()));
  } else {
    handle.tif.reset(TIFFOpenExt(source.path.c_str(), "r", handle.options.get()));
  }
  if (!handle.tif) throw handle.damaged();
  TIFF* tif = handle.tif.get();

  Raster volume;
  volume.format = FileFormat::tiff;
  PageLayout first;
  std::unique_ptr<Planes<std::uint16_t>> integers;
  std::unique_ptr<Planes<float>> floats;
  ExifTags exifTags;
  std::uint64_t exifDirectory = 0;
  for (int z = 0;; ++z) {
    const std::string page = z == 0 ? "" : " (page " + std::to_string(z + 1) + ")";
    PageLayout p = readLayout(tif, handle, page);
    if (z == 0) {
      checkPixelCount(p.width, p.height, 1, maxPixels);
      first = p;
      integers = std::make_unique<Planes<std::uint16_t>>(p.channels);
      floats = std::make_unique<Planes<float>>(p.channels);
      volume.width = static_cast<int>(p.width);
      volume.height = static_cast<int>(p.height);
      volume.type = p.type;
      volume.bits = channelBits(p.type);
      volume.channels = p.channels;
      volume.alpha = alphaOf(p.channels);
      volume.palette = p.paletted;
      volume.minIsWhite = p.photometric == PHOTOMETRIC_MINISWHITE;
      const std::uint16_t c = p.compression;
      volume.compression = TIFFIsCODECConfigured(c) &&
                                   (c == COMPRESSION_NONE || c == COMPRESSION_LZW ||
                                    c == COMPRESSION_ADOBE_DEFLATE || c == COMPRESSION_PACKBITS)
                               ? c
                               : COMPRESSION_NONE;
      if (onHeader) onHeader(volume);
      volume.metadata = tiffMetadata(tif, warn, exifTags, exifDirectory);
    } else if (p.width != first.width || p.height != first.height || p.type != first.type ||
               p.channels != first.channels ||
               (p.photometric == PHOTOMETRIC_MINISWHITE) != volume.minIsWhite) {
      throw UnsupportedImage("the pages of a volume must share size, sample type, channels and grey scale" +
                             page);
    }
    checkPixelCount(p.width, p.height, static_cast<std::uint64_t>(z) + 1, maxPixels);
    PageReader reader{tif, handle, p, source.size, *integers, *floats};
    if (TIFFIsTiled(tif)) reader.readTiles();
    else reader.readStrips();
    volume.pages = z + 1;
    handle.messages.error.clear();
    if (!TIFFReadDirectory(tif)) {
      // The end of the chain, unless libtiff complained on the way.
      if (!handle.messages.error.empty()) throw handle.damaged();
      break;
    }
  }
  if (volume.type == SampleType::f32) volume.floats = floats->assemble();
  else volume.samples = integers->assemble();
  if ((volume.type == SampleType::f32 ? volume.floats.size() : volume.samples.size()) != volume.sampleCount())
    throw handle.damaged();
  if (exifDirectory) readExifDirectory(tif, handle, exifDirectory, exifTags, warn);
  tellLeftOut(warn, "EXIF", exifTags.left);
  const std::string block = exifBlock(exifTags);
  if (!block.empty()) keepMetadata(volume.metadata.exif, block.data(), block.size(), "the EXIF block", warn);
  return volume;
}

namespace {

// Writes the EXIF directory of the block's sub-IFD ahead of the first page,
// so that the page can point at it without being written twice; returns its
// offset, 0 when none of its tags could be set.
std::uint64_t writeExifDirectory(TiffHandle& handle, const ExifTags& tags, std::vector<std::string>& left) {
  if (tags.exif.empty()) return 0;
  TIFF* t = handle.tif.get();
  if (TIFFCreateEXIFDirectory(t) != 0) throw handle.cannotWrite();
  bool any = false;
  for (const ExifEntry& e : tags.exif) {
    const std::string why = setEntry(t, handle.messages, e);
    if (why.empty()) any = true;
    else left.push_back(why);
  }
  std::uint64_t at = 0;
  if (any && !TIFFWriteCustomDirectory(t, &at)) throw handle.cannotWrite();
  // An image directory again, for the pages; TIFFCreateDirectory does not
  // release the custom directory's tags itself.
  TIFFFreeDirectory(t);
  TIFFCreateDirectory(t);
  return at;
}

// Sets the IFD0 tags of the block that a page holds: on the first page all
// that it can take (what it cannot goes to `left`), on the others the
// orientation, which belongs to every page.
void setPageTags(TiffHandle& handle, const ExifTags& tags, int page, std::uint64_t exifAt,
                 std::vector<std::string>& left) {
  TIFF* t = handle.tif.get();
  for (const ExifEntry& e : tags.image) {
    if ((page > 0 && e.tag != TIFFTAG_ORIENTATION) || among(e.tag, kStructureTags) || layoutDescription(e))
      continue;
    std::string why;
    if (among(e.tag, kDescriptiveTags)) why = setEntry(t, handle.messages, e);
    else if (!TIFFFindField(t, e.tag, TIFF_ANY)) why = exifTagText(e.tag) + " (unknown to libtiff)";
    else why = fieldName(t, e.tag) + " (not kept on a TIFF page)";
    if (!why.empty() && page == 0) left.push_back(why);
  }
  if (page == 0 && exifAt) TIFFSetField(t, TIFFTAG_EXIFIFD, exifAt);
}

// `exif` is the volume's EXIF block taken apart, or nullptr; what of it
// cannot be written is added to `left`.
void writeTiffTo(TiffHandle& handle, const Raster& volume, const ExifTags* exif, std::vector<std::string>& left) {
  const Metadata& m = volume.metadata;
  const std::uint64_t exifAt = exif ? writeExifDirectory(handle, *exif, left) : 0;
  TIFF* t = handle.tif.get();
  const int bytesPerSample = volume.bits / 8;
  const int channels = volume.channels;
  const std::size_t width = static_cast<std::size_t>(volume.width);
  const std::size_t plane = volume.pixelCount();
  std::vector<unsigned char> line(width * channels * bytesPerSample);
  const std::uint16_t sampleFormat = volume.type == SampleType::f32 ? SAMPLEFORMAT_IEEEFP
                                     : volume.type == SampleType::s8 || volume.type == SampleType::s16
                                         ? SAMPLEFORMAT_INT
                                         : SAMPLEFORMAT_UINT;
  const std::uint16_t photometric = channels >= 3       ? PHOTOMETRIC_RGB
                                    : volume.minIsWhite ? PHOTOMETRIC_MINISWHITE
                                                        : PHOTOMETRIC_MINISBLACK;
  for (int z = 0; z < volume.pages; ++z) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(volume.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(volume.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(volume.bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sampleFormat);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    if (volume.alpha) {
      const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), extra);
    }
    TIFFSetField(t, TIFFTAG_COMPRESSION, volume.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (m.resolution.given()) {
      const std::uint16_t unit = m.resolution.unit == Resolution::Unit::inch         ? RESUNIT_INCH
                                 : m.resolution.unit == Resolution::Unit::centimetre ? RESUNIT_CENTIMETER
                                                                                     : RESUNIT_NONE;
      TIFFSetField(t, TIFFTAG_XRESOLUTION, m.resolution.x);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, m.resolution.y);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
    }
    if (exif) setPageTags(handle, *exif, z, exifAt, left);
    // The profile once, with the first page, which readers take it from.
    if (z == 0 && !m.icc.empty())
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(m.icc.size()), m.icc.data());
    if (volume.pages > 1) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<std::uint32_t>(FILETYPE_PAGE));
      TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(z),
                   static_cast<std::uint16_t>(volume.pages));
    }
    for (int y = 0; y < volume.height; ++y) {
      const std::size_t row = width * (y + static_cast<std::size_t>(volume.height) * z);
      for (std::size_t x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) {
          unsigned char* at = &line[(x * channels + c) * bytesPerSample];
          const std::size_t k = row + x + plane * c;
          switch (volume.type) {
            case SampleType::u8: *at = static_cast<unsigned char>(volume.samples[k]); break;
            case SampleType::s8: *at = static_cast<unsigned char>(volume.samples[k] ^ 0x80); break;
            case SampleType::u16:
            case SampleType::s16: {
              const std::uint16_t v =
                  volume.type == SampleType::s16 ? volume.samples[k] ^ 0x8000 : volume.samples[k];
              std::memcpy(at, &v, 2);
              break;
            }
            case SampleType::f32: std::memcpy(at, &volume.floats[k], 4); break;
          }
        }
      if (TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(y), 0) < 0) throw handle.cannotWrite();
    }
    if (!TIFFWriteDirectory(t)) throw handle.cannotWrite();
  }
  if (!TIFFFlush(t)) throw handle.cannotWrite();
}

// Classic TIFF addresses 4 GiB; larger volumes go to BigTIFF.
const char* writeMode(const Raster& volume) {
  const std::uint64_t bytes = volume.sampleCount() * (volume.bits / 8);
  return bytes > 0xF0000000ull ? "w8" : "w";
}

void writeTiffFile(int fd, const std::string& name, const Raster& volume, const ExifTags* exif,
                   std::vector<std::string>& left) {
  TiffHandle handle;
  handle.tif.reset(TIFFFdOpenExt(fd, name.c_str(), writeMode(volume), handle.options.get()));
  if (!handle.tif) {
    close(fd);
    throw handle.cannotWrite();
  }
  writeTiffTo(handle, volume, exif, left);
  TIFF* t = handle.tif.release();
  TIFFClose(t);
  if (!handle.messages.error.empty()) throw handle.cannotWrite();
}

std::string tiffBytes(const Raster& volume, const ExifTags* exif, std::vector<std::string>& left) {
  std::string bytes;
  TiffHandle handle;
  handle.memory.out = &bytes;
  handle.tif.reset(TIFFClientOpenExt("output", writeMode(volume), &handle.memory, memoryRead, memoryWrite,
                                     memorySeek, memoryClose, memorySize, memoryMap, memoryUnmap,
                                     handle.options.get()));
  if (!handle.tif) throw handle.cannotWrite();
  writeTiffTo(handle, volume, exif, left);
  handle.tif.reset();
  return bytes;
}

}  // namespace

void writeTiff(const Output& out, const Raster& volume, const WriteOptions& /*options*/, const Warn& warn) {
  const std::string& block = volume.metadata.exif;
  std::optional<ExifTags> exif = block.empty() ? std::nullopt : parseExif(block);
  if (!block.empty() && !exif) {
    // A damaged IFD0 may still say the orientation before it runs out, and
    // the orientation is what a viewer needs most.
    if (const std::optional<int> orientation = exifOrientation(block)) {
      exif.emplace();
      exif->image.push_back(ExifEntry{0x0112, 3, 1, std::string{char(*orientation), '\0'}});
      tell(warn, "the EXIF block is not kept but for its orientation: it is damaged (its IFD0 lies beyond it)");
    } else {
      tell(warn, "the EXIF block is not kept: it is damaged (its IFD0 lies beyond it)");
    }
  }
  std::vector<std::string> left = exif ? exif->left : std::vector<std::string>{};
  const ExifTags* tags = exif ? &*exif : nullptr;
  if (out.memory) {
    *out.memory = tiffBytes(volume, tags, left);
  } else if (out.seekable) {
    const int copy = dup(out.fd);
    if (copy < 0) throw ImageError(systemError("cannot write"));
    writeTiffFile(copy, out.name, volume, tags, left);
  } else {
    // libtiff goes back to fill in offsets, which a pipe or device cannot do.
    writeAll(out.fd, tiffBytes(volume, tags, left));
  }
  tellLeftOut(warn, "the EXIF block", left);
}

}  // namespace larch::tool::detail

namespace larch::tool {

FloatPages readFloatTiff(const std::string& path, std::uint64_t maxValues) {
  detail::TiffHandle handle;
  handle.tif.reset(TIFFOpenExt(path.c_str(), "r", handle.options.get()));
  if (!handle.tif) throw handle.damaged();
  TIFF* tif = handle.tif.get();
  FloatPages out;
  for (int z = 0;; ++z) {
    const std::string page = " (page " + std::to_string(z + 1) + ")";
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
      throw handle.damaged();
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (format != SAMPLEFORMAT_IEEEFP || (bits != 32 && bits != 64) || samples != 1)
      throw UnsupportedImage(std::to_string(samples) + " sample(s) of " + std::to_string(bits) + " bits" +
                             (format == SAMPLEFORMAT_IEEEFP ? " (float)" : " (not float)") + page +
                             ": this needs one 32- or 64-bit float sample per pixel");
    if (TIFFIsTiled(tif)) throw UnsupportedImage("a tiled TIFF" + page + ": this needs strips");
    if (z == 0) {
      out.width = static_cast<int>(width);
      out.height = static_cast<int>(height);
    } else if (width != static_cast<std::uint32_t>(out.width) || height != static_cast<std::uint32_t>(out.height)) {
      throw UnsupportedImage("the pages must share one size" + page);
    }
    const std::uint64_t plane = std::uint64_t{width} * height;
    if (plane == 0) throw ImageError("a page without pixels" + page);
    if (plane > maxValues || plane * (static_cast<std::uint64_t>(z) + 1) > maxValues)
      throw UnsupportedImage("more than the " + std::to_string(maxValues) + " values expected" + page);
    const std::uint64_t lineBytes = TIFFScanlineSize64(tif);
    if (lineBytes < std::uint64_t{width} * (bits / 8)) throw handle.damaged();
    std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
    out.values.reserve(static_cast<std::size_t>(plane * (static_cast<std::uint64_t>(z) + 1)));
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) throw handle.damaged();
      for (std::uint32_t x = 0; x < width; ++x) {  // in the machine's byte order
        if (bits == 32) {
          float v;
          std::memcpy(&v, &line[4 * std::size_t{x}], 4);
          out.values.push_back(v);
        } else {
          double v;
          std::memcpy(&v, &line[8 * std::size_t{x}], 8);
          out.values.push_back(v);
        }
      }
    }
    out.pages = z + 1;
    handle.messages.error.clear();
    if (!TIFFReadDirectory(tif)) {
      if (!handle.messages.error.empty()) throw handle.damaged();
      break;
    }
  }
  return out;
}

}  // namespace larch::tool
