// The extension module larch._larch: numpy arrays handed to the core's
// host-free solve(). The Python layer (larch/__init__.py) checks the
// arguments and brings every image into the form taken here: a private,
// Fortran-ordered copy, so that numpy's axis 0 is the core's first extent and
// nobody else can write to the pixels while the solver reads them without the
// interpreter lock. The checks here repeat only what keeps the core's reads
// inside its arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "lambda/choose.h"
#include "lambda/noise.h"
#include "network/bounds.h"
#include "network/neighborhoods.h"
#include "network/builds.h"
#include "solver/solve.h"

namespace py = pybind11;

namespace {

using ColumnTuple = std::tuple<double, std::int32_t, std::int32_t, std::int32_t>;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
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

larch::Stats statsFrom(const py::dict& d) {
  larch::Stats s;
  s.pushes = d["pushes"].cast<long>();
  s.relabels = d["relabels"].cast<long>();
  s.gaps = d["gaps"].cast<long>();
  s.gapNodes = d["gap_nodes"].cast<long>();
  s.updates = d["updates"].cast<std::int32_t>();
  s.prepareSeconds = d["prepare_seconds"].cast<double>();
  s.solveSeconds = d["solve_seconds"].cast<double>();
  return s;
}

// The extents of a Fortran-ordered array of 2 or 3 dimensions, as the core
// counts them; every extent at least 1 and the node count within 32 bits.
void readExtents(const py::array& a, larch::Problem& problem) {
  if (a.ndim() != 2 && a.ndim() != 3) raise(PyExc_ValueError, "image must be 2-D or 3-D");
  if (!(a.flags() & py::array::f_style)) raise(PyExc_ValueError, "image must be Fortran-ordered");
  std::int64_t total = 1;
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    if (a.shape(k) < 1) raise(PyExc_ValueError, "image must not be empty");
    total *= a.shape(k);
    if (total > std::numeric_limits<std::int32_t>::max() - 2)
      raise(PyExc_ValueError, "image has too many pixels (at most 2147483645)");
  }
  problem.rows = static_cast<std::int32_t>(a.shape(0));
  problem.cols = static_cast<std::int32_t>(a.shape(1));
  problem.slices = a.ndim() == 3 ? static_cast<std::int32_t>(a.shape(2)) : 1;
}

std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The description in the plug-ins' matrix form, so that the one reader of
// the core applies every rule of theirs.
void readColumns(const std::vector<ColumnTuple>& columns, larch::Problem& problem) {
  const bool volume = problem.slices != 1;
  const std::int32_t rows = volume ? 5 : 4;
  if (columns.size() > 32)
    raise(PyExc_ValueError, "neighborhood has more than 32 offsets");
  std::vector<double> values;
  for (const ColumnTuple& c : columns) {
    values.insert(values.end(), {1.0, std::get<0>(c), double(std::get<1>(c)), double(std::get<2>(c))});
    if (volume) values.push_back(double(std::get<3>(c)));
    else if (std::get<3>(c) != 0) raise(PyExc_ValueError, "neighborhood: a 2-D image has no third axis");
  }
  if (const char* message = larch::readDescription(values.data(), rows,
                                                   static_cast<std::int32_t>(columns.size()), problem))
    raise(PyExc_ValueError, std::string("neighborhood: ") + message);
}

// The core's automatic Lambda for a Fortran-ordered image of B's pixels:
// (sigma, Lambda, method). It solves three candidates, so the interpreter
// lock is let go as for a solve.
template <class B>
py::tuple chooseAs(const py::array& image, const std::vector<ColumnTuple>& columns, double sigma,
                   int threads) {
  larch::Problem problem;
  readExtents(image, problem);
  if (image.itemsize() != sizeof(typename B::Pixel))
    raise(PyExc_TypeError, "image has the wrong item size");
  problem.pixels = image.data();
  readColumns(columns, problem);
  // The core takes sigma <= 0 for "estimate it"; a bad value given must not
  // turn into an estimate silently.
  if (sigma != 0 && !(sigma > 0 && std::isfinite(sigma)))
    raise(PyExc_ValueError, "sigma must be a positive finite number");
  larch::Options options;
  options.threads = threads;
  larch::LambdaChoice choice;
  std::string failure;
  PyObject* failureType = nullptr;
  {
    py::gil_scoped_release unlocked;
    try {
      choice = larch::chooseLambda<B>(problem, sigma, options);
    } catch (const std::bad_alloc&) {
      failure = "Cannot allocate the memory to choose Lambda.";
      failureType = PyExc_MemoryError;
    } catch (const std::exception& e) {
      failure = std::string("choosing Lambda: ") + e.what();
      failureType = PyExc_RuntimeError;
    }
  }
  if (failureType) raise(failureType, failure);
  return py::make_tuple(choice.sigma, choice.lambda, std::string(choice.method));
}

