// larch_run: the toolbox's one entry for an image of any class. larch_denoise
// and larch_lambda call it; users call those. Built like the six plug-ins, but
// only against a host's own mex.h (GNU Octave or MATLAB): it needs host calls
// the embedded host does not carry.
//
//   [LAMBDA, SIGMA, METHOD] = larch_run('lambda', F, NBHD, HOW, VALUE, THREADS[, SPACING[, PROGRESS]])
//       the Lambda for F in F's own units. HOW is 'auto' (VALUE ignored),
//       'sigma' (VALUE the noise deviation in F's units) or 'weight' (VALUE
//       scikit-image's weight, as the tool's --weight takes it). SIGMA is NaN
//       for a weight; METHOD is 'sure', 'c/sigma' or 'weight'. PROGRESS true
//       prints a line when the noise estimate is done and one per candidate
//       of the risk estimate.
//   U = larch_run('solve', F, LAMBDA, NBHD, THREADS, PROGRESS[, DATA[, W[, SPACING]]])
//       the minimiser, of F's class and size. LAMBDA, in F's units, is one
//       number or a double map of F's size; PROGRESS true prints a line per
//       depth of the threshold tree. DATA is 'l2' (the default, the square)
//       or 'l1' (the absolute value); on a float grid the absolute term's
//       Lambda is the solver's as it is, since both terms scale with the step.
//       W, when given and not empty, is a weight for every arc: a double
//       array of F's size and one more dimension, one slice per column of
//       NBHD, W(p + numel(F) * (k - 1)) the weight of column k's arc out of
//       pixel p, as the core's Problem::arcWeights holds them.
//   [U, LAMBDA, SIGMA] = larch_run('planes', F, LAMBDA, NBHD, HOW, VALUE, THREADS, DATA[, W])
//       each plane F(:,:,k) of an M x N x S F as 'lambda' (unless HOW is
//       'given') and then 'solve' would treat it alone, the planes side by
//       side on the threads; NBHD has 4 rows. With HOW 'given', LAMBDA is one
//       number or a map of F's size, else it is ignored. LAMBDA and SIGMA
//       come back with one entry per plane; nothing is printed. W, as for
//       'solve' but of one plane's size, serves every plane.
//   SPACING, [] or one step per dimension of what is solved (2 for an image
//   or a plane, 3 for a volume), is the voxel spacing of network/spacing.h.
//
// F is one image or one volume (a colour image's channels are planes, split
// by the caller or by 'planes'): logical or any real numeric class, full,
// 2-D or 3-D. Its pixels reach the solver as
// the tool and the Python package hand them over: logical, uint8 and uint16 as
// they are; other integers shifted onto 16-bit levels (origin 0 when they fit,
// else their minimum), spanning at most 65535 levels; double and single on
// the float grid of levels/float_grid.h. The automatic Lambda of int8 and int16
// images is chosen on the tool's offset-binary 8- and 16-bit samples, so that
// it equals the tool's on the same file.
//
// The levels, Lambda and the description pass the core's front door
// (solver/arguments.h), whose refusals carry the plug-ins' messages. Every
// failure is an error of the host, raised after the run's arrays are
// released; nothing is printed but the progress lines. Ctrl-C stops the
// solves and the automatic Lambda where the host lets a MEX file see it
// (host/mex_api.h): the run ends with everything released, and the host
// then answers its interrupt as always.
//
// Only the calling thread calls the host: the planes' runs on other threads
// get the arguments already read, and write only their own plane's part of
// an output made before they start.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/mex_api.h"
#include "lambda/choose.h"
#include "network/spacing.h"
#include "solver/arguments.h"
#include "solver/fast.h"
#include "solver/solve.h"
#include "levels/float_grid.h"

#if !defined(LARCH_HOST_OCTAVE) && !defined(LARCH_HOST_MATLAB)
#error "larch_run is built against a host's own mex.h: define LARCH_HOST_OCTAVE or LARCH_HOST_MATLAB"
#endif

