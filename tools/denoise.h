// One denoising job of the command-line tool: an image file in, the solver's
// build chosen by its depth called directly (with the plug-ins' rules and
// console report), the result out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "network/builds.h"
#include "tools/image_io.h"
#include "tools/lambda_choice.h"

namespace larch::tool {

// The tool's exit statuses, documented in its help.
enum ExitCode {
  kOk = 0,
  kPluginFailed = 1,  // the solver refused its arguments (the plug-ins' rules) or failed
  kUsage = 2,         // the command line is wrong
  kBadInput = 3,      // an input image, Lambda map or neighbourhood file cannot be used
  kCannotWrite = 4,   // the output cannot be written
};

// A failure with the exit status it stands for; the message reads well after
// "larch: ".
struct ToolError : std::runtime_error {
  ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code(code) {}
  ExitCode code;
};

// A neighbourhood description: a preset by connectivity (0 picks 4 for 2-D
// and 6 for 3-D images) or a matrix read from a text file, kept column-major
// and checked by the plug-ins' rules once the image's extents are known.
struct NeighbourhoodChoice {
  int preset = 0;
  int rows = 0, columns = 0;
  std::vector<double> values;
};

// The number syntax of every option and of the neighbourhood file: all of
// text is one number as strtod reads it (an overflow reads as an infinity).
bool parseNumber(const std::string& text, double& value);

// Bytes of a file or an argument made fit to print: control and non-ASCII
// bytes as \xNN, cut after limit bytes with "...".
std::string printable(const std::string& bytes, std::size_t limit = 40);
// A file name made fit to print, whole up to the longest path.
inline std::string printableName(const std::string& path) { return printable(path, 4096); }

// A description has at most 5 rows of 32 values; a file of this many bytes
// holds them with room for long numbers and comments.
constexpr std::size_t kMaxNeighbourhoodFileBytes = 65536;

// "4", "8", "6", "26" or the name of a text file with one matrix row per
// line, values separated by white space; blank lines and lines starting with
// '#' are skipped. Reads at most kMaxNeighbourhoodFileBytes and refuses more
// than 5 rows or 32 values in a row. Throws ToolError.
NeighbourhoodChoice parseNeighbourhood(const std::string& argument);

struct Settings {
  bool scalarLambda = true;
  double lambda = 0;
  LambdaRequest lambdaRequest;  // not given: lambda is chosen per file (tools/lambda_choice.h)
  std::string lambdaMapPath;  // when !scalarLambda
  NeighbourhoodChoice neighbourhood;
  std::string arcWeightsPath;  // --arc-weights (tools/arc_weights.h); empty: none
  DataKind data = DataKind::square;  // --data: l2 (the square) or l1
  // --spacing: the steps between rows, columns and pages (the extents of
  // the solver's problem in that order); empty: 1 each.
  std::vector<double> spacing;
  bool logical = false;  // two-valued images through the 1-bit plug-ins
  bool grey = false;     // colour images to one grey channel first
  int threads = 0;       // solver threads; 0: the solver's default
  std::uint64_t maxPixels = kDefaultMaxPixels;  // larger images are refused unread
  std::optional<FileFormat> format;  // OUT's format when its name does not tell
  WriteOptions write;
};

// Where a job's console text goes: the plug-ins' report (nothing when null),
// the line that says what Lambda was chosen, and the progress of the whole
// job, the automatic Lambda included (when set), called on the calling thread
// only: for a single channel with each of its steps (lambda/choose.h); for
// channels solved side by side with their mean fraction as their steps come
// (those that come while the line is written, as one), in a step of stage
// "channels" whose done is the channels finished. The last call has
// fraction 1.
struct Console {
  std::FILE* report = nullptr;
  bool showChoice = true;  // the chosen deviation and Lambda, on standard error
  bool showWarnings = true;  // metadata that is not kept, on standard error
  std::function<void(const JobStep& step, int channels)> progress;
};

// Reads a Lambda map for a volume of the given geometry: raw little-endian
// 64-bit floats in the image file's pixel order (x fastest, then y, then the
// page). Returns the values in that order. Throws ToolError.
std::vector<double> readLambdaMap(const std::string& path, int width, int height, int pages);

// Denoises in into out ("-": standard input, standard output). Every channel
// but alpha is solved on its own, as a grey image of that channel would be;
// float samples on the 2^16-level grid of their range (levels/float_grid.h),
// with Lambda in the image's units. The file's metadata goes to out wherever
// its format holds it. An output format that cannot hold the
// result is refused before any work. Throws ToolError (or std::bad_alloc);
// out is then untouched.
void denoiseFile(const std::string& in, const std::string& out, const Settings& settings,
                 const Console& console);

}  // namespace larch::tool
