// The extension module larch._larch: numpy arrays handed to the core's
// host-free solve(). The Python layer (larch_tvl2/__init__.py) checks the
// arguments and brings every image into the form taken here: a private,
// Fortran-ordered copy, so that numpy's axis 0 is the core's first extent and
// nobody else can write to the pixels while the solver reads them without the
// interpreter lock. The arguments are judged by the core's front door
// (solver/arguments.h), whose refusals become ValueError with the plug-ins'
// message; the checks here are only of the array forms this module takes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "lambda/choose.h"
#include "lambda/noise.h"
#include "network/bounds.h"
#include "network/neighborhoods.h"
#include "network/pool.h"
#include "network/builds.h"
#include "network/description.h"
#include "network/spacing.h"
#include "network/transpose.h"
#include "solver/arguments.h"
#include "solver/console.h"
#include "solver/fast.h"
#include "solver/solve.h"

namespace py = pybind11;

namespace {

using ColumnTuple = std::tuple<double, std::int32_t, std::int32_t, std::int32_t>;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Runs work(report) without the interpreter lock, so that a signal reaches
// Python while it runs. Python runs its signal handlers only on the main
// thread and only when that thread asks, so the work goes to a thread of its
// own and the calling thread asks: it waits for the work, and every
// kSignalLook takes the lock and lets the handlers run. A handler that raises
// (SIGINT's KeyboardInterrupt) sets cancel, which the core polls; the work is
// waited for, and the handler's exception is raised instead of its result.
// work must catch its own exceptions. When no thread can be started, it runs
// on the calling thread, not to be interrupted.
//
// Off the main thread no handler runs, so stop, when not None, is asked as
// well: a callable that returns true once the call should end (the main
// thread's interrupt, for the calls it waits for on other threads); it
// cancels the work as a signal does, and raises KeyboardInterrupt.
//
// progress, when not None, is called as progress(stage, fraction) with every
// step the work reports through report (a JobProgress::Report, empty when
// progress is None), in order, on the calling thread with the lock held: the
// steps wait in a queue for it. A call that raises cancels the work as a
// signal does, and its exception is raised.
constexpr std::chrono::milliseconds kSignalLook{20};

template <class Work>
void runInterruptible(std::atomic<bool>& cancel, const Work& work, const py::object& stop,
                      const py::object& progress = py::none()) {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;               // under mutex
  std::vector<larch::JobStep> steps;  // under mutex: reported, not yet handed to progress
  larch::JobProgress::Report report;
  if (!progress.is_none())
    report = [&](const larch::JobStep& step) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(step);
      }
      wake.notify_one();
    };
  // Hands the queued steps to progress; false when it raised.
  auto deliver = [&] {
    std::vector<larch::JobStep> due;
    {
      // The work never waits for the interpreter lock, so holding it here is safe.
      std::lock_guard<std::mutex> lock(mutex);
      due.swap(steps);
    }
    for (const larch::JobStep& step : due) {
      PyObject* result = PyObject_CallFunction(progress.ptr(), "sd", step.stage, step.fraction);
      if (!result) return false;
      Py_DECREF(result);
    }
    return true;
  };
  std::thread worker;
  bool alone = false;  // no thread: the work ran here
  {
    py::gil_scoped_release unlocked;
    try {
      worker = std::thread([&] {
        work(report);
        {
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
        }
        wake.notify_one();
      });
    } catch (const std::system_error&) {
      work(report);
      alone = true;
    }
  }
  if (alone) {
    if (report && !deliver()) throw py::error_already_set();
    return;
  }
  for (;;) {
    bool over;
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, kSignalLook, [&] { return done || !steps.empty(); });
      over = done;
    }
    // Once the work is over, the steps it left are handed on before returning.
    const bool delivered = !report || deliver();
    if (over && delivered) break;
    const bool signalled = delivered && PyErr_CheckSignals() != 0;
    if (!delivered || signalled || (!stop.is_none() && py::bool_(stop()))) {
      if (delivered && !signalled)
        PyErr_SetString(PyExc_KeyboardInterrupt, "stopped with the call that waited for it");
      cancel.store(true, std::memory_order_relaxed);
      {
        py::gil_scoped_release unlocked;
        worker.join();
      }
      throw py::error_already_set();
    }
  }
  py::gil_scoped_release unlocked;
  worker.join();
}