namespace larch {
namespace {

// A failure's text, made in place: the host's error call does not return, so
// the text must not be a string that would need freeing.
struct Failure {
  char text[600];
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  Failure failure;
  va_list args;
  va_start(args, format);
  std::vsnprintf(failure.text, sizeof failure.text, format, args);
  va_end(args);
  throw failure;
}

// The image's shape: its dimensions as the host gives them (the output is
// made with these) and as the core's front door takes them.
struct Shape {
  mwSize ndims = 0;
  const mwSize* dims = nullptr;
  std::vector<std::int64_t> extents;
  std::int64_t pixels = 0;
};

// The image's class and storage, then the core's rules for its shape, before
// its pixels are converted.
Shape readShape(const mxArray* image) {
  if (mxIsSparse(image) || mxIsComplex(image))
    fail("the image must be full and real");
  if (!mxIsNumeric(image) && !mxIsLogical(image)) fail("the image must be logical or numeric");
  Shape shape;
  shape.ndims = mxGetNumberOfDimensions(image);
  shape.dims = mxGetDimensions(image);
  shape.extents.assign(shape.dims, shape.dims + shape.ndims);
  if (const std::optional<Refusal> refused = refuseImageShape(shape.extents))
    fail("%s", refused->message);
  shape.pixels = 1;
  for (std::int64_t extent : shape.extents) shape.pixels *= extent;
  return shape;
}

// The description as the core's front door takes it, read from the host's
// array.
ArrayArgument describe(const mxArray* description) {
  ArrayArgument argument;
  argument.isDouble = mxIsDouble(description) && !mxIsComplex(description);
  argument.sparse = mxIsSparse(description);
  argument.extents = {static_cast<std::int64_t>(mxGetM(description)),
                      static_cast<std::int64_t>(mxGetN(description))};
  if (mxGetNumberOfDimensions(description) > 2)
    argument.extents.resize(static_cast<std::size_t>(mxGetNumberOfDimensions(description)), 1);
  argument.values = mxGetData(description);
  return argument;
}

// Per-arc weights as the core's front door takes them, for an image of
// imageDimensions dimensions: none (values nullptr) for an empty array. The
// host drops trailing dimensions of extent 1, which are put back.
ArrayArgument describeWeights(const mxArray* weights, std::size_t imageDimensions) {
  ArrayArgument argument;
  if (!weights || mxIsEmpty(weights)) return argument;
  argument.isDouble = mxIsDouble(weights) && !mxIsComplex(weights);
  argument.sparse = mxIsSparse(weights);
  const mwSize* const dims = mxGetDimensions(weights);
  argument.extents.assign(dims, dims + mxGetNumberOfDimensions(weights));
  if (argument.extents.size() < imageDimensions + 1) argument.extents.resize(imageDimensions + 1, 1);
  argument.values = mxGetData(weights);
  return argument;
}

// The problem of an image of these extents on its levels (pixels of kind),
// by the core's front door: the plug-ins' rules and messages for Lambda (one
// number, or a map of the image's extents), the description and the per-arc
// weights (named as the option of larch_denoise that holds them). Nothing is
// printed, and the host is not called.
Problem admitted(PixelKind kind, const std::vector<std::int64_t>& extents, const void* pixels,
                 const double* lambda, bool map, const ArrayArgument& description,
                 const Spacing& spacing, const ArrayArgument& arcWeights = {}) {
  CallArguments call;
  call.imageKind = kind;
  call.image.extents = extents;
  call.image.values = pixels;
  call.lambda.extents = map ? extents : std::vector<std::int64_t>{1, 1};
  call.lambda.values = lambda;
  call.description = description;
  call.arcWeights = arcWeights;
  Admission admission = admit(kind, map, call, {});
  if (admission.refusal)
    fail(admission.refusal->argument == Argument::arcWeights ? "arc_weights: %s" : "%s",
         admission.refusal->message);
  const std::string spaced = applySpacing(admission.problem, spacing, "'spacing'");
  if (!spaced.empty()) fail("%s", spaced.c_str());
  return std::move(admission.problem);
}

// SPACING ([] or absent: 1 along every axis), checked by the core's rule for
// what is solved: dimensions 2 for an image or a plane, 3 for a volume.
Spacing readSpacing(const mxArray* value, int dimensions) {
  Spacing steps{{1.0, 1.0, 1.0}};
  if (!value || mxIsEmpty(value)) return steps;
  if (!mxIsDouble(value) || mxIsComplex(value) || mxIsSparse(value))
    fail("'spacing' must be a real double vector");
  const double* values = static_cast<const double*>(mxGetData(value));
  const std::size_t count = mxGetNumberOfElements(value);
  const std::string problem = spacingProblem(values, count, dimensions, "'spacing'");
  if (!problem.empty()) fail("%s", problem.c_str());
  std::copy(values, values + count, steps.begin());
  return steps;
}

int dimensionsOf(const Shape& shape) {
  return shape.extents.size() == 3 && shape.extents[2] > 1 ? 3 : 2;
}

double readScalar(const mxArray* value, const char* what) {
  if (!mxIsDouble(value) || mxIsComplex(value) || mxGetNumberOfElements(value) != 1)
    fail("%s must be a real double scalar", what);
  return mxGetScalar(value);
}

int readThreads(const mxArray* value) {
  const double threads = readScalar(value, "threads");
  if (!(threads >= 0) || threads != std::floor(threads) || !std::isfinite(threads))
    fail("threads must be a whole number >= 0");
  return static_cast<int>(std::min(threads, 1e6));
}

// The pixels of an image, typed, handed to visit; logical pixels are bytes
// holding 0 or 1, told from uint8 ones by mxIsLogical.
template <class Visit>
void visitPixels(const mxArray* image, Visit&& visit) {
  const void* data = mxGetData(image);
  switch (mxGetClassID(image)) {
    case mxLOGICAL_CLASS: return visit(static_cast<const std::uint8_t*>(data));
    case mxDOUBLE_CLASS: return visit(static_cast<const double*>(data));
    case mxSINGLE_CLASS: return visit(static_cast<const float*>(data));
    case mxINT8_CLASS: return visit(static_cast<const std::int8_t*>(data));
    case mxUINT8_CLASS: return visit(static_cast<const std::uint8_t*>(data));
    case mxINT16_CLASS: return visit(static_cast<const std::int16_t*>(data));
    case mxUINT16_CLASS: return visit(static_cast<const std::uint16_t*>(data));
    case mxINT32_CLASS: return visit(static_cast<const std::int32_t*>(data));
    case mxUINT32_CLASS: return visit(static_cast<const std::uint32_t*>(data));
    case mxINT64_CLASS: return visit(static_cast<const std::int64_t*>(data));
    case mxUINT64_CLASS: return visit(static_cast<const std::uint64_t*>(data));
    default: fail("the image must be logical or numeric");
  }
}

template <class T>
constexpr bool kNative = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;

// The kind of the levels an image of class T is solved on.
template <class T>
PixelKind levelsKind(bool logical) {
  if constexpr (std::is_same_v<T, std::uint8_t>) return logical ? PixelKind::logical : PixelKind::u8;
  else return PixelKind::u16;
}

// An image of class T on the solver's levels, and the way back.
//
// Native classes (logical and uint8 bytes, uint16) are their own levels: pixels points
// at the host's array and nothing is copied. Other integers hold
// level = value - origin in levels; floats hold grid.level(value), with
// value = grid.value(level). step is the size of one level in the image's
// units (grid.step for floats, else 1).
template <class T>
struct Levels {
  const void* pixels = nullptr;
  std::vector<std::uint16_t> levels;
  T origin = 0;
  FloatGrid grid;
  double step = 1;

