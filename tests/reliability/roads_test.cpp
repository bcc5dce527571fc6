// Every road a call can take, driven through the embedded host with the
// gateway running in this process, so that the run state's array references
// and the allocation hook are within reach. After each road every reference
// must be empty; in the sanitizer build LeakSanitizer then proves that what
// the references held was given back, and not merely forgotten.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/inprocess.h"
#include "network/neighborhoods.h"

namespace {

using larch::host::Array;
using larch::host::CallResult;
using larch::inprocess::BuildInfo;
using larch::inprocess::everyArrayReleased;
using larch::inprocess::kBuilds;

// A small call: a rows x cols (x slices) image whose pixel k holds k % levels,
// Lambda 0.5 (one number, or a map of them), and the 4- or 6-neighbourhood.
struct Args {
  Array image, lambda, description;
  int nlhs = 1;
  int nrhs = 3;
  std::vector<const mxArray*> inputs() const {
    std::vector<const mxArray*> all{image.get(), lambda.get(), description.get()};
    all.resize(static_cast<std::size_t>(nrhs), description.get());
    return all;
  }
};

Array descriptionOf(const larch::Neighborhood& n) {
  return larch::host::makeDoubleMatrix(n.rows, n.columns, n.values);
}

Args makeArgs(const BuildInfo& b, std::vector<int> dims, unsigned levels) {
  Args a;
  a.image = larch::host::makeArray(b.classId, dims);
  const std::size_t pixels = a.image->elementCount();
  for (std::size_t k = 0; k < pixels; ++k) {
    const unsigned v = static_cast<unsigned>(k % levels);
    if (b.pixelSize == 2) larch::host::dataOf<std::uint16_t>(a.image)[k] = static_cast<std::uint16_t>(v);
    else larch::host::dataOf<std::uint8_t>(a.image)[k] = static_cast<std::uint8_t>(v);
  }
  if (b.lambdaMap) {
    a.lambda = larch::host::makeArray(mxDOUBLE_CLASS, dims);
    for (std::size_t k = 0; k < pixels; ++k) larch::host::dataOf<double>(a.lambda)[k] = 0.5;
  } else {
    a.lambda = larch::host::makeScalar(0.5);
  }
  a.description = descriptionOf(larch::neighborhood(dims.size() == 3 ? 6 : 4));
  return a;
}

unsigned levelsOf(const BuildInfo& b) { return b.classId == mxLOGICAL_CLASS ? 2 : 6; }

CallResult callIn(const BuildInfo& b, const Args& a) {
  return larch::host::call(b.entry, a.nlhs, a.inputs());
}

// What the entry left in the first output slot, also when it ended through the
// host's error call (after which a host no longer looks at the slots).
larch::host::MexFunction spiedEntry = nullptr;
mxArray* slotAfterCall = nullptr;
void spy(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  slotAfterCall = nullptr;
  try {
    spiedEntry(nlhs, plhs, nrhs, prhs);
  } catch (...) {
    slotAfterCall = plhs[0];
    throw;
  }
  slotAfterCall = plhs[0];
}

CallResult spiedCallIn(const BuildInfo& b, const Args& a) {
  spiedEntry = b.entry;
  return larch::host::call(&spy, a.nlhs, a.inputs());
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Makes the named allocation fail for as long as it lives.
struct FailAllocation {
  explicit FailAllocation(const char* name) { larch::failAllocationOf = name; }
  ~FailAllocation() { larch::failAllocationOf = nullptr; }
};

TEST(Roads, SolvedAndConstantCallsReleaseEverything) {
  for (const BuildInfo& b : kBuilds) {
    SCOPED_TRACE(b.name);
    for (std::vector<int> dims : {std::vector<int>{3, 4}, std::vector<int>{3, 2, 3}}) {
      const Args solved = makeArgs(b, dims, levelsOf(b));
      CallResult r = callIn(b, solved);
      ASSERT_FALSE(r.raisedError) << r.error;
      ASSERT_TRUE(r.outputs[0]);
      EXPECT_NE(r.console.find(" Total time = "), std::string::npos) << r.console;
      EXPECT_TRUE(everyArrayReleased());

      const Args constant = makeArgs(b, dims, 1);
      r = callIn(b, constant);
      ASSERT_FALSE(r.raisedError) << r.error;
      ASSERT_TRUE(r.outputs[0]);
      EXPECT_TRUE(endsWith(r.console, " Output is equal to input")) << r.console;
      EXPECT_EQ(r.outputs[0]->storage, constant.image->storage);
      EXPECT_TRUE(everyArrayReleased());
    }
  }
}

struct ArgumentCase {
  const char* what;
  enum { any, scalarOnly, mapOnly } builds;
  bool volume;  // start from the 3-D arguments
  std::function<void(Args&, const BuildInfo&)> edit;
  const char* message;
  bool afterOutEdges;  // raised once out_edges exists
};

const ArgumentCase kArgumentCases[] = {
    {"two inputs", ArgumentCase::any, false, [](Args& a, const BuildInfo&) { a.nrhs = 2; },
     "The number of input arguements is incorrect.", false},
    {"no output", ArgumentCase::any, false, [](Args& a, const BuildInfo&) { a.nlhs = 0; },
     "This function requires 1 output arguement.", false},
    {"image of another class", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { a.image = larch::host::makeArray(mxINT16_CLASS, {3, 4}); },
     "The 1st input arguement has wrong type.", false},
    {"sparse image", ArgumentCase::any, false,
     [](Args& a, const BuildInfo& b) { a.image = larch::host::makeArray(b.classId, {3, 4}, true); },
     "The input matrix cannot be sparse.", false},
    {"four-dimensional image", ArgumentCase::any, false,
     [](Args& a, const BuildInfo& b) { a.image = larch::host::makeArray(b.classId, {3, 4, 2, 2}); },
     "The 1st input arguement (input image) must be either two or three dimensional.", false},
    {"one-row image", ArgumentCase::any, false,
     [](Args& a, const BuildInfo& b) { a.image = larch::host::makeArray(b.classId, {1, 4}); },
     "The 1st and 2nd dimensions of input image must be at least 2.", false},
    {"Lambda of class single", ArgumentCase::scalarOnly, false,
     [](Args& a, const BuildInfo&) { a.lambda = larch::host::makeArray(mxSINGLE_CLASS, {1, 1}); },
     "The 2nd input arguement (Lambda) must be a double scalar.", false},
    {"Lambda 0", ArgumentCase::scalarOnly, false,
     [](Args& a, const BuildInfo&) { a.lambda = larch::host::makeScalar(0.0); },
     "The 2nd input arguement (Lambda) must be strictly positive.", false},
    {"Lambda map of class single", ArgumentCase::mapOnly, false,
     [](Args& a, const BuildInfo&) { a.lambda = larch::host::makeArray(mxSINGLE_CLASS, {3, 4}); },
     "The 2nd input arguement (Lambda) must be a double matrix.", false},
    {"Lambda map of another extent", ArgumentCase::mapOnly, false,
     [](Args& a, const BuildInfo&) { a.lambda = larch::host::makeArray(mxDOUBLE_CLASS, {3, 5}); },
     "The 1st and 2nd input arguements must have the same dimension.", false},
    {"2-D Lambda map for a 3-D image", ArgumentCase::mapOnly, true,
     [](Args& a, const BuildInfo&) { a.lambda = larch::host::makeArray(mxDOUBLE_CLASS, {3, 2}); },
     "The 1st and 2nd input arguements must have the same dimension.", false},
    {"description of class single", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { a.description = larch::host::makeArray(mxSINGLE_CLASS, {4, 4}); },
     "The 3rd input arguement (neighborhood description) must be a double maxtrix.", false},
    {"three-dimensional description", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { a.description = larch::host::makeArray(mxDOUBLE_CLASS, {4, 2, 2}); },
     "The 3rd input arguement (neighborhood description) must be two dimensional.", false},
    {"5 rows for a 2-D image", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { a.description = descriptionOf(larch::neighborhood(6)); },
     "The 3rd input arguement (neighborhood description) must have 4 rows for 2D images.", false},
    {"4 rows for a 3-D image", ArgumentCase::any, true,
     [](Args& a, const BuildInfo&) { a.description = descriptionOf(larch::neighborhood(4)); },
     "The 3rd input arguement (neighborhood description) must have 5 rows for 3D images.", false},
    {"33 columns", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { a.description = larch::host::makeArray(mxDOUBLE_CLASS, {4, 33}); },
     "At most 32 out-going arcs are allowed for each pixel (can be extended later)!", false},
    // From here on out_edges exists when the error is found.
    {"type 2 in the last column", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { larch::host::dataOf<double>(a.description)[3 * 4] = 2.0; },
     "Only type 1 (out-going) arcs are allowed in the neighborhood specification.", true},
    {"row offset 1.5", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { larch::host::dataOf<double>(a.description)[1 * 4 + 2] = 1.5; },
     "Rows 3 and 4 of the 3rd input arguement must use integer values.", true},
    {"slice offset NaN", ArgumentCase::any, true,
     [](Args& a, const BuildInfo&) {
       larch::host::dataOf<double>(a.description)[5 * 5 + 4] = std::nan("");
     },
     "Rows 3, 4, and 5 of the 3rd input arguement must use integer values.", true},
    {"weight -1", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) { larch::host::dataOf<double>(a.description)[2 * 4 + 1] = -1.0; },
     "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
    {"a column without its negation", ArgumentCase::any, false,
     [](Args& a, const BuildInfo&) {
       a.description = larch::host::makeDoubleMatrix(4, 3, {1, 1, 1, 0, 1, 1, -1, 0, 1, 1, 0, 1});
     },
     "The 3rd input arguement (neighborhood description) must list the negation of every column.",
     true},
};

TEST(Roads, EveryArgumentErrorReleasesEverythingAndAssignsNothing) {
  for (const ArgumentCase& c : kArgumentCases) {
    for (const BuildInfo& b : kBuilds) {
      if ((c.builds == ArgumentCase::scalarOnly && b.lambdaMap) ||
          (c.builds == ArgumentCase::mapOnly && !b.lambdaMap))
        continue;
      SCOPED_TRACE(std::string(b.name) + ", " + c.what);
      Args a = makeArgs(b, c.volume ? std::vector<int>{3, 2, 3} : std::vector<int>{3, 4}, 3);
      c.edit(a, b);
      const CallResult r = spiedCallIn(b, a);
      EXPECT_TRUE(r.raisedError);
      EXPECT_EQ(r.error, c.message);
      EXPECT_EQ(slotAfterCall, nullptr);
      EXPECT_EQ(r.console.find("Each node is connected to") != std::string::npos, c.afterOutEdges)
          << r.console;
      EXPECT_TRUE(everyArrayReleased());
    }
  }
}

TEST(Roads, NegativeLambdaValueEndsTheCallWithoutOutput) {
  for (const BuildInfo& b : kBuilds) {
    if (!b.lambdaMap) continue;
    SCOPED_TRACE(b.name);
    for (std::vector<int> dims : {std::vector<int>{3, 4}, std::vector<int>{3, 2, 3}}) {
      Args a = makeArgs(b, dims, levelsOf(b));
      larch::host::dataOf<double>(a.lambda)[a.lambda->elementCount() - 1] = -0.25;
      const CallResult r = callIn(b, a);
      EXPECT_FALSE(r.raisedError) << r.error;
      EXPECT_FALSE(r.outputs[0]);
      EXPECT_TRUE(endsWith(r.console, "Run-time ERROR: Found negative Lambda value")) << r.console;
      EXPECT_TRUE(everyArrayReleased());
    }
  }
}

// A 3 x 4 image with the 4-neighbourhood: 12 pixels, nodeCount 14, and
// 2 * 2 * 4 vertical plus 2 * 3 * 3 horizontal arcs.
TEST(Roads, EachArrayThatCannotBeAllocatedIsReportedAndNothingIsKept) {
  const std::int64_t nodeCount = 14;
  const std::int64_t arcCount = 2 * 2 * 4 + 2 * 3 * 3;
  for (const BuildInfo& b : kBuilds) {
    const unsigned levels = levelsOf(b);
    int depth = 0;
    while ((1u << depth) < levels) ++depth;
    const std::int64_t positions = (std::int64_t{1} << depth) - 1;
    struct Array7 {
      const char* name;
      std::int64_t size, count;
      bool arcsCounted;  // the failure comes after the count pass
    };
    const Array7 arrays[] = {
        {"out_edges", 16, 4, false},         {"pTree", 4, depth, false},
        {"tree", 8, positions, false},       {"nodes", 56, nodeCount + 1, false},
        {"buckets", 16, nodeCount + 1, false}, {"arcs", 24, arcCount + 1, true},
        {"stateBuckets", 16, positions, true},
    };
    const Args a = makeArgs(b, {3, 4}, levels);
    for (const Array7& failing : arrays) {
      SCOPED_TRACE(std::string(b.name) + ", " + failing.name);
      const std::int64_t arcsShown = failing.arcsCounted ? arcCount : 0;
      char expected[300];
      std::snprintf(expected, sizeof expected,
                    "Run-time ERROR: Cannot allocate %s (%d units * %d bytes) = %d bytes.\n"
                    "Graph has %d nodes and %d arcs, and needs %d bytes of memory.\n",
                    failing.name, int(failing.size), int(failing.count),
                    int(failing.size * failing.count), int(nodeCount), int(arcsShown),
                    int((nodeCount + 1) * 72 + (arcsShown + 1) * 24 + arcsShown * 8));
      {
        FailAllocation fail(failing.name);
        const CallResult r = callIn(b, a);
        EXPECT_FALSE(r.raisedError) << r.error;
        EXPECT_FALSE(r.outputs[0]);
        EXPECT_TRUE(endsWith(r.console, expected)) << r.console;
        // pTree is held only while the tree is filled; a failing tree must not
        // strand it either.
        EXPECT_TRUE(everyArrayReleased());
      }
      const CallResult after = callIn(b, a);
      EXPECT_FALSE(after.raisedError) << after.error;
      EXPECT_TRUE(after.outputs[0]) << "a failed call spoiled the next one";
    }
  }
}

}  // namespace
