#include "tools/denoise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "network/neighborhoods.h"

namespace larch::tool {
namespace {

using host::Array;
using host::dataOf;

// The whole of a file that may be endless (a device, a pipe): at most limit
// bytes, and whether there was more. errno is kept for the caller's message.
struct Contents {
  std::string bytes;
  bool more = false;
  std::int64_t fileSize = -1;  // of a regular file, else -1
};

enum class OpenFailure { none, cannot, folder };

OpenFailure readBounded(const std::string& path, std::size_t limit, Contents& contents, int& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return OpenFailure::cannot;
  }
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    return OpenFailure::folder;
  }
  if (S_ISREG(info.st_mode)) {
    contents.fileSize = info.st_size;
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
      close(fd);
      contents.more = true;
      return OpenFailure::none;
    }
  }
  char buffer[8192];
  while (contents.bytes.size() <= limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      close(fd);
      return OpenFailure::cannot;
    }
    if (n == 0) break;
    contents.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (contents.bytes.size() > limit) {
    contents.more = true;
    contents.bytes.resize(limit);
  }
  return OpenFailure::none;
}

// The plug-in element of a pixel: the host's column-major order, the first
// index (the image row, y) fastest, then the column (x), then the slice.
std::size_t hostIndex(const GreyVolume& v, std::size_t x, std::size_t y, std::size_t z) {
  return y + static_cast<std::size_t>(v.height) * (x + static_cast<std::size_t>(v.width) * z);
}

std::vector<int> hostExtents(const GreyVolume& v) {
  if (v.pages > 1) return {v.height, v.width, v.pages};
  return {v.height, v.width};
}

// Calls f(fileIndex, hostIndex) for every pixel.
template <class F>
void forEachPixel(const GreyVolume& v, F f) {
  std::size_t k = 0;
  for (int z = 0; z < v.pages; ++z)
    for (int y = 0; y < v.height; ++y)
      for (int x = 0; x < v.width; ++x, ++k) f(k, hostIndex(v, x, y, z));
}

}  // namespace

bool parseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

