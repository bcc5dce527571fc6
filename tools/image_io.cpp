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

std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int k = 0; k < count; ++k) value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

void keepMetadata(std::string& into, const void* bytes, std::uint64_t size, const char* what, const Warn& warn) {
  if (size > kMaxMetadataBytes) {
    tell(warn, std::string(what) + " of " + std::to_string(size) + " bytes is not kept: larch keeps at most " +
                   std::to_string(kMaxMetadataBytes));
    return;
  }
  into.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

void keepResolution(Resolution& into, const Resolution& read, const Warn& warn) {
  // Without a unit, square pixels or a zero say nothing (some writers give
  // 0 x 0 for "unknown").
  if (read.unit == Resolution::Unit::none && (read.x == read.y || read.x == 0 || read.y == 0)) return;
  if (!(std::isfinite(read.x) && std::isfinite(read.y) && read.x > 0 && read.y > 0)) {
    tell(warn, "the resolution is not kept: it is damaged (not a positive number of pixels)");
    return;
  }
  into = read;
}

std::string resolutionText(const Resolution& r) {
  auto number = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return std::string(text);
  };
  const std::string values = number(r.x) + " x " + number(r.y);
  switch (r.unit) {
    case Resolution::Unit::inch: return values + " pixels an inch";
    case Resolution::Unit::centimetre: return values + " pixels a centimetre";
    case Resolution::Unit::none: break;
  }
  return values + " (a ratio)";
}

File openStream(const Source& source) {
  std::FILE* f = source.inMemory()
                     ? fmemopen(const_cast<char*>(source.bytes.data()), source.bytes.size(), "rb")
                     : std::fopen(source.path.c_str(), "rb");
  if (!f) throw ImageError(systemError("cannot open"));
  return File(f);
}

namespace {

// Lists in messages: "A", "A or B", "A, B or C".
std::string orList(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k)
    text += (k == 0 ? "" : k + 1 == items.size() ? " or " : ", ") + items[k];
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The longest magic of the table: how much of a file recognising it takes.
std::size_t magicLength() {
  static const std::size_t length = [] {
    std::size_t most = 0;
    for (const Codec& c : codecs())
      for (const std::string& magic : c.magics) most = std::max(most, magic.size());
    return most;
  }();
  return length;
}

const std::string& notAnImage() {
  static const std::string text = [] {
    std::vector<std::string> names;
    for (const Codec& c : codecs()) names.push_back(c.name);
    return "not a " + orList(names) + " image";
  }();
  return text;
}

Raster readSource(const Source& source, const std::string& head, std::uint64_t maxPixels,
                  const HeaderCheck& onHeader, const Warn& warn) {
  if (const Codec* codec = codecOf(head)) return codec->read(source, maxPixels, onHeader, warn);
  throw ImageError(notAnImage());
}

// ------------------------------------------------ the bound on a stream
//
// What a stream may hold, judged from what has arrived of it. Its header is
// walked as it arrives by its codec's walker (a PNG's chunks up to the first
// IDAT, with the claim in IHDR; a JPEG's marker segments up to the first
// scan, with the claim in the frame header). Once the whole header is there, the reader
// is run on it alone, up to the caller's rules, so that what the header
// decides is decided before the rest is read. A format without a walker (TIFF,
// whose directory may follow its data) is bounded by the pixel limit alone; so is any
// stream until its claim has arrived, and one whose front the walk does not
// understand (its reader then says what is wrong).
class StreamBound {
 public:
  StreamBound(const Codec& codec, std::uint64_t maxPixels, const HeaderCheck& onHeader)
      : codec_(codec), maxPixels_(maxPixels), limit_(std::min(maxPixels, kMaxPixels)), onHeader_(onHeader) {
    walk_.done = codec.walk == nullptr;
  }

