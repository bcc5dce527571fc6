#include "tools/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/image_io_internal.h"
#include "tools/safe_write.h"

namespace larch::tool {
namespace detail {

void checkPixelCount(std::uint64_t width, std::uint64_t height, std::uint64_t pages,
                     std::uint64_t maxPixels) {
  if (width == 0 || height == 0) throw ImageError("the image has no pixels");
  const std::uint64_t limit = std::min(maxPixels, kMaxPixels);
  // Each factor is below 2^32, so the first product cannot overflow; the
  // second is only formed when the first is within the limit.
  if (width * height > limit || width * height * pages > limit) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) +
                             (pages > 1 ? " x " + std::to_string(pages) : "");
    if (limit == kMaxPixels)
      throw UnsupportedImage(size + " pixels: " + checkPixelLimit(static_cast<std::int64_t>(width),
                                                                  static_cast<std::int64_t>(height),
                                                                  static_cast<std::int64_t>(pages)));
    throw UnsupportedImage(size + " pixels is more than the limit of " + std::to_string(limit) +
                           " (--max-pixels)");
  }
}

void checkBuffer(std::uint64_t bufferBytes, std::uint64_t storedBytes, std::uint64_t ratio,
                 const char* what) {
  if (bufferBytes <= kBufferFloor) return;
  if (storedBytes <= (bufferBytes - 1) / ratio)
    throw ImageError(std::string("damaged or truncated file: ") + what + " of " +
                     std::to_string(bufferBytes) + " bytes cannot come from the " +
                     std::to_string(storedBytes) + " bytes that hold it");
}

File openStream(const Source& source) {
  std::FILE* f = source.inMemory()
                     ? fmemopen(const_cast<char*>(source.bytes.data()), source.bytes.size(), "rb")
                     : std::fopen(source.path.c_str(), "rb");
  if (!f) throw ImageError(systemError("cannot open"));
  return File(f);
}

namespace {

bool startsWith(const std::string& bytes, const char* magic, std::size_t m) {
  return bytes.size() >= m && std::memcmp(bytes.data(), magic, m) == 0;
}

enum class Kind { png, tiff, jpeg, unknown };

// The magic numbers are at most this long.
constexpr std::size_t kMagicBytes = 8;

Kind kindOf(const std::string& head) {
  if (startsWith(head, "\x89PNG\r\n\x1a\n", 8)) return Kind::png;
  if (startsWith(head, "II*\0", 4) || startsWith(head, "MM\0*", 4) || startsWith(head, "II+\0", 4) ||
      startsWith(head, "MM\0+", 4))
    return Kind::tiff;
  if (startsWith(head, "\xff\xd8\xff", 3)) return Kind::jpeg;
  return Kind::unknown;
}

const char kNotAnImage[] = "not a PNG, TIFF or JPEG image";

std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int k = 0; k < count; ++k) value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

Raster readSource(const Source& source, const std::string& head, std::uint64_t maxPixels,
                      const HeaderCheck& onHeader) {
  switch (kindOf(head)) {
    case Kind::png: return readPng(source, maxPixels, onHeader);
    case Kind::tiff: return readTiff(source, maxPixels, onHeader);
    case Kind::jpeg: return readJpeg(source, maxPixels, onHeader);
    case Kind::unknown: break;
  }
  throw ImageError(kNotAnImage);
}

// ------------------------------------------------ the bound on a stream
//
// What a stream may hold, judged from what has arrived of it. Its header is
// walked as it arrives, from `next_`: a PNG's chunks up to the first IDAT,
// with the claim in IHDR; a JPEG's marker segments up to the first scan, with
// the claim in the frame header. Once the whole header is there, the reader
// is run on it alone, up to the caller's rules, so that what the header
// decides is decided before the rest is read. A TIFF's directory may follow
// its data, so a TIFF stream is bounded by the pixel limit alone; so is any
// stream until its claim has arrived, and one whose front the walk does not
// understand (its reader then says what is wrong).
class StreamBound {
 public:
  StreamBound(Kind kind, std::uint64_t maxPixels, const HeaderCheck& onHeader)
      : kind_(kind), maxPixels_(maxPixels), limit_(std::min(maxPixels, kMaxPixels)), onHeader_(onHeader),
        done_(kind == Kind::tiff), next_(kind == Kind::png ? 8 : 2) {}

