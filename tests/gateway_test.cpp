// The gateway's roads through the embedded host: banner, argument rules with
// their exact messages, allocation failures, the constant-image road.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "host/embedded_host.h"
#include "tests/argument_cases.h"
#include "tests/inprocess.h"
#include "network/build.h"
#include "network/neighborhoods.h"
#include "network/run_state.h"
#include "tests/support.h"

namespace larch {
namespace {

using host::Array;
using host::CallResult;
using host::dataOf;
using host::makeArray;
using host::makeDoubleMatrix;
using host::makeScalar;

using cases::columns;
using inprocess::BuildInfo;
using inprocess::kBuilds;

// Builds by name, in the order of kBuilds.
const BuildInfo& kU8 = kBuilds[1];
const BuildInfo& kU16 = kBuilds[2];
const BuildInfo& kU8Map = kBuilds[4];

std::string banner(const BuildInfo& p) {
  return std::string("\nParametric maximum flow algorithm (Larch) for the ") + p.model +
         " model.\nVersion " LARCH_VERSION_TEXT "\n\n";
}

std::string pluginPath(const BuildInfo& p) {
  return std::string(LARCH_PLUGIN_DIR) + "/" + p.name + ".so";
}


// Sets element i of an image of any of the three classes.
void setPixel(const Array& image, std::size_t i, unsigned value) {
  if (image->classId == mxUINT16_CLASS) dataOf<std::uint16_t>(image)[i] = std::uint16_t(value);
  else dataOf<std::uint8_t>(image)[i] = std::uint8_t(value);
}

unsigned pixel(const Array& image, std::size_t i) {
  if (image->classId == mxUINT16_CLASS) return dataOf<std::uint16_t>(image)[i];
  return dataOf<std::uint8_t>(image)[i];
}

// The usual arguments of a plug-in for an image: Lambda 1 (or a map of ones)
// and the 4- or 6-neighbourhood.
struct Args {
  Array image, lambda, nbhd;
  Args(const BuildInfo& p, std::vector<int> dims) {
    image = makeArray(p.classId, dims);
    if (p.lambdaMap) {
      lambda = makeArray(mxDOUBLE_CLASS, dims);
      for (std::size_t i = 0; i < lambda->elementCount(); ++i) dataOf<double>(lambda)[i] = 1.0;
    } else {
      lambda = makeScalar(1.0);
    }
    nbhd = test::makeDescription(neighborhood(dims.size() == 3 ? 6 : 4));
  }
  std::vector<const mxArray*> all() const { return {image.get(), lambda.get(), nbhd.get()}; }
};


// ---------------------------------------------------------------------------
// Loading, banner, constant images.

class EveryPlugin : public ::testing::TestWithParam<BuildInfo> {};

INSTANTIATE_TEST_SUITE_P(Builds, EveryPlugin, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EveryPlugin, ConstantImageIsAnsweredWithoutSolving) {
  const BuildInfo& p = GetParam();
  host::Plugin plugin(pluginPath(p));
  const unsigned levels[] = {0, 1, p.classId == mxUINT16_CLASS ? 40000u : 200u};
  for (unsigned level : levels) {
    if (p.classId == mxLOGICAL_CLASS && level > 1) continue;
    for (std::vector<int> dims : {std::vector<int>{3, 4}, std::vector<int>{2, 3, 2}}) {
      Args args(p, dims);
      for (std::size_t i = 0; i < args.image->elementCount(); ++i) setPixel(args.image, i, level);
      if (p.lambdaMap) dataOf<double>(args.lambda)[1] = 0.0;  // a zero is a valid map value
      CallResult r = plugin.call(1, args.all());
      ASSERT_FALSE(r.raisedError) << r.error;
      const int neighbours = dims.size() == 3 ? 6 : 4;
      EXPECT_EQ(r.console, banner(p) + "Each node is connected to " + std::to_string(neighbours) +
                               " neighbors.\n Output is equal to input");
      ASSERT_TRUE(r.outputs[0]);
      EXPECT_EQ(r.outputs[0]->classId, p.classId);
      EXPECT_EQ(r.outputs[0]->dims, dims);
      for (std::size_t i = 0; i < args.image->elementCount(); ++i)
        ASSERT_EQ(pixel(r.outputs[0], i), level) << "element " << i;
    }
  }
}

TEST_P(EveryPlugin, SolvedImagePrintsTimingAndStatistics) {
  const BuildInfo& p = GetParam();
  host::Plugin plugin(pluginPath(p));
  Args args(p, {3, 3});
  for (std::size_t i = 0; i < 9; ++i) setPixel(args.image, i, i % 2);
  CallResult r = plugin.call(1, args.all());
  ASSERT_FALSE(r.raisedError) << r.error;
  ASSERT_TRUE(r.outputs[0]);
  const std::string head = banner(p) + "Each node is connected to 4 neighbors.\n";
  ASSERT_EQ(r.console.substr(0, head.size()), head);
  // Times are "%f" values; the depth of a two-level image is 1, so no split.
  const std::string report = r.console.substr(head.size());
  double g, px, gen, flow, total;
  int updates;
  long pushes, relabels, gaps, gapNodes;
  char tail[4] = {};
  const int fields = std::sscanf(
      report.c_str(),
      " Graph_init time = %lf \n Pixel_bckt time = %lf \n Genrl_init section time = %lf \n "
      "Param_flow time = %lf (with %d updates) \n Total time = %lf \n Preflow algorithm "
      "statistics:\n pushes:      %10ld\n relabels:    %10ld\n gaps:        %10ld\n gap nodes:   "
      "%10ld%3c",
      &g, &px, &gen, &flow, &updates, &total, &pushes, &relabels, &gaps, &gapNodes, tail);
  ASSERT_EQ(fields, 11) << report;
  EXPECT_EQ(std::string(tail, 2), "\n\n");
  EXPECT_EQ(updates, 0);
  EXPECT_LT(px, 0.01);
  EXPECT_GE(total, g);
  // Right-aligned counters in ten columns.
  EXPECT_NE(report.find(" pushes:      " + std::string(10 - std::to_string(pushes).size(), ' ') +
                        std::to_string(pushes) + "\n"),
            std::string::npos);
}

TEST_P(EveryPlugin, TwoCallsInARowAgree) {
  const BuildInfo& p = GetParam();
  host::Plugin plugin(pluginPath(p));
  Args args(p, {4, 5});
  const unsigned top = p.classId == mxLOGICAL_CLASS ? 2 : 7;
  for (std::size_t i = 0; i < 20; ++i) setPixel(args.image, i, (i * 5 + 3) % top);
  CallResult first = plugin.call(1, args.all());
  CallResult second = plugin.call(1, args.all());
  ASSERT_TRUE(first.outputs[0] && second.outputs[0]);
  EXPECT_EQ(first.outputs[0]->storage, second.outputs[0]->storage);
  EXPECT_EQ(second.console.find("Trying to allocate"), std::string::npos);
}

TEST(Plugins, ExportOnlyMexFunction) {
  // A plug-in exports its entry under the plain name and keeps its run state
  // private, so two loaded plug-ins never share one.
  host::Plugin u8(pluginPath(kU8));
  host::Plugin u16(pluginPath(kU16));
  EXPECT_NE(u8.entry(), u16.entry());
  void* handle = dlopen(pluginPath(kU8).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(dlsym(handle, "_ZN5larch3runE"), nullptr);
  dlclose(handle);
}

// ---------------------------------------------------------------------------
// Argument rules.

TEST_P(EveryPlugin, ArgumentErrorsReachTheHostWithTheirNotices) {
  const BuildInfo& p = GetParam();
  host::Plugin plugin(pluginPath(p));
  for (const cases::ArgumentCase& c : cases::argumentCases()) {
    if (!cases::appliesTo(c, p)) continue;
    SCOPED_TRACE(c.what);
    const cases::CallArgs args = cases::argumentsOf(c, p);
    CallResult r = plugin.call(args.nlhs, args.inputs());
    EXPECT_TRUE(r.raisedError);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.console, banner(p) + cases::noticeOf(c, p));
    for (const Array& out : r.outputs) EXPECT_FALSE(out);

    // The same road in this process: every array released before the error.
    r = host::call(p.entry, args.nlhs, args.inputs());
    EXPECT_EQ(r.error, c.message);
    EXPECT_TRUE(inprocess::everyArrayReleased());
  }
}

TEST(Arguments, AcceptedEdgeCases) {
  const BuildInfo& u8 = kU8;
  // 32 distinct columns closed under negation are accepted.
  std::vector<std::vector<double>> many;
  for (int k = 1; k <= 8; ++k) {
    many.push_back({1, 1, double(k), 0});
    many.push_back({1, 1, double(-k), 0});
    many.push_back({1, 1, 0, double(k)});
    many.push_back({1, 1, 0, double(-k)});
  }
  Args args(u8, {3, 3});
  setPixel(args.image, 4, 9);
  Array wide = columns(4, many);
  CallResult r = host::call(u8.entry, 1, {args.image.get(), args.lambda.get(), wide.get()});
  EXPECT_FALSE(r.raisedError) << r.error;
  EXPECT_NE(r.console.find("Each node is connected to 32 neighbors.\n"), std::string::npos);

  // No columns: every pixel stands alone and keeps its value.
  Array none = makeArray(mxDOUBLE_CLASS, {4, 0});
  r = host::call(u8.entry, 1, {args.image.get(), args.lambda.get(), none.get()});
  ASSERT_TRUE(r.outputs[0]) << r.console;
  EXPECT_NE(r.console.find("Each node is connected to 0 neighbors.\n"), std::string::npos);
  EXPECT_EQ(r.outputs[0]->storage, args.image->storage);

  // A Lambda array is accepted by the scalar builds and its first element used:
  // Lambda 1000 keeps the lone bright pixel; with a first element of 0.01 the
  // image flattens to one level (all 1: energy 0.72, against 0.81 for all 0).
  Array row = makeDoubleMatrix(1, 3, {1000, 0.01, 0.01});
  r = host::call(u8.entry, 1, {args.image.get(), row.get(), args.nbhd.get()});
  ASSERT_TRUE(r.outputs[0]);
  EXPECT_EQ(dataOf<std::uint8_t>(r.outputs[0])[4], 9);
  Array small = makeDoubleMatrix(1, 3, {0.01, 1000, 1000});
  r = host::call(u8.entry, 1, {args.image.get(), small.get(), args.nbhd.get()});
  ASSERT_TRUE(r.outputs[0]);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dataOf<std::uint8_t>(r.outputs[0])[i], 1) << i;

