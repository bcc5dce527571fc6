// What the PNG, TIFF and JPEG readers and writers share: the byte source,
// the growing sample store, the size checks, and in-memory encoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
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

// Each reader calls onHeader (when set) right after checkPixelCount.
Raster readPng(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader);
Raster readTiff(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader);
Raster readJpeg(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader);

// Writers: PNG and JPEG stream; TIFF needs a seekable file (fd, which the
// writer closes) or memory.
void writePng(std::FILE* file, const Raster& volume);
void writeJpeg(std::FILE* file, const Raster& volume, int quality);
void writeTiff(int fd, const std::string& name, const Raster& volume);
std::string writeTiffToMemory(const Raster& volume);

// Reads an image held in memory as readImage reads standard input, with the
// same bound on its length.
Raster readImageBytes(std::string bytes, std::uint64_t maxPixels, const HeaderCheck& onHeader = {});
// The file's bytes as writeImage would write them.
std::string encodeImage(const Raster& volume, FileFormat format, const WriteOptions& options);

// Checks that the volume's fields agree with each other and with its sample
// store, so that writers can trust them; throws ImageError.
void checkVolume(const Raster& volume);

}  // namespace larch::tool::detail