  // Takes in what has arrived so far (the same bytes, grown, on every call)
  // and throws the reader's refusal of its header, or the refusal of its
  // length.
  void admit(const std::string& bytes) {
    if (!done_) kind_ == Kind::png ? walkPng(bytes) : walkJpeg(bytes);
    if (pixels_ > limit_) checkPixelCount(width_, height_, 1, maxPixels_);
    if (headerEnd_ > 0 && !probed_ && bytes.size() >= headerEnd_) {
      probed_ = true;
      probe(bytes.substr(0, headerEnd_));
    }
    if (bytes.size() > budget()) throw ImageError(tooLong());
  }

 private:
  // Thrown by the probe's own header check once the header has passed.
  struct HeaderPassed {};

  void probe(std::string header) const {
    Source source;
    source.bytes = std::move(header);
    source.size = source.bytes.size();
    try {
      readSource(source, source.bytes, maxPixels_, [this](const Raster& h) {
        if (onHeader_) onHeader_(h);
        throw HeaderPassed{};
      });
    } catch (const HeaderPassed&) {
      return;
    } catch (const UnsupportedImage&) {
      throw;
    } catch (const ImageError&) {
      // The header alone did not satisfy the reader: the whole will tell.
    }
  }

  std::uint64_t budget() const {
    const std::uint64_t sampleBytes = pixels_ > 0 ? sampleBytes_ : limit_ * kMostSampleBytes;
    return kStreamSlack + 4 * sampleBytes;
  }

  std::string tooLong() const {
    const char* format = kind_ == Kind::png ? "PNG" : kind_ == Kind::tiff ? "TIFF" : "JPEG";
    const std::string image =
        pixels_ > 0 ? std::string("a ") + format + " image of " + std::to_string(width_) + " x " +
                          std::to_string(height_) + " pixels"
                    : std::string("a ") + format + " image within the limit of " + std::to_string(limit_) +
                          " pixels (--max-pixels)";
    return "more than " + std::to_string(budget()) + " bytes from a pipe or device, more than " + image +
           " can take; read the image from a file";
  }

  void claim(std::uint64_t width, std::uint64_t height, std::uint64_t sampleBytes) {
    if (width == 0 || height == 0) return;  // the reader refuses it
    width_ = width;
    height_ = height;
    pixels_ = width * height;
    sampleBytes_ = sampleBytes;
  }

  // IHDR: width, height, depth, colour type.
  void pngClaim(const std::string& bytes, std::size_t data) {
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
    claim(width, height, height * (1 + (width * channels * depth + 7) / 8));
  }

  // Chunks: length, type, data, CRC.
  void walkPng(const std::string& bytes) {
    while (!done_) {
      const std::size_t at = next_;
      if (at + 8 > bytes.size()) return;
      const std::uint64_t length = bigEndian(bytes, at, 4);
      const std::string type = bytes.substr(at + 4, 4);
      if (length > 0x7FFFFFFF || type == "IEND") {
        done_ = true;
        return;
      }
      if (type == "IDAT") {  // libpng's header ends with this chunk's length and type
        headerEnd_ = at + 8;
        done_ = true;
        return;
      }
      if (type == "IHDR") {
        if (length != 13) {
          done_ = true;
          return;
        }
        if (at + 8 + 13 > bytes.size()) return;
        pngClaim(bytes, at + 8);
      }
      next_ = at + 12 + static_cast<std::size_t>(length);
    }
  }