py::dict statsDict(const larch::Stats& s, double generalInitSeconds) {
  py::dict d;
  d["pushes"] = s.pushes;
  d["relabels"] = s.relabels;
  d["gaps"] = s.gaps;
  d["gap_nodes"] = s.gapNodes;
  d["updates"] = s.updates;
  d["node_count"] = s.nodeCount;
  d["arc_count"] = s.arcCount;
  d["min_level"] = s.minLevel;
  d["max_level"] = s.maxLevel;
  d["constant"] = s.constant;
  d["threads"] = s.threads;
  d["prepare_seconds"] = s.prepareSeconds;
  d["general_init_seconds"] = generalInitSeconds;
  d["solve_seconds"] = s.solveSeconds;
  return d;
}

std::vector<std::int64_t> extentsOf(const py::array& a) {
  return std::vector<std::int64_t>(a.shape(), a.shape() + a.ndim());
}

// The image rules of the core for a shape alone: ValueError with the
// plug-ins' message. Nothing of the pixels is read.
void checkShape(const std::vector<std::int64_t>& extents) {
  if (const std::optional<larch::Refusal> refused = larch::refuseImageShape(extents))
    raise(PyExc_ValueError, refused->message);
}

// A Fortran-ordered array of the kind's pixels, of a shape the core takes.
template <class B>
void checkImage(const py::array& image) {
  checkShape(extentsOf(image));
  if (!(image.flags() & py::array::f_style)) raise(PyExc_ValueError, "image must be Fortran-ordered");
  if (image.itemsize() != sizeof(typename B::Pixel))
    raise(PyExc_TypeError, "image has the wrong item size");
}

// The spacing along the core's extents, checked for the problem's dimensions,
// given to its columns.
void spaced(larch::Problem& problem, const larch::Spacing& spacing) {
  const int dimensions = problem.slices > 1 ? 3 : 2;
  std::string message = larch::spacingProblem(spacing.data(), std::size_t(dimensions), dimensions, "spacing");
  if (message.empty()) message = larch::applySpacing(problem, spacing, "spacing");
  if (!message.empty()) raise(PyExc_ValueError, message);
}

// The description in the plug-ins' matrix form, so that the core applies
// every rule of theirs to it.
std::vector<double> descriptionValues(const std::vector<ColumnTuple>& columns, bool volume) {
  std::vector<double> values;
  for (const ColumnTuple& c : columns) {
    values.insert(values.end(), {1.0, std::get<0>(c), double(std::get<1>(c)), double(std::get<2>(c))});
    if (volume) values.push_back(double(std::get<3>(c)));
    else if (std::get<3>(c) != 0) raise(PyExc_ValueError, "neighborhood: a 2-D image has no third axis");
  }
  return values;
}

// The core's front door for an image, Lambda (lam, or the map when given),
// columns and per-arc weights (when given: the core's extents, then one per
// column): the Problem, or ValueError with the plug-ins' message, or the
// core's for the weights after the argument's name. The console text of the
// checks goes to console.
template <class B>
larch::Problem admitted(const py::array& image, const double& lambda, const py::array* map,
                        const std::vector<ColumnTuple>& columns, const larch::Spacing& spacing,
                        std::vector<double>& values, const larch::ConsoleSink& console,
                        const py::array* arcWeights = nullptr) {
  larch::CallArguments call;
  call.imageKind = B::kind;
  call.image.extents = extentsOf(image);
  call.image.values = image.data();
  if (map) {
    call.lambda.extents = extentsOf(*map);
    call.lambda.values = map->data();
  } else {
    call.lambda.extents = {1, 1};
    call.lambda.values = &lambda;
  }
  const bool volume = image.ndim() == 3;
  values = descriptionValues(columns, volume);
  call.description.extents = {volume ? 5 : 4, static_cast<std::int64_t>(columns.size())};
  call.description.values = values.data();
  if (arcWeights) {
    call.arcWeights.extents = extentsOf(*arcWeights);
    call.arcWeights.values = arcWeights->data();
  }
  larch::Admission admission = larch::admit(B::kind, B::lambdaMap, call, console);
  if (admission.refusal)
    raise(PyExc_ValueError, admission.refusal->argument == larch::Argument::arcWeights
                                ? std::string("arc_weights: ") + admission.refusal->message
                                : std::string(admission.refusal->message));
  spaced(admission.problem, spacing);
  return std::move(admission.problem);
}