template <class B>
double noiseAs(const py::array& image) {
  larch::Problem problem;
  readExtents(image, problem);
  if (image.itemsize() != sizeof(typename B::Pixel))
    raise(PyExc_TypeError, "image has the wrong item size");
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
                  const std::vector<ColumnTuple>& columns, int threads, double eps) {
  using Pixel = typename B::Pixel;
  larch::Problem problem;
  readExtents(image, problem);
  if (image.itemsize() != sizeof(Pixel)) raise(PyExc_TypeError, "image has the wrong item size");
  problem.pixels = image.data();

  py::array_t<double, py::array::f_style> map;
  if constexpr (B::lambdaMap) {
    map = lambdaMap.cast<py::array_t<double, py::array::f_style>>();
    if (map.ndim() != image.ndim() || !(map.flags() & py::array::f_style))
      raise(PyExc_ValueError, "lam must be a Fortran-ordered array of the image's shape");
    for (py::ssize_t k = 0; k < image.ndim(); ++k)
      if (map.shape(k) != image.shape(k))
        raise(PyExc_ValueError, "lam must be a Fortran-ordered array of the image's shape");
    problem.lambdaMap = map.data();
    if (larch::checkLambdaMapRange(map.data(), problem.pixelCount()))
      raise(PyExc_ValueError, "lam holds a value above " + shortNumber(larch::kMaxLambda) +
                                  " (as the solver takes it), which is more than it can solve exactly");
    problem.eps = eps > 0 ? eps : larch::kMapEps;
  } else {
    if (!(lambda > 0) || !(lambda <= std::numeric_limits<double>::max()))
      raise(PyExc_ValueError, "lam must be a positive finite number");
    if (larch::checkLambdaRange(lambda))
      raise(PyExc_ValueError, "lam must lie between " + shortNumber(larch::kMinLambda) + " and " +
                                  shortNumber(larch::kMaxLambda) + " (as the solver takes it), not " +
                                  shortNumber(lambda));
    problem.lambda = lambda;
    problem.eps = eps > 0 ? eps : larch::scalarEps(lambda);
  }

  readColumns(columns, problem);

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
  py::array_t<Pixel, py::array::f_style> out(shape);
  const double generalInit =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Pixel* const outData = out.mutable_data();

  larch::Options options;
  options.threads = threads;
  larch::Stats stats;
  std::string failure;
  PyObject* failureType = nullptr;
  {
    py::gil_scoped_release unlocked;
    try {
      stats = larch::solve<B>(problem, outData, options);
    } catch (const larch::OutOfMemory& e) {
      failure = std::string(e.what());
      if (!failure.empty() && failure.back() == '\n') failure.pop_back();
      failure += " The graph has " + std::to_string(e.nodeCount) + " nodes and " +
                 std::to_string(e.arcCount) + " arcs and needs " + std::to_string(e.graphBytes()) +
                 " bytes of memory.";
      failureType = PyExc_MemoryError;
    } catch (const std::bad_alloc&) {
      failure = "Cannot allocate the solver's memory.";
      failureType = PyExc_MemoryError;
    } catch (const std::exception& e) {
      failure = std::string("lam: ") + e.what();
      failureType = PyExc_ValueError;
    }
  }
  if (failureType) raise(failureType, failure);
  return py::make_tuple(std::move(out), statsDict(stats, generalInit));
}

template <class B>
const char* modelOf() {
  return B::model;
}

}  // namespace

