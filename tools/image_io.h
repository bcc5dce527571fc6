// Image files for the command-line tool: PNG through libpng, TIFF through
// libtiff and JPEG through libjpeg(-turbo). A multi-page TIFF is a volume whose
// pages are the slices. The ICC profile, the EXIF block and the resolution
// are read with the samples and written again wherever the output format can
// hold them.
//
// Samples are kept as the files keep them, row-major within a plane: the
// sample of channel c, column x, row y, page z is
//   samples[x + width * (y + height * (z + pages * c))]
// (floats[...] the same way for 32-bit float images). Channels are planar, so
// one channel is one contiguous grey volume that the plug-ins can take as is.
// Signed samples are stored offset-binary (value + 2^(bits-1)): the solver
// sees unsigned levels, and total variation does not change under the shift.
//
// Every reading or writing failure is an ImageError whose message reads well
// after "FILE: ". Readers never allocate what a header merely claims: samples
// are stored as they are decoded, and an image beyond the caller's pixel limit
// is refused before anything is allocated for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/bounds.h"

namespace larch::tool {

// The formats, in the order of the codec table (image_io_internal.h), which
// is the order every list of them in a message follows.
enum class FileFormat { png, tiff, jpeg };
enum class SampleType { u8, u16, s8, s16, f32 };

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refusals that name what the image is (a layout or depth larch does not
// take) rather than a damaged file; the tool reports both the same way, the
// tests tell them apart.
struct UnsupportedImage : ImageError {
  using ImageError::ImageError;
};

// Pixels per unit along each axis, as the file gives them. With unit none
// only the ratio means anything; square pixels without a unit say nothing
// and are not kept.
struct Resolution {
  enum class Unit { none, inch, centimetre };
  Unit unit = Unit::none;
  double x = 0, y = 0;  // > 0 and finite when given; 0 for none
  bool given() const { return x > 0 && y > 0; }
};

// What a file says about its image beside the samples, carried from input to
// output unchanged: nothing of it is applied to the samples (an EXIF
// orientation stays a tag; the pixels are not turned).
struct Metadata {
  std::string icc;   // the ICC profile's bytes; empty for none
  std::string exif;  // EXIF as a TIFF structure, from its byte-order mark ("II*\0" or "MM\0*"); empty for none
  Resolution resolution;
};

// The most bytes a profile or an EXIF block may have; a larger one is
// dropped, with a warning, as it is read.
constexpr std::size_t kMaxMetadataBytes = std::size_t{16} << 20;

// A warning about metadata that could not be kept, worded to follow "FILE: ".
using Warn = std::function<void(const std::string& message)>;

// An image as a file holds it: `channels` planes of width x height x pages
// samples of one type, and the file's metadata.
struct Raster {
  FileFormat format = FileFormat::png;
  int width = 0;
  int height = 0;
  int pages = 1;
  int bits = 8;  // 8, 16, or 32 for f32; always the size of `type`
  // TIFF only, written back as read: 0 is black (MinIsBlack) or 0 is white
  // (MinIsWhite), and the compression scheme when libtiff can write it.
  bool minIsWhite = false;
  std::uint16_t compression = 1;
  std::vector<std::uint16_t> samples;  // integer types

  SampleType type = SampleType::u8;
  int channels = 1;    // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  bool alpha = false;  // the last channel is alpha: passed through untouched
  bool palette = false;  // the file held palette indices, expanded to RGB(A)
  std::vector<float> floats;  // f32
  Metadata metadata;

  std::size_t pixelCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           static_cast<std::size_t>(pages);
  }
  std::size_t sampleCount() const { return pixelCount() * static_cast<std::size_t>(channels); }
  std::uint16_t& at(int x, int y, int z = 0, int c = 0) {
    return samples[static_cast<std::size_t>(x) +
                   static_cast<std::size_t>(width) *
                       (static_cast<std::size_t>(y) +
                        static_cast<std::size_t>(height) *
                            (static_cast<std::size_t>(z) + static_cast<std::size_t>(pages) * c))];
  }
};

// The largest pixel count the plug-ins take.
constexpr std::uint64_t kMaxPixels = larch::kMaxPixels;

// The reader's default limit: 2^26 pixels (8192 x 8192). The solver needs
// about 56 bytes a pixel plus 24 per neighbour, some 250 bytes with the
// 8-neighbourhood, so the default stays within a 24 GB machine for the 2-D
// presets and the 6-neighbourhood; a user can raise it.
constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 26;

// A caller's rules for an image's shape, applied to its header: the volume's
// fields as the header gives them, with no samples (a TIFF's first page, so
// pages is 1). It refuses by throwing, before anything is allocated for the
// samples and, on a stream, before the rest is read.
using HeaderCheck = std::function<void(const Raster& header)>;

// Reads a PNG, TIFF or JPEG, recognised by its first bytes, not by its name;
// "-" reads standard input. Palette images come back as RGB or RGBA, low-bit
// grey PNGs as 8-bit. Images of more than min(maxPixels, kMaxPixels) pixels
// (width x height x pages) are refused before their samples are read, and so
// is any image that onHeader refuses.
//
// Standard input, a FIFO or a device is read once into memory, and may be
// endless, so it is bounded: its first bytes must be an image's, and it may
// hold at most kStreamSlack bytes plus four times the bytes of the samples
// its header claims (for TIFF, whose header may follow its data, or until the
// header has arrived, kMostSampleBytes a pixel up to the pixel limit).
// Metadata that cannot be kept (damaged, beyond kMaxMetadataBytes) is
// dropped, with a call to warn (when set).
Raster readImage(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels,
                 const HeaderCheck& onHeader = {}, const Warn& warn = {});

// Room on a stream for what surrounds the samples: metadata, chunks, markers.
constexpr std::uint64_t kStreamSlack = std::uint64_t{16} << 20;
// The most bytes a pixel's samples take: four channels of 32-bit floats.
constexpr std::uint64_t kMostSampleBytes = 16;

struct WriteOptions {
  int jpegQuality = 90;  // 1 ... 100
};

// Writes the volume in the given format; "-" writes standard output. A
// regular file appears complete or not at all: a temporary file beside it,
// synced, is renamed over it, and the folder synced; it keeps the permission
// bits of the file it replaces, not its set-ID or sticky bits. A symbolic
// link is followed, and the file it leads to is the one replaced. A device,
// FIFO or standard output is written directly. If a signal that would end the
// process arrives during the write (one left to its default action), the
// temporary file is removed before the signal takes its usual course.
// Refuses what cannotHold() refuses. Metadata the format cannot hold is left
// out, with a call to warn (when set).
void writeImage(const std::string& path, const Raster& volume, FileFormat format,
                const WriteOptions& options = {}, const Warn& warn = {});
// In the volume's own format.
void writeImage(const std::string& path, const Raster& volume);

// The format a name asks for by its extension (.png, .tif, .tiff, .jpg,
// .jpeg, any case), or nothing for another or no extension.
std::optional<FileFormat> formatFromExtension(const std::string& path);
// The format a word names, any case: its name or one of its extensions
// ("png", "tiff", "tif", "jpeg", "jpg").
std::optional<FileFormat> formatFromWord(const std::string& word);
// For messages: ".png, .tif, .tiff, .jpg or .jpeg"; "png, tiff or jpeg".
const std::string& extensionList();
const std::string& formatWordList();

// The format whose files begin as `head` does, or nothing.
std::optional<FileFormat> formatFromMagic(const std::string& head);

// Whether path is an existing regular file that starts as a PNG, TIFF or
// JPEG file does (its content is not checked further).
bool isImageFile(const std::string& path);

// The output format: OUT's extension's, else (no or another extension, or
// "-") the input's.
FileFormat formatForOutput(const std::string& outPath, FileFormat inputFormat);

// Why the format cannot hold the volume (16-bit, signed or float samples in
// JPEG, float or signed in PNG, alpha in JPEG, several pages in PNG or
// JPEG), naming both; nullptr when it can.
const char* cannotHold(FileFormat format, const Raster& volume);

// One grey channel: RGB(A) becomes its luma (Rec. 601 weights 0.299, 0.587,
// 0.114, integer types rounded to the nearest level), alpha is dropped.
// Keeps the sample type and the metadata, but for an ICC profile of another
// colour space than grey, which no longer describes the samples; a grey
// image is returned as is.
Raster toGrey(const Raster& volume, const Warn& warn = {});

const char* formatName(FileFormat format);  // "PNG", "TIFF", "JPEG"

// A TIFF file of values rather than an image: one 32- or 64-bit float sample
// per pixel, in strips, on pages of one size. values holds them as doubles,
// row-major within a page, page after page. A file of more than maxValues
// samples is refused before they are read. Throws ImageError.
struct FloatPages {
  int width = 0, height = 0, pages = 0;
  std::vector<double> values;
};
FloatPages readFloatTiff(const std::string& path, std::uint64_t maxValues);

}  // namespace larch::tool
