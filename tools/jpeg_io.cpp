// JPEG through libjpeg(-turbo): grey and colour (YCbCr or RGB) 8-bit files in,
// grey or RGB out at a chosen quality; the ICC profile in APP2 markers, EXIF
// in an APP1 marker, the resolution in the JFIF header.
//
// libjpeg reports errors through a callback that must not return; it longjmps
// back to a function that holds the setjmp and no automatic objects with
// destructors, as for libpng.
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>  // needs size_t and FILE first
#include <jerror.h>

#include "tools/image_io_internal.h"

namespace larch::tool::detail {
namespace {

// Progressive files can be made of thousands of tiny scans, each of which
// walks the whole coefficient store; ordinary encoders write about ten.
constexpr int kMaxScans = 500;

struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// libjpeg only warns about a file that ends early or data that do not
// decode, and fills the rest with grey; such a file is damaged, not an image.
void jpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HUFF_BAD_CODE:
      jpegFail(info);
    default:
      break;
  }
}

void jpegProgress(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number > kMaxScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    std::snprintf(errors->message, sizeof errors->message, "more than %d scans", kMaxScans);
    std::longjmp(errors->jump, 1);
  }
}

// An APP1 marker holds EXIF after this; an APP2 marker a piece of the ICC
// profile after its own.
const char kExifPrefix[] = "Exif\0";  // with the string's terminator, six bytes
constexpr std::size_t kExifPrefixBytes = 6;
const char kIccPrefix[] = "ICC_PROFILE";  // with the terminator, twelve bytes
// A marker holds 65533 bytes after its length; jpeg_write_icc_profile puts
// 65519 of a profile in each of at most 255 markers.
constexpr std::size_t kMostExifBytes = 65533 - kExifPrefixBytes;
constexpr std::size_t kMostIccBytes = std::size_t{255} * 65519;

struct JpegHeader {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  bool multiScan = false;
  std::uint64_t blocks = 0;  // DCT blocks of every component
  // The metadata, in libjpeg's keeping until the image is decoded: the
  // first APP1 marker's EXIF, the ICC profile that jpeg_read_icc_profile
  // assembles (malloc'd, the caller's to free), whether there were ICC
  // markers at all, and the JFIF density.
  const JOCTET* exif = nullptr;
  unsigned exifLength = 0;
  bool exifDamaged = false;  // an APP1 "Exif" marker without a TIFF structure
  JOCTET* icc = nullptr;
  unsigned iccLength = 0;
  bool iccMarkers = false;
  bool jfif = false;
  int densityUnit = 0;
  unsigned xDensity = 0, yDensity = 0;
};

bool jpegReadHeader(jpeg_decompress_struct* d, JpegErrors* errors, std::FILE* file, JpegHeader* header) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(d);
  jpeg_stdio_src(d, file);
  // Saved markers cost what they hold in the file.
  jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(d, TRUE);
  for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && !header->exif && !header->exifDamaged && m->data_length >= kExifPrefixBytes &&
        std::memcmp(m->data, kExifPrefix, kExifPrefixBytes) == 0) {
      const JOCTET* tiff = m->data + kExifPrefixBytes;
      const unsigned length = m->data_length - kExifPrefixBytes;
      if (length >= 4 && (std::memcmp(tiff, "II*\0", 4) == 0 || std::memcmp(tiff, "MM\0*", 4) == 0)) {
        header->exif = tiff;
        header->exifLength = length;
      } else {
        header->exifDamaged = true;
      }
    }
    if (m->marker == JPEG_APP0 + 2 && m->data_length >= sizeof kIccPrefix &&
        std::memcmp(m->data, kIccPrefix, sizeof kIccPrefix) == 0)
      header->iccMarkers = true;
  }
  header->jfif = d->saw_JFIF_marker;
  header->densityUnit = d->density_unit;
  header->xDensity = d->X_density;
  header->yDensity = d->Y_density;
  header->width = d->image_width;
  header->height = d->image_height;
  header->components = d->num_components;
  header->space = d->jpeg_color_space;
  header->multiScan = jpeg_has_multiple_scans(d);
  for (int c = 0; c < d->num_components; ++c)
    header->blocks += static_cast<std::uint64_t>(d->comp_info[c].width_in_blocks) *
                      d->comp_info[c].height_in_blocks;
  // Last: nothing may fail once the profile is allocated.
  if (header->iccMarkers && !jpeg_read_icc_profile(d, &header->icc, &header->iccLength)) header->icc = nullptr;
  return true;
}

