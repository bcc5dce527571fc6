#include "tools/image_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace larch::tool {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void checkPixelCount(std::uint64_t width, std::uint64_t height, std::uint64_t pages) {
  if (width == 0 || height == 0) throw ImageError("the image has no pixels");
  if (width * height > kMaxPixels || width * height * pages > kMaxPixels)
    throw UnsupportedImage("too many pixels (the plug-ins take at most 2147483644)");
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---------------------------------------------------------------- PNG
//
// libpng reports errors by longjmp. Every libpng call runs inside a function
// that holds the setjmp and has no automatic objects with destructors of its
// own; what those calls fill lives in the caller's frame, reached by pointer.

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
  int bitDepth = 0, colourType = 0;
};

// Reads the header; false after a libpng error.
bool pngReadHeader(png_structp png, png_infop info, std::FILE* file, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth,
               &header->colourType, nullptr, nullptr, nullptr);
  return true;
}

// Reads every row into rows[] (handling interlace); false after a libpng error.
bool pngReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

GreyVolume readPng(const std::string& path, File file) {
  PngErrorSink sink;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (!png) throw ImageError("out of memory");
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_read_struct(png, info, nullptr); }
  } guard{&png, &info};
  if (!info) throw ImageError("out of memory");

  PngHeader header;
  if (!pngReadHeader(png, info, file.get(), &header))
    throw ImageError(std::string("damaged PNG file (") + sink.message + ")");
  switch (header.colourType) {
    case PNG_COLOR_TYPE_GRAY:
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      throw UnsupportedImage("grey image with an alpha channel: larch denoises plain grey images only");
    case PNG_COLOR_TYPE_PALETTE:
      throw UnsupportedImage(
          "colour image (palette): larch denoises grey images only; convert it to grey first");
    default:
      throw UnsupportedImage(
          "colour image (RGB): larch denoises grey images only; convert it to grey first");
  }
  if (header.bitDepth != 8 && header.bitDepth != 16)
    throw UnsupportedImage(std::to_string(header.bitDepth) +
                           "-bit grey PNG: larch reads 8- and 16-bit images only");
  checkPixelCount(header.width, header.height, 1);

  const std::size_t rowBytes = static_cast<std::size_t>(header.width) * (header.bitDepth / 8);
  std::vector<png_byte> bytes(rowBytes * header.height);
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = bytes.data() + rowBytes * y;
  if (!pngReadRows(png, info, rows.data()))
    throw ImageError(std::string("damaged PNG file (") + sink.message + ")");

  GreyVolume volume;
  volume.format = FileFormat::png;
  volume.width = static_cast<int>(header.width);
  volume.height = static_cast<int>(header.height);
  volume.bits = header.bitDepth;
  volume.samples.resize(volume.pixelCount());
  if (header.bitDepth == 8) {
    std::copy(bytes.begin(), bytes.end(), volume.samples.begin());
  } else {  // PNG stores 16-bit samples big-endian
    for (std::size_t k = 0; k < volume.samples.size(); ++k)
      volume.samples[k] = static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  }
  (void)path;
  return volume;
}