std::string printable(const std::string& bytes, std::size_t limit) {
  std::string shown;
  for (std::size_t k = 0; k < bytes.size() && k < limit; ++k) {
    const unsigned char c = static_cast<unsigned char>(bytes[k]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  if (bytes.size() > limit) shown += "...";
  return shown;
}

NeighbourhoodChoice parseNeighbourhood(const std::string& argument) {
  NeighbourhoodChoice choice;
  if (argument == "4" || argument == "8" || argument == "6" || argument == "26") {
    choice.preset = std::atoi(argument.c_str());
    return choice;
  }
  const std::string name = printable(argument, 200);
  Contents contents;
  int error = 0;
  switch (readBounded(argument, kMaxNeighbourhoodFileBytes, contents, error)) {
    case OpenFailure::cannot: {
      double number;
      if (error == ENOENT && parseNumber(argument, number))
        throw ToolError(kUsage, "--nbhd " + name + ": the presets are 4, 8 (2-D) and 6, 26 (3-D)");
      throw ToolError(kBadInput, "--nbhd " + name + ": cannot open: " + std::strerror(error));
    }
    case OpenFailure::folder:
      throw ToolError(kBadInput, "--nbhd " + name + ": is a folder, not a neighbourhood file");
    case OpenFailure::none:
      break;
  }
  if (contents.more)
    throw ToolError(kBadInput, name + ": longer than " + std::to_string(kMaxNeighbourhoodFileBytes) +
                                   " bytes; a neighbourhood description has at most 5 rows of 32 values");
  std::vector<std::vector<double>> rows;
  std::istringstream lines(contents.bytes);
  std::string line;
  int lineNumber = 0;
  while (std::getline(lines, line)) {
    ++lineNumber;
    const std::string at = name + ": line " + std::to_string(lineNumber);
    std::istringstream words(line);
    std::string token;
    std::vector<double> row;
    while (words >> token) {
      if (row.empty() && token[0] == '#') break;
      double value;
      if (!parseNumber(token, value))
        throw ToolError(kBadInput, at + ": \"" + printable(token) + "\" is not a number");
      if (row.size() == 32)
        throw ToolError(kBadInput, at + " has more than 32 values; a neighbourhood description has at "
                                        "most 32 columns");
      row.push_back(value);
    }
    if (row.empty()) continue;
    if (!rows.empty() && row.size() != rows[0].size())
      throw ToolError(kBadInput, at + " has " + std::to_string(row.size()) + " values, the first row " +
                                     std::to_string(rows[0].size()));
    if (rows.size() == 5)
      throw ToolError(kBadInput, at + ": more than 5 rows; a neighbourhood description has 4 rows "
                                      "(2-D) or 5 (3-D)");
    rows.push_back(std::move(row));
  }
  if (rows.empty()) throw ToolError(kBadInput, name + ": no matrix in the file");
  choice.rows = static_cast<int>(rows.size());
  choice.columns = static_cast<int>(rows[0].size());
  for (int c = 0; c < choice.columns; ++c)
    for (int r = 0; r < choice.rows; ++r) choice.values.push_back(rows[r][c]);
  return choice;
}

const host::Plugin& Plugins::get(const std::string& name) {
  auto found = loaded_.find(name);
  if (found != loaded_.end()) return *found->second;
  const std::string path = folder_ + "/" + name + ".so";
  try {
    auto plugin = std::make_unique<host::Plugin>(path);
    return *loaded_.emplace(name, std::move(plugin)).first->second;
  } catch (const std::runtime_error& error) {
    throw ToolError(kPluginFailed, std::string(error.what()) +
                                       " (name the plug-in folder with --plugins DIR or "
                                       "LARCH_PLUGIN_DIR)");
  }
}

std::vector<double> readLambdaMap(const std::string& path, int width, int height, int pages) {
  const std::string name = "--lambda-map " + printable(path, 200);
  const std::size_t count = static_cast<std::size_t>(width) * height * pages;
  std::string geometry = std::to_string(width) + " x " + std::to_string(height);
  if (pages > 1) geometry += " x " + std::to_string(pages);
  Contents contents;
  int error = 0;
  switch (readBounded(path, count * 8, contents, error)) {
    case OpenFailure::cannot:
      throw ToolError(kBadInput, name + ": cannot open: " + std::strerror(error));
    case OpenFailure::folder:
      throw ToolError(kBadInput, name + ": is a folder, not a Lambda map");
    case OpenFailure::none:
      break;
  }
  if (contents.more || contents.bytes.size() != count * 8) {
    const std::string held = contents.fileSize >= 0 ? std::to_string(contents.fileSize)
                             : contents.more        ? "more than " + std::to_string(count * 8)
                                                    : std::to_string(contents.bytes.size());
    throw ToolError(kBadInput, name + ": holds " + held + " bytes; an image of " + geometry +
                                   " pixels needs " + std::to_string(count * 8) +
                                   " (one 64-bit float per pixel)");
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(contents.bytes.data());
  std::vector<double> values(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t bits = 0;
    for (int b = 7; b >= 0; --b) bits = bits << 8 | bytes[8 * k + b];
    std::memcpy(&values[k], &bits, 8);
    if (!std::isfinite(values[k])) {
      const std::size_t x = k % width, y = k / width % height, z = k / width / height;
      std::string where = "(" + std::to_string(x) + ", " + std::to_string(y);
      if (pages > 1) where += ", " + std::to_string(z);
      throw ToolError(kBadInput, name + ": the value at pixel " + where + ") is not a finite number");
    }
  }
  return values;
}

void denoiseFile(const std::string& in, const std::string& out, const Settings& settings,
                 Plugins& plugins, std::FILE* report) {
  GreyVolume volume;
  try {
    volume = readImage(in);
  } catch (const ImageError& error) {
    throw ToolError(kBadInput, in + ": " + error.what());
  }

  // The 1-bit plug-ins see the lower of the two grey values as 0.
  std::uint16_t low = 0, high = 0;
  if (settings.logical) {
    low = high = volume.samples[0];
    for (std::uint16_t s : volume.samples) {
      if (s == low || s == high) continue;
      if (low != high)
        throw ToolError(kBadInput, in + ": --logical needs an image with at most two grey values; "
                                        "this one has more (" +
                                       std::to_string(low) + ", " + std::to_string(high) + ", " +
                                       std::to_string(s) + ", ...)");
      (s < low ? low : high) = s;
    }
  }

  std::string name = settings.logical ? "larch_bin" : volume.bits == 8 ? "larch_u8" : "larch_u16";
  if (!settings.scalarLambda) name += "_map";
  const mxClassID classId = settings.logical  ? mxLOGICAL_CLASS
                            : volume.bits == 8 ? mxUINT8_CLASS
                                               : mxUINT16_CLASS;

  Array image = host::makeArray(classId, hostExtents(volume));
  if (volume.bits == 16 && !settings.logical) {
    std::uint16_t* data = dataOf<std::uint16_t>(image);
    forEachPixel(volume, [&](std::size_t k, std::size_t h) { data[h] = volume.samples[k]; });
  } else {
    std::uint8_t* data = dataOf<std::uint8_t>(image);
    forEachPixel(volume, [&](std::size_t k, std::size_t h) {
      const std::uint16_t s = volume.samples[k];
      data[h] = static_cast<std::uint8_t>(settings.logical ? (s == high && s != low) : s);
    });
  }

  Array lambda;
  if (settings.scalarLambda) {
    lambda = host::makeScalar(settings.lambda);
  } else {
    const std::vector<double> map =
        readLambdaMap(settings.lambdaMapPath, volume.width, volume.height, volume.pages);
    lambda = host::makeArray(mxDOUBLE_CLASS, hostExtents(volume));
    double* data = dataOf<double>(lambda);
    forEachPixel(volume, [&](std::size_t k, std::size_t h) { data[h] = map[k]; });
  }

  const NeighbourhoodChoice& choice = settings.neighbourhood;
  Array description;
  if (choice.rows > 0) {
    description = host::makeDoubleMatrix(choice.rows, choice.columns, choice.values);
  } else {
    const int preset = choice.preset != 0 ? choice.preset : volume.pages > 1 ? 6 : 4;
    const Neighborhood n = neighborhood(preset);
    description = host::makeDoubleMatrix(n.rows, n.columns, n.values);
  }

  const host::Plugin& plugin = plugins.get(name);
  host::setConsoleEcho(report);
  host::CallResult result = plugin.call(1, {image.get(), lambda.get(), description.get()});
  host::setConsoleEcho(nullptr);
  if (report && !result.console.empty() && result.console.back() != '\n') std::fputc('\n', report);

  if (result.raisedError)
    throw ToolError(kPluginFailed, in + ": " + name + " refused its arguments: " + result.error);
  const mxArray* output = result.outputs.empty() ? nullptr : result.outputs[0].get();
  if (!output) {
    const std::size_t at = result.console.find("Run-time ERROR: ");
    std::string what = at == std::string::npos ? name + " returned no result"
                                               : result.console.substr(at);
    while (!what.empty() && what.back() == '\n') what.pop_back();
    throw ToolError(kPluginFailed, in + ": " + what + "; nothing written");
  }
  if (output->classId != classId || output->dims != image->dims)
    throw ToolError(kPluginFailed, in + ": " + name + " returned an array of another class or shape");

  if (volume.bits == 16 && !settings.logical) {
    const std::uint16_t* data = static_cast<const std::uint16_t*>(mxGetData(output));
    forEachPixel(volume, [&](std::size_t k, std::size_t h) { volume.samples[k] = data[h]; });
  } else {
    const std::uint8_t* data = static_cast<const std::uint8_t*>(mxGetData(output));
    forEachPixel(volume, [&](std::size_t k, std::size_t h) {
      volume.samples[k] = settings.logical ? (data[h] ? high : low) : data[h];
    });
  }

  try {
    writeImage(out, volume);
  } catch (const ImageError& error) {
    throw ToolError(kCannotWrite, out + ": " + error.what());
  }
}

}  // namespace larch::tool