  Levels(const T* values, [[maybe_unused]] std::int64_t count) {
    if constexpr (kNative<T>) {
      pixels = values;
    } else {
      const auto [low, high] = std::minmax_element(values, values + count);
      levels.resize(static_cast<std::size_t>(count));
      if constexpr (std::is_floating_point_v<T>) {
        for (std::int64_t k = 0; k < count; ++k)
          if (!std::isfinite(values[k]))
            fail("the image holds a non-finite value at pixel %lld", static_cast<long long>(k + 1));
        grid = FloatGrid::spanning(*low, *high);
        if (!std::isfinite(grid.high - grid.low)) fail("the image's range does not fit a double");
        step = grid.step;
        for (std::int64_t k = 0; k < count; ++k) levels[k] = grid.level(values[k]);
      } else {
        // In 128 bits no span of two 64-bit integers overflows.
        const __int128 span = static_cast<__int128>(*high) - static_cast<__int128>(*low);
        if (span > FloatGrid::kLevels - 1)
          fail("an integer image must span at most %d levels; this one spans %.0f (convert it "
               "to double to solve it on a grid)",
               FloatGrid::kLevels - 1, static_cast<double>(span));
        const bool fits = *low >= 0 && static_cast<__int128>(*high) < FloatGrid::kLevels;
        origin = fits ? T(0) : *low;
        for (std::int64_t k = 0; k < count; ++k)
          levels[k] = static_cast<std::uint16_t>(values[k] - origin);
      }
      pixels = levels.data();
    }
  }

