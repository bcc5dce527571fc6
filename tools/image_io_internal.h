// What the PNG, TIFF and JPEG readers and writers share: the codec table, the
// byte source and output, the growing sample store, the size checks, and
// in-memory encoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/image_io.h"

namespace larch::tool::detail {

// Where a reader takes its bytes from: a regular file by name, or memory that
// holds everything read from standard input, a FIFO or a device (which can be
// read only once and not sought in).
struct Source {
  std::string path;   // empty for memory
  std::string bytes;  // the content when path is empty
  std::uint64_t size = 0;  // bytes in the file
  bool inMemory() const { return path.empty(); }
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A stdio stream over the source (fopen or fmemopen); throws ImageError.
File openStream(const Source& source);

std::string systemError(const std::string& what);

// Refuses an empty image or one beyond min(maxPixels, kMaxPixels), before
// anything is allocated for it.
void checkPixelCount(std::uint64_t width, std::uint64_t height, std::uint64_t pages,
                     std::uint64_t maxPixels);

// Buffers a decoder has to allocate in one piece before it can decode (a row,
// a tile, a whole-image coefficient store) must be justified by the bytes that
// can hold their content: no lossless coder the readers meet packs more than
// about 1 KiB (zlib 1032:1, LZW about 1300:1) into a stored byte, so a buffer
// beyond `ratio` times the stored bytes, and beyond a small floor that every
// ordinary image stays under, comes from a header that claims more than the
// file holds.
constexpr std::uint64_t kBufferFloor = std::uint64_t{16} << 20;
void checkBuffer(std::uint64_t bufferBytes, std::uint64_t storedBytes, std::uint64_t ratio,
                 const char* what);

// Samples gathered as they are decoded, one growing vector per channel, so
// that memory follows the rows that actually arrive.
template <class T>
struct Planes {
  explicit Planes(int channels) : planes(static_cast<std::size_t>(channels)) {}
  std::vector<std::vector<T>> planes;

  // Concatenates the planes into one planar store, releasing each as it goes.
  std::vector<T> assemble() {
    std::vector<T> all = std::move(planes[0]);
    std::size_t total = all.size();
    for (std::size_t c = 1; c < planes.size(); ++c) total += planes[c].size();
    all.reserve(total);
    for (std::size_t c = 1; c < planes.size(); ++c) {
      all.insert(all.end(), planes[c].begin(), planes[c].end());
      std::vector<T>().swap(planes[c]);
    }
    return all;
  }
};

// What a stream's header tells as it arrives, for the formats whose header
// comes before their data. A walk goes on from `next` (0 before it starts)
// each time more bytes have arrived, until it is done: it has found the
// header's end (headerEnd, just past the part the reader needs to judge the
// image) or met something it does not understand. The claim is the width,
// height and stored sample bytes the header announces; width is 0 until then.
struct HeaderWalk {
  std::size_t next = 0;
  bool done = false;
  std::size_t headerEnd = 0;
  std::uint64_t width = 0, height = 0, sampleBytes = 0;

