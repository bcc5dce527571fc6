// Turns a string of fuzz bytes into the three arguments of a plug-in call and
// runs every build on them, checking what any call must leave behind. Shared
// by the libFuzzer target and by the unit test that replays the kept inputs,
// so a kept input means the same call in both.
//
// The bytes are read front to back; once they run out every further read
// gives 0, which selects the most ordinary choice (own class, 2-D, 4 rows...).
// Each build reads the same bytes afresh, with its own class and Lambda kind
// as the ordinary choice, so one input probes all six builds alike.
//
// The same bytes, read once more, also make a small problem whose minimiser is
// known by enumeration (tests/enumeration.h); every build that takes it must
// return exactly that image.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "network/bounds.h"
#include "network/neighborhoods.h"
#include "solver/solve.h"
#include "tests/enumeration.h"
#include "tests/inprocess.h"

namespace larch::fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  template <class T>
  T raw() {
    unsigned char bytes[sizeof(T)];
    for (unsigned char& b : bytes) b = byte();
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Any double, with the values that break arithmetic well represented.
inline double anyDouble(ByteReader& in) {
  static const double special[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, 2.0, 3.0, 1e-5, 1e-3, 1e-4, 1e-300,
      std::numeric_limits<double>::denorm_min(), DBL_MIN, DBL_MAX, -DBL_MAX, 1e300, -1e300,
      1e150, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(), 2147483647.0, 2147483648.0, -2147483648.0,
      -2147483649.0, 4294967296.0, 1e10, 0.999999999, 65535.0, 65536.0};
  constexpr unsigned kSpecial = sizeof special / sizeof special[0];
  const std::uint8_t choice = in.byte();
  if (choice < kSpecial) return choice == 0 ? 1.0 : special[choice];
  if (choice < 160) return static_cast<double>(choice - 96);  // small whole numbers
  if (choice < 224) return (choice - 160) / 8.0;               // eighths in 0 .. 8
  return in.raw<double>();                                     // any bit pattern
}

// An offset of a description column: mostly a small whole number, sometimes a
// fraction, a huge value, an infinity or NaN.
inline double anyOffset(ByteReader& in) {
  const std::uint8_t choice = in.byte();
  if (choice < 224) return static_cast<double>(static_cast<int>(choice % 7) - 3);
  return anyDouble(in);
}

inline mxClassID anyClass(ByteReader& in, mxClassID ordinary) {
  const std::uint8_t choice = in.byte();
  if (choice < 224) return ordinary;
  return static_cast<mxClassID>(choice % 16);
}

// The arguments of one call, owned here.
struct Call {
  int nlhs = 1;
  std::vector<host::Array> arrays;
  std::vector<const mxArray*> inputs;
  const mxArray* image = nullptr;  // null when the call has no image argument
};

inline std::vector<int> anyExtents(ByteReader& in) {
  const std::uint8_t shape = in.byte();
  const int ndims = shape < 160 ? 2 : shape < 240 ? 3 : 4;
  std::vector<int> dims;
  for (int d = 0; d < ndims; ++d) {
    const int limit = d < 2 ? 7 : d == 2 ? 5 : 3;  // up to 6 x 6 x 4 (x 2)
    // 0 reads as an ordinary extent, so that short inputs still make images.
    const std::uint8_t e = in.byte();
    dims.push_back(e == 0 ? 3 : e % limit);
  }
  return dims;
}

inline void fillPixels(ByteReader& in, mxArray* image) {
  unsigned char* const bytes = image->storage.data();
  const std::size_t count = image->elementCount();
  switch (image->classId) {
    case mxLOGICAL_CLASS:
      for (std::size_t k = 0; k < count; ++k) bytes[k] = in.byte() & 1;  // hosts keep 0 or 1
      break;
    case mxUINT8_CLASS:
      for (std::size_t k = 0; k < count; ++k) bytes[k] = in.byte();
      break;
    case mxUINT16_CLASS: {
      // Mostly a narrow range (a deep tree over few levels is slow), sometimes
      // the full 16 bits.
      const bool wide = in.byte() >= 192;
      for (std::size_t k = 0; k < count; ++k) {
        std::uint16_t v = wide ? in.raw<std::uint16_t>() : in.byte() % 16;
        std::memcpy(bytes + 2 * k, &v, 2);
      }
      break;
    }
    default:
      for (std::size_t k = 0; k < image->storage.size(); ++k) bytes[k] = in.byte();
  }
}

inline host::Array anyLambda(ByteReader& in, const inprocess::BuildInfo& build,
                             const std::vector<int>& imageDims) {
  const mxClassID cls = anyClass(in, mxDOUBLE_CLASS);
  const std::uint8_t shape = in.byte();
  std::vector<int> dims;
  if (shape < 200) dims = build.lambdaMap ? imageDims : std::vector<int>{1, 1};
  else if (shape < 216) dims = build.lambdaMap ? std::vector<int>{1, 1} : imageDims;
  else if (shape < 232) dims = {0, 0};
  else dims = anyExtents(in);
  const bool sparse = in.byte() >= 248;
  host::Array lambda = host::makeArray(cls, dims, sparse);
  if (cls != mxDOUBLE_CLASS) {
    for (unsigned char& b : lambda->storage) b = in.byte();
    return lambda;
  }
  double* const values = host::dataOf<double>(lambda);
  const std::size_t count = lambda->elementCount();
  // One value for every element, or one per element.
  const bool each = in.byte() >= 128;
  const double common = anyDouble(in);
  for (std::size_t k = 0; k < count; ++k) values[k] = each ? anyDouble(in) : common;
  return lambda;
}

inline host::Array anyDescription(ByteReader& in, int imageSlices) {
  const mxClassID cls = anyClass(in, mxDOUBLE_CLASS);
  const std::uint8_t shape = in.byte();
  const int ordinaryRows = imageSlices == 1 ? 4 : 5;
  const int rows = shape < 232 ? ordinaryRows : shape % 7;
  const bool threeD = in.byte() >= 248;
  const bool sparse = in.byte() >= 248;
  const std::uint8_t mode = in.byte();

  std::vector<double> values;
  int columns = 0;
  if (mode < 192) {
    // Columns in negation pairs, each with its own weight, then a few cells
    // overwritten with anything.
    const int pairs = in.byte() % 17;
    for (int k = 0; k < pairs; ++k) {
      double delta[3] = {anyOffset(in), anyOffset(in), anyOffset(in)};
      for (int sign : {1, -1}) {
        values.push_back(1.0);
        values.push_back(std::fabs(anyDouble(in)));
        for (int r = 2; r < rows; ++r) values.push_back(sign * delta[(r - 2) % 3]);
        ++columns;
      }
    }
    const int edits = in.byte() % 4;
    for (int e = 0; e < edits && !values.empty(); ++e) {
      const std::size_t cell = in.byte() % values.size();
      values[cell] = anyDouble(in);
    }
  } else {
    columns = in.byte() % 34;
    values.resize(static_cast<std::size_t>(columns) * rows);
    for (double& v : values) v = anyDouble(in);
  }
  if (rows < 2) columns = static_cast<int>(values.size());  // keep the storage consistent
  std::vector<int> dims{rows, columns};
  if (threeD) dims.push_back(1 + in.byte() % 2);
  host::Array description = host::makeArray(cls, dims, sparse);
  if (cls == mxDOUBLE_CLASS) {
    const std::size_t count = std::min(values.size(), description->elementCount());
    if (count > 0) std::memcpy(description->storage.data(), values.data(), count * sizeof(double));
  } else {
    for (unsigned char& b : description->storage) b = in.byte();
  }
  return description;
}

inline Call makeCall(const std::uint8_t* data, std::size_t size,
                     const inprocess::BuildInfo& build) {
  ByteReader in(data, size);
  Call call;
  const std::uint8_t counts = in.byte();
  call.nlhs = counts < 240 ? 1 : counts % 3;
  const int nrhs = counts < 232 || counts >= 240 ? 3 : counts % 5;

  const mxClassID cls = anyClass(in, build.classId);
  const std::vector<int> dims = anyExtents(in);
  const bool sparse = in.byte() >= 248;
  host::Array image = host::makeArray(cls, dims, sparse);
  fillPixels(in, image.get());
  const int slices = dims.size() >= 3 ? dims[2] : 1;

  call.arrays.push_back(std::move(image));
  call.arrays.push_back(anyLambda(in, build, dims));
  call.arrays.push_back(anyDescription(in, slices));
  // Surplus inputs repeat the last; missing ones are left out.
  for (int k = 0; k < nrhs; ++k) call.inputs.push_back(call.arrays[std::min(k, 2)].get());
  if (nrhs > 0) call.image = call.arrays[0].get();
  return call;
}

namespace detail {

template <class T>
std::string checkLevels(const mxArray* image, const mxArray* output) {
  const T* in = reinterpret_cast<const T*>(image->storage.data());
  const T* out = reinterpret_cast<const T*>(output->storage.data());
  const std::size_t count = image->elementCount();
  T lo = in[0], hi = in[0];
  for (std::size_t k = 1; k < count; ++k) {
    if (in[k] < lo) lo = in[k];
    if (in[k] > hi) hi = in[k];
  }
  for (std::size_t k = 0; k < count; ++k)
    if (out[k] < lo || out[k] > hi) return "output level outside the input's range";
  return "";
}

}  // namespace detail

// What every call must leave: no array held, the banner first, and either an
// argument error, a run-time error without output, or an output of the image's
// shape and class whose levels lie within the input's. A successful call made
// twice gives the same output. Returns a description of the first breach, or
// an empty string.
inline std::string checkCall(const inprocess::BuildInfo& build, const Call& call) {
  const std::string banner =
      std::string("\nParametric maximum flow algorithm (Larch) for the ") + build.model + " model.\n";
  host::CallResult r;
  try {
    r = host::call(build.entry, call.nlhs, call.inputs);
  } catch (const std::exception& escaped) {
    return std::string("exception escaped the gateway: ") + escaped.what();
  } catch (...) {
    return "non-standard exception escaped the gateway";
  }
  const std::string where = std::string(build.name) + ": ";
  if (!inprocess::everyArrayReleased()) return where + "an array is still held after the call";
  if (r.console.compare(0, banner.size(), banner) != 0) return where + "no banner";
  if (r.raisedError) {
    if (r.error.empty()) return where + "empty error message";
    return "";
  }
  const bool runtimeError = r.console.find("Run-time ERROR: ") != std::string::npos;
  const mxArray* out = r.outputs.empty() ? nullptr : r.outputs[0].get();
  if (runtimeError) return out ? where + "output assigned after a run-time error" : "";
  if (!out) return where + "no output and no error";
  if (out->classId != build.classId) return where + "output class differs";
  if (out->dims != call.image->dims) return where + "output shape differs";
  const std::string levels = build.pixelSize == 2
                                 ? detail::checkLevels<std::uint16_t>(call.image, out)
                                 : detail::checkLevels<std::uint8_t>(call.image, out);
  if (!levels.empty()) return where + levels;
  host::CallResult again = host::call(build.entry, call.nlhs, call.inputs);
  if (again.raisedError || again.outputs.empty() || !again.outputs[0] ||
      again.outputs[0]->storage != out->storage)
    return where + "a repeated call gave a different result";
  return "";
}

// ---------------------------------------------------------------- exactness

// A problem small enough to enumerate, in units: every Lambda and weight is a
// small whole number times a power of two, and the plug-ins get them times
// 2^scale. The quantities the solver forms (supplies, capacities, flows,
// excesses) are then whole multiples of 2^scale below 2^(scale + 31), exact in
// double precision, and of a power of two that lies above the flow tolerance,
// so the solver must find the exact minimiser however large or small the
// scale, with a Lambda map as with a scalar Lambda; the
// reference enumerates the problem in units, whose minimiser is the same.
struct ExactProblem {
  std::vector<int> dims;
  std::vector<int> f;            // levels 0 .. levels - 1
  std::vector<double> lambda;    // in units: one value, or one per pixel (a map)
  Neighborhood nbhd;             // weights in units
  int scale = 0;                 // the plug-ins' values are the units times 2^scale
  std::uint32_t offset8 = 0;     // added to every level for the 8-bit builds
  std::uint32_t offset16 = 0;    // and for the 16-bit builds
};

// Enumerating more candidates than this makes the fuzzer too slow.
constexpr double kMostCandidates = 4096;

// A whole number 0 .. 15 times 2^(0 .. maxShift): zero one time in eight.
inline double anyUnits(ByteReader& in, int maxShift, bool zero) {
  const std::uint8_t b = in.byte();
  const int multiple = zero ? b % 16 : 1 + b % 15;
  return std::ldexp(multiple, (b >> 4) % (maxShift + 1));
}

inline ExactProblem makeExactProblem(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  ExactProblem p;
  const std::uint8_t shape = in.byte();
  const bool volume = shape >= 192;
  p.dims = {2 + in.byte() % 3, 2 + in.byte() % 3};
  if (volume) p.dims.push_back(2);
  int levels = 2 + in.byte() % 7;
  auto pixels = [&] {
    int n = 1;
    for (int d : p.dims) n *= d;
    return n;
  };
  // Shrink to the enumeration budget: the longer of the first two extents, then
  // the level count (2 levels of 3 x 2 x 2 pixels still fit).
  while (std::pow(levels, pixels()) > kMostCandidates) {
    int& longer = p.dims[0] >= p.dims[1] ? p.dims[0] : p.dims[1];
    if (longer > 2) --longer;
    else --levels;
  }
  for (int k = 0; k < pixels(); ++k) p.f.push_back(in.byte() % levels);

  const bool map = in.byte() >= 128;
  if (map) {
    for (int k = 0; k < pixels(); ++k) p.lambda.push_back(anyUnits(in, 8, true));
  } else {
    // Below 100 units, so that the tolerance Lambda / 100 stays below one unit.
    p.lambda.push_back(anyUnits(in, 2, false));
  }

  // Columns in negation pairs, each column with its own weight; a pair may come
  // twice; steps up to 2 (1 across slices).
  p.nbhd.rows = volume ? 5 : 4;
  const int pairs = in.byte() % 7;
  for (int k = 0; k < pairs; ++k) {
    const int dy = in.byte() % 5 - 2, dx = in.byte() % 5 - 2, dz = volume ? in.byte() % 3 - 1 : 0;
    for (int sign : {1, -1}) {
      p.nbhd.values.insert(p.nbhd.values.end(), {1.0, anyUnits(in, 8, true), double(sign * dy),
                                                 double(sign * dx)});
      if (volume) p.nbhd.values.push_back(sign * dz);
      ++p.nbhd.columns;
    }
  }

  // The largest unit value is below 2^12, so 2^scale * 2^12 stays below the
  // largest accepted value (1e300 > 2^996); a scalar Lambda of one unit or more
  // stays at least 2^-996 > 1e-300. Every value is a whole multiple of the
  // greatest power of two that divides them all, and the smallest positive one
  // is at most 15 times that power, so the tolerance (at most a hundredth of
  // it) stays below the power at every scale, with a map as with a scalar.
  const int most = 984;
  const int least = -996;
  static_assert(0x1p996 <= kMaxLambda && 0x1p996 <= kMaxWeight && 0x1p-996 >= kMinLambda,
                "the scales must stay inside the accepted ranges");
  const std::uint8_t range = in.byte();
  if (range < 128) p.scale = range % 9 - 4;
  else if (range < 192) p.scale = least + static_cast<int>(in.raw<std::uint16_t>() % (most - least + 1));
  else if (range < 224) p.scale = most;
  else p.scale = least;

  const std::uint8_t high = in.byte();
  p.offset8 = high < 128 ? 0 : 256 - levels;
  p.offset16 = high < 128 ? 0 : high < 192 ? 1000 : 65536 - levels;
  return p;
}

// The arguments of one build for an exact problem, in this build's class and
// Lambda kind; an empty vector when the build cannot take the problem.
inline std::vector<host::Array> exactArguments(const ExactProblem& p,
                                               const inprocess::BuildInfo& build) {
  const int levels = 1 + *std::max_element(p.f.begin(), p.f.end());
  if (!build.lambdaMap && p.lambda.size() > 1) return {};
  if (build.classId == mxLOGICAL_CLASS && levels > 2) return {};
  const std::uint32_t offset = build.classId == mxUINT8_CLASS    ? p.offset8
                               : build.classId == mxUINT16_CLASS ? p.offset16
                                                                 : 0;
  std::vector<host::Array> args;
  host::Array image = host::makeArray(build.classId, p.dims);
  for (std::size_t k = 0; k < p.f.size(); ++k) {
    const std::uint32_t v = static_cast<std::uint32_t>(p.f[k]) + offset;
    if (build.classId == mxUINT16_CLASS) host::dataOf<std::uint16_t>(image)[k] = static_cast<std::uint16_t>(v);
    else host::dataOf<std::uint8_t>(image)[k] = static_cast<std::uint8_t>(v);
  }
  args.push_back(std::move(image));
  if (build.lambdaMap) {
    host::Array map = host::makeArray(mxDOUBLE_CLASS, p.dims);
    for (std::size_t k = 0; k < p.f.size(); ++k)
      host::dataOf<double>(map)[k] = std::ldexp(p.lambda.size() > 1 ? p.lambda[k] : p.lambda[0], p.scale);
    args.push_back(std::move(map));
  } else {
    args.push_back(host::makeScalar(std::ldexp(p.lambda[0], p.scale)));
  }
  std::vector<double> values = p.nbhd.values;
  for (std::size_t k = 1; k < values.size(); k += p.nbhd.rows) values[k] = std::ldexp(values[k], p.scale);
  args.push_back(host::makeDoubleMatrix(p.nbhd.rows, p.nbhd.columns, values));
  return args;
}

// Every build that takes the exact problem must return its smallest minimiser.
// Problems whose description the plug-ins refuse (a column three times, a
// doubled zero column) are left to checkCall.
inline std::string checkExact(const std::uint8_t* data, std::size_t size) {
  const ExactProblem p = makeExactProblem(data, size);
  Problem extents;
  extents.rows = p.dims[0];
  extents.cols = p.dims[1];
  extents.slices = p.dims.size() > 2 ? p.dims[2] : 1;
  if (readDescription(p.nbhd.values.data(), p.nbhd.rows, p.nbhd.columns, extents)) return "";
  const test::Model model(p.dims, p.f, p.lambda, p.nbhd);
  if (model.candidates() > kMostCandidates) return "";
  bool enumerated = false;
  test::Reference reference;
  for (const inprocess::BuildInfo& build : inprocess::kBuilds) {
    const std::vector<host::Array> args = exactArguments(p, build);
    if (args.empty()) continue;
    if (!enumerated) reference = test::enumerate(model), enumerated = true;
    const host::CallResult r = host::call(build.entry, 1, {args[0].get(), args[1].get(), args[2].get()});
    const std::string where = std::string(build.name) + " at scale 2^" + std::to_string(p.scale) + ": ";
    if (r.raisedError) return where + "refused an exact problem: " + r.error;
    if (r.outputs.empty() || !r.outputs[0]) return where + "no output for an exact problem: " + r.console;
    const std::uint32_t offset = build.classId == mxUINT8_CLASS    ? p.offset8
                                 : build.classId == mxUINT16_CLASS ? p.offset16
                                                                   : 0;
    const mxArray* out = r.outputs[0].get();
    for (std::size_t k = 0; k < p.f.size(); ++k) {
      const std::uint32_t v = build.pixelSize == 2
                                  ? reinterpret_cast<const std::uint16_t*>(out->storage.data())[k]
                                  : out->storage[k];
      if (static_cast<int>(v - offset) != reference.smallest[k])
        return where + "pixel " + std::to_string(k) + " is " + std::to_string(v - offset) +
               ", the smallest minimiser has " + std::to_string(reference.smallest[k]);
    }
  }
  return "";
}

// Runs all six builds on the input, then the exact problem of the same bytes;
// the first breach, or an empty string.
inline std::string checkInput(const std::uint8_t* data, std::size_t size) {
  for (const inprocess::BuildInfo& build : inprocess::kBuilds) {
    const Call call = makeCall(data, size, build);
    const std::string breach = checkCall(build, call);
    if (!breach.empty()) return breach;
  }
  return checkExact(data, size);
}

}  // namespace larch::fuzz