  // Takes in what has arrived so far (the same bytes, grown, on every call)
  // and throws the reader's refusal of its header, or the refusal of its
  // length.
  void admit(const std::string& bytes) {
    if (!walk_.done) codec_.walk(bytes, walk_);
    if (pixels() > limit_) checkPixelCount(walk_.width, walk_.height, 1, maxPixels_);
    if (walk_.headerEnd > 0 && !probed_ && bytes.size() >= walk_.headerEnd) {
      probed_ = true;
      probe(bytes.substr(0, walk_.headerEnd));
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
      readSource(
          source, source.bytes, maxPixels_,
          [this](const Raster& h) {
            if (onHeader_) onHeader_(h);
            throw HeaderPassed{};
          },
          {});
    } catch (const HeaderPassed&) {
      return;
    } catch (const UnsupportedImage&) {
      throw;
    } catch (const ImageError&) {
      // The header alone did not satisfy the reader: the whole will tell.
    }
  }

  std::uint64_t pixels() const { return walk_.width * walk_.height; }

  std::uint64_t budget() const {
    const std::uint64_t sampleBytes = pixels() > 0 ? walk_.sampleBytes : limit_ * kMostSampleBytes;
    return kStreamSlack + 4 * sampleBytes;
  }

  std::string tooLong() const {
    const std::string image =
        pixels() > 0 ? std::string("a ") + codec_.name + " image of " + std::to_string(walk_.width) + " x " +
                           std::to_string(walk_.height) + " pixels"
                     : std::string("a ") + codec_.name + " image within the limit of " + std::to_string(limit_) +
                           " pixels (--max-pixels)";
    return "more than " + std::to_string(budget()) + " bytes from a pipe or device, more than " + image +
           " can take; read the image from a file";
  }

  const Codec& codec_;
  std::uint64_t maxPixels_, limit_;
  const HeaderCheck& onHeader_;
  HeaderWalk walk_;
  bool probed_ = false;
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
  while (bytes.size() < magicLength() && readSome(fd, bytes, magicLength() - bytes.size()) > 0) {
  }
  const Codec* codec = codecOf(bytes);
  if (!codec) throw ImageError(notAnImage());
  StreamBound bound(*codec, maxPixels, onHeader);
  do bound.admit(bytes);
  while (readSome(fd, bytes, 65536) > 0);
  return bytes;
}

Raster readPath(const std::string& path, std::uint64_t maxPixels, const HeaderCheck& onHeader,
                const Warn& warn) {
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
      std::vector<char> magic(magicLength());
      ssize_t n;
      do n = pread(fd, magic.data(), magic.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n > 0) head.assign(magic.data(), static_cast<std::size_t>(n));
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
    head = source.bytes.substr(0, magicLength());
  }
  return readSource(source, head, maxPixels, onHeader, warn);
}

}  // namespace

Raster readImageBytes(std::string bytes, std::uint64_t maxPixels, const HeaderCheck& onHeader,
                      const Warn& warn) {
  if (const Codec* codec = codecOf(bytes)) StreamBound(*codec, maxPixels, onHeader).admit(bytes);
  Source source;
  source.bytes = std::move(bytes);
  source.size = source.bytes.size();
  return readSource(source, source.bytes.substr(0, magicLength()), maxPixels, onHeader, warn);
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

}  // namespace detail

using namespace detail;

