/*
 * Turns a file of arc weights into one array in the solver's order. The first six bytes choose the
 * path: NumPy's magic leads to readNpy, which has HeaderParser read the header and then decodes
 * the values itself, while a TIFF goes to readFloatTiff. Both paths leave the values with x
 * fastest, so one loop at the end of readArcWeights reorders them to y fastest. The helpers throw
 * runtime_error with a bare predicate such as "has a damaged .npy header"; readArcWeights puts the
 * option and file name before it and throws a ToolError.
 */
#include "tools/arc_weights.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/denoise.h"
#include "tools/image_io.h"

namespace larch::tool {
namespace {

// A .npy header is a Python dict literal of a few dozen bytes, padded; more
// than this is not a header this reader takes.
constexpr std::size_t kMaxNpyHeader = 65536;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What the .npy header says.
struct NpyHeader {
  int itemSize = 0;  // 4 or 8
  bool fortran = false;
  std::vector<std::uint64_t> shape;
};

// The header's dict: {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }
// with its keys in any order and spaces anywhere between the tokens. Nothing
// else is taken: no other key, no other type, no object arrays.
class HeaderParser {
 public:
  explicit HeaderParser(const std::string& text) : text_(text) {}

  NpyHeader parse() {
    NpyHeader header;
    bool descr = false, order = false, shape = false;
    expect('{');
    // A trailing comma is optional: after one, the loop test may take the closing brace; without
    // one, the brace must follow at once.
    while (!take('}')) {
      const std::string key = quoted();
      expect(':');
      // The !descr test, like those on the other two keys, sends a repeated key to the final else,
      // where it is refused.
      if (key == "descr" && !descr) {
        const std::string type = quoted();
        if (type != "<f4" && type != "<f8")
          throw std::runtime_error("holds dtype '" + printable(type) +
                                   "'; the weights must be little-endian float32 or float64 ('<f4' or '<f8')");
        header.itemSize = type == "<f4" ? 4 : 8;
        descr = true;
      } else if (key == "fortran_order" && !order) {
        // A failed word() leaves at_ where it was, so "False" is tried at the same place.
        header.fortran = word("True");
        if (!header.fortran && !word("False")) throw bad();
        order = true;
      } else if (key == "shape" && !shape) {
        expect('(');
        // Takes "(2, 3)", the one-axis "(2,)" and the empty "()"; whether the axes fit the image
        // is left to readNpy.
        while (!take(')')) {
          header.shape.push_back(number());
          if (!take(',')) {
            expect(')');
            break;
          }
        }
        shape = true;
      } else {
        throw bad();
      }
      if (!take(',')) {
        expect('}');
        break;
      }
    }
    skipSpace();
    // All three keys are required, and only spaces or newlines may follow the closing brace, which
    // covers the header's padding.
    if (at_ != text_.size() || !descr || !order || !shape) throw bad();
    return header;
  }

 private:
  std::runtime_error bad() const { return std::runtime_error("has a damaged .npy header"); }
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) ++at_;
  }
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  void expect(char c) {
    if (!take(c)) throw bad();
  }
  bool word(const char* w) {
    skipSpace();
    const std::size_t n = std::strlen(w);
    // compare throws when at_ is past the end; at_ moves only over characters that were matched,
    // so it is at most text_.size(). Near the end fewer than n characters are compared, which
    // counts as a mismatch.
    if (text_.compare(at_, n, w) != 0) return false;
    at_ += n;
    return true;
  }
  std::string quoted() {
    skipSpace();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) throw bad();
    const char quote = text_[at_++];
    // The string ends at the next quote of the kind that opened it; backslash escapes are not
    // interpreted.
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string::npos) throw bad();
    std::string s = text_.substr(at_, end - at_);
    at_ = end + 1;
    return s;
  }
  std::uint64_t number() {
    skipSpace();
    std::uint64_t value = 0;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      // Tested before the multiplication: a value that passes still fits in 64 bits after times 10
      // plus 9.
      if (value > (UINT64_MAX - 9) / 10) throw bad();
      value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    if (at_ == start) throw bad();
    return value;
  }

  // Only a reference, so the text must outlive the parser; readNpy keeps it in a local variable.
  const std::string& text_;
  std::size_t at_ = 0;
};