bool pngWrite(png_structp png, png_infop info, std::FILE* file, const GreyVolume* volume,
              png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(volume->width),
               static_cast<png_uint_32>(volume->height), volume->bits, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

void writePng(int fd, const GreyVolume& volume) {
  if (volume.pages != 1) throw ImageError("a PNG file holds one page only");
  File file(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    throw ImageError(systemError("cannot write"));
  }
  const int bytesPerSample = volume.bits / 8;
  const std::size_t rowBytes = static_cast<std::size_t>(volume.width) * bytesPerSample;
  std::vector<png_byte> bytes(rowBytes * volume.height);
  for (std::size_t k = 0; k < volume.samples.size(); ++k) {
    if (bytesPerSample == 1) {
      bytes[k] = static_cast<png_byte>(volume.samples[k]);
    } else {
      bytes[2 * k] = static_cast<png_byte>(volume.samples[k] >> 8);
      bytes[2 * k + 1] = static_cast<png_byte>(volume.samples[k] & 0xff);
    }
  }
  std::vector<png_bytep> rows(volume.height);
  for (int y = 0; y < volume.height; ++y) rows[y] = bytes.data() + rowBytes * y;

  PngErrorSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (!png) throw ImageError("out of memory");
  png_infop info = png_create_info_struct(png);
  bool written = info && pngWrite(png, info, file.get(), &volume, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!written) throw ImageError(std::string("cannot write PNG (") + sink.message + ")");
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
    throw ImageError(systemError("cannot write"));
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw ImageError(systemError("cannot write"));
}

// ---------------------------------------------------------------- TIFF
//
// libtiff reports through process-wide handlers; the last error text is kept
// for the message of the failure that follows it.

std::string tiffLastError;

void tiffError(const char* /*module*/, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiffLastError = text;
}

void tiffWarning(const char*, const char*, va_list) {}

void installTiffHandlers() {
  TIFFSetErrorHandler(tiffError);
  TIFFSetWarningHandler(tiffWarning);
  tiffLastError.clear();
}

struct TiffCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

ImageError damagedTiff() {
  return ImageError("damaged TIFF file" + (tiffLastError.empty() ? "" : " (" + tiffLastError + ")"));
}

// Reads the current directory into page z of volume; the first page sets the
// volume's geometry, every later page must match it.
void readTiffPage(TIFF* tif, GreyVolume& volume, int z) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samplesPerPixel = 1, sampleFormat = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    throw damagedTiff();
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);

  const std::string page = z == 0 ? "" : " (page " + std::to_string(z + 1) + ")";
  if (samplesPerPixel >= 3 || photometric == PHOTOMETRIC_RGB ||
      photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_YCBCR ||
      photometric == PHOTOMETRIC_SEPARATED || photometric == PHOTOMETRIC_CIELAB)
    throw UnsupportedImage("colour image" + page +
                           ": larch denoises grey images only; convert it to grey first");
  if (samplesPerPixel == 2)
    throw UnsupportedImage("grey image with an extra (alpha) channel" + page +
                           ": larch denoises plain grey images only");
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
    throw UnsupportedImage("TIFF photometric interpretation " + std::to_string(photometric) + page +
                           " is not grey");
  if (sampleFormat != SAMPLEFORMAT_UINT)
    throw UnsupportedImage("TIFF with signed or floating-point samples" + page +
                           ": larch reads unsigned 8- and 16-bit images only");
  if (bits != 8 && bits != 16)
    throw UnsupportedImage(std::to_string(bits) + "-bit grey TIFF" + page +
                           ": larch reads 8- and 16-bit images only");

  if (z == 0) {
    checkPixelCount(width, height, 1);
    volume.width = static_cast<int>(width);
    volume.height = static_cast<int>(height);
    volume.bits = bits;
    volume.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    volume.compression = codec && TIFFIsCODECConfigured(compression) &&
                                 (compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
                                  compression == COMPRESSION_ADOBE_DEFLATE ||
                                  compression == COMPRESSION_PACKBITS)
                             ? compression
                             : COMPRESSION_NONE;
  } else if (width != static_cast<std::uint32_t>(volume.width) ||
             height != static_cast<std::uint32_t>(volume.height) || bits != volume.bits ||
             (photometric == PHOTOMETRIC_MINISWHITE) != volume.minIsWhite) {
    throw UnsupportedImage("the pages of a volume must share size, depth and grey scale" + page);
  }
  checkPixelCount(width, height, static_cast<std::uint64_t>(z) + 1);
  volume.pages = z + 1;
  volume.samples.resize(volume.pixelCount());

  const int bytesPerSample = bits / 8;
  auto store = [&](const unsigned char* source, std::uint32_t x0, std::uint32_t y, std::uint32_t n) {
    std::uint16_t* target = &volume.at(static_cast<int>(x0), static_cast<int>(y), z);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (bytesPerSample == 1) {
        target[k] = source[k];
      } else {  // libtiff hands samples over in the machine's byte order
        std::uint16_t value;
        std::memcpy(&value, source + 2 * k, 2);
        target[k] = value;
      }
    }
  };
  if (TIFFIsTiled(tif)) {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileBytes = TIFFTileSize(tif);
    if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0 ||
        static_cast<std::uint64_t>(tileBytes) <
            static_cast<std::uint64_t>(tileWidth) * tileHeight * bytesPerSample)
      throw damagedTiff();
    std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
    for (std::uint32_t ty = 0; ty < height; ty += tileHeight)
      for (std::uint32_t tx = 0; tx < width; tx += tileWidth) {
        if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) throw damagedTiff();
        const std::uint32_t n = std::min(tileWidth, width - tx);
        for (std::uint32_t dy = 0; dy < tileHeight && ty + dy < height; ++dy)
          store(tile.data() + static_cast<std::size_t>(dy) * tileWidth * bytesPerSample, tx,
                ty + dy, n);
      }
  } else {
    const tmsize_t lineBytes = TIFFScanlineSize(tif);
    if (lineBytes <= 0 ||
        static_cast<std::uint64_t>(lineBytes) < static_cast<std::uint64_t>(width) * bytesPerSample)
      throw damagedTiff();
    std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) throw damagedTiff();
      store(line.data(), 0, y, width);
    }
  }
}