  // A map with zeros is accepted.
  const BuildInfo& u8map = kU8Map;
  Args mapped(u8map, {3, 3});
  setPixel(mapped.image, 4, 9);
  dataOf<double>(mapped.lambda)[0] = 0.0;
  r = host::call(u8map.entry, 1, mapped.all());
  EXPECT_TRUE(r.outputs[0]) << r.console;
}

// validateArgs on its own, to see what it records.
template <class B>
Problem validated(const std::vector<const mxArray*>& in) {
  Problem problem;
  std::int32_t ndims;
  const int* dims;
  mxArray* plhs[1] = {nullptr};
  validateArgs<B>(1, plhs, int(in.size()), const_cast<const mxArray**>(in.data()), problem, ndims,
                  dims);
  return problem;
}

// The tolerance is a hundredth of the smallest positive weight, scalar Lambda
// or map value, capped at 1e-5 (which every value of at least 1e-3 gets) and
// floored at 1e-302. Zeros, negative and non-finite map values and columns
// without arcs do not count.
TEST(Arguments, FlowToleranceFollowsTheSmallestScale) {
  struct {
    double lambda;         // the scalar Lambda, or every map value but the first
    double firstMapValue;  // map builds only
    double weight;         // of every column
    double scalarEps, mapEps;
  } cases[] = {
      {1.0, 1.0, 1.0, 1e-5, 1e-5},
      {0.001, 0.001, 1.0, 1e-5, 1e-5},
      {1e-4, 1e-4, 1.0, 0.01 * 1e-4, 0.01 * 1e-4},
      {5e-6, 5e-6, 1.0, 0.01 * 5e-6, 0.01 * 5e-6},
      {1.0, 0.0, 5e-6, 0.01 * 5e-6, 0.01 * 5e-6},
      {1.0, 2e-4, 1.0, 1e-5, 0.01 * 2e-4},
      {1.0, -3e-9, 1.0, 1e-5, 1e-5},
      {1.0, NAN, 2e-3, 1e-5, 1e-5},
      {1e-4, 1.0, 0.0, 0.01 * 1e-4, 0.01 * 1e-4},
      {1.0, 0.0, 1e-310, 0.01 * 1e-300, 0.01 * 1e-300},
  };
  for (auto c : cases) {
    Args scalar(kU8, {2, 2}), mapped(kU8Map, {2, 2});
    // A pair of columns stepping past the image, whose arcs never exist: its
    // tiny weight leaves the tolerance alone.
    Neighborhood n = neighborhood(4);
    n.values.insert(n.values.end(), {1, 1e-12, 2, 0, 1, 1e-12, -2, 0});
    n.columns += 2;
    for (int k = 0; k < 4; ++k) n.values[std::size_t(k) * n.rows + 1] = c.weight;
    dataOf<double>(scalar.lambda)[0] = c.lambda;
    double* map = dataOf<double>(mapped.lambda);
    for (int k = 0; k < 4; ++k) map[k] = k == 0 ? c.firstMapValue : c.lambda;
    scalar.nbhd = test::makeDescription(n);
    mapped.nbhd = test::makeDescription(n);
    const Problem byScalar = validated<U8Build>(scalar.all());
    EXPECT_EQ(byScalar.eps, c.scalarEps) << c.lambda << " " << c.weight;
    EXPECT_EQ(byScalar.lambda, c.lambda);
    const Problem byMap = validated<U8MapBuild>(mapped.all());
    EXPECT_EQ(byMap.eps, c.mapEps) << c.firstMapValue << " " << c.lambda << " " << c.weight;
    EXPECT_EQ(byMap.lambdaMap, map);
  }
}

TEST(Arguments, OffsetsAreColumnMajorDistances) {
  Args flat(kU8, {5, 4});
  RunState run;
  loadProblem(run, validated<U8Build>(flat.all()));
  EXPECT_EQ(run.rows, 5);
  EXPECT_EQ(run.cols, 4);
  EXPECT_EQ(run.slices, 1);
  EXPECT_EQ(run.nodeCount, 22);
  EXPECT_EQ(run.arcCount, 0);
  ASSERT_EQ(run.edgeCount, 4);
  const int expected[] = {1, -1, 5, -5};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(run.out_edges[k].offset, expected[k]);
  releaseAll(run);

  Args volume(kU8, {5, 4, 3});
  volume.nbhd = columns(5, {{1, 2, 0, 0, 1}, {1, 2, 0, 0, -1}, {1, 0.5, 1, 1, 1}, {1, 3, -1, -1, -1}});
  loadProblem(run, validated<U8Build>(volume.all()));
  EXPECT_EQ(run.slices, 3);
  EXPECT_EQ(run.out_edges[0].offset, 20);
  EXPECT_EQ(run.out_edges[1].offset, -20);
  EXPECT_EQ(run.out_edges[2].offset, 26);
  EXPECT_EQ(run.out_edges[3].offset, -26);
  EXPECT_EQ(run.out_edges[2].weight, 0.5);
}

// ---------------------------------------------------------------------------
// Allocation failures.

TEST(Allocation, EachArrayFailsWithItsTextAndNothingStays) {
  // A 2 x 2 image with levels 0..4 (depth 3) and the 4-neighbourhood (8 arcs).
  const BuildInfo& u8 = kU8;
  Args args(u8, {2, 2});
  for (unsigned i = 0; i < 4; ++i) setPixel(args.image, i, i + (i == 3));
  for (const cases::FailingArray& failing : cases::failingArrays(6, 8, 4, 3)) {
    SCOPED_TRACE(failing.name);
    failAllocationOf = failing.name;
    CallResult r = host::call(u8.entry, 1, args.all());
    failAllocationOf = nullptr;
    EXPECT_EQ(r.console, banner(u8) + "Each node is connected to 4 neighbors.\n" +
                             cases::failureText(failing, 6, 8));
    EXPECT_FALSE(r.raisedError);
    EXPECT_FALSE(r.outputs[0]);
    EXPECT_TRUE(inprocess::everyArrayReleased());
  }
  // The worked example: nodes of a 2 x 2 image.
  failAllocationOf = "nodes";
  CallResult r = host::call(u8.entry, 1, args.all());
  failAllocationOf = nullptr;
  EXPECT_NE(r.console.find("Cannot allocate nodes (56 units * 7 bytes) = 392 bytes.\n"
                           "Graph has 6 nodes and 0 arcs, and needs 528 bytes of memory.\n"),
            std::string::npos);
}

TEST(Allocation, RefusesALiveReference) {
  int* live = static_cast<int*>(std::malloc(4));
  int* ref = live;
  try {
    guardedAlloc(ref, "nodes", 3, true);
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "Trying to allocate existing pointer nodes.\n");
  }
  EXPECT_EQ(ref, live);
  std::free(live);

  OutEdge* none = nullptr;
  guardedAlloc(none, "out_edges", 0, false);  // zero elements succeed
  EXPECT_NE(none, nullptr);
  releaseArray(none);
}

TEST(Allocation, NegativeLambdaMapIsARunTimeError) {
  for (const BuildInfo& p : kBuilds) {
    if (!p.lambdaMap) continue;
    SCOPED_TRACE(p.name);
    host::Plugin plugin(pluginPath(p));
    for (double bad : {-0.5, -HUGE_VAL, std::nan(""), HUGE_VAL}) {
      Args args(p, {3, 3});
      setPixel(args.image, 2, 1);
      dataOf<double>(args.lambda)[5] = bad;
      CallResult r = plugin.call(1, args.all());
      const char* text = bad < 0 ? "Found negative Lambda value" : "Found non-finite Lambda value";
      EXPECT_EQ(r.console,
                banner(p) + "Each node is connected to 4 neighbors.\nRun-time ERROR: " + text);
      EXPECT_FALSE(r.raisedError);
      EXPECT_FALSE(r.outputs[0]);
      r = host::call(p.entry, 1, args.all());
      EXPECT_TRUE(inprocess::everyArrayReleased());
    }
  }
}

}  // namespace
}  // namespace larch
