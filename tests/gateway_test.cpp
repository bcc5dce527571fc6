// The gateway's roads through the embedded host: banner, argument rules with
// their exact messages, allocation failures, the constant-image road; and the
// preparation steps on their worked examples (threshold tree, 2 x 2 network,
// seeding).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "host/embedded_host.h"
#include "tests/inprocess.h"
#include "network/build.h"
#include "network/neighborhoods.h"
#include "network/run_state.h"
#include "levels/levels.h"
#include "tests/support.h"

namespace larch {
namespace {

using host::Array;
using host::CallResult;
using host::dataOf;
using host::makeArray;
using host::makeDoubleMatrix;
using host::makeScalar;

using inprocess::BuildInfo;
using inprocess::kBuilds;

// Builds by name, in the order of kBuilds.
const BuildInfo& kBin = kBuilds[0];
const BuildInfo& kU8 = kBuilds[1];
const BuildInfo& kU16 = kBuilds[2];
const BuildInfo& kBinMap = kBuilds[3];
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

struct ArgumentCase {
  const char* what;
  enum Scope { all, scalar, map } scope;
  // Builds the inputs (and nlhs) from the usual ones.
  std::function<void(const BuildInfo&, Args&, std::vector<const mxArray*>&, int&)> change;
  std::string notice;  // printed after the banner (and the neighbourhood line)
  const char* message;
  bool afterOutEdges = false;  // the neighbourhood line was printed
};

Array keep;  // an extra argument that outlives a case's call

Array columns(int rows, std::vector<std::vector<double>> cols) {
  std::vector<double> values;
  for (auto& c : cols) values.insert(values.end(), c.begin(), c.end());
  return makeDoubleMatrix(rows, int(cols.size()), values);
}

const std::vector<ArgumentCase>& argumentCases() {
  using In = std::vector<const mxArray*>;
  static const std::vector<ArgumentCase> cases = {
      {"two inputs", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) { in.pop_back(); },
       "This function requires 3 input arguements.", "The number of input arguements is incorrect."},
      {"four inputs", ArgumentCase::all,
       [](const BuildInfo&, Args& a, In& in, int&) { in.push_back(a.nbhd.get()); },
       "This function requires 3 input arguements.", "The number of input arguements is incorrect."},
      {"no output", ArgumentCase::all, [](const BuildInfo&, Args&, In&, int& nlhs) { nlhs = 0; },
       "", "This function requires 1 output arguement."},
      {"two outputs", ArgumentCase::all, [](const BuildInfo&, Args&, In&, int& nlhs) { nlhs = 2; },
       "", "This function requires 1 output arguement."},
      {"wrong image class", ArgumentCase::all,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId == mxUINT8_CLASS ? mxUINT16_CLASS : mxUINT8_CLASS, {3, 3});
         in[0] = keep.get();
       },
       "Input shoud be of type: %s\n", "The 1st input arguement has wrong type."},
      {"double image", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxDOUBLE_CLASS, {3, 3});
         in[0] = keep.get();
       },
       "Input shoud be of type: %s\n", "The 1st input arguement has wrong type."},
      {"sparse image", ArgumentCase::all,
       [](const BuildInfo&, Args& a, In&, int&) { a.image->sparse = true; }, "",
       "The input matrix cannot be sparse."},
      {"4-D image", ArgumentCase::all,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId, {2, 2, 2, 2});
         in[0] = keep.get();
       },
       "", "The 1st input arguement (input image) must be either two or three dimensional."},
      {"one row", ArgumentCase::all,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId, {1, 5});
         in[0] = keep.get();
       },
       "", "The 1st and 2nd dimensions of input image must be at least 2."},
      {"one column", ArgumentCase::all,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId, {5, 1, 3});
         in[0] = keep.get();
       },
       "", "The 1st and 2nd dimensions of input image must be at least 2."},
      {"no slices", ArgumentCase::all,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId, {3, 3, 0});
         in[0] = keep.get();
       },
       "", "The 3rd dimension of input image must be at least 1."},
      {"too many pixels", ArgumentCase::scalar,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId, {0, 0});  // extents only: nothing is read before the test
         keep->dims = {65536, 32768};
         in[0] = keep.get();
       },
       "", "The input image has too many pixels (at most 2147483644)."},
      {"Lambda not double", ArgumentCase::scalar,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxSINGLE_CLASS, {1, 1});
         in[1] = keep.get();
       },
       "", "The 2nd input arguement (Lambda) must be a double scalar."},
      {"Lambda empty", ArgumentCase::scalar,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxDOUBLE_CLASS, {1, 0});
         in[1] = keep.get();
       },
       "", "The 2nd input arguement (Lambda) cannot be empty."},
      {"Lambda zero", ArgumentCase::scalar,
       [](const BuildInfo&, Args& a, In&, int&) { dataOf<double>(a.lambda)[0] = 0.0; }, "",
       "The 2nd input arguement (Lambda) must be strictly positive."},
      {"Lambda negative", ArgumentCase::scalar,
       [](const BuildInfo&, Args& a, In&, int&) { dataOf<double>(a.lambda)[0] = -1.0; }, "",
       "The 2nd input arguement (Lambda) must be strictly positive."},
      {"Lambda NaN", ArgumentCase::scalar,
       [](const BuildInfo&, Args& a, In&, int&) { dataOf<double>(a.lambda)[0] = NAN; }, "",
       "The 2nd input arguement (Lambda) must be finite."},
      {"Lambda infinite", ArgumentCase::scalar,
       [](const BuildInfo&, Args& a, In&, int&) { dataOf<double>(a.lambda)[0] = INFINITY; }, "",
       "The 2nd input arguement (Lambda) must be finite."},
      {"Lambda map not double", ArgumentCase::map,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxSINGLE_CLASS, {3, 3});
         in[1] = keep.get();
       },
       "", "The 2nd input arguement (Lambda) must be a double matrix."},
      {"Lambda map sparse", ArgumentCase::map,
       [](const BuildInfo&, Args& a, In&, int&) { a.lambda->sparse = true; }, "",
       "The 2nd input arguement (Lambda) cannot be sparse."},
      {"Lambda map 3-D for a 2-D image", ArgumentCase::map,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxDOUBLE_CLASS, {3, 3, 2});
         in[1] = keep.get();
       },
       "", "The 1st and 2nd input arguements must have the same dimension."},
      {"Lambda map of other extents", ArgumentCase::map,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxDOUBLE_CLASS, {3, 4});
         in[1] = keep.get();
       },
       "", "The 1st and 2nd input arguements must have the same dimension."},
      {"description not double", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxINT32_CLASS, {4, 4});
         in[2] = keep.get();
       },
       "", "The 3rd input arguement (neighborhood description) must be a double maxtrix."},
      {"description sparse", ArgumentCase::all,
       [](const BuildInfo&, Args& a, In&, int&) { a.nbhd->sparse = true; }, "",
       "The 3rd input arguement (neighborhood description) cannot be sparse."},
      {"description 3-D", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxDOUBLE_CLASS, {4, 4, 2});
         in[2] = keep.get();
       },
       "", "The 3rd input arguement (neighborhood description) must be two dimensional."},
      {"5 rows for a 2-D image", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = test::makeDescription(neighborhood(6));
         in[2] = keep.get();
       },
       "", "The 3rd input arguement (neighborhood description) must have 4 rows for 2D images."},
      {"33 columns", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = makeArray(mxDOUBLE_CLASS, {4, 33});
         in[2] = keep.get();
       },
       "", "At most 32 out-going arcs are allowed for each pixel (can be extended later)!"},
      {"type 2 column", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 1, 0}, {2, -1, 0.5, NAN}});  // bad in every row: type first
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "Only type 1 (out-going) arcs are allowed in the neighborhood specification.", true},
      {"fractional offset", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 1.5, 0}, {1, 1, -1, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "Rows 3 and 4 of the 3rd input arguement must use integer values.", true},
      {"offset out of 32-bit range", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 0, 2147483648.0}, {1, 1, 0, -2147483648.0}});
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "Rows 3 and 4 of the 3rd input arguement must use integer values.", true},
      {"negative weight", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 1, 0}, {1, -0.5, -1, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"NaN weight", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, NAN, 1, 0}, {1, 1, -1, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"infinite weight", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, INFINITY, 1, 0}, {1, 1, -1, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"missing negation", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 1, 0}, {1, 1, -1, 0}, {1, 1, 0, 1}});
         in[2] = keep.get();
       },
       "Each node is connected to 3 neighbors.\n",
       "The 3rd input arguement (neighborhood description) must list the negation of every column.",
       true},
      {"column three times", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, -1, 0}, {1, 1, -1, 0},
                            {1, 1, -1, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 6 neighbors.\n",
       "The 3rd input arguement (neighborhood description) may list a column and its negation at "
       "most twice each, and the zero column at most once.",
       true},
      {"column twice, negation once", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, -1, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 3 neighbors.\n",
       "The 3rd input arguement (neighborhood description) may list a column and its negation at "
       "most twice each, and the zero column at most once.",
       true},
      {"two zero columns", ArgumentCase::all,
       [](const BuildInfo&, Args&, In& in, int&) {
         keep = columns(4, {{1, 1, 0, 0}, {1, 2, 0, 0}});
         in[2] = keep.get();
       },
       "Each node is connected to 2 neighbors.\n",
       "The 3rd input arguement (neighborhood description) may list a column and its negation at "
       "most twice each, and the zero column at most once.",
       true},
      {"too many arcs", ArgumentCase::scalar,
       [](const BuildInfo& p, Args&, In& in, int&) {
         keep = makeArray(p.classId, {0, 0});
         keep->dims = {46000, 46000};
         in[0] = keep.get();
         static Array eight = test::makeDescription(neighborhood(8));
         in[2] = eight.get();
       },
       "Each node is connected to 8 neighbors.\n",
       "The 3rd input arguement (neighborhood description) gives this image too many arcs (at "
       "most 2147483646).",
       true},
  };
  return cases;
}