// Writes a shape as Python does, so that messages match what NumPy shows: "(2, 3)", but "(5,)" for
// a single axis.
std::string shapeText(const std::vector<std::uint64_t>& shape) {
  std::string text = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Reads exactly n bytes, or says why not.
void readExactly(std::FILE* f, void* into, std::size_t n, const char* what) {
  if (std::fread(into, 1, n, f) != n)
    throw std::runtime_error(std::string("ends inside its ") + what);
}

// The .npy file's values in NumPy's order (C: last axis fastest), as doubles.
std::vector<double> readNpy(std::FILE* f, std::uint64_t fileSize, const std::vector<std::uint64_t>& expected) {
  unsigned char start[12];
  readExactly(f, start, 8, "header");
  const int major = start[6];
  if (major < 1 || major > 3)
    throw std::runtime_error(".npy format version " + std::to_string(major) + " is not one of 1, 2, 3");
  std::size_t length;
  std::size_t prefix;
  if (major == 1) {
    readExactly(f, start + 8, 2, "header");
    // The length is little-endian, two bytes in version 1 and four in the later ones: bytes 118, 0
    // give 118, and the values then start at 10 + 118 = 128.
    length = start[8] | std::size_t{start[9]} << 8;
    prefix = 10;
  } else {
    readExactly(f, start + 8, 4, "header");
    length = start[8] | std::size_t{start[9]} << 8 | std::size_t{start[10]} << 16 |
             std::size_t{start[11]} << 24;
    prefix = 12;
  }
  // Checked before the allocation, since a four-byte length could ask for almost 4 GiB.
  if (length > kMaxNpyHeader) throw std::runtime_error("has a .npy header longer than 65536 bytes");
  std::string text(length, '\0');
  readExactly(f, text.data(), length, "header");
  const NpyHeader header = HeaderParser(text).parse();
  // From here on the sizes come from expected, not from the file, so a header cannot make the
  // buffers larger than the image calls for.
  if (header.shape != expected)
    throw std::runtime_error("has shape " + shapeText(header.shape) + "; this image and neighbourhood need " +
                             shapeText(expected) + " (columns, [pages,] height, width)");
  std::uint64_t count = 1;
  for (std::uint64_t extent : expected) count *= extent;  // the image's size: no overflow
  const std::uint64_t bytes = count * static_cast<std::uint64_t>(header.itemSize);
  // The size must match exactly, with no bytes left over, and is checked before the value buffers
  // are allocated. The header has been read by now, so the subtraction in the message does not
  // wrap.
  if (fileSize != prefix + length + bytes)
    throw std::runtime_error("holds " + std::to_string(fileSize - prefix - length) + " bytes of values; shape " +
                             shapeText(expected) + " needs " + std::to_string(bytes));
  std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
  readExactly(f, raw.data(), raw.size(), "values");
  std::vector<double> values(static_cast<std::size_t>(count));
  // Fortran order: the first axis fastest. Index i of the file holds the
  // element whose C-order index is found by reversing the axes.
  const std::size_t axes = expected.size();
  std::vector<std::uint64_t> index(axes, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t bits = 0;
    // Puts the bytes together from the last, most significant one down, so the result does not
    // depend on the host's byte order.
    for (int b = header.itemSize - 1; b >= 0; --b) bits = bits << 8 | raw[i * header.itemSize + b];
    double value;
    if (header.itemSize == 4) {
      std::uint32_t narrow = static_cast<std::uint32_t>(bits);
      float single;
      std::memcpy(&single, &narrow, 4);
      value = single;
    } else {
      std::memcpy(&value, &bits, 8);
    }
    if (!header.fortran) {
      values[i] = value;
      continue;
    }
    // Example for shape (2, 3): file value 1 has index (1, 0) and goes to 1 * 3 + 0 = 3; file
    // value 2 has index (0, 1) and goes to 1.
    std::uint64_t c = 0;
    for (std::size_t a = 0; a < axes; ++a) c = c * expected[a] + index[a];
    values[static_cast<std::size_t>(c)] = value;
    // Counts like an odometer with the first axis fastest: an axis that reaches its extent returns
    // to 0 and carries into the next, otherwise the loop stops.
    for (std::size_t a = 0; a < axes && ++index[a] == expected[a]; ++a) index[a] = 0;
  }
  return values;
}

}  // namespace

