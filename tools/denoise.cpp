#include "tools/denoise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "network/bounds.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "network/spacing.h"
#include "network/builds.h"
#include "solver/arguments.h"
#include "solver/console.h"
#include "solver/fast.h"
#include "solver/solve.h"
#include "levels/float_grid.h"
#include "tools/arc_weights.h"
#include "tools/tool_words.h"

namespace larch::tool {
namespace {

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

// The solver's element of a pixel: the hosts' column-major order, the first
// index (the image row, y) fastest, then the column (x), then the slice. The
// run then counts what the plug-ins count on the same image.
std::size_t hostIndex(const Raster& v, std::size_t x, std::size_t y, std::size_t z) {
  return y + static_cast<std::size_t>(v.height) * (x + static_cast<std::size_t>(v.width) * z);
}

// Calls f(fileIndex, hostIndex) for every pixel.
template <class F>
void forEachPixel(const Raster& v, F f) {
  std::size_t k = 0;
  for (int z = 0; z < v.pages; ++z)
    for (int y = 0; y < v.height; ++y)
      for (int x = 0; x < v.width; ++x, ++k) f(k, hostIndex(v, x, y, z));
}

// "(x, y)" or "(x, y, z)" of the k-th pixel in file order.
std::string pixelName(const Raster& v, std::size_t k) {
  const std::size_t w = static_cast<std::size_t>(v.width), h = static_cast<std::size_t>(v.height);
  std::string where = "(" + std::to_string(k % w) + ", " + std::to_string(k / w % h);
  if (v.pages > 1) where += ", " + std::to_string(k / w / h);
  return where + ")";
}

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A refusal by the plug-ins' argument rules.
struct Refused {
  const char* message;
};

void print(std::FILE* report, const std::string& text) {
  if (report) std::fputs(text.c_str(), report);
}

// The problem of a volume, checked by the core's front door for build B,
// with the plug-ins' console text: everything but the pixels.
struct Checked {
  Problem problem;          // lambdaMap and arcWeights not set
  std::vector<double> map;  // in the solver's order
  std::vector<double> arcWeights;  // in the solver's order; empty: none
};

// The image's extents as a host passes them: rows, columns, and the pages of
// a volume.
std::vector<std::int64_t> imageExtents(const Raster& volume) {
  std::vector<std::int64_t> extents{volume.height, volume.width};
  if (volume.pages > 1) extents.push_back(volume.pages);
  return extents;
}

template <class B>
Checked check(const Raster& volume, const Settings& settings, std::FILE* report) {
  const ConsoleSink console = [report](const std::string& text) { print(report, text); };
  show(console, bannerText(B::model));
  Checked checked;
  CallArguments call;
  call.imageKind = B::kind;
  call.image.extents = imageExtents(volume);
  if (const std::optional<Refusal> refused = refuseImageShape(call.image.extents))
    throw Refused{refused->message};  // before a map the size of the image is read
  if (settings.scalarLambda) {
    call.lambda.extents = {1, 1};
    call.lambda.values = &settings.lambda;
  } else {
    const std::vector<double> map =
        readLambdaMap(settings.lambdaMapPath, volume.width, volume.height, volume.pages);
    checked.map.resize(map.size());
    forEachPixel(volume, [&](std::size_t k, std::size_t h) { checked.map[h] = map[k]; });
    call.lambda.extents = call.image.extents;
    call.lambda.values = checked.map.data();
  }
  const NeighbourhoodChoice& choice = settings.neighbourhood;
  Neighborhood description;
  if (choice.rows > 0) {
    description.rows = choice.rows;
    description.columns = choice.columns;
    description.values = choice.values;
  } else {
    description = neighborhood(choice.preset != 0 ? choice.preset : volume.pages > 1 ? 6 : 4);
  }
  call.description.extents = {description.rows, description.columns};
  call.description.values = description.values.data();
  if (!settings.arcWeightsPath.empty()) {
    // The same weights for every channel, as from one guide image.
    checked.arcWeights = readArcWeights(settings.arcWeightsPath, volume.width, volume.height,
                                        volume.pages, description.columns);
    call.arcWeights.extents = call.image.extents;
    call.arcWeights.extents.push_back(description.columns);
    call.arcWeights.values = checked.arcWeights.data();
  }
  Admission admission = admit(B::kind, B::lambdaMap, call, console);
  if (admission.refusal) throw Refused{admission.refusal->message};
  checked.problem = std::move(admission.problem);
  checked.problem.lambdaMap = nullptr;  // set where the map and weights stay put
  checked.problem.arcWeights = nullptr;
  return checked;
}

// Calls f(fileIndex, hostIndex) for every pixel, in squares of the image
// kBlock pixels wide, so that the reads in the one order and the writes in
// the other both stay within a few cache lines: pixel by pixel, one of them
// would step a whole row or column at every pixel, which on a large image
// misses the cache at nearly every step.
template <class F>
void forEachPixelBlocked(const Raster& v, F f) {
  constexpr std::size_t kBlock = 64;
  const std::size_t w = static_cast<std::size_t>(v.width), h = static_cast<std::size_t>(v.height);
  for (std::size_t z = 0; z < static_cast<std::size_t>(v.pages); ++z)
    for (std::size_t y0 = 0; y0 < h; y0 += kBlock)
      for (std::size_t x0 = 0; x0 < w; x0 += kBlock) {
        const std::size_t y1 = std::min(h, y0 + kBlock), x1 = std::min(w, x0 + kBlock);
        for (std::size_t y = y0; y < y1; ++y)
          for (std::size_t x = x0; x < x1; ++x) f(x + w * (y + h * z), hostIndex(v, x, y, z));
      }
}

// One channel's levels in the solver's order for build B, and the room for
// its result, made once for all channels and written in full by each. For the
// 1-bit builds the plane holds at most two values, low and high, which the
// solver sees as 0 and 1.
template <class B>
struct SolverPlane {
  using Pixel = typename B::Pixel;
  explicit SolverPlane(std::size_t count) : in(new Pixel[count]), out(new Pixel[count]) {}
  std::unique_ptr<Pixel[]> in, out;
  std::uint16_t low = 0, high = 0;