std::string format(const std::string& notice, const BuildInfo& p) {
  char text[200];
  std::snprintf(text, sizeof text, notice.c_str(), p.className);
  return text;
}

TEST_P(EveryPlugin, ArgumentErrorsReachTheHostWithTheirNotices) {
  const BuildInfo& p = GetParam();
  host::Plugin plugin(pluginPath(p));
  for (const ArgumentCase& c : argumentCases()) {
    if ((c.scope == ArgumentCase::scalar && p.lambdaMap) || (c.scope == ArgumentCase::map && !p.lambdaMap))
      continue;
    SCOPED_TRACE(c.what);
    Args args(p, {3, 3});
    setPixel(args.image, 4, 1);
    std::vector<const mxArray*> in = args.all();
    int nlhs = 1;
    c.change(p, args, in, nlhs);
    CallResult r = plugin.call(nlhs, in);
    EXPECT_TRUE(r.raisedError);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.console, banner(p) + format(c.notice, p));
    for (const Array& out : r.outputs) EXPECT_FALSE(out);

    // The same road in this process: every array released before the error.
    r = host::call(p.entry, nlhs, in);
    EXPECT_EQ(r.error, c.message);
    EXPECT_TRUE(inprocess::everyArrayReleased());
  }
  keep.reset();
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