// The core's automatic Lambda for a Fortran-ordered image of B's pixels:
// (sigma, Lambda, method). It solves three candidates, so the interpreter
// lock is let go as for a solve.
template <class B>
py::tuple chooseAs(const py::array& image, const std::vector<ColumnTuple>& columns,
                   const larch::Spacing& spacing, double sigma, int threads,
                   const py::object& stop, const py::object& progress) {
  checkImage<B>(image);
  std::vector<double> values;
  const double anyLambda = 1;  // chosen here; the columns and extents are what is checked
  larch::Problem problem = admitted<B>(image, anyLambda, nullptr, columns, spacing, values, {});
  // The core takes sigma <= 0 for "estimate it"; a bad value given must not
  // turn into an estimate silently.
  if (sigma != 0 && !(sigma > 0 && std::isfinite(sigma)))
    raise(PyExc_ValueError, "sigma must be a positive finite number");
  // The rule's Lambda falls as the deviation grows and vanishes without a
  // weighted arc; either way the candidates would reach the solver with a
  // Lambda it refuses, under a name the caller never gave.
  if (!(larch::leastCandidateLambda(problem, 1.0, B::kind) > 0))
    raise(PyExc_ValueError, "lam='auto' needs a neighborhood with an arc of positive weight: "
                            "give lam for this one");
  if (sigma > 0 && larch::checkLambdaRange(larch::leastCandidateLambda(problem, sigma, B::kind))) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "sigma is too large for this image: the Lambda chosen from it would lie below "
                  "%g (as the solver takes it), the least the solver can solve exactly",
                  larch::kMinLambda);
    raise(PyExc_ValueError, text);
  }
  std::atomic<bool> cancel{false};
  larch::Options options;
  options.threads = threads;
  options.cancel = &cancel;
  larch::LambdaChoice choice;
  std::string failure;
  PyObject* failureType = nullptr;
  runInterruptible(cancel, [&](const larch::JobProgress::Report& report) {
    try {
      larch::JobProgress job(problem, true, sigma == 0, report);
      choice = larch::chooseLambda<B>(problem, sigma, options, larch::kSurePixels,
                                      report ? &job : nullptr);
    } catch (const larch::Cancelled&) {
    } catch (const std::bad_alloc&) {
      failure = "Cannot allocate the memory to choose Lambda.";
      failureType = PyExc_MemoryError;
    } catch (const std::exception& e) {
      failure = std::string("choosing Lambda: ") + e.what();
      failureType = PyExc_RuntimeError;
    }
  }, stop, progress);
  if (failureType) raise(failureType, failure);
  return py::make_tuple(choice.sigma, choice.lambda, std::string(choice.method));
}

