// The check every reader input gets, from the fuzz target and from the
// replay of its kept inputs in the ordinary test build: reading either
// refuses with an ImageError or gives a volume that is consistent and that
// survives being written as TIFF and read again unchanged. Anything else (a
// crash, another exception such as std::bad_alloc within the small pixel
// limit, a volume that changes) is a fault; the text says which.
#pragma once

#include <cstring>
#include <string>

#include "tools/image_io.h"
#include "tools/image_io_internal.h"

namespace larch::fuzz {

// Small enough that every accepted input is decoded in milliseconds.
constexpr std::uint64_t kReaderPixels = std::uint64_t{1} << 18;

inline std::string checkReaderInput(const std::string& bytes) {
  using namespace larch::tool;
  Raster volume;
  try {
    volume = detail::readImageBytes(bytes, kReaderPixels);
  } catch (const ImageError&) {
    return "";
  }
  try {
    detail::checkVolume(volume);
  } catch (const ImageError& e) {
    return std::string("inconsistent volume: ") + e.what();
  }
  if (volume.pixelCount() > kReaderPixels) return "more pixels than the limit";
  Raster again;
  try {
    again = detail::readImageBytes(detail::encodeImage(volume, FileFormat::tiff, {}), kReaderPixels);
  } catch (const ImageError& e) {
    return std::string("TIFF copy not readable: ") + e.what();
  }
  if (again.width != volume.width || again.height != volume.height || again.pages != volume.pages ||
      again.channels != volume.channels || again.type != volume.type || again.alpha != volume.alpha)
    return "TIFF copy has another shape or type";
  if (again.samples != volume.samples) return "TIFF copy has other samples";
  // TIFF holds every profile a reader keeps, and of EXIF the orientation.
  if (again.metadata.icc != volume.metadata.icc) return "TIFF copy has another ICC profile";
  if (tool::detail::exifOrientation(again.metadata.exif) != tool::detail::exifOrientation(volume.metadata.exif))
    return "TIFF copy has another orientation";
  // Bit for bit, so that NaN and -0 count.
  if (again.floats.size() != volume.floats.size() ||
      (!volume.floats.empty() &&
       std::memcmp(again.floats.data(), volume.floats.data(), volume.floats.size() * sizeof(float)) != 0))
    return "TIFF copy has other float samples";
  return "";
}

}  // namespace larch::fuzz