TEST(Arguments, FlowToleranceFollowsLambda) {
  struct {
    double lambda, eps;
  } cases[] = {{1.0, 1e-5}, {0.001, 1e-5}, {1e-4, 0.01 * 1e-4}, {5e-6, 0.01 * 5e-6}};
  Args args(kU8, {2, 2});
  for (auto c : cases) {
    dataOf<double>(args.lambda)[0] = c.lambda;
    const Problem problem = validated<U8Build>(args.all());
    EXPECT_EQ(problem.eps, c.eps) << c.lambda;
    EXPECT_EQ(problem.lambda, c.lambda);
  }
  Args mapped(kU8Map, {2, 2});
  const Problem problem = validated<U8MapBuild>(mapped.all());
  EXPECT_EQ(problem.eps, 1e-5);
  EXPECT_EQ(problem.lambdaMap, dataOf<double>(mapped.lambda));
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
  struct {
    const char* name;
    int size, count, arcs;
  } cases[] = {
      {"out_edges", 16, 4, 0}, {"pTree", 4, 3, 0},  {"tree", 8, 7, 0},         {"nodes", 56, 7, 0},
      {"buckets", 16, 7, 0},   {"arcs", 24, 9, 8}, {"stateBuckets", 16, 7, 8},
  };
  const BuildInfo& u8 = kU8;
  Args args(u8, {2, 2});
  for (unsigned i = 0; i < 4; ++i) setPixel(args.image, i, i + (i == 3));
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    failAllocationOf = c.name;
    CallResult r = host::call(u8.entry, 1, args.all());
    failAllocationOf = nullptr;
    char expected[300];
    const long graphBytes = 7L * 72 + (c.arcs + 1L) * 24 + c.arcs * 8L;
    std::snprintf(expected, sizeof expected,
                  "Each node is connected to 4 neighbors.\nRun-time ERROR: Cannot allocate %s (%d "
                  "units * %d bytes) = %d bytes.\nGraph has 6 nodes and %d arcs, and needs %ld "
                  "bytes of memory.\n",
                  c.name, c.size, c.count, c.size * c.count, c.arcs, graphBytes);
    EXPECT_EQ(r.console, banner(u8) + expected);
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

// ---------------------------------------------------------------------------
// Threshold tree.

std::vector<double> treeFor(unsigned lo, unsigned hi) {
  RunState run;
  run.minLevel = lo;
  run.maxLevel = hi;
  run.eps = 1e-5;
  layOutTree(run);
  std::vector<double> tree(run.tree, run.tree + (1 << run.depth) - 1);
  EXPECT_EQ(run.pTree, nullptr);
  return tree;
}

TEST(Levels, WorkedTrees) {
  struct {
    unsigned lo, hi;
    std::vector<double> tree;
  } cases[] = {
      {0, 1, {0.5}},
      {10, 12, {10.5, 10.5, 11.5}},
      {0, 4, {1.5, 0.5, 2.5, 0.5, 0.5, 2.5, 3.5}},
      {3, 7, {4.5, 3.5, 5.5, 3.5, 3.5, 5.5, 6.5}},
      {0, 7, {3.5, 1.5, 5.5, 0.5, 2.5, 4.5, 6.5}},
      {0, 8, {3.5, 1.5, 5.5, 0.5, 2.5, 4.5, 6.5, 0.5, 0.5, 2.5, 2.5, 4.5, 4.5, 6.5, 7.5}},
  };
  for (auto& c : cases) EXPECT_EQ(treeFor(c.lo, c.hi), c.tree) << c.lo << ".." << c.hi;
}

TEST(Levels, FullRangesHoldEveryThresholdOnce) {
  for (unsigned hi : {255u, 65535u}) {
    const std::vector<double> tree = treeFor(0, hi);
    ASSERT_EQ(tree.size(), hi);  // 2^depth - 1 positions for hi thresholds
    std::vector<int> seen(hi, 0);
    for (double t : tree) {
      ASSERT_EQ(t - std::floor(t), 0.5);
      ++seen[static_cast<std::size_t>(t)];
    }
    for (unsigned k = 0; k < hi; ++k) ASSERT_EQ(seen[k], 1) << k;
    EXPECT_EQ(tree[0], (hi + 1) / 2 - 1 + 0.5);
    if (hi == 255) {
      for (int p = 127; p <= 254; ++p) EXPECT_EQ(tree[p], 2 * (p - 127) + 0.5);
    }
  }
}

TEST(Levels, ScanFindsRangeAndRootOffset) {
  Array image = makeArray(mxUINT8_CLASS, {2, 3});
  const std::uint8_t values[] = {3, 0, 4, 1, 2, 4};
  std::memcpy(dataOf<std::uint8_t>(image), values, 6);
  RunState run;
  run.rows = 2, run.cols = 3, run.slices = 1;
  run.imageData = image->storage.data();
  run.eps = 1e-5;
  run.twoLambda = 6;  // Lambda 3
  scanLevels<U8Build>(run);
  EXPECT_EQ(run.minLevel, 0u);
  EXPECT_EQ(run.maxLevel, 4u);
  EXPECT_EQ(run.depth, 3);
  EXPECT_EQ(run.rootOffset, 9.0);
  releaseAll(run);

  // A constant image allocates nothing and leaves depth alone.
  std::memset(dataOf<std::uint8_t>(image), 7, 6);
  run.depth = -12;
  scanLevels<U8Build>(run);
  EXPECT_EQ(run.minLevel, 7u);
  EXPECT_EQ(run.maxLevel, 7u);
  EXPECT_EQ(run.depth, -12);
  EXPECT_EQ(run.tree, nullptr);
}

// ---------------------------------------------------------------------------
// Network and seeding.

TEST(Network, TwoByTwoExample) {
  Args args(kU8, {2, 2});
  args.nbhd = columns(4, {{1, 1, 1, 0}, {1, 2, -1, 0}, {1, 3, 0, 1}, {1, 4, 0, -1}});
  RunState run;
  loadProblem(run, validated<U8Build>(args.all()));
  buildNetwork(run);
  EXPECT_EQ(run.nodeCount, 6);
  EXPECT_EQ(run.arcCount, 8);
  const std::int64_t firstArc[] = {0, 2, 4, 6, 8, 8, 8};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(run.nodes[i].firstArc.index, firstArc[i]) << i;
  struct {
    std::int64_t head;
    double resCap;
    std::int64_t rev;
  } arcs[] = {{2, 3, 4}, {1, 1, 3}, {3, 3, 6}, {0, 2, 1}, {0, 4, 0}, {3, 1, 7}, {1, 4, 2}, {2, 2, 5}};
  for (int a = 0; a < 8; ++a) {
    EXPECT_EQ(run.arcs[a].head.index, arcs[a].head) << a;
    EXPECT_EQ(run.arcs[a].resCap, arcs[a].resCap) << a;
    EXPECT_EQ(run.arcs[a].rev.index, arcs[a].rev) << a;
  }
  EXPECT_EQ(run.arcs[8].head.index, 0);
  EXPECT_EQ(run.arcs[8].rev.index, 0);
  EXPECT_EQ(run.arcs[8].resCap, 0.0);
  EXPECT_TRUE(reversePairingHolds(run));
  EXPECT_EQ(run.sourceNode, run.nodes + 4);
  EXPECT_EQ(run.sentinel, run.nodes + 6);
  for (int k = 0; k <= 6; ++k) EXPECT_EQ(run.buckets[k].firstInactive, run.sentinel);
}

TEST(Network, PairingHoldsForEveryPreset) {
  struct {
    std::vector<int> dims;
    int preset;
  } cases[] = {{{3, 4}, 4}, {{4, 3}, 8}, {{3, 2, 4}, 6}, {{3, 3, 3}, 26}, {{2, 2}, 8}};
  for (auto& c : cases) {
    Args args(kU8, c.dims);
    args.nbhd = test::makeDescription(neighborhood(c.preset));
    RunState run;
    loadProblem(run, validated<U8Build>(args.all()));
    buildNetwork(run);
    EXPECT_TRUE(reversePairingHolds(run)) << c.preset;
  }
  // Doubled columns with doubled negations and a zero column pair up too.
  Args args(kU8, {3, 3});
  args.nbhd = columns(4, {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 2, -1, 0}, {1, 2, -1, 0}, {1, 1, 0, 0}});
  RunState run;
  loadProblem(run, validated<U8Build>(args.all()));
  buildNetwork(run);
  EXPECT_TRUE(reversePairingHolds(run));
}