  // The value of a level in the image's class.
  T valueOf(std::uint16_t level) const {
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(grid.value(level));
    // In the class's 64-bit kin, where a level above the class's own largest
    // value (an int8 image spans up to 255 levels) is still itself.
    else if constexpr (std::is_signed_v<T>) return static_cast<T>(std::int64_t{origin} + level);
    else return static_cast<T>(std::uint64_t{origin} + level);
  }
};

// ---- one image's run, host-free ----

// How Lambda is had: given, or chosen (automatically, for a given noise
// deviation, or from scikit-image's weight).
enum class How { given, automatic, sigma, weight };

How readHow(const mxArray* value, bool givenAllowed) {
  const char* const expected = givenAllowed ? "HOW must be 'given', 'auto', 'sigma' or 'weight'"
                                            : "HOW must be 'auto', 'sigma' or 'weight'";
  char how[8] = "";
  if (!mxIsChar(value) || mxGetString(value, how, sizeof how) != 0) fail("%s", expected);
  if (givenAllowed && std::strcmp(how, "given") == 0) return How::given;
  if (std::strcmp(how, "auto") == 0) return How::automatic;
  if (std::strcmp(how, "sigma") == 0) return How::sigma;
  if (std::strcmp(how, "weight") == 0) return How::weight;
  fail("%s", expected);
}

// VALUE of a HOW: ignored for the automatic choice, else the deviation or
// the weight.
double readHowValue(const mxArray* value, How how) {
  const double read = readScalar(value, "the value");
  if (how != How::automatic && !(read > 0 && std::isfinite(read)))
    fail("%s must be a finite number > 0", how == How::sigma ? "sigma" : "weight");
  return read;
}

// Whether LAMBDA is a map (else one number); a map has the image's size.
bool readLambda(const mxArray* lambda, const Shape& shape) {
  const bool map = mxGetNumberOfElements(lambda) != 1;
  if (!mxIsDouble(lambda) || mxIsSparse(lambda) || mxIsComplex(lambda))
    fail("Lambda must be a full real double scalar or map");
  if (map) {
    bool same = mxGetNumberOfDimensions(lambda) == shape.ndims;
    for (mwSize d = 0; same && d < shape.ndims; ++d)
      same = mxGetDimensions(lambda)[d] == shape.dims[d];
    if (!same) fail("a Lambda map must have the image's size");
  }
  return map;
}

DataKind readData(const mxArray* value) {
  char name[3] = {};
  if (!mxIsChar(value) || mxGetNumberOfElements(value) != 2 ||
      mxGetString(value, name, sizeof name) != 0 ||
      (std::strcmp(name, "l2") != 0 && std::strcmp(name, "l1") != 0))
    fail("DATA must be 'l2' or 'l1'");
  return std::strcmp(name, "l1") == 0 ? DataKind::absolute : DataKind::square;
}

template <class B>
LambdaChoice chooseOn(Problem problem, const void* pixels, double sigma, const Options& options,
                      JobProgress* progress) {
  problem.pixels = pixels;
  return chooseLambda<B>(problem, sigma, options, kSurePixels, progress);
}

// The automatic Lambda on the levels the tool would choose on; sigma and the
// result in those levels.
template <class T>
LambdaChoice chooseFor(const Problem& problem, const T* values, bool logical,
                       const Levels<T>& levels, double sigma, const Options& options,
                       JobProgress* progress) {
  const std::size_t count = static_cast<std::size_t>(problem.pixelCount());
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return logical ? chooseOn<BinBuild>(problem, values, sigma, options, progress)
                   : chooseOn<U8Build>(problem, values, sigma, options, progress);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    std::vector<std::uint8_t> samples(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = static_cast<std::uint8_t>(values[k] + 128);
    return chooseOn<U8Build>(problem, samples.data(), sigma, options, progress);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    std::vector<std::uint16_t> samples(count);
    for (std::size_t k = 0; k < count; ++k)
      samples[k] = static_cast<std::uint16_t>(values[k] + 32768);
    return chooseOn<U16Build>(problem, samples.data(), sigma, options, progress);
  } else {
    return chooseOn<U16Build>(problem, levels.pixels, sigma, options, progress);
  }
}

// The progress lines, printed by the host's own thread: the core calls its
// hooks on the thread that called it, between candidates and depths.
void flushConsole() {
#if defined(LARCH_HOST_OCTAVE)
  mexEvalString("fflush(stdout);");
#else
  mexEvalString("drawnow;");
#endif
}

void printChoiceStep(const JobStep& step) {
  if (std::strcmp(step.stage, "noise") == 0) mexPrintf("larch_denoise: noise estimated\n");
  else mexPrintf("larch_denoise: Lambda candidate %d of %d solved\n", step.done, step.steps);
  flushConsole();
}

bool readProgress(const mxArray* value) {
  if (mxGetNumberOfElements(value) != 1 || !(mxIsLogical(value) || mxIsDouble(value)))
    fail("PROGRESS must be true or false");
  return mxGetScalar(value) != 0;
}

// Levels to one unit of intensity as scikit-image's img_as_float scales the
// class: the largest value of an integer class, 1 for logical, one grid step
// for floats (which keep their own units).
template <class T>
double levelsPerUnitOf(const Levels<T>& levels, bool logical) {
  if (logical) return 1;
  if constexpr (std::is_floating_point_v<T>) return 1 / levels.step;
  else return static_cast<double>(std::numeric_limits<T>::max());
}

// A Lambda in the image's own units, the deviation it was chosen for (NaN
// when it was not chosen from one) and the rule that chose it.
struct Chosen {
  double lambda = 0;
  double sigma = std::nan("");
  const char* method = "weight";
};

// Lambda for one image (values, of these extents, on levels) by how; value
// is the deviation or the weight in the image's units.
template <class T>
Chosen chooseImage(const T* values, bool logical, const Levels<T>& levels,
                   const std::vector<std::int64_t>& extents, const ArrayArgument& description,
                   const Spacing& spacing, How how, double value, const Options& options,
                   bool progress = false) {
  // The choice ignores the problem's Lambda; its extents and columns count.
  const double anyLambda = 1;
  const Problem problem = admitted(levelsKind<T>(logical), extents, levels.pixels, &anyLambda,
                                   false, description, spacing);
  Chosen chosen;
  if (how == How::weight) {
    chosen.lambda =
        lambdaForWeight(value, levelsPerUnitOf(levels, logical), problem) / levels.step;
    return chosen;
  }
  const double given = how == How::sigma ? value / levels.step : 0;
  if (how == How::sigma && !(given > 0 && std::isfinite(given)))
    fail("sigma over the image's grid step (%g) is not a finite number > 0", levels.step);
  // The lines say what the choice has done; the solve's depths are its own call's.
  JobProgress job(problem, true, how != How::sigma, printChoiceStep);
  const LambdaChoice choice =
      chooseFor<T>(problem, values, logical, levels, given, options, progress ? &job : nullptr);
  chosen.lambda = choice.lambda / levels.step;
  chosen.sigma = choice.sigma * levels.step;
  chosen.method = choice.method;
  return chosen;
}

void printDepth(int done, int depths) {
  mexPrintf("larch_denoise: depth %d of %d\n", done, depths);
  flushConsole();
}

template <class B>
void solveAs(const Problem& problem, typename B::Pixel* out, const Options& options) {
  solveFast<B>(problem, out, options);
}

template <class Pixel, PixelKind Kind>
void solveKind(const Problem& problem, Pixel* out, const Options& options, DataKind data) {
  if (data == DataKind::absolute) {
    if (problem.lambdaMap) solveAs<AbsoluteBuild<Kind, true>>(problem, out, options);
    else solveAs<AbsoluteBuild<Kind, false>>(problem, out, options);
  } else {
    if (problem.lambdaMap) solveAs<Build<Kind, true>>(problem, out, options);
    else solveAs<Build<Kind, false>>(problem, out, options);
  }
}

// The minimiser of one image (on levels, of these extents) into out, of the
// image's class: lambda, in the image's units, is one number or a map of the
// image's extents.
template <class T>
void solveImage(bool logical, const Levels<T>& levels, const std::vector<std::int64_t>& extents,
                std::int64_t pixels, const double* lambda, bool map,
                const ArrayArgument& description, const ArrayArgument& arcWeights,
                const Spacing& spacing, DataKind data,
                const Options& options, T* out) {
  // Lambda on the levels: the map or the number times the grid step (as it
  // is for the absolute term).
  const bool keep = data == DataKind::absolute;
  const double* solverLambda = lambda;
  std::vector<double> scaled;
  double scalar = 0;
  if (map && std::is_floating_point_v<T>) {
    scaled.resize(static_cast<std::size_t>(pixels));
    for (std::size_t k = 0; k < scaled.size(); ++k)
      scaled[k] = keep ? lambda[k] : levels.grid.solverLambda(lambda[k]);
    solverLambda = scaled.data();
  } else if (!map) {
    scalar = *lambda * (keep ? 1.0 : levels.step);
    solverLambda = &scalar;
  }
  const Problem problem = admitted(levelsKind<T>(logical), extents, levels.pixels, solverLambda,
                                   map, description, spacing, arcWeights);
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (logical) solveKind<T, PixelKind::logical>(problem, out, options, data);
    else solveKind<T, PixelKind::u8>(problem, out, options, data);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    solveKind<T, PixelKind::u16>(problem, out, options, data);
  } else {
    std::vector<std::uint16_t> result(static_cast<std::size_t>(pixels));
    solveKind<std::uint16_t, PixelKind::u16>(problem, result.data(), options, data);
    for (std::size_t k = 0; k < result.size(); ++k) out[k] = levels.valueOf(result[k]);
  }
}

// run(k, options) for k = 0 .. count - 1, as many at once as shareThreads
// gives, the calling thread among them. Every run has its
// own k and writes only what is its own; no run is started once one has
// failed, and the first failure in plane order is rethrown, so that a call
// fails as the planes one after another would.
template <class Run>
void sideBySide(int count, std::int64_t planePixels, Options options, const Run& run) {
  const ChannelShare share = shareThreads(options, planePixels, count);
  const int workers = share.workers;
  options.threads = share.each;
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (int k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < count;) {
      try {
        run(k, static_cast<const Options&>(options));
      } catch (...) {
        errors[static_cast<std::size_t>(k)] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer threads than asked: the ones started and this one share the planes.
  }
  work();
  for (std::thread& thread : pool) thread.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// ---- the commands ----

void lambdaCommand(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 6 || nrhs > 8 || nlhs > 3)
    fail("larch_run('lambda', F, NBHD, HOW, VALUE, THREADS[, SPACING[, PROGRESS]])");
  const Shape shape = readShape(prhs[1]);
  const Spacing spacing = readSpacing(nrhs >= 7 ? prhs[6] : nullptr, dimensionsOf(shape));
  const How how = readHow(prhs[3], false);
  const double value = readHowValue(prhs[4], how);
  Options options;
  options.threads = readThreads(prhs[5]);
  const bool progress = nrhs == 8 && readProgress(prhs[7]);
  const ArrayArgument description = describe(prhs[2]);
  const bool logical = mxIsLogical(prhs[1]);
  Chosen chosen;
  {
    HostInterrupt interrupt;
    options.cancel = interrupt.flag();
    visitPixels(prhs[1], [&](const auto* values) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(values)>>;
      const Levels<T> levels(values, shape.pixels);
      chosen = chooseImage(values, logical, levels, shape.extents, description, spacing, how, value,
                           options, progress);
    });
  }
  plhs[0] = mxCreateDoubleScalar(chosen.lambda);
  if (nlhs > 1) plhs[1] = mxCreateDoubleScalar(chosen.sigma);
  if (nlhs > 2) plhs[2] = mxCreateString(chosen.method);
}

void solveCommand(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 6 || nrhs > 9 || nlhs > 1)
    fail("U = larch_run('solve', F, LAMBDA, NBHD, THREADS, PROGRESS[, DATA[, W[, SPACING]]])");
  const DataKind data = nrhs >= 7 ? readData(prhs[6]) : DataKind::square;
  const Shape shape = readShape(prhs[1]);
  const ArrayArgument arcWeights = describeWeights(nrhs >= 8 ? prhs[7] : nullptr, shape.extents.size());
  const Spacing spacing = readSpacing(nrhs == 9 ? prhs[8] : nullptr, dimensionsOf(shape));
  const bool map = readLambda(prhs[2], shape);
  Options options;
  options.threads = readThreads(prhs[4]);
  if (readProgress(prhs[5])) options.progress = printDepth;
  const ArrayArgument description = describe(prhs[3]);
  const double* const lambda = static_cast<const double*>(mxGetData(prhs[2]));

