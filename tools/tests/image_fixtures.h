// Small image files in the layouts other programs write and larch's own
// writer does not: tiled, planar-separate, big-endian, palette, interlaced,
// progressive, compressed. Used by the image tests and to make the readers'
// fuzzing seeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/image_io.h"

namespace larch::tool::fixtures {

// The value of channel c at (x, y, page z), as the file stores it (signed
// values as signed, floats as floats).
using SampleFn = std::function<double(int x, int y, int z, int c)>;

struct TiffLayout {
  int width = 5, height = 4, pages = 1;
  int bits = 8;
  int samplesPerPixel = 1;
  std::uint16_t sampleFormat = 1;  // SAMPLEFORMAT_UINT
  std::uint16_t photometric = 1;   // PHOTOMETRIC_MINISBLACK
  bool separate = false;           // PLANARCONFIG_SEPARATE
  std::uint16_t compression = 1;   // COMPRESSION_NONE
  int tileWidth = 0, tileHeight = 0;  // 0: strips
  int rowsPerStrip = 0;               // 0: libtiff's default
  bool bigEndian = false;
  bool alpha = false;                              // the last sample is unassociated alpha
  std::vector<std::uint16_t> colourMap;            // palette: r, g, b blocks of 2^bits
};

// The TIFF file's bytes.
std::string tiffBytes(const TiffLayout& layout, const SampleFn& value);

// The volume the reader should make of such a TIFF (not for palettes).
Raster expectedVolume(const TiffLayout& layout, const SampleFn& value);

// A palette PNG of the given indices (row-major) and RGB entries, with
// per-entry alpha when `alphas` is not empty.
std::string palettePngBytes(int width, int height, int bitDepth, const std::vector<int>& indices,
                            const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& alphas);

// A PNG of 8 or 16-bit samples through libpng, 1 to 4 channels interleaved
// row-major in `samples`; interlaced (Adam7) on request; bitDepth 1, 2, 4 for
// low-bit grey.
std::string pngBytes(int width, int height, int bitDepth, int channels,
                     const std::vector<std::uint16_t>& samples, bool interlaced);

// A JPEG of 8-bit grey or RGB (interleaved row-major), baseline or
// progressive; cmyk writes four channels as CMYK.
std::string jpegBytes(int width, int height, int channels, const std::vector<std::uint8_t>& samples,
                      bool progressive, int quality = 95, bool cmyk = false);

// A small ICC profile that libpng accepts: the header (with its length, the
// "acsp" signature, the colour space given, "RGB " or "GRAY", and the D50
// illuminant) and one XYZ tag, whose data is lengthened by `padding` bytes.
std::string iccProfile(const char* colourSpace, std::size_t padding = 0);

// EXIF as a camera writes it, little-endian: IFD0 with the orientation, a
// make and a pointer to an EXIF IFD holding an exposure time; `padding`
// bytes of a maker note make it as long as wanted.
std::string cameraExif(int orientation, std::size_t padding = 0);

// The smallest EXIF block, big-endian, that says only this orientation.
std::string orientationExif(int orientation);

// One entry of an EXIF block as a test writes it: a TIFF type, the count,
// and the values' bytes little-endian (a RATIONAL as numerator, denominator).
struct ExifField {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string values;
};
ExifField exifAscii(std::uint16_t tag, const std::string& text);  // with its terminator
ExifField exifShort(std::uint16_t tag, std::uint16_t value);
ExifField exifLong(std::uint16_t tag, std::uint32_t value);
ExifField exifRational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator);
ExifField exifUndefined(std::uint16_t tag, const std::string& bytes);

// An EXIF block of IFD0's fields and, when `exif` is not empty, an EXIF
// sub-IFD that IFD0 points at; in either byte order. Entries are written in
// the order given, their values after their IFD.
std::string exifOf(const std::vector<ExifField>& ifd0, const std::vector<ExifField>& exif, bool bigEndian = false);

// A photograph's EXIF: IFD0 with a make, a model, the orientation and a
// date; the EXIF sub-IFD with an exposure time of 1/125 s, f/2.8 (14/5),
// ISO 400, the EXIF version, the time taken, an exposure bias of -1/3
// (SRATIONAL), a maker note and the lens (four RATIONALs).
std::vector<ExifField> photoImageFields(int orientation);
std::vector<ExifField> photoExifFields();
std::string photoExif(int orientation, bool bigEndian = false);

}  // namespace larch::tool::fixtures