TEST(Network, BorderAndVolumeArcs) {
  // 3-D, slice step +1 and -1 only: pixels of the last slice have no +1 arc,
  // and the +1 arc leads to the same row and column of the next slice.
  Args args(kU8, {2, 3, 2});
  args.nbhd = columns(5, {{1, 1, 0, 0, 1}, {1, 1, 0, 0, -1}, {1, 1, 7, 0, 0}, {1, 1, -7, 0, 0}});
  RunState run;
  loadProblem(run, validated<U8Build>(args.all()));
  buildNetwork(run);
  EXPECT_EQ(run.arcCount, 12);  // one arc per pixel; the 7-row steps lead nowhere
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(run.nodes[i + 1].firstArc.index - run.nodes[i].firstArc.index, 1);
    EXPECT_EQ(run.arcs[run.nodes[i].firstArc.index].head.index, i < 6 ? i + 6 : i - 6);
  }
}

TEST(Seeding, ListsExcessAndBounds) {
  // larch_bin: root threshold 0.5, so 1-pixels start with +Lambda (active)
  // and 0-pixels with -Lambda (inactive).
  Args args(kBin, {2, 3});
  dataOf<double>(args.lambda)[0] = 0.75;
  const std::uint8_t image[] = {1, 0, 0, 1, 1, 0};
  std::memcpy(dataOf<std::uint8_t>(args.image), image, 6);
  RunState run;
  loadProblem(run, validated<BinBuild>(args.all()));
  run.aMin = run.nodeCount, run.aMax = 0, run.dMax = 0;
  scanLevels<BinBuild>(run);
  buildNetwork(run);
  seedBuckets<BinBuild>(run);
  Node* const n = run.nodes;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(n[i].label, 1);
    EXPECT_EQ(n[i].excess, image[i] ? 0.75 : -0.75);
    EXPECT_EQ(n[i].currentArc, n[i].firstArc.arc);
  }
  // Head insertion: both lists in descending node order.
  std::vector<Node*> active, inactive;
  for (Node* v = run.buckets[1].firstActive; v != run.sentinel; v = v->next) active.push_back(v);
  for (Node* v = run.buckets[1].firstInactive; v != run.sentinel; v = v->next) inactive.push_back(v);
  EXPECT_EQ(active, (std::vector<Node*>{n + 4, n + 3, n + 0}));
  EXPECT_EQ(inactive, (std::vector<Node*>{n + 5, n + 2, n + 1}));
  EXPECT_EQ(n[5].prev, run.sentinel);
  EXPECT_EQ(n[2].prev, n + 5);
  EXPECT_EQ(run.aMin, 1);
  EXPECT_EQ(run.aMax, 1);
  EXPECT_EQ(run.dMax, 1);
  EXPECT_EQ(run.sourceNode->label, run.nodeCount);
  EXPECT_EQ(run.sinkNode->label, 0);
  EXPECT_EQ(run.sentinel->firstArc.arc, run.arcs + run.arcCount);
  EXPECT_EQ(n[0].firstArc.arc, run.arcs);
  // Pointer form: every arc's reverse leads back to the arc's own tail.
  for (Node* tail = n; tail != run.sourceNode; ++tail)
    for (Arc* a = tail->firstArc.arc; a != (tail + 1)->firstArc.arc; ++a) {
      EXPECT_EQ(a->rev.arc->rev.arc, a);
      EXPECT_EQ(a->rev.arc->head.node, tail);
    }
}