  // Markers: 0xFF (and fill bytes), the code, then for most a length.
  void walkJpeg(const std::string& bytes) {
    while (!done_) {
      std::size_t at = next_;
      if (at >= bytes.size()) return;
      if (static_cast<unsigned char>(bytes[at]) != 0xFF) {
        done_ = true;  // not a marker where one belongs
        return;
      }
      while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) ++at;
      if (at >= bytes.size()) return;
      const unsigned marker = static_cast<unsigned char>(bytes[at]);
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
        next_ = at + 1;
        continue;
      }
      if (marker == 0xD9 || marker == 0x00) {
        done_ = true;
        return;
      }
      if (at + 3 > bytes.size()) return;
      const std::size_t length = bigEndian(bytes, at + 1, 2);
      if (length < 2) {
        done_ = true;
        return;
      }
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (frame && pixels_ == 0) {
        if (at + 9 > bytes.size()) return;
        const unsigned precision = static_cast<unsigned char>(bytes[at + 3]);
        const std::uint64_t height = bigEndian(bytes, at + 4, 2), width = bigEndian(bytes, at + 6, 2);
        const unsigned components = static_cast<unsigned char>(bytes[at + 8]);
        claim(width, height, width * height * components * ((precision + 7) / 8));
      }
      next_ = at + 1 + length;
      if (marker == 0xDA) {  // libjpeg's header ends with the first scan's
        headerEnd_ = next_;
        done_ = true;
      }
    }
  }

  Kind kind_;
  std::uint64_t maxPixels_, limit_;
  const HeaderCheck& onHeader_;
  bool done_;                 // the walk has reached the header's end, or cannot
  std::size_t next_;          // where the walk goes on: the next chunk or marker
  std::size_t headerEnd_ = 0; // the header's length, once known
  bool probed_ = false;
  std::uint64_t width_ = 0, height_ = 0;
  std::uint64_t pixels_ = 0;  // 0 until a claim is known
  std::uint64_t sampleBytes_ = 0;
};

// Appends what one read gives, at most `most` bytes; 0 at the end.
std::size_t readSome(int fd, std::string& bytes, std::size_t most) {
  const std::size_t old = bytes.size();
  bytes.resize(old + most);
  ssize_t n;
  do n = read(fd, &bytes[old], most);
  while (n < 0 && errno == EINTR);
  bytes.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) throw ImageError(systemError("cannot read"));
  return static_cast<std::size_t>(n);
}

// A stream, read once: its first bytes decide whether it is read at all, then
// its header and what that allows bound the rest.
std::string readStream(int fd, std::uint64_t maxPixels, const HeaderCheck& onHeader) {
  std::string bytes;
  while (bytes.size() < kMagicBytes && readSome(fd, bytes, kMagicBytes - bytes.size()) > 0) {
  }
  const Kind kind = kindOf(bytes);
  if (kind == Kind::unknown) throw ImageError(kNotAnImage);
  StreamBound bound(kind, maxPixels, onHeader);
  do bound.admit(bytes);
  while (readSome(fd, bytes, 65536) > 0);
  return bytes;
}

Raster readPath(const std::string& path, std::uint64_t maxPixels, const HeaderCheck& onHeader) {
  Source source;
  std::string head;
  if (path == "-") {
    source.bytes = readStream(STDIN_FILENO, maxPixels, onHeader);
  } else {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ImageError(systemError("cannot open"));
    struct stat info;
    if (fstat(fd, &info) != 0) {
      const std::string message = systemError("cannot open");
      close(fd);
      throw ImageError(message);
    }
    if (S_ISDIR(info.st_mode)) {
      close(fd);
      throw ImageError("is a folder, not an image");
    }
    if (S_ISREG(info.st_mode)) {
      source.path = path;
      source.size = static_cast<std::uint64_t>(info.st_size);
      char magic[kMagicBytes];
      ssize_t n;
      do n = pread(fd, magic, sizeof magic, 0);
      while (n < 0 && errno == EINTR);
      if (n > 0) head.assign(magic, static_cast<std::size_t>(n));
      close(fd);
    } else {
      // A FIFO or device is read once; the readers work from the copy.
      try {
        source.bytes = readStream(fd, maxPixels, onHeader);
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
    }
  }
  if (source.inMemory()) {
    source.size = source.bytes.size();
    head = source.bytes.substr(0, kMagicBytes);
  }
  return readSource(source, head, maxPixels, onHeader);
}

}  // namespace

Raster readImageBytes(std::string bytes, std::uint64_t maxPixels, const HeaderCheck& onHeader) {
  const Kind kind = kindOf(bytes);
  if (kind != Kind::unknown) StreamBound(kind, maxPixels, onHeader).admit(bytes);
  Source source;
  source.bytes = std::move(bytes);
  source.size = source.bytes.size();
  return readSource(source, source.bytes.substr(0, kMagicBytes), maxPixels, onHeader);
}

