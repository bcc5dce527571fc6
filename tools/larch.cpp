// larch: exact TV denoising of image files from the shell and from scripts,
// by the solver's host-free entry with the plug-ins' rules and report.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "network/spacing.h"
#include "tools/denoise.h"
#include "tools/image_io.h"

#ifndef LARCH_VERSION
#define LARCH_VERSION "unknown"
#endif

namespace larch::tool {
namespace {

const char kHelp[] =
    "Usage:\n"
    "  larch denoise IN OUT [--lambda L|auto] [options]\n"
    "  larch denoise IN... OUTDIR [--lambda L|auto] [options]\n"
    "  larch denoise IN... -o OUT|OUTDIR [--lambda L|auto] [options]\n"
    "  larch make-sample OUT [--clean FILE]\n"
    "  larch --help | --version\n"
    "\n"
    "larch denoise computes the exact minimiser u of the TV_L2 model\n"
    "  sum over arcs p->q of weight * max(u(p) - u(q), 0) + sum over pixels of Lambda * (u(p) - f(p))^2\n"
    "for an image f, among integer images between the smallest and the largest\n"
    "value of f, and writes it in the input's bit depth and sample type.\n"
    "\n"
    "Input images, recognised by their content: PNG (grey, grey+alpha, RGB, RGBA,\n"
    "palette; 1 to 16 bits), TIFF (8/16-bit unsigned or signed, 32-bit float; grey\n"
    "or RGB(A), any compression libtiff reads, tiled or in strips, either byte\n"
    "order, planar or interleaved) and JPEG (grey or colour). A multi-page TIFF is\n"
    "a 3-D volume, its pages the slices. IN '-' reads standard input. A pipe or\n"
    "device is refused at once unless its first bytes are an image's, and read no\n"
    "further than 16 MiB plus four times the samples its header claims (a TIFF:\n"
    "16 bytes a pixel up to --max-pixels); read larger images from files.\n"
    "Colour images are denoised channel by channel, each exactly as a grey image of\n"
    "that channel would be, the channels side by side on the threads; alpha is\n"
    "passed through untouched, palette images are expanded to RGB(A). --grey makes\n"
    "one grey channel of a colour image first.\n"
    "Signed samples are solved as their offset levels (-128..127 as 0..255), float\n"
    "samples on a grid of 65536 levels spanning each channel's range, with Lambda\n"
    "in the image's own units, and written back as float.\n"
    "An 8-bit image is solved as larch_u8 solves it, a 16-bit or float one as\n"
    "larch_u16 (the _map builds with --lambda-map, the larch_bin builds with\n"
    "--logical): the same rules, report and result; a refusal by those rules is\n"
    "worded for the tool's options (\"--lambda must be > 0\", \"--nbhd 6 needs a\n"
    "3-D image\"), the plug-ins' own text being in the --verbose report. The tool\n"
    "runs the solver itself and needs no plug-in files.\n"
    "\n"
    "The output format follows OUT's extension (.png, .tif/.tiff, .jpg/.jpeg), else\n"
    "--format, else the input's; any other extension (out.webp) is refused before\n"
    "any work unless --format is given. OUT '-' writes standard output (the\n"
    "--verbose report then goes to standard error). A format that cannot hold the\n"
    "result (16-bit, signed or float samples or alpha in JPEG, float or signed in\n"
    "PNG, pages in PNG or JPEG) is refused before any work.\n"
    "\n"
    "Several inputs, or a folder (its .png, .tif, .tiff, .jpg and .jpeg files; every\n"
    "other entry is reported as skipped), are denoised one by one into the folder\n"
    "OUTDIR (made when missing) under their own names; a failed file does not stop\n"
    "the others. No input is ever replaced by a result (OUT the input itself, a link\n"
    "to it, the --nbhd or --lambda-map file, or a batch into its own folder), nor a\n"
    "write-protected file (one this user may not write, which the shell's > would\n"
    "refuse), unless --overwrite is given; a file so refused is reported and counts\n"
    "as failed.\n"
    "On a terminal (standard error), a single run shows a progress line per depth\n"
    "of the level tree (for colour, the depths done over all channels), and a batch\n"
    "a line per file with the time left.\n"
    "\n"
    "Options:\n"
    "  --lambda L        Lambda, the weight of the fidelity term: one positive number\n"
    "                    for the whole image. Larger keeps more detail; 1e6 returns\n"
    "                    the input. For noise of deviation s grey levels the\n"
    "                    automatic choice is near 0.8/s (4-neighbourhood), 1.5/s\n"
    "                    (8), 1.4/s (6) and 4.6/s (26), a little less for s > 20.\n"
    "  --lambda auto     (also without --lambda, --weight or --lambda-map) Lambda\n"
    "                    chosen for each file: the noise deviation is estimated\n"
    "                    from the image (through the combination of a 7 x 7 patch\n"
    "                    that the scene leaves least in), a rule fitted on\n"
    "                    photographs gives a first Lambda, and Stein's unbiased\n"
    "                    risk estimate picks the best near it (three extra solves,\n"
    "                    of half the image from 4096 pixels on). The deviation\n"
    "                    and the Lambda are shown on standard error (not with -q).\n"
    "  --sigma S         the noise deviation in grey levels of the file, when known,\n"
    "                    instead of the estimate; S finite and > 0.\n"
    "  --weight W        scikit-image's denoise_tv_chambolle weight, for intensities\n"
    "                    scaled to [0, 1]: Lambda = C / (2 W L) with L = 255 for\n"
    "                    8-bit and 65535 for 16-bit files (1 with --logical), so one\n"
    "                    W serves both depths, and C what a unit step across an axis\n"
    "                    costs with the neighbourhood (1 for 4 and 6, 1 + sqrt(2) for\n"
    "                    8, 1 + 4/sqrt(2) + 4/sqrt(3) for 26); W finite and > 0.\n"
    "  --lambda-map MAP  a Lambda for every pixel instead: MAP is a raw file of\n"
    "                    little-endian 64-bit floats, one per pixel, in the image\n"
    "                    file's order: x fastest, then y (top row first), then the\n"
    "                    page (width*height*pages*8 bytes; NumPy: a float64 array of\n"
    "                    shape (pages, height, width) or (height, width), written\n"
    "                    with a.astype('<f8').tofile(MAP)). Values must be finite\n"
    "                    and not negative (a negative one is reported as the plug-in\n"
    "                    reports it). Give one of --lambda, --lambda-map, --weight.\n"
    "  --nbhd N|FILE     the neighbourhood: 4 or 8 for 2-D images (default 4), 6 or\n"
    "                    26 for 3-D volumes (default 6). Weights: 1 along an axis,\n"
    "                    1/sqrt(2) across a face diagonal, 1/sqrt(3) across a cube\n"
    "                    diagonal. FILE is a plain text matrix, one row per line,\n"
    "                    values separated by spaces: 4 rows for 2-D (1, weight, row\n"
    "                    offset, column offset) or 5 rows for 3-D (plus the slice\n"
    "                    offset), one column per out-going arc, at most 32, each\n"
    "                    offset with its negation. The row offset runs down the\n"
    "                    image (y), the column offset across it (x). Lines starting\n"
    "                    with # are skipped; at most 64 KiB are read. The plug-ins'\n"
    "                    rules check the matrix.\n"
    "  --arc-weights FILE  a weight for every arc in place of its column's (0\n"
    "                    removes the arc; finite and >= 0): a float32 or float64\n"
    "                    TIFF of columns x pages pages of the image's size (page\n"
    "                    k*pages + z: column k on page z), or a .npy file of\n"
    "                    '<f4' or '<f8' of shape (columns, height, width), or\n"
    "                    (columns, pages, height, width). The weight at pixel\n"
    "                    (x, y) of column k is that of the arc from (x, y) along\n"
    "                    the neighbourhood's column k; the presets' columns are\n"
    "                    listed in the README (4: y+1, y-1, x+1, x-1). The same\n"
    "                    weights serve every channel. Needs --lambda, --lambda-map\n"
    "                    or --weight.\n"
    "  --data l2|l1      the data term: l2 (default) weighs Lambda (u - f)^2, l1\n"
    "                    weighs Lambda |u - f| (TV-L1), which removes impulse noise\n"
    "                    and keeps the contrast of what it keeps: a feature goes or\n"
    "                    stays whole, by its size. l1 needs --lambda, --lambda-map\n"
    "                    or --feature-size; the banner then names the model TV_L1.\n"
    "  --feature-size R  with --data l1, Lambda from a size instead: a bright or dark\n"
    "                    disc (a ball in a volume) of radius below R pixels goes,\n"
    "                    a larger one stays. Lambda = d s / R, d the dimension and\n"
    "                    s the neighbourhood's edge scale: 8/(pi R) for 4, 16/(pi R)\n"
    "                    for 8, 4.5/R for 6, 19.5/R for 26. R finite and > 0.\n"
    "  --spacing A,B[,C] the voxel spacing, in any one unit: A between rows (down\n"
    "                    the image), B between columns (across it), C between pages\n"
    "                    (the order of the --nbhd file's offsets; a NumPy array\n"
    "                    (pages, rows, columns) has spacing (C, A, B)). The energy\n"
    "                    is then that of the scene per unit of volume: a column of\n"
    "                    offset o weighs weight |o| / |o * spacing| (1/A along the\n"
    "                    rows; each preset's diagonal 1 over its length). Lambda\n"
    "                    keeps its meaning; the automatic Lambda allows for it.\n"
    "  --logical         run an image of at most two grey values through the 1-bit\n"
    "                    builds; the result holds the same two values.\n"
    "  --grey, --gray    convert a colour image to one grey channel first (luma),\n"
    "                    dropping alpha.\n"
    "  --format F        png, tiff or jpeg: the output format when OUT's name does\n"
    "                    not tell (OUT '-', or no known extension).\n"
    "  --quality Q       JPEG output quality, 1 to 100 (default 90).\n"
    "  --max-pixels N    refuse images of more than N pixels (width x height x\n"
    "                    pages) before reading them; default 67108864 (8192 x 8192),\n"
    "                    sized for a 24 GB machine; at most 2147483644.\n"
    "  --threads N       solver threads (default 0: LARCH_THREADS when set, else the\n"
    "                    cores this process may use, fewer for small images). The\n"
    "                    result and the counters never depend on it; with more than\n"
    "                    one thread the report's times are wall-clock times.\n"
    "  -o, --output OUT  the output (a folder for several inputs); every other name\n"
    "                    is an input. Without -o, IN OUT where OUT is an existing\n"
    "                    image file is refused unless --overwrite is given.\n"
    "  --overwrite       allow a result to replace an input, a write-protected file\n"
    "                    or an existing image named as the second of two names.\n"
    "  --plugins DIR     accepted and ignored: the tool no longer loads plug-ins.\n"
    "  -q, --quiet       show neither the console report nor progress.\n"
    "  -h, --help        show this help.\n"
    "\n"
    "The console report (banner, neighbourhood size, timings, statistics), the one\n"
    "the plug-ins print, is shown on standard output; larch's own messages go to\n"
    "standard error. The output file appears complete or not at all, synced to the\n"
    "disk; a file it replaces keeps its permissions (and, where allowed, its owner)\n"
    "but not its set-user-ID, set-group-ID or sticky bits. Once the results are\n"
    "written, a closed standard output (larch ... | head -1) is no failure.\n"
    "\n"
    "larch make-sample OUT writes a noisy 8-bit grey test image (PNG, or the format\n"
    "of OUT's extension); --clean FILE also writes the image without noise.\n"
    "\n"
    "Exit status:\n"
    "  0  every image was denoised\n"
    "  1  the arguments break the plug-ins' rules, or the solver failed\n"
    "  2  the command line is wrong\n"
    "  3  an input image, Lambda map or neighbourhood file cannot be used\n"
    "  4  an output file cannot be written, or would replace an input\n"
    "With several inputs the status is that of the first failure.\n";

struct Usage {
  std::string message;
};

int fail(const ToolError& error) {
  std::fprintf(stderr, "larch: %s\n", error.what());
  return error.code;
}

bool isFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string lowerExtension(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isImageName(const std::string& name) { return formatFromExtension(name).has_value(); }

// An output named with an extension of a format the tool does not write
// (out.webp) would get another format's bytes under that name: refused, before
// any work, unless --format says which format is meant.
void refuseUnwrittenExtension(const std::string& out, bool formatGiven) {
  if (out == "-" || formatGiven) return;
  const std::string ext = lowerExtension(baseName(out));
  if (ext.empty() || formatFromExtension(out)) return;
  throw ToolError(kCannotWrite, printableName(out) + ": larch does not write ." + printable(ext) +
                                    " files; name it " + extensionList() + ", or give --format");
}

// The image files of a folder, by name. Every other entry is reported as
// skipped, with the reason.
std::vector<std::string> folderImages(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) throw ToolError(kBadInput, printableName(folder) + ": cannot open: " + std::strerror(errno));
  std::vector<std::string> names;
  std::vector<std::pair<std::string, const char*>> skipped;
  static const std::string notAnImage = "not a " + extensionList() + " file";
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
    if (name[0] == '.') skipped.emplace_back(path, "a hidden file");
    else if (isFolder(path)) skipped.emplace_back(path, "a folder (folders inside are not searched)");
    else if (!isImageName(name)) skipped.emplace_back(path, notAnImage.c_str());
    else names.push_back(path);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::sort(skipped.begin(), skipped.end());
  for (const auto& [path, why] : skipped)
    std::fprintf(stderr, "larch: %s: skipped: %s\n", printableName(path).c_str(), why);
  if (names.empty())
    throw ToolError(kBadInput, printableName(folder) + ": no " + extensionList() + " files in this folder");
  return names;
}

// The range of a number option and the hint its messages give.
struct NumberRange {
  double low, high;
  bool whole;        // an integer
  const char* hint;  // "give ..."
};

// Every number on the command line is read here.
double numberOption(const std::string& option, const std::string& text, const NumberRange& range) {
  double value = 0;
  if (!parseNumber(text, value))
    throw Usage{option + " " + printable(text) + ": not a number (" + range.hint + ")"};
  if (!(value >= range.low && value <= range.high) || (range.whole && value != std::floor(value)))
    throw Usage{option + " " + printable(text) + ": out of range (" + range.hint + ")"};
  return value;
}

// Lambda's own rules are the plug-ins', checked with the image in hand.
const NumberRange kLambdaRange{-HUGE_VAL, HUGE_VAL, false, "give a positive number such as 0.05"};
const NumberRange kThreadsRange{0, 1024, true, "give a whole number from 1 to 1024, or 0 for the default"};
const NumberRange kQualityRange{1, 100, true, "give a whole number from 1 to 100"};
const NumberRange kMaxPixelsRange{1, static_cast<double>(kMaxPixels), true,
                                  "give a whole number from 1 to 2147483644"};

FileFormat formatOption(const std::string& text) {
  if (const std::optional<FileFormat> format = formatFromWord(text)) return *format;
  throw Usage{"--format " + printable(text) + ": give " + formatWordList()};
}

// --sigma and --weight: a number > 0 (finite), else a command-line error.
double lambdaRequestValue(const std::string& option, const std::string& text) {
  double value = 0;
  if (!parseNumber(text, value)) value = NAN;
  if (const char* problem = lambdaRequestProblem(value))
    throw Usage{option + " " + printable(text) + ": " + problem};
  return value;
}

// --spacing A,B[,C]: numbers separated by commas, 2 or 3 of them, each
// finite and > 0 (the core's rule; the image's dimensions are judged per
// file).
std::vector<double> spacingOption(const std::string& text) {
  std::vector<double> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double value = 0;
    if (!parseNumber(part, value))
      throw Usage{"--spacing " + printable(text) + ": give 2 or 3 numbers separated by commas"};
    values.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string problem = spacingProblem(values.data(), values.size(), 0, "--spacing");
  if (!problem.empty()) throw Usage{problem};
  return values;
}

// Without --lambda L or --lambda-map, Lambda is chosen per file: from
// --weight, or from the noise deviation (--sigma, or estimated).
void resolveLambdaRequest(Settings& settings, bool haveLambda, bool haveMap, double sigma,
                          double weight) {
  LambdaRequest& request = settings.lambdaRequest;
  const bool automatic = request.kind == LambdaRequest::automatic;
  if ((haveLambda || haveMap) && (automatic || sigma > 0 || weight > 0))
    throw Usage{std::string(haveMap ? "--lambda-map" : "--lambda L") + " takes no " +
                (automatic ? "--lambda auto" : sigma > 0 ? "--sigma" : "--weight") +
                ": give one way to Lambda"};
  if (sigma > 0 && weight > 0) throw Usage{"give --sigma or --weight, not both"};
  if (automatic && weight > 0) throw Usage{"--lambda auto takes no --weight: give one way to Lambda"};
  if (haveLambda || haveMap) return;
  request.kind = weight > 0 ? LambdaRequest::weight
                 : sigma > 0 ? LambdaRequest::sigma
                             : LambdaRequest::automatic;
  request.value = weight > 0 ? weight : sigma;
  settings.lambda = 1;  // stands in until the file's own is chosen
}

// A file's identity, so that an output reached by another name or a link is
// still known for the input it is.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

bool fileId(const std::string& path, FileId& id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  id = FileId{info.st_dev, info.st_ino};
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  FileId first, second;
  return fileId(a, first) && fileId(b, second) && !(first < second) && !(second < first);
}

// A file the run reads, which a result must not replace unasked, and what the
// messages call it.
struct ReadFile {
  std::string path;
  const char* role;
};

// An existing file that this user may not write: the shell's redirection
// would refuse it, so a result does not replace it unasked (a rename would
// get past its mode).
bool writeProtected(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

ToolError protectedOutput(const std::string& out) {
  return ToolError(kCannotWrite, printableName(out) + ": is write-protected; give --overwrite to replace it");
}

std::string secondsText(double seconds) {
  char text[32];
  if (seconds < 60) std::snprintf(text, sizeof text, "%.0f s", std::ceil(seconds));
  else if (seconds < 3600) std::snprintf(text, sizeof text, "%.0f min", std::ceil(seconds / 60));
  else std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  return text;
}

// The progress line of a single run on a terminal: one line on standard
// error, rewritten as each depth of the level tree is done, and erased before
// anything else is printed. The report on standard output, shown on the same
// terminal, comes after the run.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown) : shown_(shown) {}
  void depth(int channel, int channels, int done, int depths) {
    if (!shown_) return;
    if (done >= depths) return clear();
    std::string text = "larch: depth " + std::to_string(done) + " of " + std::to_string(depths);
    // Channels solved side by side report their depths together.
    if (channel < 0)
      text = "larch: " + std::to_string(channels) + " channels, " + std::to_string(done) + " of " +
             std::to_string(depths) + " depths done";
    else if (channels > 1)
      text = "larch: channel " + std::to_string(channel + 1) + " of " + std::to_string(channels) +
             ", depth " + std::to_string(done) + " of " + std::to_string(depths);
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    written_ = true;
  }
  void clear() {
    if (!written_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    written_ = false;
  }

 private:
  bool shown_;
  bool written_ = false;
};

// One option of the denoise command: its names, the name of its value (null
// for a switch) and what it does with the value.
struct OptionRow {
  const char* name;
  const char* alias;
  const char* value;
  std::function<void(const std::string&)> apply;
};

int denoiseCommand(const std::vector<std::string>& args) {
  Settings settings;
  bool haveLambda = false, haveMap = false, quiet = false, verbose = false, overwrite = false, help = false;
  std::string nbhdPath;  // when --nbhd names a file
  std::optional<std::string> output;  // -o: every name left is an input
  double sigma = 0, weight = 0, featureSize = 0;  // > 0 when given
  const std::vector<OptionRow> options{
      {"--lambda", nullptr, "L",
       [&](const std::string& v) {
         if (v == "auto") {
           settings.lambdaRequest.kind = LambdaRequest::automatic;
           return;
         }
         settings.lambda = numberOption("--lambda", v, kLambdaRange);
         haveLambda = true;
       }},
      {"--sigma", nullptr, "S", [&](const std::string& v) { sigma = lambdaRequestValue("--sigma", v); }},
      {"--weight", nullptr, "W", [&](const std::string& v) { weight = lambdaRequestValue("--weight", v); }},
      {"--lambda-map", nullptr, "MAP",
       [&](const std::string& v) {
         settings.lambdaMapPath = v;
         haveMap = true;
       }},
      {"--nbhd", nullptr, "N|FILE",
       [&](const std::string& v) {
         settings.neighbourhood = parseNeighbourhood(v);
         nbhdPath = settings.neighbourhood.rows > 0 ? v : std::string();
       }},
      {"--arc-weights", nullptr, "FILE", [&](const std::string& v) { settings.arcWeightsPath = v; }},
      {"--data", nullptr, "l2|l1",
       [&](const std::string& v) {
         if (v != "l2" && v != "l1") throw Usage{"--data takes l2 or l1, not " + printable(v)};
         settings.data = v == "l1" ? DataKind::absolute : DataKind::square;
       }},
      {"--feature-size", nullptr, "R",
       [&](const std::string& v) { featureSize = lambdaRequestValue("--feature-size", v); }},
      {"--spacing", nullptr, "A,B[,C]", [&](const std::string& v) { settings.spacing = spacingOption(v); }},
      {"--logical", nullptr, nullptr, [&](const std::string&) { settings.logical = true; }},
      {"--grey", "--gray", nullptr, [&](const std::string&) { settings.grey = true; }},
      {"--format", nullptr, "F", [&](const std::string& v) { settings.format = formatOption(v); }},
      {"--quality", nullptr, "Q",
       [&](const std::string& v) {
         settings.write.jpegQuality = static_cast<int>(numberOption("--quality", v, kQualityRange));
       }},
      {"--max-pixels", nullptr, "N",
       [&](const std::string& v) {
         settings.maxPixels = static_cast<std::uint64_t>(numberOption("--max-pixels", v, kMaxPixelsRange));
       }},
      {"--threads", nullptr, "N",
       [&](const std::string& v) { settings.threads = static_cast<int>(numberOption("--threads", v, kThreadsRange)); }},
      {"--output", "-o", "OUT", [&](const std::string& v) { output = v; }},
      {"--overwrite", nullptr, nullptr, [&](const std::string&) { overwrite = true; }},
      // Scripts written when the tool loaded the plug-ins still name their folder.
      {"--plugins", nullptr, "DIR", [](const std::string&) {}},
      {"--verbose", "-v", nullptr, [&](const std::string&) { verbose = true; }},
      {"--quiet", "-q", nullptr, [&](const std::string&) { quiet = true; }},
      {"--help", "-h", nullptr, [&](const std::string&) { help = true; }},
  };

  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size() && !help; ++i) {
    std::string arg = args[i];
    // "-" alone names standard input or output.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    const auto row = std::find_if(options.begin(), options.end(), [&](const OptionRow& o) {
      return arg == o.name || (o.alias && arg == o.alias);
    });
    if (row == options.end() || (!row->value && inlineValue))
      throw Usage{"unknown option " + printable(args[i])};
    if (row->value && !inlineValue) {
      if (i + 1 >= args.size()) throw Usage{arg + " needs a value"};
      value = args[++i];
    }
    row->apply(value);
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  if (haveLambda && haveMap) throw Usage{"give --lambda or --lambda-map, not both"};
  // The automatic Lambda, --sigma and --weight are fitted to the square's
  // noise model; the absolute term's Lambda is a scale, given as it is.
  if (featureSize > 0) {
    if (settings.data != DataKind::absolute)
      throw Usage{"--feature-size sets the Lambda of --data l1; give --data l1 with it"};
    if (haveLambda || haveMap || sigma > 0 || weight > 0 ||
        settings.lambdaRequest.kind == LambdaRequest::automatic)
      throw Usage{"--feature-size takes no --lambda, --lambda-map, --sigma or --weight: give one way "
                  "to Lambda"};
    if (!settings.arcWeightsPath.empty())
      throw Usage{"--feature-size is derived from the neighbourhood's own weights: give --lambda L "
                  "or --lambda-map MAP with --arc-weights"};
    settings.lambdaRequest = {LambdaRequest::feature, featureSize};
    settings.lambda = 1;  // stands in until the file's own is set
  } else if (settings.data == DataKind::absolute && !haveLambda && !haveMap) {
    throw Usage{"--data l1 needs --lambda L, --lambda-map MAP or --feature-size R"};
  }
  if (!settings.arcWeightsPath.empty() && !haveLambda && !haveMap && !(weight > 0))
    throw Usage{"--arc-weights needs --lambda L, --lambda-map MAP or --weight W: the automatic "
                "Lambda is fitted to the neighbourhood's own weights"};
  if (quiet && verbose) throw Usage{"give -q or --verbose, not both"};
  settings.scalarLambda = !haveMap;
  if (featureSize == 0) resolveLambdaRequest(settings, haveLambda, haveMap, sigma, weight);
  if (positional.size() < (output ? 1u : 2u)) throw Usage{"give an input image and an output name"};