// The metadata of a header just read; frees the assembled profile.
Metadata jpegMetadata(JpegHeader& header, const Warn& warn) {
  struct Free {
    JOCTET* p;
    ~Free() { std::free(p); }
  } release{header.icc};
  header.icc = nullptr;
  Metadata m;
  if (header.exif) keepMetadata(m.exif, header.exif, header.exifLength, "the EXIF block", warn);
  if (header.exifDamaged) tell(warn, "the EXIF block is not kept: it is damaged (no TIFF header)");
  if (release.p) keepMetadata(m.icc, release.p, header.iccLength, "the ICC profile", warn);
  else if (header.iccMarkers)
    tell(warn, "the ICC profile is not kept: it is damaged (its APP2 markers do not make one profile)");
  if (header.jfif && header.densityUnit <= 2) {
    const Resolution::Unit unit = header.densityUnit == 1   ? Resolution::Unit::inch
                                  : header.densityUnit == 2 ? Resolution::Unit::centimetre
                                                            : Resolution::Unit::none;
    keepResolution(m.resolution, {unit, static_cast<double>(header.xDensity), static_cast<double>(header.yDensity)},
                   warn);
  } else if (header.jfif) {
    tell(warn, "the resolution is not kept: it is damaged (JFIF density unit " + std::to_string(header.densityUnit) +
                   ")");
  }
  return m;
}

template <class Store>
bool jpegReadRows(jpeg_decompress_struct* d, JpegErrors* errors, J_COLOR_SPACE out, long memoryLimit,
                  JSAMPROW row, Store* store) {
  if (setjmp(errors->jump)) return false;
  d->out_color_space = out;
  d->mem->max_memory_to_use = memoryLimit;
  jpeg_start_decompress(d);
  while (d->output_scanline < d->output_height) {
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(d, rows, 1) != 1) {
      std::snprintf(errors->message, sizeof errors->message, "no more rows");
      return false;
    }
    (*store)(row);
  }
  jpeg_finish_decompress(d);
  return true;
}

struct JpegReader {
  jpeg_decompress_struct d{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  File file;
  bool created = false;

  explicit JpegReader(const Source& source) : file(openStream(source)) {
    d.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFail;
    errors.manager.emit_message = jpegMessage;
    progress.progress_monitor = jpegProgress;
  }
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&d);
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ImageError damaged() const { return ImageError(std::string("damaged JPEG file (") + errors.message + ")"); }
};

}  // namespace