void checkVolume(const Raster& v) {
  const int bits = v.type == SampleType::f32                                ? 32
                   : v.type == SampleType::u16 || v.type == SampleType::s16 ? 16
                                                                            : 8;
  if (v.width <= 0 || v.height <= 0 || v.pages <= 0) throw ImageError("the image has no pixels");
  if (v.channels < 1 || v.channels > 4) throw ImageError("an image has 1 to 4 channels");
  if (v.bits != bits) throw ImageError("the bit depth does not match the sample type");
  if (v.alpha != (v.channels == 2 || v.channels == 4))
    throw ImageError("alpha goes with 2 or 4 channels exactly");
  if (v.pages > 65535) throw ImageError("a TIFF file holds at most 65535 pages");
  const std::size_t n = v.sampleCount();
  if (v.type == SampleType::f32 ? v.floats.size() != n : v.samples.size() != n)
    throw ImageError("the samples do not fill the image");
  if (v.type == SampleType::u8 || v.type == SampleType::s8)
    for (std::uint16_t s : v.samples)
      if (s > 255) throw ImageError("an 8-bit image holds a sample above 255");
}

std::string encodeImage(const Raster& volume, FileFormat format, const WriteOptions& options);

}  // namespace detail

using namespace detail;

namespace {

// Callers that predate the sample type set only `bits`.
SampleType typeOf(const Raster& v) {
  return v.type == SampleType::u8 && v.bits == 16 ? SampleType::u16 : v.type;
}

}  // namespace

Raster readImage(const std::string& path, std::uint64_t maxPixels, const HeaderCheck& onHeader) {
  return readPath(path, maxPixels, onHeader);
}

const char* formatName(FileFormat format) {
  switch (format) {
    case FileFormat::png: return "PNG";
    case FileFormat::tiff: return "TIFF";
    case FileFormat::jpeg: return "JPEG";
  }
  return "?";
}

std::optional<FileFormat> formatFromExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return FileFormat::png;
  if (ext == "tif" || ext == "tiff") return FileFormat::tiff;
  if (ext == "jpg" || ext == "jpeg") return FileFormat::jpeg;
  return std::nullopt;
}

bool isImageFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[kMagicBytes];
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return kindOf(std::string(head, n)) != Kind::unknown;
}

FileFormat formatForOutput(const std::string& outPath, FileFormat inputFormat) {
  if (outPath == "-") return inputFormat;
  return formatFromExtension(outPath).value_or(inputFormat);
}

const char* cannotHold(FileFormat format, const Raster& v) {
  const SampleType type = typeOf(v);
  const bool isSigned = type == SampleType::s8 || type == SampleType::s16;
  switch (format) {
    case FileFormat::tiff:
      return nullptr;
    case FileFormat::png:
      if (type == SampleType::f32) return "a PNG file cannot hold 32-bit float samples (PNG holds 8- and 16-bit unsigned ones; use TIFF)";
      if (isSigned) return "a PNG file cannot hold signed samples (PNG holds 8- and 16-bit unsigned ones; use TIFF)";
      if (v.pages > 1) return "a PNG file cannot hold a volume of several pages (PNG holds one image; use TIFF)";
      return nullptr;
    case FileFormat::jpeg:
      if (type == SampleType::f32) return "a JPEG file cannot hold 32-bit float samples (JPEG holds 8-bit unsigned ones; use TIFF)";
      if (type == SampleType::u16) return "a JPEG file cannot hold 16-bit samples (JPEG holds 8-bit ones; use PNG or TIFF)";
      if (isSigned) return "a JPEG file cannot hold signed samples (JPEG holds 8-bit unsigned ones; use TIFF)";
      if (v.alpha) return "a JPEG file cannot hold an alpha channel (use PNG or TIFF)";
      if (v.pages > 1) return "a JPEG file cannot hold a volume of several pages (JPEG holds one image; use TIFF)";
      return nullptr;
  }
  return nullptr;
}