GreyVolume readTiff(const std::string& path) {
  installTiffHandlers();
  Tiff tif(TIFFOpen(path.c_str(), "r"));
  if (!tif) throw damagedTiff();
  GreyVolume volume;
  volume.format = FileFormat::tiff;
  int z = 0;
  for (;;) {
    readTiffPage(tif.get(), volume, z++);
    tiffLastError.clear();
    if (!TIFFReadDirectory(tif.get())) {
      // The end of the chain, unless libtiff complained on the way.
      if (!tiffLastError.empty()) throw damagedTiff();
      break;
    }
  }
  return volume;
}

void writeTiff(int fd, const std::string& name, const GreyVolume& volume) {
  installTiffHandlers();
  const std::uint64_t bytes = volume.pixelCount() * (volume.bits / 8);
  // Classic TIFF addresses 4 GiB; larger volumes go to BigTIFF.
  Tiff tif(TIFFFdOpen(fd, name.c_str(), bytes > 0xF0000000ull ? "w8" : "w"));
  if (!tif) {
    close(fd);
    throw ImageError("cannot write TIFF" + (tiffLastError.empty() ? "" : " (" + tiffLastError + ")"));
  }
  auto fail = [&]() {
    return ImageError("cannot write TIFF" + (tiffLastError.empty() ? "" : " (" + tiffLastError + ")"));
  };
  const int bytesPerSample = volume.bits / 8;
  std::vector<unsigned char> line(static_cast<std::size_t>(volume.width) * bytesPerSample);
  for (int z = 0; z < volume.pages; ++z) {
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(volume.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(volume.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(volume.bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 static_cast<std::uint16_t>(volume.minIsWhite ? PHOTOMETRIC_MINISWHITE
                                                              : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, volume.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (volume.pages > 1) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<std::uint32_t>(FILETYPE_PAGE));
      TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(z),
                   static_cast<std::uint16_t>(volume.pages));
    }
    for (int y = 0; y < volume.height; ++y) {
      const std::uint16_t* source = &volume.samples[static_cast<std::size_t>(volume.width) *
                                                    (y + static_cast<std::size_t>(volume.height) * z)];
      for (int x = 0; x < volume.width; ++x) {
        if (bytesPerSample == 1) line[x] = static_cast<unsigned char>(source[x]);
        else std::memcpy(&line[2 * static_cast<std::size_t>(x)], &source[x], 2);
      }
      if (TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(y), 0) < 0) throw fail();
    }
    if (!TIFFWriteDirectory(t)) throw fail();
  }
  if (!TIFFFlush(tif.get())) throw fail();
}

bool startsWith(const unsigned char* bytes, std::size_t n, const char* magic, std::size_t m) {
  return n >= m && std::memcmp(bytes, magic, m) == 0;
}

}  // namespace

GreyVolume readImage(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw ImageError(systemError("cannot open"));
  struct stat info;
  if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode))
    throw ImageError("is a folder, not an image");
  unsigned char magic[8] = {};
  const std::size_t n = std::fread(magic, 1, sizeof magic, file.get());
  if (startsWith(magic, n, "\x89PNG\r\n\x1a\n", 8)) {
    std::rewind(file.get());
    return readPng(path, std::move(file));
  }
  if (startsWith(magic, n, "II*\0", 4) || startsWith(magic, n, "MM\0*", 4) ||
      startsWith(magic, n, "II+\0", 4) || startsWith(magic, n, "MM\0+", 4)) {
    file.reset();
    return readTiff(path);
  }
  throw ImageError("not a PNG or TIFF image");
}

void writeImage(const std::string& path, const GreyVolume& volume) {
  if (volume.bits != 8 && volume.bits != 16) throw ImageError("only 8- and 16-bit images are written");
  // The temporary file sits beside the target, so that the rename is atomic.
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "." + base + ".larch-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw ImageError(systemError("cannot write"));
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);  // mkstemp's 0600 is for the temporary only
  try {
    if (volume.format == FileFormat::png) writePng(fd, volume);
    else writeTiff(fd, temporary, volume);
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string message = systemError("cannot write");
    unlink(temporary.c_str());
    throw ImageError(message);
  }
}

}  // namespace larch::tool
