// Grey image files for the command-line tool: PNG through libpng and TIFF
// through libtiff, 8 or 16 bits per sample, one sample per pixel. A multi-page
// TIFF is a volume whose pages are the slices.
//
// Pixels are kept as the files keep them, row-major: the sample of column x,
// row y, page z is samples[x + width * (y + height * z)]. Every reading or
// writing failure is an ImageError whose message reads well after "FILE: ".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace larch::tool {

enum class FileFormat { png, tiff };

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refusals that name what the image is (colour, alpha, bit depth) rather than
// a damaged file; the tool reports both the same way, the tests tell them apart.
struct UnsupportedImage : ImageError {
  using ImageError::ImageError;
};

struct GreyVolume {
  FileFormat format = FileFormat::png;
  int width = 0;
  int height = 0;
  int pages = 1;
  int bits = 8;  // 8 or 16
  // TIFF only, written back as read: 0 is black (MinIsBlack) or 0 is white
  // (MinIsWhite), and the compression scheme when libtiff can write it.
  bool minIsWhite = false;
  std::uint16_t compression = 1;
  std::vector<std::uint16_t> samples;

  std::size_t pixelCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           static_cast<std::size_t>(pages);
  }
  std::uint16_t& at(int x, int y, int z = 0) {
    return samples[static_cast<std::size_t>(x) +
                   static_cast<std::size_t>(width) *
                       (static_cast<std::size_t>(y) + static_cast<std::size_t>(height) * z)];
  }
};

// The largest pixel count the plug-ins take; larger images are refused before
// their samples are read.
constexpr std::uint64_t kMaxPixels = 2147483644;

// Reads a grey PNG or TIFF, recognised by its first bytes, not by its name.
GreyVolume readImage(const std::string& path);

// Writes the volume in its format and depth. The file appears complete or not
// at all: it is written to a temporary file beside path and renamed.
void writeImage(const std::string& path, const GreyVolume& volume);

}  // namespace larch::tool