  // in from a plane of levels in file order.
  void take(const Raster& volume, const std::uint16_t* plane) {
    const std::size_t count = volume.pixelCount();
    low = high = plane[0];
    if constexpr (B::kind == PixelKind::logical)
      for (std::size_t k = 0; k < count; ++k)
        low = std::min(low, plane[k]), high = std::max(high, plane[k]);
    Pixel* const solver = in.get();
    const std::uint16_t top = high, bottom = low;
    forEachPixelBlocked(volume, [&](std::size_t k, std::size_t h) {
      if constexpr (B::kind == PixelKind::logical) solver[h] = plane[k] == top && top != bottom;
      else solver[h] = static_cast<Pixel>(plane[k]);
    });
  }
  // out back to the plane, in file order.
  void give(const Raster& volume, std::uint16_t* plane) const {
    const Pixel* const solver = out.get();
    const std::uint16_t top = high, bottom = low;
    forEachPixelBlocked(volume, [&](std::size_t k, std::size_t h) {
      if constexpr (B::kind == PixelKind::logical) plane[k] = solver[h] ? top : bottom;
      else plane[k] = solver[h];
    });
  }
};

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

void denoiseFile(const std::string& inPath, const std::string& outPath, const Settings& settings,
                 const Console& console) {
  // The names as every message shows them.
  const std::string in = printableName(inPath), out = printableName(outPath);
  std::FILE* const report = console.report;
  // The build an image goes to: 8-bit samples to the 8-bit builds, 16-bit
  // and float ones to the 16-bit builds, two-valued ones with --logical to
  // the 1-bit builds.
  auto pixelKind = [&](const Raster& v) {
    if (settings.logical) return PixelKind::logical;
    return v.type == SampleType::u8 || v.type == SampleType::s8 ? PixelKind::u8 : PixelKind::u16;
  };
  // A refusal by the plug-ins' rules, in the words of the tool's options;
  // the plug-ins' own text is in the report (--verbose).
  RefusalContext context;
  context.lambdaOption = !settings.scalarLambda                                 ? "--lambda-map"
                         : settings.lambdaRequest.kind == LambdaRequest::given ? "--lambda"
                                                                                : "the chosen Lambda";
  context.preset = settings.neighbourhood.rows > 0 ? 0 : settings.neighbourhood.preset;
  context.nbhdGiven = settings.neighbourhood.rows > 0;
  auto refusal = [&](const std::string& /*build*/, const std::string& message) {
    if (report) {
      // The plug-ins' console would end with their own text.
      std::fprintf(report, "%s\n", message.c_str());
      std::fflush(report);
    }
    return ToolError(kPluginFailed, in + ": " + toolWording(message, context));
  };
  auto outputFormat = [&](const Raster& v) {
    const FileFormat format = formatForOutput(outPath, settings.format.value_or(v.format));
    if (const char* why = cannotHold(format, v)) throw ToolError(kCannotWrite, out + ": " + why);
    return format;
  };
  // What the header alone decides is refused before the samples are read:
  // an output format that cannot hold them, then the extents rules of the
  // build the image goes to, after its banner as when the whole is checked.
  const HeaderCheck header = [&](const Raster& shape) {
    context.volume = shape.pages > 1;
    Raster seen = shape;
    if (settings.grey) seen.channels = 1, seen.alpha = false;
    outputFormat(seen);
    if (const std::optional<Refusal> refused = refuseImageShape(imageExtents(shape)))
      withBuild(pixelKind(shape), !settings.scalarLambda, settings.data, [&](auto build) {
        using B = decltype(build);
        print(report, bannerText(B::model));
        throw refusal(B::pluginName(), refused->message);
      });
  };
  // Metadata that is not kept, told as it is dropped.
  auto warnAbout = [&](const std::string& name) -> Warn {
    if (!console.showWarnings) return {};
    return [name](const std::string& message) {
      std::fprintf(stderr, "larch: %s: %s\n", name.c_str(), message.c_str());
    };
  };
  Raster volume;
  try {
    volume = readImage(inPath, settings.maxPixels, header, warnAbout(in));
  } catch (const ImageError& error) {
    throw ToolError(kBadInput, in + ": " + error.what());
  }
  if (settings.grey) volume = toGrey(volume, warnAbout(in));
  context.volume = volume.pages > 1;

  const FileFormat format = outputFormat(volume);

  const std::size_t count = volume.pixelCount();
  const int solved = volume.channels - (volume.alpha ? 1 : 0);
  const bool isFloat = volume.type == SampleType::f32;
  for (int c = 0; c < solved; ++c) {
    if (isFloat) {
      const float* plane = volume.floats.data() + c * count;
      for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(plane[k]))
          throw ToolError(kBadInput, in + ": the sample at pixel " + pixelName(volume, k) +
                                         (volume.channels > 1 ? " of channel " + std::to_string(c + 1) : "") +
                                         " is not a finite number");
    }
    if (!settings.logical) continue;
    const std::uint16_t* plane = volume.samples.data() + c * count;
    std::uint16_t low = plane[0], high = low;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint16_t s = plane[k];
      if (s == low || s == high) continue;
      if (low != high)
        throw ToolError(kBadInput, in + ": --logical needs an image with at most two grey values; "
                                        "this one has more (" +
                                       std::to_string(low) + ", " + std::to_string(high) + ", " +
                                       std::to_string(s) + ", ...)");
      (s < low ? low : high) = s;
    }
  }
  if (settings.logical && isFloat)
    throw ToolError(kBadInput, in + ": --logical needs an image of integer samples; this one has floats");