Raster readJpeg(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader, const Warn& warn) {
  JpegReader reader(source);
  JpegHeader header;
  reader.created = true;  // jpeg_create_decompress runs first, and cannot fail but for memory
  const bool read = jpegReadHeader(&reader.d, &reader.errors, reader.file.get(), &header);
  if (!read) throw reader.damaged();
  // Before anything can throw, and while libjpeg still holds the markers.
  Metadata metadata = jpegMetadata(header, warn);
  reader.d.progress = &reader.progress;
  int channels = 0;
  J_COLOR_SPACE out = JCS_UNKNOWN;
  if (header.space == JCS_GRAYSCALE && header.components == 1) {
    channels = 1;
    out = JCS_GRAYSCALE;
  } else if ((header.space == JCS_YCbCr || header.space == JCS_RGB) && header.components == 3) {
    channels = 3;
    out = JCS_RGB;
  } else {
    throw UnsupportedImage("JPEG in a CMYK or other colour space (" + std::to_string(header.components) +
                           " components): larch reads grey and colour (YCbCr, RGB) JPEG files");
  }
  checkPixelCount(header.width, header.height, 1, maxPixels);
  Raster volume;
  volume.format = FileFormat::jpeg;
  volume.width = static_cast<int>(header.width);
  volume.height = static_cast<int>(header.height);
  volume.bits = 8;
  volume.type = SampleType::u8;
  volume.channels = channels;
  if (onHeader) onHeader(volume);
  checkBuffer(static_cast<std::uint64_t>(header.width) * channels, source.size, 1100, "a JPEG row");
  // A progressive or multi-scan file is decoded into a store of every
  // coefficient (128 bytes a block) before the first row comes out. Each
  // block costs at least one bit of its first scan, so the file must hold an
  // eighth of a byte per block.
  long memoryLimit = 0;
  if (header.multiScan) {
    const std::uint64_t store = header.blocks * 128;
    checkBuffer(store, source.size, 1024, "a JPEG coefficient store");
    memoryLimit = static_cast<long>(std::max(store, kBufferFloor) + (std::uint64_t{64} << 20));
  }

  const std::size_t width = header.width;
  Planes<std::uint16_t> planes(channels);
  auto store = [&](const JSAMPLE* row) {
    for (int c = 0; c < channels; ++c) {
      std::vector<std::uint16_t>& plane = planes.planes[c];
      for (std::size_t x = 0; x < width; ++x) plane.push_back(row[x * channels + c]);
    }
  };
  std::vector<JSAMPLE> row(width * channels);
  if (!jpegReadRows(&reader.d, &reader.errors, out, memoryLimit, row.data(), &store)) throw reader.damaged();

  volume.samples = planes.assemble();
  volume.metadata = std::move(metadata);
  return volume;
}