  const std::string out = output ? *output : positional.back();
  if (!output) positional.pop_back();
  // With the image on standard output, nothing else may go there.
  Console console;
  console.report = !verbose ? nullptr : out == "-" ? stderr : stdout;
  console.showChoice = !quiet;
  console.showWarnings = !quiet;
  // Standard output then carries only the report. A reader that has gone
  // (larch ... | head -1) takes nothing from the results, which are files:
  // writing to it fails quietly instead of ending the run.
  if (out != "-") signal(SIGPIPE, SIG_IGN);
  const bool terminal = isatty(STDERR_FILENO) && !quiet;

  bool batch = positional.size() > 1 || isFolder(out);
  for (const std::string& p : positional) batch = batch || isFolder(p);
  if (batch && (out == "-" || std::count(positional.begin(), positional.end(), "-")))
    throw Usage{"- (standard input or output) names one image, not part of a batch"};

  std::vector<ReadFile> readFiles;
  if (!nbhdPath.empty()) readFiles.push_back({nbhdPath, "the neighbourhood file"});
  if (haveMap) readFiles.push_back({settings.lambdaMapPath, "the Lambda map"});
  if (!settings.arcWeightsPath.empty()) readFiles.push_back({settings.arcWeightsPath, "the arc weights"});

  if (!batch) {
    const std::string& in = positional[0];
    readFiles.insert(readFiles.begin(), {in, "the input"});
    if (!overwrite && out != "-") {
      for (const ReadFile& read : readFiles)
        if (read.path != "-" && sameFile(read.path, out))
          return fail(ToolError(kCannotWrite, printableName(out) + ": is " + read.role + " " +
                                                  printableName(read.path) +
                                                  " itself; give --overwrite to replace it"));
      if (writeProtected(out)) return fail(protectedOutput(out));
      // Two images named with nothing else may be two inputs, the second
      // about to be lost; -o says which name is the output.
      if (!output && isImageFile(in) && isImageFile(out))
        return fail(ToolError(kCannotWrite, printableName(out) + ": is an existing image; give --overwrite to replace it, "
                                                             "or name the output with -o"));
    }
    try {
      refuseUnwrittenExtension(out, settings.format.has_value());
    } catch (const ToolError& error) {
      return fail(error);
    }
    ProgressLine line(terminal);
    if (terminal) console.progress = [&](int channel, int channels, int done, int depths) {
      line.depth(channel, channels, done, depths);
    };
    try {
      denoiseFile(in, out, settings, console);
    } catch (const ToolError& error) {
      line.clear();
      return fail(error);
    } catch (const std::bad_alloc&) {
      line.clear();
      return fail(ToolError(kBadInput, printableName(in) + ": not enough memory for this image"));
    }
    line.clear();
    return kOk;
  }