TEST(Seeding, MapEdgeCases) {
  // An excess of exactly eps is inactive; a zero Lambda gives excess 0
  // (inactive); when nothing is active the bounds keep their reset values.
  Args args(kBinMap, {2, 2});
  const std::uint8_t image[] = {1, 1, 0, 0};
  std::memcpy(dataOf<std::uint8_t>(args.image), image, 4);
  double* lambda = dataOf<double>(args.lambda);
  lambda[0] = 1e-5;  // excess 2e-5 * (1 - 0.5) = 1e-5 = eps exactly
  lambda[1] = 0.0;
  RunState run;
  loadProblem(run, validated<BinMapBuild>(args.all()));
  run.aMin = run.nodeCount, run.aMax = 0, run.dMax = 0;
  scanLevels<BinMapBuild>(run);
  buildNetwork(run);
  seedBuckets<BinMapBuild>(run);
  EXPECT_EQ(run.nodes[0].excess, run.eps);
  EXPECT_EQ(run.nodes[1].excess, 0.0);
  EXPECT_EQ(run.buckets[1].firstActive, run.sentinel);
  EXPECT_EQ(run.aMin, run.nodeCount);
  EXPECT_EQ(run.aMax, 0);
  EXPECT_EQ(run.dMax, 0);
  int listed = 0;
  for (Node* v = run.buckets[1].firstInactive; v != run.sentinel; v = v->next) ++listed;
  EXPECT_EQ(listed, 4);
  EXPECT_EQ(run.twoLambda, 2.0);  // the last pixel's working value
}

}  // namespace
}  // namespace larch