std::vector<double> readArcWeights(const std::string& path, int width, int height, int pages,
                                   int columns) {
  const std::string name = "--arc-weights " + printable(path, 200);
  // The cast comes first so that the whole product is computed in size_t rather than int.
  const std::size_t pixels = static_cast<std::size_t>(width) * height * pages;
  const std::size_t count = pixels * static_cast<std::size_t>(columns);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw ToolError(kBadInput, name + ": cannot open: " + std::strerror(errno));
  struct stat info {};
  // readNpy compares st_size with the size the shape needs, and that figure means a byte count
  // only for a regular file.
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
    throw ToolError(kBadInput, name + ": is not a regular file");
  unsigned char magic[6] = {};
  // A file shorter than six bytes is no error yet: got limits what is compared, and the file is
  // refused below as neither format. The rewind lets readNpy start again at byte 0.
  const std::size_t got = std::fread(magic, 1, sizeof magic, file.get());
  std::rewind(file.get());
  const bool npy = got == 6 && std::memcmp(magic, "\x93NUMPY", 6) == 0;
  const bool tiff = formatFromMagic(std::string(reinterpret_cast<const char*>(magic), got)) == FileFormat::tiff;
  // In the file's order: block k of pages x height x width values, x fastest.
  std::vector<double> inFile;
  try {
    if (npy) {
      std::vector<std::uint64_t> shape{static_cast<std::uint64_t>(columns)};
      if (pages > 1) shape.push_back(static_cast<std::uint64_t>(pages));
      shape.push_back(static_cast<std::uint64_t>(height));
      shape.push_back(static_cast<std::uint64_t>(width));
      inFile = readNpy(file.get(), static_cast<std::uint64_t>(info.st_size), shape);
    } else if (tiff) {
      // readFloatTiff is given the path, not this handle, so the handle is closed first.
      file.reset();
      FloatPages read = readFloatTiff(path, count);
      // The TIFF's pages count columns and image pages together: 6 columns on a volume of 10 pages
      // need 60.
      if (read.width != width || read.height != height || read.pages != columns * pages)
        throw std::runtime_error("holds " + std::to_string(read.pages) + " pages of " + std::to_string(read.width) +
                                 " x " + std::to_string(read.height) + "; this image and neighbourhood need " +
                                 std::to_string(columns * pages) + " pages (columns x pages) of " +
                                 std::to_string(width) + " x " + std::to_string(height));
      inFile = std::move(read.values);
    } else {
      throw std::runtime_error("is neither a float TIFF nor a .npy file");
    }
  } catch (const std::runtime_error& error) {  // ImageError included
    throw ToolError(kBadInput, name + ": " + error.what());
  }
  std::vector<double> weights(count);
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // Only the order within a page changes; columns and pages keep their places. With width 3 and
  // height 2, pixel (1, 0) moves from index 1 to index 0 + 2 * 1 = 2.
  for (std::size_t k = 0; k < static_cast<std::size_t>(columns); ++k)
    for (std::size_t z = 0; z < static_cast<std::size_t>(pages); ++z)
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
          weights[k * pixels + y + h * (x + w * z)] = inFile[k * pixels + x + w * (y + h * z)];
  return weights;
}

}  // namespace larch::tool