namespace {

// Callers that predate the sample type set only `bits`.
SampleType typeOf(const Raster& v) {
  return v.type == SampleType::u8 && v.bits == 16 ? SampleType::u16 : v.type;
}

bool holds(const Codec& codec, SampleType type) {
  return std::find(codec.types.begin(), codec.types.end(), type) != codec.types.end();
}

// The refusals of cannotHold, made once from the table: one per sample type
// a format does not hold, for alpha and for pages; empty where it can.
constexpr int kSampleTypes = 5;  // SampleType's values
struct Refusals {
  std::string type[kSampleTypes];
  std::string alpha, pages;
};

const std::vector<Refusals>& refusals() {
  static const std::vector<Refusals> texts = [] {
    std::vector<Refusals> all;
    for (const Codec& c : codecs()) {
      // The other formats that can, as "use ..." says.
      auto others = [&](auto can) {
        std::vector<std::string> names;
        for (const Codec& o : codecs())
          if (&o != &c && can(o)) names.push_back(o.name);
        return names.empty() ? std::string() : "; use " + orList(names);
      };
      const std::string name = c.name, refused = "a " + name + " file cannot hold ";
      Refusals r;
      for (int t = 0; t < kSampleTypes; ++t) {
        const SampleType type = static_cast<SampleType>(t);
        if (holds(c, type)) continue;
        const bool isSigned = type == SampleType::s8 || type == SampleType::s16;
        const char* what = type == SampleType::f32 ? "32-bit float samples"
                           : isSigned              ? "signed samples"
                           : type == SampleType::u16 ? "16-bit samples"
                                                     : "8-bit samples";
        const char* held = type == SampleType::f32 || isSigned ? c.samplesHeld : c.depthsHeld;
        r.type[t] = refused + what + " (" + name + " holds " + held +
                    others([&](const Codec& o) { return holds(o, type); }) + ")";
      }
      if (!c.alpha) {
        const std::string use = others([](const Codec& o) { return o.alpha; });
        r.alpha = refused + "an alpha channel" + (use.empty() ? "" : " (" + use.substr(2) + ")");
      }
      if (!c.pages)
        r.pages = refused + "a volume of several pages (" + name + " holds one image" +
                  others([](const Codec& o) { return o.pages; }) + ")";
      all.push_back(r);
    }
    return all;
  }();
  return texts;
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

const std::vector<Codec>& detail::codecs() {
  // In FileFormat's order.
  static const std::vector<Codec> table = {
      {FileFormat::png, "PNG", {"png"}, {std::string("\x89PNG\r\n\x1a\n", 8)}, readPng, writePng, walkPng,
       {SampleType::u8, SampleType::u16}, "8- and 16-bit unsigned ones", "8- and 16-bit ones", true, false},
      {FileFormat::tiff, "TIFF", {"tif", "tiff"},
       {std::string("II*\0", 4), std::string("MM\0*", 4), std::string("II+\0", 4), std::string("MM\0+", 4)},
       readTiff, writeTiff, nullptr,
       {SampleType::u8, SampleType::u16, SampleType::s8, SampleType::s16, SampleType::f32},
       "8- and 16-bit integer and 32-bit float ones", "8- and 16-bit ones", true, true},
      {FileFormat::jpeg, "JPEG", {"jpg", "jpeg"}, {std::string("\xff\xd8\xff", 3)}, readJpeg, writeJpeg, walkJpeg,
       {SampleType::u8}, "8-bit unsigned ones", "8-bit ones", false, false},
  };
  return table;
}

const Codec& detail::codecFor(FileFormat format) { return codecs()[static_cast<std::size_t>(format)]; }

const Codec* detail::codecOf(const std::string& head) {
  for (const Codec& c : codecs())
    for (const std::string& magic : c.magics)
      if (head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0) return &c;
  return nullptr;
}

Raster readImage(const std::string& path, std::uint64_t maxPixels, const HeaderCheck& onHeader,
                 const Warn& warn) {
  return readPath(path, maxPixels, onHeader, warn);
}

const char* formatName(FileFormat format) { return codecFor(format).name; }

std::optional<FileFormat> formatFromExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const std::string ext = lower(path.substr(dot + 1));
  for (const Codec& c : codecs())
    if (std::count(c.extensions.begin(), c.extensions.end(), ext)) return c.format;
  return std::nullopt;
}

std::optional<FileFormat> formatFromWord(const std::string& word) {
  const std::string name = lower(word);
  for (const Codec& c : codecs())
    if (name == lower(c.name) || std::count(c.extensions.begin(), c.extensions.end(), name)) return c.format;
  return std::nullopt;
}

const std::string& extensionList() {
  static const std::string text = [] {
    std::vector<std::string> all;
    for (const Codec& c : codecs())
      for (const std::string& ext : c.extensions) all.push_back("." + ext);
    return orList(all);
  }();
  return text;
}

const std::string& formatWordList() {
  static const std::string text = [] {
    std::vector<std::string> all;
    for (const Codec& c : codecs()) all.push_back(lower(c.name));
    return orList(all);
  }();
  return text;
}

std::optional<FileFormat> formatFromMagic(const std::string& head) {
  if (const Codec* codec = codecOf(head)) return codec->format;
  return std::nullopt;
}

bool isImageFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string head(magicLength(), '\0');
  head.resize(std::fread(&head[0], 1, head.size(), f));
  std::fclose(f);
  return codecOf(head) != nullptr;
}

