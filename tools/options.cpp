/*
 * Turns the words after a larch command into a CommandLine, and writes the help, both from one
 * table of options. parseCommandLine looks an option up in kTable and calls the row's apply
 * function, which checks the value and stores it in the CommandLine; other words are gathered in
 * order as positional names. helpText builds its option lists from the same rows through rowsOf,
 * rowText and optionLine, so a new row reaches the parser and the help together. Options are
 * judged here one at a time: a conflict such as --sigma with --weight is left to denoiseCommand. A
 * word or value that cannot be used throws Usage, which run() in larch.cpp prints before returning
 * kUsage.
 */
#include "tools/options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "network/spacing.h"
#include "tools/lambda_choice.h"

namespace larch::tool {
namespace {

// The range of a number option and the hint its messages give.
struct NumberRange {
  // Both ends belong to the range: 1 and 100 are good qualities.
  double low, high;
  bool whole;        // an integer
  // Goes in parentheses at the end of both messages of numberOption, so it has to describe the
  // same range as low, high and whole.
  const char* hint;  // "give ..."
};

// Every number on the command line is read here.
double numberOption(const std::string& option, const std::string& text, const NumberRange& range) {
  double value = 0;
  // Text that is no number and a number outside the range get different messages, though both
  // quote the text as typed and end with the hint.
  if (!parseNumber(text, value))
    throw Usage{option + " " + printable(text) + ": not a number (" + range.hint + ")"};
  // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
  // refused too; "value < low || value > high" would let it through. With whole set, 2.5 fails
  // because its floor is 2.
  if (!(value >= range.low && value <= range.high) || (range.whole && value != std::floor(value)))
    throw Usage{option + " " + printable(text) + ": out of range (" + range.hint + ")"};
  return value;
}

// Lambda's own rules are the plug-ins', checked with the image in hand.
const NumberRange kLambdaRange{-HUGE_VAL, HUGE_VAL, false, "give a positive number such as 0.05"};
// The low end is 0 although the threads start at 1, because 0 is the user's way to ask for the
// default and must pass.
const NumberRange kThreadsRange{0, 1024, true, "give a whole number from 1 to 1024, or 0 for the default"};
const NumberRange kQualityRange{1, 100, true, "give a whole number from 1 to 100"};
// The upper bound follows kMaxPixels, but the hint, like the help of --max-pixels, spells the
// number out as text: change them together.
const NumberRange kMaxPixelsRange{1, static_cast<double>(kMaxPixels), true,
                                  "give a whole number from 1 to 2147483644"};

FileFormat formatOption(const std::string& text) {
  // An empty optional falls through to the throw, whose message lists the words that are accepted.
  if (const std::optional<FileFormat> format = formatFromWord(text)) return *format;
  throw Usage{"--format " + printable(text) + ": give " + formatWordList()};
}

// --sigma and --weight: a number > 0 (finite), else a command-line error.
double lambdaRequestValue(const std::string& option, const std::string& text) {
  double value = 0;
  // Text that does not parse becomes NaN, which lambdaRequestProblem refuses as not finite. One
  // check thus words the error for "abc", 0, -1 and infinity alike.
  if (!parseNumber(text, value)) value = NAN;
  if (const char* problem = lambdaRequestProblem(value))
    throw Usage{option + " " + printable(text) + ": " + problem};
  // The result is > 0 whenever this returns. denoiseCommand and resolveLambdaRequest rely on it:
  // they test sigma, weight and featureSize with > 0 to learn whether the option was given.
  return value;
}

// --spacing A,B[,C]: numbers separated by commas, 2 or 3 of them, each
// finite and > 0 (the core's rule; the image's dimensions are judged per
// file).
std::vector<double> spacingOption(const std::string& text) {
  std::vector<double> values;
  // start is where the current number begins. For "0.5,0.5,2" it takes the values 0, 4 and 8, and
  // the search from 8 finds no comma, which makes "2" the last part.
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // The length is comma - start, not comma, since substr counts from start. After a trailing
    // comma, as in "1,2,", start equals the text's size; substr allows that and gives an empty
    // part, which goes to parseNumber like the others.
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double value = 0;
    if (!parseNumber(part, value))
      throw Usage{"--spacing " + printable(text) + ": give 2 or 3 numbers separated by commas"};
    values.push_back(value);
    // Tested after the push, so that the part behind the last comma is kept.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The loop takes however many numbers there are; their count and their sizes are judged here, in
  // one place, and a non-empty text is the complete message.
  const std::string problem = spacingProblem(values.data(), values.size(), 0, "--spacing");
  if (!problem.empty()) throw Usage{problem};
  return values;
}

using Line = CommandLine;
using Value = const std::string&;

// The help's order is the table's.
const std::vector<OptionRow> kTable{
    {"--lambda", nullptr, nullptr, "L",
     "Lambda, the weight of the fidelity term: one positive number for the whole image. "
     "Larger keeps more detail; 1e6 returns the input. For noise of deviation s grey "
     "levels the automatic choice is near 0.8/s (4-neighbourhood), 1.5/s (8), 1.4/s (6) "
     "and 4.6/s (26), a little less for s > 20.",
     kDenoise,
     [](Line& line, Value v) {
       // Has to come before numberOption, which would refuse the word. Returning here leaves
       // haveLambda false, so resolveLambdaRequest goes on to choose a Lambda; "--lambda 0.05
       // --lambda auto" sets both marks and is refused there.
       if (v == "auto") {
         line.settings.lambdaRequest.kind = LambdaRequest::automatic;
         return;
       }
       // kLambdaRange has infinite ends, so zero and negative numbers pass this point, and the
       // rules that judge them run later.
       line.settings.lambda = numberOption("--lambda", v, kLambdaRange);
       // This flag, not the value, tells denoiseCommand that a Lambda was given. Without it
       // resolveLambdaRequest would put 1 in place of the number and choose a Lambda per file.
       line.haveLambda = true;
     }},
    {"--lambda", nullptr, nullptr, "auto",
     "(also without --lambda, --weight or --lambda-map) Lambda chosen for each file: the "
     "noise deviation is estimated from the image (through the combination of a 7 x 7 "
     "patch that the scene leaves least in), a rule fitted on photographs gives a first "
     "Lambda, and Stein's unbiased risk estimate picks the best near it (three extra "
     "solves, of half the image from 4096 pixels on, of a sample of at most 262144 "
     "pixels spread over a large image). The deviation and the Lambda are "
     "shown on standard error (not with -q).",
     kDenoise, nullptr},
    {"--sigma", nullptr, nullptr, "S",
     "the noise deviation in grey levels of the file, when known, instead of the estimate; "
     "S finite and > 0.",
     kDenoise, [](Line& line, Value v) { line.sigma = lambdaRequestValue("--sigma", v); }},
    {"--weight", nullptr, nullptr, "W",
     "scikit-image's denoise_tv_chambolle weight, for intensities scaled to [0, 1]: Lambda "
     "= C / (2 W L) with L = 255 for 8-bit and 65535 for 16-bit files (1 with --logical), "
     "so one W serves both depths, and C what a unit step across an axis costs with the "
     "neighbourhood (1 for 4 and 6, 1 + sqrt(2) for 8, 1 + 4/sqrt(2) + 4/sqrt(3) for 26); "
     "W finite and > 0.",
     kDenoise, [](Line& line, Value v) { line.weight = lambdaRequestValue("--weight", v); }},
    {"--lambda-map", nullptr, nullptr, "MAP",
     "a Lambda for every pixel instead: MAP is a raw file of little-endian 64-bit floats, "
     "one per pixel, in the image file's order: x fastest, then y (top row first), then "
     "the page (width*height*pages*8 bytes; NumPy: a float64 array of shape (pages, "
     "height, width) or (height, width), written with a.astype('<f8').tofile(MAP)). Values "
     "must be finite and not negative (a negative one is reported as the plug-in reports "
     "it). Give one of --lambda, --lambda-map, --weight.",
     kDenoise,
     [](Line& line, Value v) {
       line.settings.lambdaMapPath = v;
       // Also turns settings.scalarLambda off in denoiseCommand, and puts the map among the files
       // that the output may not replace unless --overwrite is given.
       line.haveMap = true;
     }},
    {"--nbhd", nullptr, nullptr, "N|FILE",
     "the neighbourhood: 4 or 8 for 2-D images (default 4), 6 or 26 for 3-D volumes "
     "(default 6). Weights: 1 along an axis, 1/sqrt(2) across a face diagonal, 1/sqrt(3) "
     "across a cube diagonal. FILE is a plain text matrix, one row per line, values "
     "separated by spaces: 4 rows for 2-D (1, weight, row offset, column offset) or 5 rows "
     "for 3-D (plus the slice offset), one column per out-going arc, at most 32, each "
     "offset with its negation. The row offset runs down the image (y), the column offset "
     "across it (x). Lines starting with # are skipped; at most 64 KiB are read. The "
     "plug-ins' rules check the matrix.",
     kDenoise,
     [](Line& line, Value v) {
       line.settings.neighbourhood = parseNeighbourhood(v);
       // rows > 0 is taken to mean that v named a matrix file, whose path denoiseCommand then
       // guards against being overwritten. Otherwise the path is emptied, so in "--nbhd my.txt
       // --nbhd 4" the later option leaves no trace of the file.
       line.nbhdPath = line.settings.neighbourhood.rows > 0 ? v : std::string();
     }},
    {"--arc-weights", nullptr, nullptr, "FILE",
     "a weight for every arc in place of its column's (0 removes the arc; finite and >= 0): "
     "a float32 or float64 TIFF of columns x pages pages of the image's size (page k*pages + "
     "z: column k on page z), or a .npy file of '<f4' or '<f8' of shape (columns, height, "
     "width), or (columns, pages, height, width). The weight at pixel (x, y) of column k is "
     "that of the arc from (x, y) along the neighbourhood's column k; the presets' columns "
     "are listed in the README (4: y+1, y-1, x+1, x-1). The same weights serve every "
     "channel. Needs --lambda, --lambda-map or --weight.",
     kDenoise, [](Line& line, Value v) { line.settings.arcWeightsPath = v; }},
    {"--data", nullptr, nullptr, "l2|l1",
     "the data term: l2 (default) weighs Lambda (u - f)^2, l1 weighs Lambda |u - f| "
     "(TV-L1), which removes impulse noise and keeps the contrast of what it keeps: a "
     "feature goes or stays whole, by its size. l1 needs --lambda, --lambda-map or "
     "--feature-size; the banner then names the model TV_L1.",
     kDenoise,
     [](Line& line, Value v) {
       if (v != "l2" && v != "l1") throw Usage{"--data takes l2 or l1, not " + printable(v)};
       // Whatever is not l1 must be l2 here, as the line above has refused the rest. A third data
       // term would need both lines changed.
       line.settings.data = v == "l1" ? DataKind::absolute : DataKind::square;
     }},
    {"--feature-size", nullptr, nullptr, "R",
     "with --data l1, Lambda from a size instead: a bright or dark disc (a ball in a volume) "
     "of radius below R pixels goes, a larger one stays. Lambda = d s / R, d the dimension "
     "and s the neighbourhood's edge scale: 8/(pi R) for 4, 16/(pi R) for 8, 4.5/R for 6, "
     "19.5/R for 26. R finite and > 0.",
     kDenoise, [](Line& line, Value v) { line.featureSize = lambdaRequestValue("--feature-size", v); }},
    {"--spacing", nullptr, nullptr, "A,B[,C]",
     "the voxel spacing, in any one unit: A between rows (down the image), B between "
     "columns (across it), C between pages (the order of the --nbhd file's offsets; a NumPy "
     "array (pages, rows, columns) has spacing (C, A, B)). The energy is then that of the "
     "scene per unit of volume: a column of offset o weighs weight |o| / |o * spacing| (1/A "
     "along the rows; each preset's diagonal 1 over its length). Lambda keeps its meaning; "
     "the automatic Lambda allows for it.",
     kDenoise, [](Line& line, Value v) { line.settings.spacing = spacingOption(v); }},
    {"--logical", nullptr, nullptr, nullptr,
     "run an image of at most two grey values through the 1-bit builds; the result holds "
     "the same two values.",
     kDenoise, [](Line& line, Value) { line.settings.logical = true; }},
    {"--grey", nullptr, "--gray", nullptr,
     "convert a colour image to one grey channel first (luma), dropping alpha.", kDenoise,
     [](Line& line, Value) { line.settings.grey = true; }},
    {"--format", nullptr, nullptr, "F",
     "png, tiff or jpeg: the output format when OUT's name does not tell (OUT '-', or no "
     "known extension).",
     kDenoise, [](Line& line, Value v) { line.settings.format = formatOption(v); }},
    {"--quality", nullptr, nullptr, "Q", "JPEG output quality, 1 to 100 (default 90).", kDenoise,
     [](Line& line, Value v) {
       // The cast loses nothing: kQualityRange has admitted only whole numbers from 1 to 100.
       line.settings.write.jpegQuality = static_cast<int>(numberOption("--quality", v, kQualityRange));
     }},
    {"--max-pixels", nullptr, nullptr, "N",
     "refuse images of more than N pixels (width x height x pages) before reading them; "
     "default 67108864 (8192 x 8192), sized for a 24 GB machine; at most 2147483644.",
     kDenoise,
     [](Line& line, Value v) {
       // The range check must come before the cast, because converting a negative or too large
       // double to an unsigned integer is undefined in C++.
       line.settings.maxPixels = static_cast<std::uint64_t>(numberOption("--max-pixels", v, kMaxPixelsRange));
     }},
    {"--threads", nullptr, nullptr, "N",
     "solver threads (default 0: LARCH_THREADS when set, else the cores this process may "
     "use, fewer for small images). The result and the counters never depend on it; with "
     "more than one thread the report's times are wall-clock times.",
     kDenoise,
     [](Line& line, Value v) {
       // 0 is stored as it is; this line does not turn it into a number of threads.
       line.settings.threads = static_cast<int>(numberOption("--threads", v, kThreadsRange));
     }},
    {"--output", "-o", nullptr, "OUT",
     "the output (a folder for several inputs); every other name is an input. Without -o, "
     "IN OUT where OUT is an existing image file is refused unless --overwrite is given.",
     kDenoise, [](Line& line, Value v) { line.output = v; }},
    {"--overwrite", nullptr, nullptr, nullptr,
     "allow a result to replace an input, a write-protected file or an existing image "
     "named as the second of two names.",
     kDenoise, [](Line& line, Value) { line.overwrite = true; }},
    // Scripts written when the tool loaded the plug-ins still name their folder.
    {"--plugins", nullptr, nullptr, "DIR", "accepted and ignored: the tool no longer loads plug-ins.",
     kDenoise, [](Line&, Value) {}},
    {"--verbose", "-v", nullptr, nullptr,
     "show the console report (see below), on standard error when OUT is '-'.", kDenoise,
     [](Line& line, Value) { line.verbose = true; }},
    {"--quiet", "-q", nullptr, nullptr, "show neither the chosen deviation and Lambda, nor warnings, nor progress.", kDenoise,
     [](Line& line, Value) { line.quiet = true; }},
    {"--clean", nullptr, nullptr, "FILE", "also write the image without noise, to FILE.",
     kMakeSample, [](Line& line, Value v) { line.clean = v; }},
    {"--help", "-h", nullptr, nullptr, "show this help.", kDenoise | kMakeSample,
     [](Line& line, Value) { line.help = true; }},
};

// The help's layout: the option lines' text starts in this column, and no
// line runs past the last.
constexpr std::size_t kTextColumn = 20;
// Counted as a line's length, indentation included, so the wrapped help has 79 - 20 = 59
// characters a line.
constexpr std::size_t kLastColumn = 79;

// row's lines: its option line, then its help wrapped at word boundaries.
std::string rowText(const OptionRow& row) {
  // text collects the finished lines, while line is the one still being filled.
  std::string text, line = optionLine(row);
  // The 2 keeps at least two blanks between option and help. "  --feature-size R" has 18
  // characters and shares its line with the help; "  --arc-weights FILE" has 20 and gets a line to
  // itself.
  if (line.size() + 2 > kTextColumn) {
    text += line + "\n";
    line.clear();
  }
  // Pads with blanks up to the text column. Nothing is cut off: line is either empty by now or at
  // most 18 characters long.
  line.resize(kTextColumn, ' ');
  bool empty = true;  // no word on line yet
  std::string rest = row.help;
  while (!rest.empty()) {
    // At the last word find returns npos; substr(0, npos) then yields the whole rest, and rest
    // becomes empty, which ends the loop.
    const std::size_t space = rest.find(' ');
    const std::string word = rest.substr(0, space);
    rest = space == std::string::npos ? "" : rest.substr(space + 1);
    // The 1 is the blank before the word: a line of 75 characters still takes a word of 3 (79) but
    // not one of 4 (80). Without the test on empty, a word longer than 59 characters would first
    // push out a blank line.
    if (!empty && line.size() + 1 + word.size() > kLastColumn) {
      text += line + "\n";
      line.assign(kTextColumn, ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  // The loop writes a line out only when the next word does not fit, so the last one is still
  // pending here.
  return text + line + "\n";
}

// The rows of command that no command before it in the help has listed.
std::string rowsOf(Command command, unsigned listed) {
  std::string text;
  // commands is a set of bits, as a row can serve several commands. --help serves both: makeHelp
  // lists it with rowsOf(kDenoise, 0), and rowsOf(kMakeSample, kDenoise) then leaves it out, so
  // only --clean remains. Rows without an apply function are listed too.
  for (const OptionRow& row : kTable)
    if ((row.commands & command) && !(row.commands & listed)) text += rowText(row);
  return text;
}

// The neighbouring literals are joined at compile time, and the + signs work because rowsOf
// returns a std::string; two literals cannot be added with +. The wording outside the option lists
// is fixed text, to be kept in step with the code by hand.
std::string makeHelp() {
  return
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
    "On a terminal (standard error), a single run shows a progress line for the\n"
    "whole job: the noise estimate and each of the risk estimate's candidates when\n"
    "Lambda is chosen, then each depth of the level tree, with the share of the\n"
    "job done (for colour, over all channels); a batch shows a line per file with\n"
    "the time left.\n"
    "\n"
    "Options:\n" +
         rowsOf(kDenoise, 0) +
         "\n"
    "The console report (banner, neighbourhood size, timings, statistics), the one\n"
    "the plug-ins print, is shown with --verbose on standard output; larch's own\n"
    "messages go to standard error. The output file appears complete or not at\n"
    "all, synced to the disk; a file it replaces keeps its permissions (and, where\n"
    "allowed, its owner) but not its set-user-ID, set-group-ID or sticky bits.\n"
    "Once the results are written, a closed standard output (larch ... | head -1)\n"
    "is no failure.\n"
    "\n"
    "larch make-sample OUT writes a noisy 8-bit grey test image (PNG, or the format\n"
    "of OUT's extension).\n" +
         rowsOf(kMakeSample, kDenoise) +
         "\n"
    "Exit status:\n"
    "  0  every image was denoised\n"
    "  1  the arguments break the plug-ins' rules, or the solver failed\n"
    "  2  the command line is wrong\n"
    "  3  an input image, Lambda map or neighbourhood file cannot be used\n"
    "  4  an output file cannot be written, or would replace an input\n"
    "With several inputs the status is that of the first failure.\n";
}

}  // namespace

// Hands out the table itself, not a copy, in the order the help uses.
const std::vector<OptionRow>& optionTable() { return kTable; }

// Gives the left side of a help entry, indented by two blanks, such as "  -o, --output OUT" or "
// --grey, --gray". The short name, alias and argument may be null and are then left out.
std::string optionLine(const OptionRow& row) {
  std::string line = "  ";
  if (row.shortName) line += std::string(row.shortName) + ", ";
  line += row.name;
  if (row.alias) line += std::string(", ") + row.alias;
  if (row.argument) line += std::string(" ") + row.argument;
  return line;
}

const std::string& helpText() {
  // Built on the first call and kept until the program ends, so the returned reference stays good
  // and a run that shows no help does not pay for the wrapping.
  static const std::string text = makeHelp();
  return text;
}

// When an option that stores a value is repeated, the last one wins, since apply simply
// overwrites. The order of the positional names matters to denoiseCommand, which takes the last as
// the output when -o is absent.
CommandLine parseCommandLine(Command command, const std::vector<std::string>& args) {
  CommandLine line;
  // Set by "--", after which every word is a name; this is how a file called "-x.png" can be
  // given.
  bool optionsEnded = false;
  // --help ends the reading at once, so words after it are not checked: "--help --bogus" shows the
  // help, while "--bogus --help" is an error.
  for (std::size_t i = 0; i < args.size() && !line.help; ++i) {
    // A copy, because the "=value" part may be cut off below while the error message still quotes
    // args[i] as typed.
    std::string arg = args[i];
    // "-" alone names standard input or output.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    // Needed beside value, which is empty both for "--output=" and for "--output"; only the latter
    // may take the next word as its value.
    bool inlineValue = false;
    // Only long options are split, at the first "=": "--output=a=b.png" gives the value "a=b.png".
    // A short form such as "-o=x" stays whole, matches no row and is refused.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    const auto row = std::find_if(kTable.begin(), kTable.end(), [&](const OptionRow& o) {
      // The test on apply skips rows that exist for the help alone, such as the "--lambda auto"
      // one, whose work the first --lambda row does. shortName and alias are tested before they
      // are compared, as comparing a std::string with a null pointer is undefined.
      return o.apply && (arg == o.name || (o.shortName && arg == o.shortName) || (o.alias && arg == o.alias));
    });
    // The test for end() must stay first, since the other two read the row. They refuse an option
    // of the other command (--clean for denoise) and a value given to a switch, as in
    // "--grey=yes".
    if (row == kTable.end() || !(row->commands & command) || (!row->argument && inlineValue))
      throw Usage{"unknown option " + printable(args[i]) +
                  (row != kTable.end() && !(row->commands & command)
                       ? std::string(" for ") + (command == kDenoise ? "denoise" : "make-sample")
                       : std::string())};
    if (row->argument && !inlineValue) {
      if (i + 1 >= args.size()) throw Usage{arg + " needs a value"};
      // Takes the next word whatever it looks like, so "--lambda -0.5" and "-o -" work, but "-o
      // --quiet" names the output "--quiet". Advancing i keeps the loop from reading the value
      // again as an argument.
      value = args[++i];
    }
    // For an option without an argument value is empty here, and its function ignores it. A Usage
    // thrown by the function passes through to run().
    row->apply(line, value);
  }
  return line;
}

}  // namespace larch::tool