template <class B>
double noiseAs(const py::array& image) {
  checkImage<B>(image);
  larch::Problem problem;
  problem.rows = static_cast<std::int32_t>(image.shape(0));
  problem.cols = static_cast<std::int32_t>(image.shape(1));
  problem.slices = image.ndim() == 3 ? static_cast<std::int32_t>(image.shape(2)) : 1;
  const auto* pixels = static_cast<const typename B::Pixel*>(image.data());
  double sigma = 0;
  bool outOfMemory = false;
  {
    py::gil_scoped_release unlocked;
    try {
      sigma = larch::estimateNoise(pixels, problem.rows, problem.cols, problem.slices);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  if (outOfMemory) raise(PyExc_MemoryError, "Cannot allocate the noise estimate's histogram.");
  return sigma;
}

template <class B>
py::tuple solveAs(const py::array& image, double lambda, const py::object& lambdaMap,
                  const std::vector<ColumnTuple>& columns, const larch::Spacing& spacing,
                  int threads, const py::object& write, const py::object& stop,
                  const py::object& arcWeights, const py::object& progress, bool chosen,
                  bool estimated) {
  using Pixel = typename B::Pixel;
  checkImage<B>(image);
  // The plug-ins' console, to write (sys.stdout.write) when given; only
  // called while this thread holds the interpreter lock.
  const larch::ConsoleSink console = [&write](const std::string& text) {
    if (!write.is_none()) write(text);
  };
  larch::show(console, larch::bannerText(B::model));
  py::array_t<double, py::array::f_style> map;
  if constexpr (B::lambdaMap) {
    map = lambdaMap.cast<py::array_t<double, py::array::f_style>>();
    if (!(map.flags() & py::array::f_style)) raise(PyExc_ValueError, "lam must be Fortran-ordered");
  }
  py::array_t<double, py::array::f_style> weights;
  if (!arcWeights.is_none()) {
    weights = arcWeights.cast<py::array_t<double, py::array::f_style>>();
    if (!(weights.flags() & py::array::f_style))
      raise(PyExc_ValueError, "arc_weights must be Fortran-ordered");
  }
  std::vector<double> values;
  larch::Problem problem = admitted<B>(image, lambda, B::lambdaMap ? &map : nullptr, columns, spacing,
                                       values, console, arcWeights.is_none() ? nullptr : &weights);

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
  py::array_t<Pixel, py::array::f_style> out(shape);
  const double generalInit =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Pixel* const outData = out.mutable_data();

  std::atomic<bool> cancel{false};
  larch::Options options;
  options.threads = threads;
  options.cancel = &cancel;
  larch::Stats stats;
  std::string failure;
  PyObject* failureType = nullptr;
  runInterruptible(cancel, [&](const larch::JobProgress::Report& report) {
    try {
      // The job's fraction goes on from where its choice of Lambda left it.
      larch::JobProgress job(problem, chosen, estimated, report);
      larch::Options own = options;
      if (report) own.progress = job.depthHook();
      stats = larch::solveFast<B>(problem, outData, own);
      job.finish();
    } catch (const larch::Cancelled&) {
    } catch (const larch::OutOfMemory& e) {
      failure = larch::outOfMemoryText(e);
      failureType = PyExc_MemoryError;
    } catch (const std::bad_alloc&) {
      failure = "Cannot allocate the solver's memory.";
      failureType = PyExc_MemoryError;
    } catch (const std::exception& e) {
      failure = std::string("lam: ") + e.what();
      failureType = PyExc_ValueError;
    }
  }, stop, progress);
  if (failureType) {
    larch::show(console, larch::runTimeErrorText(failure));
    // An exception's message is one line: the text's line breaks become spaces.
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    std::replace(failure.begin(), failure.end(), '\n', ' ');
    raise(failureType, failure);
  }
  larch::show(console, stats.constant ? std::string(larch::kOutputIsInput)
                                      : larch::reportText(stats, generalInit));
  return py::make_tuple(std::move(out), statsDict(stats, generalInit));
}

// Between numpy's C order, (rows, cols) or (planes, rows, cols), and the
// core's Fortran-ordered (rows, cols) or (rows, cols, planes), for pixels of
// one or two bytes: one copy, by tiles, on `threads` threads once the image
// is large enough to pay for starting them. The interpreter lock is held:
// the caller's array is read while nobody else can write it.
template <class T>
py::array reordered(const py::array& in, bool toCore, int threads) {
  const bool volume = in.ndim() == 3;
  const py::ssize_t planes = volume ? in.shape(toCore ? 0 : 2) : 1;
  const py::ssize_t rows = in.shape(toCore ? (volume ? 1 : 0) : 0);
  const py::ssize_t cols = in.shape(toCore ? (volume ? 2 : 1) : 1);
  const py::ssize_t size = static_cast<py::ssize_t>(sizeof(T));
  std::vector<py::ssize_t> shape, strides;
  if (toCore) {
    shape = {rows, cols};
    strides = {size, size * rows};
    if (volume) shape.push_back(planes), strides.push_back(size * rows * cols);
  } else {
    shape = {rows, cols};
    strides = {size * cols, size};
    if (volume) {
      shape.insert(shape.begin(), planes);
      strides.insert(strides.begin(), size * rows * cols);
    }
  }
  py::array out(in.dtype(), shape, strides);
  const std::int64_t count = std::int64_t{rows} * cols * planes;
  larch::Options options;
  options.threads = threads;
  larch::Pool pool(count >= (std::int64_t{1} << 20) ? larch::threadsFor(options, count) : 1);
  const T* from = static_cast<const T*>(in.data());
  T* to = static_cast<T*>(out.mutable_data());
  // To the core each plane's rows x cols matrix stored by rows becomes one
  // stored by columns; back, the cols x rows one stored by rows does.
  if (toCore) larch::transposePlanes(from, to, rows, cols, planes, pool);
  else larch::transposePlanes(from, to, cols, rows, planes, pool);
  return out;
}

py::array reorder(const py::array& in, bool toCore, int threads) {
  const auto flags = toCore ? py::array::c_style : py::array::f_style;
  if ((in.ndim() != 2 && in.ndim() != 3) || !(in.flags() & flags) ||
      (in.itemsize() != 1 && in.itemsize() != 2))
    raise(PyExc_ValueError, toCore ? "the image must be a C-ordered 2-D or 3-D array of 1 or 2 bytes a pixel"
                                   : "the image must be a Fortran-ordered 2-D or 3-D array of 1 or 2 bytes a pixel");
  return in.itemsize() == 1 ? reordered<std::uint8_t>(in, toCore, threads)
                            : reordered<std::uint16_t>(in, toCore, threads);
}

// A kind's name in this module's calls.
larch::PixelKind kindOf(const std::string& kind) {
  if (kind == "bool") return larch::PixelKind::logical;
  if (kind == "uint8") return larch::PixelKind::u8;
  if (kind == "uint16") return larch::PixelKind::u16;
  raise(PyExc_ValueError, "kind must be 'bool', 'uint8' or 'uint16'");
}

}  // namespace

PYBIND11_MODULE(_larch, m) {
  m.doc() = "The exact TV_L2 solver of Larch for Fortran-ordered numpy arrays (internal).";

  m.attr("__version__") = larch::versionText();

  m.def(
      "solve",
      [](const std::string& kind, const py::array& image, double lambda, const py::object& lambdaMap,
         const std::vector<ColumnTuple>& columns, int threads,
         const py::object& write, const py::object& stop, const std::string& data,
         const py::object& arcWeights, const larch::Spacing& spacing, const py::object& progress,
         bool chosen, bool estimated) -> py::tuple {
        if (data != "l2" && data != "l1") raise(PyExc_ValueError, "data must be 'l2' or 'l1'");
        const larch::DataKind term = data == "l1" ? larch::DataKind::absolute : larch::DataKind::square;
        return larch::withBuild(kindOf(kind), !lambdaMap.is_none(), term, [&](auto build) {
          return solveAs<decltype(build)>(image, lambda, lambdaMap, columns, spacing, threads, write,
                                          stop, arcWeights, progress, chosen, estimated);
        });
      },
      py::arg("kind"), py::arg("image"), py::arg("lam"), py::arg("lam_map"), py::arg("columns"),
      py::arg("threads"), py::arg("write") = py::none(),
      py::arg("stop") = py::none(), py::arg("data") = "l2", py::arg("arc_weights") = py::none(),
      py::arg("spacing") = larch::Spacing{{1.0, 1.0, 1.0}}, py::arg("progress") = py::none(),
      py::arg("chosen") = false, py::arg("estimated") = false,
      "Solves a Fortran-ordered image of the kind's pixels: (output, counters). write, when\n"
      "given, is called with the plug-ins' console text; stop, when given, is asked every 20 ms\n"
      "whether to stop (KeyboardInterrupt). Arguments the plug-ins would refuse raise\n"
      "ValueError with their message. data is 'l2' (Lambda (u - f)^2) or 'l1' (Lambda |u - f|).\n"
      "arc_weights, when given: a Fortran-ordered float64 array of the image's shape and one\n"
      "more axis, one plane per column, each arc's weight in place of its column's. spacing:\n"
      "the steps along the image's extents (network/spacing.h). progress, when given, is\n"
      "called as progress('solve', fraction) after each depth, on this thread, the fraction\n"
      "of a job whose Lambda was chosen first (chosen, and estimated: from an estimated\n"
      "deviation) by choose_lambda; it ends at 1.");

  m.def(
      "to_core_order", [](const py::array& image, int threads) { return reorder(image, true, threads); },
      py::arg("image"), py::arg("threads"),
      "A C-ordered (rows, cols) or (planes, rows, cols) image of 1- or 2-byte pixels, copied "
      "Fortran-ordered as (rows, cols) or (rows, cols, planes).");
  m.def(
      "from_core_order", [](const py::array& image, int threads) { return reorder(image, false, threads); },
      py::arg("image"), py::arg("threads"), "The way back from to_core_order, C-ordered.");
  m.def(
      "check_shape",
      [](const std::vector<std::int64_t>& shape) { checkShape(shape); }, py::arg("shape"),
      "Raises ValueError with the plug-ins' message when an image of this shape is refused.");

  m.def(
      "check_columns",
      [](const std::vector<std::int64_t>& shape, const std::vector<ColumnTuple>& columns) {
        checkShape(shape);
        larch::Problem problem;
        problem.rows = static_cast<std::int32_t>(shape[0]);
        problem.cols = static_cast<std::int32_t>(shape[1]);
        problem.slices = shape.size() == 3 ? static_cast<std::int32_t>(shape[2]) : 1;
        for (const ColumnTuple& c : columns)
          problem.columns.push_back({std::get<0>(c), std::get<1>(c), std::get<2>(c), std::get<3>(c)});
        if (const char* message = larch::checkColumns(problem)) raise(PyExc_ValueError, message);
      },
      py::arg("shape"), py::arg("columns"),
      "Raises ValueError with the plug-ins' message when the columns (weight, d0, d1, d2) are\n"
      "refused for an image of this shape: their count, weights, pairing and arc count.");

  m.def(
      "check_spacing",
      [](const std::vector<double>& values, int dimensions) {
        const std::string message =
            larch::spacingProblem(values.data(), values.size(), dimensions, "spacing");
        if (!message.empty()) raise(PyExc_ValueError, message);
      },
      py::arg("values"), py::arg("dimensions"),
      "Raises ValueError when values are no spacing for an image of this many axes.");

  m.def(
      "feature_lambda",
      [](const std::vector<std::int64_t>& shape, const std::vector<ColumnTuple>& columns,
         const larch::Spacing& spacing, double radius) {
        larch::Problem problem;
        problem.rows = static_cast<std::int32_t>(shape.at(0));
        problem.cols = static_cast<std::int32_t>(shape.at(1));
        problem.slices = shape.size() == 3 ? static_cast<std::int32_t>(shape[2]) : 1;
        for (const ColumnTuple& c : columns)
          problem.columns.push_back({std::get<0>(c), std::get<1>(c), std::get<2>(c), std::get<3>(c)});
        if (const char* message = larch::checkColumns(problem)) raise(PyExc_ValueError, message);
        spaced(problem, spacing);
        const std::string message = larch::featureSizeProblem(problem, radius, "feature_size");
        if (!message.empty()) raise(PyExc_ValueError, message);
        return larch::featureLambda(problem, radius);
      },
      py::arg("shape"), py::arg("columns"), py::arg("spacing"), py::arg("radius"),
      "TV-L1's Lambda that removes a disc (a ball) of radius below radius pixels, for an\n"
      "image of this shape (the core's extents), the columns and the spacing.");

  m.def(
      "choose_lambda",
      [](const std::string& kind, const py::array& image, const std::vector<ColumnTuple>& columns,
         double sigma, int threads, const py::object& stop, const larch::Spacing& spacing,
         const py::object& progress) -> py::tuple {
        return larch::withBuild(kindOf(kind), false, [&](auto build) {
          return chooseAs<decltype(build)>(image, columns, spacing, sigma, threads, stop, progress);
        });
      },
      py::arg("kind"), py::arg("image"), py::arg("columns"), py::arg("sigma"), py::arg("threads"),
      py::arg("stop") = py::none(), py::arg("spacing") = larch::Spacing{{1.0, 1.0, 1.0}},
      py::arg("progress") = py::none(),
      "The core's automatic Lambda for a Fortran-ordered image of the kind's pixels:\n"
      "(sigma, Lambda, method), sigma and Lambda in the pixels' levels. sigma 0 estimates\n"
      "the noise deviation from the image. progress, when given, is called as\n"
      "progress(stage, fraction) after the noise estimate ('noise') and each candidate\n"
      "('sure'), on this thread, with the fraction of the job of which solve() is the rest.");

  m.def(
      "estimate_noise",
      [](const std::string& kind, const py::array& image) -> double {
        // 1-bit images are estimated on their bytes, as 8-bit ones.
        const larch::PixelKind pixels = kindOf(kind);
        return larch::withBuild(pixels == larch::PixelKind::logical ? larch::PixelKind::u8 : pixels,
                                false, [&](auto build) { return noiseAs<decltype(build)>(image); });
      },
      py::arg("kind"), py::arg("image"),
      "The core's estimate of the deviation of white noise, in the pixels' levels.");

  m.def(
      "lambda_from_weight",
      [](double weight, double levelsPerUnit) {
        if (!(weight > 0 && std::isfinite(weight)) || !(levelsPerUnit > 0 && std::isfinite(levelsPerUnit)))
          raise(PyExc_ValueError, "weight and levels_per_unit must be positive finite numbers");
        return larch::lambdaFromWeight(weight, levelsPerUnit);
      },
      py::arg("weight"), py::arg("levels_per_unit"),
      "The core's Lambda on grey levels (levels_per_unit of them to an intensity of 1) for\n"
      "scikit-image's TV weight.");

  m.def(
      "lambda_for_weight",
      [](double weight, double levelsPerUnit, const std::vector<ColumnTuple>& columns,
         bool volume, const larch::Spacing& spacing) {
        if (!(weight > 0 && std::isfinite(weight)) ||
            !(levelsPerUnit > 0 && std::isfinite(levelsPerUnit)))
          raise(PyExc_ValueError, "weight and levels_per_unit must be positive finite numbers");
        larch::Problem problem;
        problem.slices = volume ? 2 : 1;
        for (const ColumnTuple& c : columns)
          problem.columns.push_back(
              {std::get<0>(c), std::get<1>(c), std::get<2>(c), std::get<3>(c)});
        spaced(problem, spacing);
        return larch::lambdaForWeight(weight, levelsPerUnit, problem);
      },
      py::arg("weight"), py::arg("levels_per_unit"), py::arg("columns"), py::arg("volume"),
      py::arg("spacing") = larch::Spacing{{1.0, 1.0, 1.0}},
      "The core's Lambda for scikit-image's TV weight on the columns' TV, scaled so that a\n"
      "step across an axis costs 1 (the tool's --weight).");

  m.def(
      "levels_per_unit",
      [](const std::string& kind) { return larch::levelsPerUnit(kindOf(kind)); },
      py::arg("kind"), "Grey levels to an intensity of 1 for the kind's pixels (1, 255, 65535).");

  m.def(
      "neighborhood",
      [](int connectivity) {
        const larch::Neighborhood n = larch::neighborhood(connectivity);
        std::vector<ColumnTuple> columns;
        for (int k = 0; k < n.columns; ++k) {
          const double* c = n.values.data() + static_cast<std::size_t>(k) * n.rows;
          columns.emplace_back(c[1], static_cast<std::int32_t>(c[2]), static_cast<std::int32_t>(c[3]),
                               n.rows == 5 ? static_cast<std::int32_t>(c[4]) : 0);
        }
        return py::make_tuple(n.rows == 5 ? 3 : n.rows == 4 ? 2 : 0, columns);
      },
      py::arg("connectivity"),
      "The preset of 4, 8, 6 or 26 neighbours: (dimensions, [(weight, d0, d1, d2), ...]).");

  m.def(
      "banner_text",
      [](const std::string& kind) { return larch::bannerText(kindOf(kind)); },
      py::arg("kind"), "The plug-ins' banner for the kind's model.");

  m.def(
      "default_threads",
      [](std::int64_t pixels) { return larch::threadsFor(larch::Options{}, pixels); },
      py::arg("pixels"), "The solver threads a run of this many pixels takes by default.");

  m.def(
      "share_threads",
      [](int threads, std::int64_t planePixels, int count) {
        larch::Options options;
        options.threads = threads;
        const larch::ChannelShare share = larch::shareThreads(options, planePixels, count);
        return py::make_tuple(share.workers, share.each);
      },
      py::arg("threads"), py::arg("plane_pixels"), py::arg("count"),
      "(channels at once, threads of each) for count channels of this many pixels side by side.");
}