  withBuild(pixelKind(volume), !settings.scalarLambda, settings.data, [&](auto build) {
    using B = decltype(build);
    const std::string name = B::pluginName();
    Checked checked;
    try {
      checked = check<B>(volume, settings, report);
    } catch (const Refused& refused) {
      throw refusal(name, refused.message);
    }
    // The weights stay put from here on; the spacing's rules look at them.
    if (!checked.arcWeights.empty()) checked.problem.arcWeights = checked.arcWeights.data();
    if (!settings.spacing.empty()) {
      const int dimensions = volume.pages > 1 ? 3 : 2;
      Spacing steps{{1.0, 1.0, 1.0}};
      std::copy(settings.spacing.begin(), settings.spacing.end(), steps.begin());
      std::string problem =
          spacingProblem(settings.spacing.data(), settings.spacing.size(), dimensions, "--spacing");
      if (problem.empty()) problem = applySpacing(checked.problem, steps, "--spacing");
      if (!problem.empty()) throw ToolError(kUsage, in + ": " + problem);
    }
    // One channel's run, on whichever thread: it writes only its own plane,
    // its own buffers and its own ChannelRun; the console text is printed
    // afterwards, in channel order, by the calling thread.
    struct ChannelRun {
      std::string chosen, report;
      std::exception_ptr error;
    };
    const bool choosing = settings.lambdaRequest.kind == LambdaRequest::automatic ||
                          settings.lambdaRequest.kind == LambdaRequest::sigma;
    const bool estimating = settings.lambdaRequest.kind == LambdaRequest::automatic;
    auto runChannel = [&](int c, Options options, const JobProgress::Report& report, ChannelRun& run) {
      try {
        SolverPlane<B> solver(count);
        std::vector<std::uint16_t> levels;
        std::vector<double> scaledMap;
        Problem problem = checked.problem;
        if (!settings.scalarLambda) problem.lambdaMap = checked.map.data();
        if (!checked.arcWeights.empty()) problem.arcWeights = checked.arcWeights.data();
        std::uint16_t* plane = volume.samples.data() + c * count;
        FloatGrid grid;
        if (isFloat) {
          const float* values = volume.floats.data() + c * count;
          const auto [low, high] = std::minmax_element(values, values + count);
          grid = FloatGrid::spanning(*low, *high);
          levels.resize(count);
          for (std::size_t k = 0; k < count; ++k) levels[k] = grid.level(values[k]);
          plane = levels.data();
          // The solver's Lambda is the image's times the step; its range is the
          // plug-ins'. Both terms of TV-L1 scale with the step alike, so its
          // Lambda stays as it is.
          const auto toSolver = [&](double lambda) {
            return settings.data == DataKind::absolute ? lambda : grid.solverLambda(lambda);
          };
          const std::string onGrid = " (Lambda times the grid step " + numberText(grid.step) + " of channel " +
                                     std::to_string(c + 1) + ")";
          if (settings.scalarLambda) {
            problem.lambda = toSolver(problem.lambda);
            if (const char* message = checkLambdaRange(problem.lambda))
              throw refusal(name, message + onGrid);
          } else {
            scaledMap.resize(checked.map.size());
            for (std::size_t k = 0; k < scaledMap.size(); ++k) scaledMap[k] = toSolver(checked.map[k]);
            if (const char* message = checkLambdaMapRange(scaledMap.data(), problem.pixelCount()))
              throw refusal(name, message + onGrid);
            problem.lambdaMap = scaledMap.data();
          }
        }
        solver.take(volume, plane);
        problem.pixels = solver.in.get();
        JobProgress job(problem, choosing, estimating, report);
        Options choice;  // the solve's threads; the job's progress is reported by its own hooks
        choice.threads = options.threads;
        run.chosen = chooseChannelLambda(settings.lambdaRequest, volume,
                                         ChannelLevels{isFloat ? grid.step : 1.0, solved > 1 ? c + 1 : 0},
                                         settings.logical, problem, choice, in, report ? &job : nullptr);
        problem.eps = flowTolerance(problem);
        if (report) options.progress = job.depthHook();
        std::string failure;
        try {
          const Stats stats = solveFast<B>(problem, solver.out.get(), options);
          job.finish();
          run.report = stats.constant ? kOutputIsInput : reportText(stats);
        } catch (const OutOfMemory& error) {
          failure = runTimeErrorText(outOfMemoryText(error));
        } catch (const std::runtime_error& error) {
          failure = runTimeErrorText(error.what());
        }
        if (!failure.empty()) {
          run.report = failure.back() == '\n' ? failure : failure + "\n";
          while (failure.back() == '\n') failure.pop_back();
          throw ToolError(kPluginFailed, in + ": " + failure + "; nothing written");
        }
        solver.give(volume, plane);
        if (isFloat) {
          float* values = volume.floats.data() + c * count;
          for (std::size_t k = 0; k < count; ++k) values[k] = static_cast<float>(grid.value(levels[k]));
        }
      } catch (...) {
        run.error = std::current_exception();
      }
    };

    std::vector<ChannelRun> runs(solved);
    Options options;
    options.threads = settings.threads;
    if (solved == 1) {
      JobProgress::Report report;
      if (console.progress) report = [&](const JobStep& step) { console.progress(step, 1); };
      runChannel(0, options, report, runs[0]);
    } else {
      // The channels side by side: as many at once as there are threads to
      // give, the threads shared out among them. The results are each
      // channel's own, whatever the share.
      const ChannelShare share = shareThreads(options, static_cast<std::int64_t>(count), solved);
      const int workers = share.workers;
      options.threads = share.each;
      // The channels' steps go to the calling thread, which alone shows
      // them. Under mutex: each channel's latest fraction of its job, the
      // steps not shown yet, the channels done.
      std::mutex mutex;
      std::condition_variable stepped;
      std::vector<double> fractions(static_cast<std::size_t>(solved), 0.0);
      int unshown = 0, ended = 0;
      std::atomic<int> next{0};
      std::vector<std::thread> pool;
      for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
          for (int c; (c = next.fetch_add(1)) < solved;) {
            JobProgress::Report report;
            if (console.progress)
              report = [&, c](const JobStep& step) {
                {
                  std::lock_guard<std::mutex> lock(mutex);
                  fractions[static_cast<std::size_t>(c)] = step.fraction;
                  ++unshown;
                }
                stepped.notify_one();
              };
            runChannel(c, options, report, runs[c]);
            {
              std::lock_guard<std::mutex> lock(mutex);
              ++ended;
            }
            stepped.notify_one();
          }
        });
      if (console.progress) {
        // Steps that come while one is shown are shown as one: their mean.
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
          stepped.wait(lock, [&] { return unshown > 0 || ended == solved; });
          if (unshown == 0) break;
          unshown = 0;
          double sum = 0;
          for (double f : fractions) sum += f;
          const JobStep mean{"channels", ended, solved, std::min(sum / solved, 0.99)};
          lock.unlock();
          console.progress(mean, solved);
          lock.lock();
        }
        lock.unlock();
        console.progress(JobStep{"channels", solved, solved, 1.0}, solved);
      }
      for (std::thread& t : pool) t.join();
    }
    for (int c = 0; c < solved; ++c) {
      if (c > 0)
        print(report, bannerText(B::model) + neighboursText(checked.problem.columns.size()));
      if (console.showChoice && !runs[c].chosen.empty()) std::fputs(runs[c].chosen.c_str(), stderr);
      print(report, runs[c].report);
      if (runs[c].error) {
        if (report) std::fflush(report);
        std::rethrow_exception(runs[c].error);
      }
    }
  });

  try {
    writeImage(outPath, volume, format, settings.write, warnAbout(out));
  } catch (const ImageError& error) {
    throw ToolError(kCannotWrite, out + ": " + error.what());
  }
}

}  // namespace larch::tool