  void claim(std::uint64_t claimedWidth, std::uint64_t claimedHeight, std::uint64_t claimedBytes) {
    if (claimedWidth == 0 || claimedHeight == 0) return;  // the reader refuses it
    width = claimedWidth;
    height = claimedHeight;
    sampleBytes = claimedBytes;
  }
};

// Where a writer puts a file: memory, or a descriptor it must not close, of
// a fresh regular file it may seek in (named for messages) or of a pipe or
// device written front to back.
struct Output {
  std::string* memory = nullptr;
  int fd = -1;
  bool seekable = false;
  std::string name;
};

// Runs write on a stdio stream over the output and flushes it, for the
// formats that write front to back; throws ImageError.
void streamTo(const Output& out, const std::function<void(std::FILE*)>& write);

// Each reader calls onHeader (when set) right after checkPixelCount, and
// reads the metadata after the samples, telling warn (when set) of what it
// drops.
using Reader = Raster (*)(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader,
                          const Warn& warn);
// Writes a checked raster that the format can hold; metadata it cannot hold
// is left out with a call to warn.
using Writer = void (*)(const Output& out, const Raster& raster, const WriteOptions& options, const Warn& warn);
using Walker = void (*)(const std::string& bytes, HeaderWalk& walk);

// One row per format. Everything that differs between formats is here, and
// the code that recognises, names, reads, writes or refuses a format reads
// it from this table, so that a new format is a new row.
struct Codec {
  FileFormat format;
  const char* name;                     // in messages: "PNG"; lower case, a word --format takes
  std::vector<std::string> extensions;  // lower case, without the dot, in the order messages give them
  std::vector<std::string> magics;      // the first bytes of its files, one of these
  Reader read;
  Writer write;
  Walker walk;  // nullptr: the header may follow the data (TIFF), so a stream is bounded by the pixel limit alone
  // What it can hold. `samplesHeld` and `depthsHeld` end the refusals of the
  // sample types it cannot hold ("PNG holds ...").
  std::vector<SampleType> types;
  const char* samplesHeld;
  const char* depthsHeld;
  bool alpha, pages;
};

// Every format, in FileFormat's order.
const std::vector<Codec>& codecs();
const Codec& codecFor(FileFormat format);
// The codec whose magic bytes begin `head`, or nullptr.
const Codec* codecOf(const std::string& head);

Raster readPng(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader, const Warn& warn);
Raster readTiff(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader, const Warn& warn);
Raster readJpeg(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader, const Warn& warn);
void writePng(const Output& out, const Raster& raster, const WriteOptions& options, const Warn& warn);
void writeTiff(const Output& out, const Raster& raster, const WriteOptions& options, const Warn& warn);
void writeJpeg(const Output& out, const Raster& raster, const WriteOptions& options, const Warn& warn);
void walkPng(const std::string& bytes, HeaderWalk& walk);
void walkJpeg(const std::string& bytes, HeaderWalk& walk);

// Big-endian unsigned of `count` bytes at `at`, which the caller has checked
// are there.
std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int count);

// The EXIF orientation (1 to 8) in IFD0 of an EXIF block, if it has a valid
// one; the block is read with every offset checked.
std::optional<int> exifOrientation(const std::string& exif);

// One tag of an EXIF block. Its values are the block's bytes made
// little-endian, value by value (a RATIONAL's two halves each), so that a tag
// reads the same whichever byte order the block had.
struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;   // a TIFF type, 1 (BYTE) to 12 (DOUBLE)
  std::uint32_t count = 0;  // values of the type
  std::string values;       // count * exifTypeBytes(type) bytes
};

// An EXIF block taken apart: the tags of IFD0 and of the EXIF sub-IFD, each
// list in rising tag order with no tag twice. Neither list holds an entry
// that points at another directory (EXIF, GPS, Interoperability): such
// pointers mean nothing outside the block they were read from.
struct ExifTags {
  std::vector<ExifEntry> image;  // IFD0
  std::vector<ExifEntry> exif;   // the EXIF sub-IFD
  // What a parse could not take (the GPS directory, a damaged entry, ...),
  // named for a warning.
  std::vector<std::string> left;
};

// The bytes of one value of a TIFF type; 0 for a type EXIF does not use.
std::size_t exifTypeBytes(std::uint16_t type);
// "SHORT", "RATIONAL", ... for messages; "type N" for another.
std::string exifTypeName(std::uint16_t type);
// "tag 0xC4A5", for messages about a tag without a name.
std::string exifTagText(std::uint16_t tag);
// The tags of an EXIF block, read with every offset checked; nothing when it
// is not a TIFF structure or its IFD0 is out of bounds. A damaged sub-IFD or
// entry is left out and named in `left`.
std::optional<ExifTags> parseExif(const std::string& block);
// Appends `count` bytes of value, least significant first.
void putLittle(std::string& out, std::uint64_t value, std::size_t count);
// A little-endian EXIF block of the tags: IFD0, then the EXIF sub-IFD when
// it has entries. Empty when there are no tags.
std::string exifBlock(const ExifTags& tags);

// Keeps `size` bytes as `into` (what: "the ICC profile", for the warning)
// when they are within kMaxMetadataBytes; otherwise tells warn and keeps
// nothing.
void keepMetadata(std::string& into, const void* bytes, std::uint64_t size, const char* what, const Warn& warn);
// Keeps a resolution read from a file when both values are finite and
// positive; otherwise tells warn of a damaged one. A ratio that says nothing
// (square pixels, or a zero) is not kept, without a word.
void keepResolution(Resolution& into, const Resolution& read, const Warn& warn);
// "300 x 300 pixels an inch", "2 x 1 (a ratio)", for messages.
std::string resolutionText(const Resolution& resolution);

// Calls warn, when set.
inline void tell(const Warn& warn, const std::string& message) {
  if (warn) warn(message);
}

// Reads an image held in memory as readImage reads standard input, with the
// same bound on its length.
Raster readImageBytes(std::string bytes, std::uint64_t maxPixels, const HeaderCheck& onHeader = {},
                      const Warn& warn = {});
// The file's bytes as writeImage would write them.
std::string encodeImage(const Raster& volume, FileFormat format, const WriteOptions& options,
                        const Warn& warn = {});

// Checks that the volume's fields agree with each other and with its sample
// store, so that writers can trust them; throws ImageError.
void checkVolume(const Raster& volume);

}  // namespace larch::tool::detail