  const bool logical = mxIsLogical(prhs[1]);
  mxArray* const output = mxCreateNumericArray(shape.ndims, shape.dims, mxGetClassID(prhs[1]), mxREAL);
  {
    HostInterrupt interrupt;
    options.cancel = interrupt.flag();
    visitPixels(prhs[1], [&](const auto* values) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(values)>>;
      const Levels<T> levels(values, shape.pixels);
      solveImage(logical, levels, shape.extents, shape.pixels, lambda, map, description, arcWeights,
                 spacing,
                 data, options, static_cast<T*>(mxGetData(output)));
    });
  }
  plhs[0] = output;
}

void planesCommand(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 8 || nrhs > 10 || nlhs > 3)
    fail("[U, LAMBDA, SIGMA] = larch_run('planes', F, LAMBDA, NBHD, HOW, VALUE, THREADS, DATA[, W[, "
         "SPACING]])");
  const Shape shape = readShape(prhs[1]);
  if (shape.ndims != 3) fail("'planes' takes an M x N x S image");
  const std::vector<std::int64_t> extents{shape.extents[0], shape.extents[1]};
  const std::int64_t pixels = extents[0] * extents[1];
  const int count = static_cast<int>(shape.extents[2]);
  const How how = readHow(prhs[4], true);
  const bool map = how == How::given && readLambda(prhs[2], shape);
  const double* const given =
      how == How::given ? static_cast<const double*>(mxGetData(prhs[2])) : nullptr;
  const double value = how == How::given ? 0 : readHowValue(prhs[5], how);
  Options options;
  options.threads = readThreads(prhs[6]);
  const DataKind data = readData(prhs[7]);
  const ArrayArgument description = describe(prhs[3]);
  const ArrayArgument arcWeights = describeWeights(nrhs >= 9 ? prhs[8] : nullptr, extents.size());
  const Spacing spacing = readSpacing(nrhs == 10 ? prhs[9] : nullptr, 2);

  const bool logical = mxIsLogical(prhs[1]);
  mxArray* const output = mxCreateNumericArray(shape.ndims, shape.dims, mxGetClassID(prhs[1]), mxREAL);
  std::vector<Chosen> chosen(static_cast<std::size_t>(count));
  {
    HostInterrupt interrupt;
    options.cancel = interrupt.flag();
    visitPixels(prhs[1], [&](const auto* values) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(values)>>;
      T* const out = static_cast<T*>(mxGetData(output));
      sideBySide(count, pixels, options, [&](int k, const Options& own) {
        const T* const plane = values + k * pixels;
        const Levels<T> levels(plane, pixels);
        Chosen& mine = chosen[static_cast<std::size_t>(k)];
        const double* lambda = map ? given + k * pixels : given;
        if (how == How::given) {
          mine.lambda = map ? std::nan("") : *given;
          mine.sigma = std::nan("");
        } else {
          mine = chooseImage(plane, logical, levels, extents, description, spacing, how, value, own);
          lambda = &mine.lambda;
        }
        solveImage(logical, levels, extents, pixels, lambda, map, description, arcWeights, spacing,
                   data, own,
                   out + k * pixels);
      });
    });
  }
  plhs[0] = output;
  for (int r = 1; r < nlhs; ++r) {
    plhs[r] = mxCreateDoubleMatrix(1, static_cast<mwSize>(count), mxREAL);
    double* const row = mxGetPr(plhs[r]);
    for (int k = 0; k < count; ++k)
      row[k] = r == 1 ? chosen[static_cast<std::size_t>(k)].lambda : chosen[static_cast<std::size_t>(k)].sigma;
  }
}
}  // namespace
}  // namespace larch

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs,
                                                                   const mxArray* prhs[]) {
  using namespace larch;
  // The host's error call is made outside the handlers: Octave's throws, and
  // the handler for standard exceptions would otherwise catch it.
  Failure failure{};
  const char* id = "larch:denoise";
  bool interrupted = false;
  try {
    char command[8] = "";
    if (nrhs < 1 || !mxIsChar(prhs[0]) || mxGetString(prhs[0], command, sizeof command) != 0)
      fail("the first argument must be 'lambda', 'solve' or 'planes'");
    if (std::strcmp(command, "lambda") == 0) lambdaCommand(nlhs, plhs, nrhs, prhs);
    else if (std::strcmp(command, "solve") == 0) solveCommand(nlhs, plhs, nrhs, prhs);
    else if (std::strcmp(command, "planes") == 0) planesCommand(nlhs, plhs, nrhs, prhs);
    else fail("the first argument must be 'lambda', 'solve' or 'planes'");
    return;
  } catch (const Cancelled&) {
    // Stopped by the host's interrupt, with everything released: the host
    // answers it as it answers an interrupt of its own code.
    interrupted = true;
  } catch (const Failure& caught) {
    failure = caught;
  } catch (const OutOfMemory& caught) {
    id = "larch:outOfMemory";
    // One line: the failure text without its line end, then the sizes.
    const char* what = caught.what();
    int length = static_cast<int>(std::strlen(what));
    while (length > 0 && what[length - 1] == '\n') --length;
    std::snprintf(failure.text, sizeof failure.text,
                  "out of memory: %.*s Graph has %d nodes and %d arcs, and needs %lld bytes of memory.",
                  length, what, caught.nodeCount, caught.arcCount,
                  static_cast<long long>(caught.graphBytes()));
  } catch (const std::bad_alloc&) {
    id = "larch:outOfMemory";
    std::snprintf(failure.text, sizeof failure.text, "out of memory");
  } catch (const std::exception& caught) {
    std::snprintf(failure.text, sizeof failure.text, "%s", caught.what());
  }
  if (interrupted) {
    HostInterrupt::handBack();
    return;
  }
  mexErrMsgIdAndTxt(id, "%s", failure.text);
}