namespace {

// The metadata as the markers hold it, settled before libjpeg is called.
struct JpegMarkers {
  bool density = false;
  UINT8 unit = 0;
  UINT16 x = 1, y = 1;
  std::string app1;  // "Exif\0\0" and the block; empty for none
  const std::string* icc = nullptr;
};

bool jpegWrite(jpeg_compress_struct* c, JpegErrors* errors, std::FILE* file, const Raster* volume,
               int quality, const JpegMarkers* markers, JSAMPROW row) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_compress(c);
  jpeg_stdio_dest(c, file);
  c->image_width = static_cast<JDIMENSION>(volume->width);
  c->image_height = static_cast<JDIMENSION>(volume->height);
  c->input_components = volume->channels;
  c->in_color_space = volume->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  c->optimize_coding = TRUE;
  // Full-resolution colour: the channels were denoised one by one, and
  // halving the chroma would blur what was kept.
  for (int k = 0; k < c->num_components; ++k) c->comp_info[k].h_samp_factor = c->comp_info[k].v_samp_factor = 1;
  if (markers->density) {
    c->density_unit = markers->unit;
    c->X_density = markers->x;
    c->Y_density = markers->y;
  }
  jpeg_start_compress(c, TRUE);
  if (!markers->app1.empty())
    jpeg_write_marker(c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(markers->app1.data()),
                      static_cast<unsigned>(markers->app1.size()));
  if (markers->icc)
    jpeg_write_icc_profile(c, reinterpret_cast<const JOCTET*>(markers->icc->data()),
                           static_cast<unsigned>(markers->icc->size()));
  const std::size_t width = static_cast<std::size_t>(volume->width);
  const std::size_t plane = volume->pixelCount();
  for (int y = 0; y < volume->height; ++y) {
    for (std::size_t x = 0; x < width; ++x)
      for (int k = 0; k < volume->channels; ++k)
        row[x * volume->channels + k] = static_cast<JSAMPLE>(volume->samples[width * y + x + plane * k]);
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(c, rows, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

// JFIF holds whole pixels an inch or a centimetre, or a ratio, from 1 to
// 65535: of the two units, the one whose whole numbers come nearest.
bool jfifDensity(const Resolution& r, JpegMarkers& markers) {
  struct Choice {
    UINT8 unit;
    double x, y;
  };
  Choice choices[2];
  int count = 1;
  if (r.unit == Resolution::Unit::none) {
    choices[0] = {0, r.x, r.y};
  } else {
    // The given unit first, which wins a tie.
    const double perInch = r.unit == Resolution::Unit::inch ? 1 : 2.54;
    const Choice inch{1, r.x * perInch, r.y * perInch}, cm{2, r.x * perInch / 2.54, r.y * perInch / 2.54};
    choices[0] = r.unit == Resolution::Unit::inch ? inch : cm;
    choices[1] = r.unit == Resolution::Unit::inch ? cm : inch;
    count = 2;
  }
  auto error = [](const Choice& c) {
    return std::max(std::fabs(std::round(c.x) - c.x) / c.x, std::fabs(std::round(c.y) - c.y) / c.y);
  };
  const Choice* best = nullptr;
  for (int k = 0; k < count; ++k) {
    const Choice& c = choices[k];
    const double x = std::round(c.x), y = std::round(c.y);
    if (x < 1 || y < 1 || x > 65535 || y > 65535) continue;
    if (!best || error(c) < error(*best)) best = &c;
  }
  if (!best) return false;
  markers.density = true;
  markers.unit = best->unit;
  markers.x = static_cast<UINT16>(std::round(best->x));
  markers.y = static_cast<UINT16>(std::round(best->y));
  return true;
}

void writeJpegTo(std::FILE* file, const Raster& volume, int quality, const JpegMarkers& markers) {
  jpeg_compress_struct c{};
  JpegErrors errors;
  c.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(volume.width) * volume.channels);
  const bool written = jpegWrite(&c, &errors, file, &volume, quality, &markers, row.data());
  jpeg_destroy_compress(&c);
  if (!written) throw ImageError(std::string("cannot write JPEG (") + errors.message + ")");
}

}  // namespace

void writeJpeg(const Output& out, const Raster& volume, const WriteOptions& options, const Warn& warn) {
  const Metadata& m = volume.metadata;
  JpegMarkers markers;
  if (m.resolution.given() && !jfifDensity(m.resolution, markers))
    tell(warn, "the resolution of " + resolutionText(m.resolution) +
                           " is not kept: JPEG holds 1 to 65535 pixels an inch or a centimetre");
  if (m.exif.size() > kMostExifBytes)
    tell(warn, "the EXIF block of " + std::to_string(m.exif.size()) +
                           " bytes is not kept: a JPEG file holds at most " + std::to_string(kMostExifBytes));
  else if (!m.exif.empty())
    markers.app1 = std::string(kExifPrefix, kExifPrefixBytes) + m.exif;
  if (m.icc.size() > kMostIccBytes)
    tell(warn, "the ICC profile of " + std::to_string(m.icc.size()) +
                           " bytes is not kept: a JPEG file holds at most " + std::to_string(kMostIccBytes));
  else if (!m.icc.empty())
    markers.icc = &m.icc;
  streamTo(out, [&](std::FILE* file) { writeJpegTo(file, volume, options.jpegQuality, markers); });
}

// Markers, after the first two bytes: 0xFF (and fill bytes), the code, then
// for most a length.
void walkJpeg(const std::string& bytes, HeaderWalk& walk) {
  if (walk.next == 0) walk.next = 2;
  while (!walk.done) {
    std::size_t at = walk.next;
    if (at >= bytes.size()) return;
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) {
      walk.done = true;  // not a marker where one belongs
      return;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) ++at;
    if (at >= bytes.size()) return;
    const unsigned marker = static_cast<unsigned char>(bytes[at]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      walk.next = at + 1;
      continue;
    }
    if (marker == 0xD9 || marker == 0x00) {
      walk.done = true;
      return;
    }
    if (at + 3 > bytes.size()) return;
    const std::size_t length = bigEndian(bytes, at + 1, 2);
    if (length < 2) {
      walk.done = true;
      return;
    }
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && walk.width == 0) {
      if (at + 9 > bytes.size()) return;
      const unsigned precision = static_cast<unsigned char>(bytes[at + 3]);
      const std::uint64_t height = bigEndian(bytes, at + 4, 2), width = bigEndian(bytes, at + 6, 2);
      const unsigned components = static_cast<unsigned char>(bytes[at + 8]);
      walk.claim(width, height, width * height * components * ((precision + 7) / 8));
    }
    walk.next = at + 1 + length;
    if (marker == 0xDA) {  // libjpeg's header ends with the first scan's
      walk.headerEnd = walk.next;
      walk.done = true;
    }
  }
}

}  // namespace larch::tool::detail