FileFormat formatForOutput(const std::string& outPath, FileFormat inputFormat) {
  if (outPath == "-") return inputFormat;
  return formatFromExtension(outPath).value_or(inputFormat);
}

const char* cannotHold(FileFormat format, const Raster& v) {
  const Codec& codec = codecFor(format);
  const Refusals& r = refusals()[static_cast<std::size_t>(format)];
  const SampleType type = typeOf(v);
  if (!holds(codec, type)) return orNull(r.type[static_cast<int>(type)]);
  if (v.alpha && !codec.alpha) return orNull(r.alpha);
  if (v.pages > 1 && !codec.pages) return orNull(r.pages);
  return nullptr;
}

namespace {

// The colour space an ICC profile's header names ("RGB ", "GRAY", ...), or
// nothing for a profile too short to say.
std::string iccColourSpace(const std::string& icc) { return icc.size() >= 20 ? icc.substr(16, 4) : ""; }

}  // namespace

Raster toGrey(const Raster& v, const Warn& warn) {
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
  grey.metadata = v.metadata;
  if (!v.metadata.icc.empty() && iccColourSpace(v.metadata.icc) != "GRAY") {
    grey.metadata.icc.clear();
    tell(warn, "the ICC profile is not kept: it describes colour, and the image is made grey");
  }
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

void detail::streamTo(const Output& out, const std::function<void(std::FILE*)>& write) {
  if (out.memory) {
    char* buffer = nullptr;
    std::size_t size = 0;
    // Freed after the stream is closed, which may still write to it.
    struct Free {
      char** p;
      ~Free() { std::free(*p); }
    } release{&buffer};
    File file(open_memstream(&buffer, &size));
    if (!file) throw ImageError("out of memory");
    write(file.get());
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) throw ImageError("out of memory");
    out.memory->assign(buffer, size);
    return;
  }
  const int copy = dup(out.fd);
  if (copy < 0) throw ImageError(systemError("cannot write"));
  File file(fdopen(copy, "wb"));
  if (!file) {
    close(copy);
    throw ImageError(systemError("cannot write"));
  }
  write(file.get());
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) throw ImageError(systemError("cannot write"));
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw ImageError(systemError("cannot write"));
}

namespace {

void checkWrite(const Raster& volume, FileFormat format, const WriteOptions& options) {
  checkVolume(volume);
  if (const char* why = cannotHold(format, volume)) throw UnsupportedImage(why);
  if (format == FileFormat::jpeg && (options.jpegQuality < 1 || options.jpegQuality > 100))
    throw ImageError("the JPEG quality is a whole number from 1 to 100");
}

}  // namespace

// The raster with its type made to agree with `bits`, copied only when it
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

std::string detail::encodeImage(const Raster& original, FileFormat format, const WriteOptions& options,
                                const Warn& warn) {
  const Typed typed(original);
  checkWrite(*typed.volume, format, options);
  std::string bytes;
  Output out;
  out.memory = &bytes;
  codecFor(format).write(out, *typed.volume, options, warn);
  return bytes;
}

void writeImage(const std::string& path, const Raster& original, FileFormat format,
                const WriteOptions& options, const Warn& warn) {
  const Typed typed(original);
  checkWrite(*typed.volume, format, options);
  OutputTarget target(path);
  Output out;
  out.fd = target.fd();
  out.seekable = target.seekable();
  out.name = target.name();
  codecFor(format).write(out, *typed.volume, options, warn);
  target.commit();
}

void writeImage(const std::string& path, const Raster& volume) {
  writeImage(path, volume, volume.format);
}

}  // namespace larch::tool