  std::vector<std::string> inputs;
  for (const std::string& p : positional) {
    if (isFolder(p)) {
      try {
        for (std::string& name : folderImages(p)) inputs.push_back(std::move(name));
      } catch (const ToolError& error) {
        return fail(error);
      }
    } else {
      inputs.push_back(p);
    }
  }
  if (!isFolder(out)) {
    struct stat info;
    if (stat(out.c_str(), &info) == 0)
      throw Usage{printableName(out) + " is not a folder; several inputs need an output folder"};
    if (mkdir(out.c_str(), 0777) != 0)
      return fail(ToolError(kCannotWrite, printableName(out) + ": cannot make the folder: " + std::strerror(errno)));
  }
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const std::string& in : inputs) {
    const std::string name = baseName(in);
    if (!seen.insert(name).second)
      throw Usage{"two inputs are named " + printableName(name) + "; their results would overwrite each other"};
    outputs.push_back(out + (out.back() == '/' ? "" : "/") + name);
  }
  std::set<FileId> inputIds;
  for (const std::string& in : inputs) readFiles.push_back({in, "an input"});
  for (const ReadFile& read : readFiles) {
    FileId id;
    if (fileId(read.path, id)) inputIds.insert(id);
  }

  int firstFailure = kOk, failures = 0;
  const std::size_t n = inputs.size();
  const auto batchStart = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < n; ++k) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
      FileId id;
      if (!overwrite && fileId(outputs[k], id) && inputIds.count(id))
        throw ToolError(kCannotWrite, printableName(inputs[k]) + ": skipped: its result " +
                                          printableName(outputs[k]) +
                                          " would replace an input; give --overwrite to allow it");
      if (!overwrite && writeProtected(outputs[k])) throw protectedOutput(outputs[k]);
      denoiseFile(inputs[k], outputs[k], settings, console);
    } catch (const ToolError& error) {
      ok = false;
      std::fflush(stdout);
      const int code = fail(error);
      if (firstFailure == kOk) firstFailure = code;
    } catch (const std::bad_alloc&) {
      ok = false;
      std::fflush(stdout);
      fail(ToolError(kBadInput, printableName(inputs[k]) + ": not enough memory for this image"));
      if (firstFailure == kOk) firstFailure = kBadInput;
    }
    failures += !ok;
    if (terminal) {
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - start).count();
      const double total = std::chrono::duration<double>(now - batchStart).count();
      std::string left;
      if (k + 1 < n) left = ", about " + secondsText(total / (k + 1) * (n - k - 1)) + " left";
      std::fflush(stdout);
      if (ok)
        std::fprintf(stderr, "[%zu/%zu] %s -> %s (%.2f s%s)\n", k + 1, n, printableName(inputs[k]).c_str(),
                     printableName(outputs[k]).c_str(), seconds, left.c_str());
      else
        std::fprintf(stderr, "[%zu/%zu] %s failed%s\n", k + 1, n, printableName(inputs[k]).c_str(),
                     left.empty() ? "" : (" (" + left.substr(2) + ")").c_str());
    }
  }
  if (failures > 0) std::fprintf(stderr, "larch: %d of %zu files failed\n", failures, n);
  return firstFailure;
}