PYBIND11_MODULE(_larch, m) {
  m.doc() = "The exact TV_L2 solver of Larch for Fortran-ordered numpy arrays (internal).";

  m.def(
      "solve",
      [](const std::string& kind, const py::array& image, double lambda, const py::object& lambdaMap,
         const std::vector<ColumnTuple>& columns, int threads, double eps) -> py::tuple {
        const bool map = !lambdaMap.is_none();
        if (kind == "bool")
          return map ? solveAs<larch::BinMapBuild>(image, lambda, lambdaMap, columns, threads, eps)
                     : solveAs<larch::BinBuild>(image, lambda, lambdaMap, columns, threads, eps);
        if (kind == "uint8")
          return map ? solveAs<larch::U8MapBuild>(image, lambda, lambdaMap, columns, threads, eps)
                     : solveAs<larch::U8Build>(image, lambda, lambdaMap, columns, threads, eps);
        if (kind == "uint16")
          return map ? solveAs<larch::U16MapBuild>(image, lambda, lambdaMap, columns, threads, eps)
                     : solveAs<larch::U16Build>(image, lambda, lambdaMap, columns, threads, eps);
        raise(PyExc_ValueError, "kind must be 'bool', 'uint8' or 'uint16'");
      },
      py::arg("kind"), py::arg("image"), py::arg("lam"), py::arg("lam_map"), py::arg("columns"),
      py::arg("threads"), py::arg("eps") = 0.0,
      "Solves a Fortran-ordered image of the kind's pixels: (output, counters). eps is the flow\n"
      "tolerance; 0 takes the plug-ins' (min(1e-5, lam / 100), or 1e-5 with a map).");

  m.def(
      "choose_lambda",
      [](const std::string& kind, const py::array& image, const std::vector<ColumnTuple>& columns,
         double sigma, int threads) -> py::tuple {
        if (kind == "bool") return chooseAs<larch::BinBuild>(image, columns, sigma, threads);
        if (kind == "uint8") return chooseAs<larch::U8Build>(image, columns, sigma, threads);
        if (kind == "uint16") return chooseAs<larch::U16Build>(image, columns, sigma, threads);
        raise(PyExc_ValueError, "kind must be 'bool', 'uint8' or 'uint16'");
      },
      py::arg("kind"), py::arg("image"), py::arg("columns"), py::arg("sigma"), py::arg("threads"),
      "The core's automatic Lambda for a Fortran-ordered image of the kind's pixels:\n"
      "(sigma, Lambda, method), sigma and Lambda in the pixels' levels. sigma 0 estimates\n"
      "the noise deviation from the image.");

  m.def(
      "estimate_noise",
      [](const std::string& kind, const py::array& image) -> double {
        if (kind == "bool" || kind == "uint8") return noiseAs<larch::U8Build>(image);
        if (kind == "uint16") return noiseAs<larch::U16Build>(image);
        raise(PyExc_ValueError, "kind must be 'bool', 'uint8' or 'uint16'");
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
      "levels_per_unit",
      [](const std::string& kind) {
        if (kind == "bool") return larch::levelsPerUnit(larch::PixelKind::logical);
        if (kind == "uint8") return larch::levelsPerUnit(larch::PixelKind::u8);
        if (kind == "uint16") return larch::levelsPerUnit(larch::PixelKind::u16);
        raise(PyExc_ValueError, "kind must be 'bool', 'uint8' or 'uint16'");
      },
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
      [](const std::string& kind) {
        if (kind == "bool") return larch::bannerText(modelOf<larch::BinBuild>());
        if (kind == "uint8") return larch::bannerText(modelOf<larch::U8Build>());
        return larch::bannerText(modelOf<larch::U16Build>());
      },
      py::arg("kind"), "The plug-ins' banner for the kind's model.");

  m.def(
      "report_text",
      [](const py::dict& stats) {
        return larch::reportText(statsFrom(stats), stats["general_init_seconds"].cast<double>());
      },
      py::arg("stats"), "The plug-ins' timing and statistics report of a run's counters.");

  m.def(
      "default_threads",
      [](std::int64_t pixels) { return larch::threadsFor(larch::Options{}, pixels); },
      py::arg("pixels"), "The solver threads a run of this many pixels takes by default.");
}
