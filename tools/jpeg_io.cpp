// JPEG through libjpeg(-turbo): grey and colour (YCbCr or RGB) 8-bit files in,
// grey or RGB out at a chosen quality.
//
// libjpeg reports errors through a callback that must not return; it longjmps
// back to a function that holds the setjmp and no automatic objects with
// destructors, as for libpng.
#include <csetjmp>
#include <cstddef>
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

struct JpegHeader {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  bool multiScan = false;
  std::uint64_t blocks = 0;  // DCT blocks of every component
};

bool jpegReadHeader(jpeg_decompress_struct* d, JpegErrors* errors, std::FILE* file, JpegHeader* header) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(d);
  jpeg_stdio_src(d, file);
  jpeg_read_header(d, TRUE);
  header->width = d->image_width;
  header->height = d->image_height;
  header->components = d->num_components;
  header->space = d->jpeg_color_space;
  header->multiScan = jpeg_has_multiple_scans(d);
  for (int c = 0; c < d->num_components; ++c)
    header->blocks += static_cast<std::uint64_t>(d->comp_info[c].width_in_blocks) *
                      d->comp_info[c].height_in_blocks;
  return true;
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

Raster readJpeg(const Source& source, std::uint64_t maxPixels, const HeaderCheck& onHeader) {
  JpegReader reader(source);
  JpegHeader header;
  reader.created = true;  // jpeg_create_decompress runs first, and cannot fail but for memory
  const bool read = jpegReadHeader(&reader.d, &reader.errors, reader.file.get(), &header);
  if (!read) throw reader.damaged();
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
  return volume;
}

namespace {

bool jpegWrite(jpeg_compress_struct* c, JpegErrors* errors, std::FILE* file, const Raster* volume,
               int quality, JSAMPROW row) {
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
  jpeg_start_compress(c, TRUE);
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

}  // namespace

void writeJpeg(std::FILE* file, const Raster& volume, int quality) {
  jpeg_compress_struct c{};
  JpegErrors errors;
  c.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(volume.width) * volume.channels);
  const bool written = jpegWrite(&c, &errors, file, &volume, quality, row.data());
  jpeg_destroy_compress(&c);
  if (!written) throw ImageError(std::string("cannot write JPEG (") + errors.message + ")");
}

}  // namespace larch::tool::detail