// A test scene: a background, a disk, a square and a row of grey steps, with
// Gaussian noise of deviation 25 from a fixed seed (Box-Muller on mt19937,
// whose sequence is the same everywhere).
int makeSampleCommand(const std::vector<std::string>& args) {
  std::string out, clean;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--clean" && i + 1 < args.size()) clean = args[++i];
    else if (args[i] == "-h" || args[i] == "--help") {
      std::fputs(kHelp, stdout);
      return kOk;
    } else if (!args[i].empty() && args[i][0] == '-') throw Usage{"unknown option " + printable(args[i])};
    else if (out.empty()) out = args[i];
    else throw Usage{"make-sample takes one output name"};
  }
  if (out.empty()) throw Usage{"make-sample needs an output name"};
  refuseUnwrittenExtension(out, false);
  Raster volume;
  volume.width = 192;
  volume.height = 144;
  volume.format = formatFromExtension(out).value_or(FileFormat::png);
  volume.samples.assign(volume.pixelCount(), 60);
  for (int y = 0; y < volume.height; ++y)
    for (int x = 0; x < volume.width; ++x) {
      std::uint16_t& s = volume.at(x, y);
      if ((x - 60) * (x - 60) + (y - 60) * (y - 60) < 36 * 36) s = 200;
      if (x >= 110 && x < 170 && y >= 20 && y < 80) s = 130;
      if (y >= 104 && y < 132 && x >= 16 && x < 176) s = static_cast<std::uint16_t>(90 + 32 * ((x - 16) / 32));
    }
  try {
    if (!clean.empty()) writeImage(clean, volume);
    std::mt19937 random(20240601u);
    const double twoPi = 6.283185307179586;
    for (std::uint16_t& s : volume.samples) {
      const double u1 = (random() + 1.0) / 4294967297.0, u2 = random() / 4294967296.0;
      const double noise = 25.0 * std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2);
      s = static_cast<std::uint16_t>(std::clamp(std::lround(s + noise), 0L, 255L));
    }
    writeImage(out, volume);
  } catch (const ImageError& error) {
    return fail(ToolError(kCannotWrite, printableName(out) + ": " + error.what()));
  }
  return kOk;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw Usage{"no command given"};
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
      std::fputs(kHelp, stdout);
      return kOk;
    }
    if (command == "--version" || command == "version") {
      std::printf("larch %s\n", LARCH_VERSION);
      return kOk;
    }
    if (command == "denoise") return denoiseCommand(args);
    if (command == "make-sample") return makeSampleCommand(args);
    throw Usage{"unknown command " + printable(command)};
  } catch (const Usage& usage) {
    std::fprintf(stderr, "larch: %s\nTry 'larch --help'.\n", usage.message.c_str());
    return kUsage;
  } catch (const ToolError& error) {
    return fail(error);
  }
}

}  // namespace
}  // namespace larch::tool

int main(int argc, char** argv) { return larch::tool::run(argc, argv); }
