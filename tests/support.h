// Small helpers shared by the unit tests: loading the plug-ins, image arrays
// of the three image classes, neighbourhood descriptions, a check run in each
// build, a solve's work counters and the reading of the statistics report.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/embedded_host.h"
#include "network/builds.h"
#include "network/neighborhoods.h"
#include "solver/arguments.h"
#include "solver/solve.h"

namespace larch::test {

// A plug-in of the build tree, by name ("larch_u8"). Each is loaded once per
// test process and stays loaded, so its run state persists between calls as it
// does in a real host.
inline const host::Plugin& plugin(const std::string& name) {
  static std::map<std::string, std::unique_ptr<host::Plugin>> loaded;
  std::unique_ptr<host::Plugin>& slot = loaded[name];
  if (!slot) slot = std::make_unique<host::Plugin>(std::string(LARCH_PLUGIN_DIR "/") + name + ".so");
  return *slot;
}

// An image array of a logical, uint8 or uint16 class holding the given values
// in column-major order.
inline host::Array makeImage(mxClassID classId, std::vector<int> dims,
                             const std::vector<std::uint32_t>& values) {
  host::Array image = host::makeArray(classId, std::move(dims));
  const std::size_t count = std::min(values.size(), image->elementCount());
  for (std::size_t i = 0; i < count; ++i) {
    if (classId == mxUINT16_CLASS)
      host::dataOf<std::uint16_t>(image)[i] = static_cast<std::uint16_t>(values[i]);
    else
      host::dataOf<std::uint8_t>(image)[i] = static_cast<std::uint8_t>(values[i]);
  }
  return image;
}

// The elements of a logical, uint8 or uint16 array, widened.
inline std::vector<std::uint32_t> imageValues(const host::Array& image) {
  std::vector<std::uint32_t> values(image->elementCount());
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = image->classId == mxUINT16_CLASS ? host::dataOf<std::uint16_t>(image)[i]
                                                 : host::dataOf<std::uint8_t>(image)[i];
  return values;
}

// 2-D descriptions from columns (weight, row delta, column delta), 3-D ones
// from (weight, row delta, column delta, slice delta).
inline Neighborhood description2d(std::initializer_list<std::array<double, 3>> columns) {
  Neighborhood n;
  n.rows = 4;
  for (const auto& c : columns) {
    n.values.insert(n.values.end(), {1.0, c[0], c[1], c[2]});
    ++n.columns;
  }
  return n;
}
inline Neighborhood description3d(std::initializer_list<std::array<double, 4>> columns) {
  Neighborhood n;
  n.rows = 5;
  for (const auto& c : columns) {
    n.values.insert(n.values.end(), {1.0, c[0], c[1], c[2], c[3]});
    ++n.columns;
  }
  return n;
}

// The host matrix of a description (rows x columns, column-major). An empty
// description of a 2-D image is a 4 x 0 matrix.
inline host::Array makeDescription(const Neighborhood& n) {
  return host::makeDoubleMatrix(n.rows != 0 ? n.rows : 4, n.columns, n.values);
}

// The Problem the core's front door makes for build B of an image of the
// given extents and pixels, Lambda (one value, or with a map build one per
// pixel) and a description. pixels and lambda must outlive it. Throws
// std::invalid_argument with the message when the arguments are refused.
template <class B>
Problem admitted(std::vector<std::int64_t> extents, const void* pixels, const double* lambda,
                 const Neighborhood& n) {
  CallArguments call;
  call.imageKind = B::kind;
  call.image.extents = extents;
  call.image.values = pixels;
  call.lambda.extents = B::lambdaMap ? extents : std::vector<std::int64_t>{1, 1};
  call.lambda.values = lambda;
  call.description.extents = {n.rows != 0 ? n.rows : 4, n.columns};
  call.description.values = n.values.data();
  Admission admission = admit(B::kind, B::lambdaMap, call, {});
  if (admission.refusal) throw std::invalid_argument(admission.refusal->message);
  return std::move(admission.problem);
}

// Calls f(B{}) for each of the builds B in turn, so that one generic lambda
// runs a check in every build it names.
template <class... Builds, class F>
void forEachBuild(F&& f) {
  (f(Builds{}), ...);
}

// The same over the six plug-ins' builds.
template <class F>
void forEachPluginBuild(F&& f) {
  forEachBuild<U8Build, U8MapBuild, U16Build, U16MapBuild, BinBuild, BinMapBuild>(f);
}

// The work of a solve (pushes, relabels, gaps, gap nodes, level splits), which
// neither the thread count nor the engine may change.
inline std::array<long, 5> workOf(const Stats& s) { return {s.pushes, s.relabels, s.gaps, s.gapNodes, s.updates}; }

// A statistics counter of the report (" pushes:      %10ld" and so on), by its
// label ("pushes", "relabels", "gaps", "gap nodes"); -1 when the line is missing.
inline long reportedCounter(const std::string& console, const std::string& label) {
  const std::string key = " " + label + ":";
  const std::size_t at = console.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(console.c_str() + at + key.size(), nullptr, 10);
}

// The level split count of the timing report's "(with %d updates)"; -1 when
// the report is missing.
inline long reportedUpdates(const std::string& console) {
  const std::string key = "(with ";
  const std::size_t at = console.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(console.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace larch::test
