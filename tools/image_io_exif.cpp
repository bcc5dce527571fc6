// EXIF blocks taken apart into tags and put together again, for TIFF, which
// keeps EXIF as tags of its own rather than as one block of bytes.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/image_io_internal.h"

namespace larch::tool::detail {

std::size_t exifTypeBytes(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: return 4;         // LONG, SLONG, FLOAT
    case 5: case 10: case 12: return 8;        // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

std::string exifTypeName(std::uint16_t type) {
  static const char* const names[] = {"BYTE",      "ASCII",     "SHORT", "LONG",  "RATIONAL", "SBYTE",
                                      "UNDEFINED", "SSHORT",    "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
  if (type >= 1 && type <= 12) return names[type - 1];
  return "type " + std::to_string(type);
}

std::string exifTagText(std::uint16_t tag) {
  char text[16];
  std::snprintf(text, sizeof text, "tag 0x%04X", tag);
  return text;
}

namespace {

constexpr std::uint16_t kExifPointer = 0x8769, kGpsPointer = 0x8825, kInteropPointer = 0xA005;

// The block with its byte order; every read is bounds-checked by the caller
// through has().
struct BlockReader {
  const std::string& bytes;
  bool little;

  bool has(std::uint64_t at, std::uint64_t count) const { return at <= bytes.size() && count <= bytes.size() - at; }
  std::uint32_t number(std::uint64_t at, int count) const {
    std::uint32_t value = 0;
    for (int k = 0; k < count; ++k)
      value = value << 8 | static_cast<unsigned char>(bytes[at + (little ? count - 1 - k : k)]);
    return value;
  }
};

// The IFD at `at`: its entries into `into`, in rising tag order, and the
// offsets of the directories it points at into `pointers` (tag, offset).
// A tag is the first entry's that has it, kept or left out: a later entry of
// the same tag is left out too, as exifOrientation reads only the first.
// False when the IFD itself lies outside the block.
bool readIfd(const BlockReader& r, std::uint64_t at, std::vector<ExifEntry>& into,
             std::vector<std::pair<std::uint16_t, std::uint32_t>>& pointers, std::vector<std::string>& left,
             std::uint32_t* next) {
  if (!r.has(at, 2)) return false;
  const std::uint32_t count = r.number(at, 2);
  if (!r.has(at + 2, 12 * std::uint64_t{count} + 4)) return false;
  std::vector<bool> seen(std::size_t{1} << 16, false);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint64_t entry = at + 2 + 12 * std::uint64_t{k};
    const auto tag = static_cast<std::uint16_t>(r.number(entry, 2));
    const auto type = static_cast<std::uint16_t>(r.number(entry + 2, 2));
    const std::uint32_t values = r.number(entry + 4, 4);
    if (seen[tag]) {
      left.push_back(exifTagText(tag) + " (a second entry of its tag)");
      continue;
    }
    seen[tag] = true;
    if (tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer) {
      // LONG or IFD (13), one offset.
      if ((type == 4 || type == 13) && values == 1) pointers.emplace_back(tag, r.number(entry + 8, 4));
      else left.push_back(exifTagText(tag) + " (a damaged directory pointer)");
      continue;
    }
    const std::size_t size = exifTypeBytes(type);
    if (size == 0) {
      left.push_back(exifTagText(tag) + " (of " + exifTypeName(type) + ")");
      continue;
    }
    const std::uint64_t bytes = std::uint64_t{values} * size;
    const std::uint64_t from = bytes <= 4 ? entry + 8 : r.number(entry + 8, 4);
    if (!r.has(from, bytes)) {
      left.push_back(exifTagText(tag) + " (its values lie beyond the block)");
      continue;
    }
    ExifEntry e;
    e.tag = tag;
    e.type = type;
    e.count = values;
    e.values = r.bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(bytes));
    if (!r.little) {
      // A RATIONAL is two LONGs, each turned on its own.
      const std::size_t unit = type == 5 || type == 10 ? 4 : size;
      for (std::size_t v = 0; v + unit <= e.values.size(); v += unit)
        std::reverse(e.values.begin() + static_cast<std::ptrdiff_t>(v),
                     e.values.begin() + static_cast<std::ptrdiff_t>(v + unit));
    }
    into.push_back(std::move(e));
  }
  std::sort(into.begin(), into.end(), [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
  if (next) *next = r.number(at + 2 + 12 * std::uint64_t{count}, 4);
  return true;
}

// Appends the IFD of `entries` at the end of out (on a word boundary), its
// values that do not fit an entry after it; returns where it begins.
// `pointerTag` (when not 0) gets an entry of one LONG, to be filled in at
// `*pointerAt` once the directory it points at is placed.
std::size_t appendIfd(std::string& out, const std::vector<ExifEntry>& entries, std::uint16_t pointerTag,
                      std::size_t* pointerAt) {
  if (out.size() % 2) out += '\0';
  const std::size_t at = out.size();
  const std::size_t count = entries.size() + (pointerTag ? 1 : 0);
  std::size_t dataAt = at + 2 + 12 * count + 4;
  std::string data;
  putLittle(out, static_cast<std::uint32_t>(count), 2);
  bool pointerDone = pointerTag == 0;
  auto pointer = [&] {
    putLittle(out, pointerTag, 2), putLittle(out, 4, 2), putLittle(out, 1, 4);
    *pointerAt = out.size();
    putLittle(out, 0, 4);
    pointerDone = true;
  };
  for (const ExifEntry& e : entries) {
    if (!pointerDone && pointerTag < e.tag) pointer();
    putLittle(out, e.tag, 2), putLittle(out, e.type, 2), putLittle(out, e.count, 4);
    if (e.values.size() <= 4) {
      out += e.values;
      out.append(4 - e.values.size(), '\0');
    } else {
      putLittle(out, static_cast<std::uint32_t>(dataAt + data.size()), 4);
      data += e.values;
      if (data.size() % 2) data += '\0';
    }
  }
  if (!pointerDone) pointer();
  putLittle(out, 0, 4);  // no next IFD
  out += data;
  return at;
}

// The block's reader when it starts as a TIFF structure of either byte order.
std::optional<BlockReader> readerOf(const std::string& block) {
  if (block.size() < 8) return std::nullopt;
  const bool little = block.compare(0, 4, "II*\0", 4) == 0;
  if (!little && block.compare(0, 4, "MM\0*", 4) != 0) return std::nullopt;
  return BlockReader{block, little};
}

}  // namespace

void putLittle(std::string& out, std::uint64_t value, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) out += static_cast<char>(value >> (8 * k) & 0xff);
}

// IFD0's entries are read in order up to the orientation, each checked as it
// is reached: an orientation before the place where a damaged block gives out
// is still found.
std::optional<int> exifOrientation(const std::string& exif) {
  const std::optional<BlockReader> reader = readerOf(exif);
  if (!reader) return std::nullopt;
  const BlockReader& r = *reader;
  const std::uint64_t ifd = r.number(4, 4);
  if (!r.has(ifd, 2)) return std::nullopt;
  const std::uint32_t entries = r.number(ifd, 2);
  for (std::uint32_t k = 0; k < entries; ++k) {
    const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{k};
    if (!r.has(entry, 12)) return std::nullopt;
    if (r.number(entry, 2) != 0x0112) continue;
    // SHORT, one value, held in the entry's first two value bytes.
    if (r.number(entry + 2, 2) != 3 || r.number(entry + 4, 4) != 1) return std::nullopt;
    const int orientation = static_cast<int>(r.number(entry + 8, 2));
    if (orientation < 1 || orientation > 8) return std::nullopt;
    return orientation;
  }
  return std::nullopt;
}

std::optional<ExifTags> parseExif(const std::string& block) {
  const std::optional<BlockReader> reader = readerOf(block);
  if (!reader) return std::nullopt;
  const BlockReader& r = *reader;
  ExifTags tags;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pointers;
  std::uint32_t next = 0;
  if (!readIfd(r, r.number(4, 4), tags.image, pointers, tags.left, &next)) return std::nullopt;
  if (next != 0) tags.left.push_back("the thumbnail (IFD1)");
  for (const auto& [tag, at] : pointers) {
    if (tag == kGpsPointer) {
      tags.left.push_back("the GPS directory");
    } else if (tag == kInteropPointer) {
      tags.left.push_back("the Interoperability directory");
    } else if (tags.exif.empty()) {
      std::vector<std::pair<std::uint16_t, std::uint32_t>> inner;
      if (!readIfd(r, at, tags.exif, inner, tags.left, nullptr)) {
        tags.left.push_back("the EXIF directory (it lies beyond the block)");
        continue;
      }
      // The sub-IFD's own pointers lead to GPS or Interoperability data.
      for (const auto& p : inner)
        tags.left.push_back(p.first == kInteropPointer ? "the Interoperability directory" : exifTagText(p.first));
    }
  }
  return tags;
}

std::string exifBlock(const ExifTags& tags) {
  if (tags.image.empty() && tags.exif.empty()) return "";
  std::string out("II*\0", 4);
  putLittle(out, 8, 4);
  std::size_t pointerAt = 0;
  appendIfd(out, tags.image, tags.exif.empty() ? 0 : kExifPointer, &pointerAt);
  if (!tags.exif.empty()) {
    const std::size_t at = appendIfd(out, tags.exif, 0, nullptr);
    std::string offset;
    putLittle(offset, static_cast<std::uint32_t>(at), 4);
    out.replace(pointerAt, 4, offset);
  }
  return out;
}

}  // namespace larch::tool::detail