Raster toGrey(const Raster& v) {
  if (v.channels < 3) {
    Raster grey = v;
    grey.channels = 1;
    grey.alpha = false;
    grey.palette = false;
    grey.samples.resize(v.type == SampleType::f32 ? 0 : v.pixelCount());
    grey.floats.resize(v.type == SampleType::f32 ? v.pixelCount() : 0);
    return grey;
  }
  Raster grey;
  grey.format = v.format;
  grey.width = v.width;
  grey.height = v.height;
  grey.pages = v.pages;
  grey.bits = v.bits;
  grey.type = v.type;
  grey.compression = v.compression;
  const std::size_t n = v.pixelCount();
  if (v.type == SampleType::f32) {
    grey.floats.resize(n);
    for (std::size_t k = 0; k < n; ++k)
      grey.floats[k] = static_cast<float>(0.299 * v.floats[k] + 0.587 * v.floats[n + k] + 0.114 * v.floats[2 * n + k]);
  } else {
    // Integer weights over 1000 keep the rounding exact; offset-binary
    // signed samples come out right because the weights sum to one.
    grey.samples.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t sum = 299u * v.samples[k] + 587u * v.samples[n + k] + 114u * v.samples[2 * n + k];
      grey.samples[k] = static_cast<std::uint16_t>((sum + 500) / 1000);
    }
  }
  return grey;
}

namespace {

void writeStream(int fd, const Raster& volume, FileFormat format, const WriteOptions& options) {
  const int copy = dup(fd);
  if (copy < 0) throw ImageError(systemError("cannot write"));
  File file(fdopen(copy, "wb"));
  if (!file) {
    close(copy);
    throw ImageError(systemError("cannot write"));
  }
  if (format == FileFormat::png) writePng(file.get(), volume);
  else writeJpeg(file.get(), volume, options.jpegQuality);
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) throw ImageError(systemError("cannot write"));
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw ImageError(systemError("cannot write"));
}

void checkWrite(const Raster& volume, FileFormat format, const WriteOptions& options) {
  checkVolume(volume);
  if (const char* why = cannotHold(format, volume)) throw UnsupportedImage(why);
  if (format == FileFormat::jpeg && (options.jpegQuality < 1 || options.jpegQuality > 100))
    throw ImageError("the JPEG quality is a whole number from 1 to 100");
}

}  // namespace

// The volume with its type made to agree with `bits`, copied only when it
// does not already.
struct Typed {
  explicit Typed(const Raster& v) : volume(&v) {
    if (typeOf(v) != v.type) {
      fixed = v;
      fixed.type = typeOf(v);
      volume = &fixed;
    }
  }
  const Raster* volume;
  Raster fixed;
};

std::string detail::encodeImage(const Raster& original, FileFormat format, const WriteOptions& options) {
  const Typed typed(original);
  const Raster& volume = *typed.volume;
  checkWrite(volume, format, options);
  if (format == FileFormat::tiff) return writeTiffToMemory(volume);
  char* buffer = nullptr;
  std::size_t size = 0;
  File file(open_memstream(&buffer, &size));
  if (!file) throw ImageError("out of memory");
  struct Free {
    char** p;
    ~Free() { std::free(*p); }
  } release{&buffer};
  if (format == FileFormat::png) writePng(file.get(), volume);
  else writeJpeg(file.get(), volume, options.jpegQuality);
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw ImageError("out of memory");
  return std::string(buffer, size);
}

void writeImage(const std::string& path, const Raster& original, FileFormat format,
                const WriteOptions& options) {
  const Typed typed(original);
  const Raster& volume = *typed.volume;
  checkWrite(volume, format, options);
  OutputTarget target(path);
  if (format != FileFormat::tiff) {
    writeStream(target.fd(), volume, format, options);
  } else if (target.seekable()) {
    const int copy = dup(target.fd());
    if (copy < 0) throw ImageError(systemError("cannot write"));
    writeTiff(copy, target.name(), volume);
  } else {
    // libtiff goes back to fill in offsets, which a pipe or device cannot do.
    writeAll(target.fd(), writeTiffToMemory(volume));
  }
  target.commit();
}

void writeImage(const std::string& path, const Raster& volume) {
  writeImage(path, volume, volume.format);
}

}  // namespace larch::tool
