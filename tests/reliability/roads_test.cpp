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

#include "tests/argument_cases.h"
#include "tests/inprocess.h"

namespace {

using larch::host::Array;
using larch::host::CallResult;
using larch::inprocess::BuildInfo;
using larch::inprocess::everyArrayReleased;
using larch::inprocess::kBuilds;

// A small call: a rows x cols (x slices) image whose pixel k holds k % levels,
// Lambda 0.5 (one number, or a map of them), and the 4- or 6-neighbourhood.
using Args = larch::cases::CallArgs;
Args makeArgs(const BuildInfo& b, std::vector<int> dims, unsigned levels) {
  return larch::cases::usualArgs(b, std::move(dims), levels);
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

TEST(Roads, EveryArgumentErrorReleasesEverythingAndAssignsNothing) {
  for (const larch::cases::ArgumentCase& c : larch::cases::argumentCases()) {
    for (const BuildInfo& b : kBuilds) {
      if (!larch::cases::appliesTo(c, b)) continue;
      SCOPED_TRACE(std::string(b.name) + ", " + c.what);
      const Args a = larch::cases::argumentsOf(c, b);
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
    const Args a = makeArgs(b, {3, 4}, levels);
    for (const larch::cases::FailingArray& failing :
         larch::cases::failingArrays(nodeCount, arcCount, 4, depth)) {
      SCOPED_TRACE(std::string(b.name) + ", " + failing.name);
      const std::string expected = larch::cases::failureText(failing, nodeCount, arcCount);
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
