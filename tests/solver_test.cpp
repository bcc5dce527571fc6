// The solver's operations on small fixtures whose every step was traced by
// hand: the push-relabel counters of whole runs, the position codes of the
// descent and their mapping to levels, the level split on a network built by
// hand, and the invariants of the network after building and solving.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "network/alloc.h"
#include "gateway/gateway.h"
#include "gateway/validate.h"
#include "host/embedded_host.h"
#include "levels/levels.h"
#include "network/build.h"
#include "network/run_state.h"
#include "network/builds.h"
#include "solver/descent.h"
#include "solver/discharge.h"
#include "tests/inprocess.h"
#include "tests/support.h"
#include "network/neighborhoods.h"

namespace {

using namespace larch;
using namespace larch::host;
using larch::test::description2d;
using larch::test::description3d;
using larch::test::imageValues;
using larch::test::makeDescription;
using larch::test::makeImage;
using larch::test::plugin;
using larch::test::reportedCounter;
using larch::test::reportedUpdates;

const host::MexFunction u8Entry = &inprocess::entryOf<U8Build>;
const host::MexFunction u8MapEntry = &inprocess::entryOf<U8MapBuild>;

// One discharge in the run's whole bucket array with the run's bounds, which
// it leaves there with the counters added, as the serial descent does.
void dischargeIn(RunState& run) {
  Workspace w = rootWorkspace(run);
  discharge(w);
  collect(run, w);
}
void resetIn(RunState& run) {
  Workspace w = rootWorkspace(run);
  resetBuckets(w);
  collect(run, w);
}

Neighborhood noColumns() {
  Neighborhood n;
  n.rows = 4;
  return n;
}

// ---------------------------------------------------------------- counters

struct CounterCase {
  const char* name;
  std::vector<int> dims;
  std::vector<std::uint32_t> f;
  Neighborhood (*nbhd)();
  long pushes, relabels, gaps, gapNodes, updates;
  std::vector<std::uint32_t> expected;
};
void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

// Lambda is 0.5 in all three, so twoLambda is 1 and a pixel's supply at
// threshold t is f - t; eps is 1e-5.
//
// TwoVerticalPairs. 2 x 2, f = (1, 0, 1, 1) column-major, columns down and up
// of weight 0.25: two separate pairs, arcs 0->1, 1->0, 2->3, 3->2. Root 0.5:
// supplies +.5, -.5, +.5, +.5; active list 3, 2, 0; inactive 1.
//   3: arc to 2 (label 1) not admissible; bucket 1 not empty: relabel (1) to
//      2; push (1) 0.25 to 2; 0.25 left, end of range, bucket 2 empty: gap (1),
//      nothing above; 3 cut off.
//   2: its only residual arc leads to 3 (cut off): relabel (2) to nodeCount.
//   0: relabel (3) to 2 (1 is in bucket 1); push (2) 0.25 to 1; 0.25 left,
//      bucket 2 empty: gap (2). Output: 0, 2, 3 above.
//
// TwoHorizontalChains. 2 x 3, f = (1, 0, 1, 0, 0, 0), columns right (weight 1)
// and left (0.25). Row 0 is the chain 0 - 2 - 4 with supplies +.5, +.5, -.5;
// row 1 (1 - 3 - 5) is all demand and keeps bucket 1 non-empty. A node's arcs
// come last column first: 2 has 2->0 (0.25) before 2->4 (1).
//   2: relabel (1) to 2, first minimal arc 2->0; push (1) 0.25 to 0, push (2)
//      0.25 to 4 (now -.25); 2 inactive at label 2, current arc 2->4.
//   0 (0.75): relabel (2) to 3 over 0->2; push (3) 0.75 activates 2; 0 inactive
//      at label 3.
//   2 (0.75): resumes at 2->4: push (4) 0.75 activates 4 (now +.5).
//   4: relabel (3) to 3 over 4->2; push (5) 0.5 activates 2; 4 inactive at 3.
//   2 (0.5): 2->4 leads to label 3, end of range, bucket 2 empty: gap (1),
//      which cuts off 4 and 0 from bucket 3 (2 gap nodes). Row 0 all above.
//
// NoArcsFiveLevels. 2 x 3, f = (1, 1, 3, 4, 4, 0), no columns; levels 0 .. 4,
// tree 1.5, 0.5, 2.5, 0.5, 0.5, 2.5, 3.5. Without arcs every active node is
// relabelled straight to nodeCount while its bucket holds another node, and
// ends in a gap when it is alone.
//   Root: 4, 3, 2 relabelled (3); 0, 1, 5 below.
//   Split (1): position 1 gets 0, 1 (supply +.5, active) and 5 (-.5); position
//   2 gets 2 (+.5), 3, 4 (+1.5), all active.
//   Position 1: 1, 0 relabelled (5). Position 2: 4, 3 relabelled (7), 2 alone:
//   gap (1).
//   Split (2): 0, 1 to position 4 and 5 to 3 (repeats); 2 (-.5), 3, 4 (+.5) to 6.
//   Position 6: 4, 3 relabelled (9). The output is the input.
std::vector<CounterCase> counterCases() {
  return {
      {"TwoVerticalPairs", {2, 2}, {1, 0, 1, 1},
       [] { return description2d({{0.25, 1, 0}, {0.25, -1, 0}}); }, 2, 3, 2, 0, 0, {1, 0, 1, 1}},
      {"TwoHorizontalChains", {2, 3}, {1, 0, 1, 0, 0, 0},
       [] { return description2d({{1, 0, 1}, {0.25, 0, -1}}); }, 5, 3, 1, 2, 0, {1, 0, 1, 0, 1, 0}},
      {"NoArcsFiveLevels", {2, 3}, {1, 1, 3, 4, 4, 0}, noColumns, 0, 9, 1, 0, 2,
       {1, 1, 3, 4, 4, 0}},
  };
}

class Counters : public testing::TestWithParam<CounterCase> {};

TEST_P(Counters, MatchTheHandTrace) {
  const CounterCase& c = GetParam();
  for (bool map : {false, true}) {
    SCOPED_TRACE(map ? "u8 map build" : "u8 build");
    Array image = makeImage(mxUINT8_CLASS, c.dims, c.f);
    Array lambda = makeScalar(0.5);
    if (map) {
      lambda = makeArray(mxDOUBLE_CLASS, c.dims);
      std::fill_n(dataOf<double>(lambda), c.f.size(), 0.5);
    }
    Array description = makeDescription(c.nbhd());
    CallResult r = call(map ? u8MapEntry : u8Entry, 1, {image.get(), lambda.get(), description.get()});
    ASSERT_FALSE(r.raisedError) << r.error;
    ASSERT_TRUE(r.outputs[0]) << r.console;
    EXPECT_EQ(imageValues(r.outputs[0]), c.expected);
    EXPECT_EQ(reportedCounter(r.console, "pushes"), c.pushes);
    EXPECT_EQ(reportedCounter(r.console, "relabels"), c.relabels);
    EXPECT_EQ(reportedCounter(r.console, "gaps"), c.gaps);
    EXPECT_EQ(reportedCounter(r.console, "gap nodes"), c.gapNodes);
    EXPECT_EQ(reportedUpdates(r.console), c.updates);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Counters, testing::ValuesIn(counterCases()),
                         [](const testing::TestParamInfo<CounterCase>& info) {
                           return std::string(info.param.name);
                         });

// One split per depth below the root: updates = depth - 1, with depth the
// smallest d with 2^d >= the number of levels. With Lambda 16 against unit
// weights the input is its own minimiser, so the output checks the whole
// descent of each range too.
TEST(Updates, AreDepthMinusOne) {
  struct Range {
    const char* plugin;
    mxClassID classId;
    std::uint32_t lo, hi;
    long updates;
  };
  const Range ranges[] = {
      {"larch_u8", mxUINT8_CLASS, 0, 1, 0},      {"larch_u8", mxUINT8_CLASS, 10, 12, 1},
      {"larch_u8", mxUINT8_CLASS, 3, 7, 2},      {"larch_u8", mxUINT8_CLASS, 0, 7, 2},
      {"larch_u8", mxUINT8_CLASS, 0, 8, 3},      {"larch_u8_map", mxUINT8_CLASS, 0, 16, 4},
      {"larch_u8", mxUINT8_CLASS, 1, 255, 7},    {"larch_u16", mxUINT16_CLASS, 0, 256, 8},
      {"larch_u16_map", mxUINT16_CLASS, 1000, 1003, 1}, {"larch_u16", mxUINT16_CLASS, 0, 65535, 15},
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(std::string(range.plugin) + " " + std::to_string(range.lo) + ".." +
                 std::to_string(range.hi));
    const std::vector<std::uint32_t> f = {range.lo, range.hi, (range.lo + range.hi) / 2, range.hi};
    Array image = makeImage(range.classId, {2, 2}, f);
    Array lambda = makeScalar(16);
    if (std::string(range.plugin).find("_map") != std::string::npos) {
      lambda = makeArray(mxDOUBLE_CLASS, {2, 2});
      std::fill_n(dataOf<double>(lambda), 4, 16.0);
    }
    Array description = makeDescription(neighborhood(4));
    CallResult r = plugin(range.plugin).call(1, {image.get(), lambda.get(), description.get()});
    ASSERT_TRUE(r.outputs[0]) << r.console;
    EXPECT_EQ(imageValues(r.outputs[0]), f);
    EXPECT_EQ(reportedUpdates(r.console), range.updates);
  }
}

// ---------------------------------------------------------------- pipeline

// A solve step by step, so that a test can look at the run state between the
// steps: the Solver's own build and seed, then the descent's steps by hand.
// The solver releases every array at the end.
template <class B>
class Pipeline {
 public:
  Pipeline(std::vector<int> dims, const std::vector<std::uint32_t>& f, double lambda,
           const Neighborhood& nbhd)
      : dims_(std::move(dims)),
        image_(makeImage(classIdOf<B>(), dims_, f)),
        lambda_(lambdaArgument(f.size(), lambda)),
        description_(makeDescription(nbhd)),
        solver_(validated(), serial()),
        run(solver_.state()) {
    solver_.build();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // stateBuckets, the seeding of the root, and the output.
  void seed() {
    solver_.seed();
    output_ = makeArray(classIdOf<B>(), dims_);
    run.outputData = output_->storage.data();
  }

  std::vector<std::uint32_t> output() const { return imageValues(output_); }

 private:
  Array lambdaArgument(std::size_t pixels, double lambda) const {
    if constexpr (!B::lambdaMap) return makeScalar(lambda);
    Array map = makeArray(mxDOUBLE_CLASS, dims_);
    std::fill_n(dataOf<double>(map), pixels, lambda);
    return map;
  }
  Problem validated() const {
    const mxArray* prhs[3] = {image_.get(), lambda_.get(), description_.get()};
    mxArray* plhs[1] = {nullptr};
    std::int32_t ndims = 0;
    const int* extents = nullptr;
    Problem problem;
    validateArgs<B>(1, plhs, 3, prhs, problem, ndims, extents);
    return problem;
  }
  static Options serial() {
    Options options;
    options.threads = 1;
    return options;
  }

  std::vector<int> dims_;
  Array image_, lambda_, description_, output_;
  Solver<B> solver_;

 public:
  RunState& run;
};

// ---------------------------------------------------------------- descent

// Levels 0 .. 4 (tree 1.5, 0.5, 2.5, 0.5, 0.5, 2.5, 3.5): the five pixels with
// the values 0 .. 4 and a sixth with 2. Without arcs each pixel's minimiser is
// its own value, and its codes follow from the thresholds it lies above:
//   0: none                      -> code 0
//   1: 0.5 at position 1         -> code 5 at the last depth (position 4 repeats 0.5)
//   2: 1.5                       -> code 1 from the first split (0 -> 2)
//   3: 1.5, 2.5                  -> code 3 from the second split (2 -> 6)
//   4: 1.5, 2.5, 3.5             -> code 7 at the last depth
const std::vector<std::uint32_t> kFiveLevels = {0, 1, 2, 3, 4, 2};

TEST(Descent, SplitsWriteTheCodesOfTheWorkedExample) {
  Pipeline<U8Build> pipeline({2, 3}, kFiveLevels, 0.5, noColumns());
  RunState& run = pipeline.run;
  pipeline.seed();
  dischargeIn(run);
  resetIn(run);
  splitLevel<U8Build>(run);
  EXPECT_EQ(pipeline.output(), (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1}));
  for (std::int32_t p = 1; p <= 2; ++p) {
    if (run.stateBuckets[p].firstActive == run.sentinel) continue;
    run.buckets[1] = run.stateBuckets[p];
    dischargeIn(run);
    resetIn(run);
  }
  splitLevel<U8Build>(run);
  EXPECT_EQ(pipeline.output(), (std::vector<std::uint32_t>{0, 0, 1, 3, 3, 1}));
  const int positions[] = {3, 4, 5, 6, 6, 5};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(run.nodes[k].treePos, positions[k]) << "pixel " << k;
  // The repeats 3, 4 and 5 receive no node; 6 gets the 4 (supply 0.5 left)
  // as active and the 3 (-0.5) as inactive.
  for (int p = 3; p <= 5; ++p) {
    EXPECT_EQ(run.stateBuckets[p].firstActive, run.sentinel) << "position " << p;
    EXPECT_EQ(run.stateBuckets[p].firstInactive, run.sentinel) << "position " << p;
  }
  EXPECT_EQ(run.stateBuckets[6].firstActive, &run.nodes[4]);
  EXPECT_EQ(run.nodes[4].next, run.sentinel);
  EXPECT_EQ(run.stateBuckets[6].firstInactive, &run.nodes[3]);
  EXPECT_EQ(run.nodes[3].next, run.sentinel);
}

TEST(Descent, EndsWithTheLevelsOfTheWorkedExample) {
  Pipeline<U8Build> pipeline({2, 3}, kFiveLevels, 0.5, noColumns());
  RunState& run = pipeline.run;
  pipeline.seed();
  descendLevels<U8Build>(run);
  EXPECT_EQ(pipeline.output(), kFiveLevels);
  EXPECT_EQ(run.updates, 2);
  // The 1 ends above the threshold of position 4, the 3 below that of 6.
  EXPECT_EQ(run.nodes[1].treePos, 4);
  EXPECT_EQ(run.nodes[1].label, run.nodeCount);
  EXPECT_EQ(run.nodes[3].treePos, 6);
  EXPECT_LT(run.nodes[3].label, run.nodeCount);
}

TEST(Descent, PixelsBelowEveryThresholdEndAtMinLevel) {
  Pipeline<U16Build> pipeline({2, 2}, {1000, 1003, 1000, 1001}, 0.5, noColumns());
  RunState& run = pipeline.run;
  pipeline.seed();
  descendLevels<U16Build>(run);
  EXPECT_EQ(pipeline.output(), (std::vector<std::uint32_t>{1000, 1003, 1000, 1001}));
}

// A hand-made tree and output in a run state of its own.
class Codes : public testing::Test {
 protected:
  RunState run;
  template <class B, class Pixel>
  std::vector<std::uint32_t> map(std::vector<double> tree, std::uint32_t minLevel,
                                 std::vector<Pixel> codes) {
    run.tree = tree.data();
    run.minLevel = minLevel;
    run.nodeCount = static_cast<std::int32_t>(codes.size()) + 2;
    run.outputData = codes.data();
    writeLabels<B>(run);
    run.tree = nullptr;
    run.outputData = nullptr;
    return std::vector<std::uint32_t>(codes.begin(), codes.end());
  }
};

TEST_F(Codes, MapToTheFirstLevelAboveTheirThreshold) {
  const std::vector<double> levels0to4 = {1.5, 0.5, 2.5, 0.5, 0.5, 2.5, 3.5};
  const std::vector<double> levels3to7 = {4.5, 3.5, 5.5, 3.5, 3.5, 5.5, 6.5};
  EXPECT_EQ((map<U8Build, std::uint8_t>(levels0to4, 0, {0, 5, 1, 3, 7})),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ((map<U8Build, std::uint8_t>(levels3to7, 3, {0, 5, 1, 3, 7, 2, 4, 6})),
            (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 4, 4, 6}));
  EXPECT_EQ((map<U16Build, std::uint16_t>(levels3to7, 3, {0, 5, 1, 3, 7})),
            (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ((map<BinBuild, std::uint8_t>({0.5}, 0, {0, 1, 1, 0})),
            (std::vector<std::uint32_t>{0, 1, 1, 0}));
}

// ---------------------------------------------------------------- hand-built networks

// A network laid out by hand in the run state: pixel nodes 0 .. pixels - 1,
// then sourceNode, sinkNode and sentinel; arcs given grouped by tail, each with
// the index of its reverse arc; buckets for every label, all empty. eps is a
// power of two, so that an excess of exactly eps can be met.
class HandNetwork {
 public:
  static constexpr double kEps = 1.0 / (1 << 17);
  struct ArcDef {
    int tail, head;
    double resCap;
    int rev;
  };

  HandNetwork(int pixels, const std::vector<ArcDef>& defs)
      : nodes_(pixels + 3), arcs_(defs.size() + 1), buckets_(pixels + 3) {
    const int arcCount = static_cast<int>(defs.size());
    int next = 0;
    for (int n = 0; n < pixels + 3; ++n) {
      nodes_[n].firstArc.arc = &arcs_[next];
      while (next < arcCount && defs[next].tail == n) ++next;
    }
    for (int a = 0; a < arcCount; ++a) {
      arcs_[a].resCap = defs[a].resCap;
      arcs_[a].head.node = &nodes_[defs[a].head];
      arcs_[a].rev.arc = &arcs_[defs[a].rev];
    }
    for (Node& n : nodes_) {
      n.currentArc = n.firstArc.arc;
      n.label = 1;
    }
    run.nodeCount = pixels + 2;
    run.nodes = nodes_.data();
    run.sourceNode = &nodes_[pixels];
    run.sinkNode = &nodes_[pixels + 1];
    run.sentinel = &nodes_[pixels + 2];
    run.sourceNode->label = run.nodeCount;
    run.sinkNode->label = 0;
    run.arcs = arcs_.data();
    run.arcCount = arcCount;
    run.eps = kEps;
    for (Bucket& b : buckets_) b = Bucket{run.sentinel, run.sentinel};
    run.buckets = buckets_.data();
  }
  HandNetwork(const HandNetwork&) = delete;
  HandNetwork& operator=(const HandNetwork&) = delete;
  // The arrays belong to the vectors here and to the tests, not to the run.
  ~HandNetwork() {
    run.nodes = nullptr;
    run.arcs = nullptr;
    run.buckets = nullptr;
    run.tree = nullptr;
    run.stateBuckets = nullptr;
  }

  RunState run;

  Node* node(int n) { return &nodes_[n]; }
  Arc* arc(int a) { return &arcs_[a]; }
  void set(int n, std::int32_t label, double excess) {
    nodes_[n].label = label;
    nodes_[n].excess = excess;
  }
  // Lists a pixel node in its label's bucket, as the seeding or a handover does.
  void listActive(int n) { pushActive(buckets_[nodes_[n].label], &nodes_[n]); }
  void listInactive(int n) { pushInactive(buckets_[nodes_[n].label], &nodes_[n], run.sentinel); }
  const Bucket& bucket(int label) const { return buckets_[label]; }
  std::vector<double> residuals() const {
    std::vector<double> r;
    for (std::size_t a = 0; a + 1 < arcs_.size(); ++a) r.push_back(arcs_[a].resCap);
    return r;
  }

 private:
  std::vector<Node> nodes_;
  std::vector<Arc> arcs_;
  std::vector<Bucket> buckets_;
};

// ---------------------------------------------------------------- discharge

constexpr double kEps = HandNetwork::kEps;

// U (excess 1) and V (eps - 0.25) at label 1, one arc U->V of 0.25 and its
// empty reverse. U is relabelled to 2 and pushes 0.25: V reaches exactly eps,
// which activates it. U, alone at label 2 with excess left, ends in a gap; so
// does V, alone at label 1 with its one residual arc leading to U, cut off.
// Each gap at label l leaves aMax = dMax = l - 1.
TEST(Discharge, PushToExactlyEpsActivatesTheHead) {
  HandNetwork net(2, {{0, 1, 0.25, 1}, {1, 0, 0, 0}});
  RunState& run = net.run;
  net.set(0, 1, 1);
  net.set(1, 1, kEps - 0.25);
  net.listInactive(1);
  net.listActive(0);
  run.aMin = run.aMax = run.dMax = 1;
  dischargeIn(run);
  EXPECT_EQ(net.node(1)->excess, kEps);
  EXPECT_EQ(net.node(0)->label, run.nodeCount);
  EXPECT_EQ(net.node(1)->label, run.nodeCount);
  EXPECT_EQ(run.counters.pushes, 1);
  EXPECT_EQ(run.counters.relabels, 1);
  EXPECT_EQ(run.counters.gaps, 2);
  // The last gap was at label 1: nothing is left in any bucket.
  EXPECT_EQ(run.aMax, 0);
  EXPECT_EQ(run.dMax, 0);
}

// U (0.25 + eps) with arcs to V1 (0.25) and V2 (1), both with demand 1. After
// its relabel to 2, U pushes 0.25 to V1 and keeps exactly eps, which is still
// excess to push: it goes on along U->V2, empties, and waits in the inactive
// list of label 2 with its current arc on U->V2.
TEST(Discharge, PusherLeftWithExactlyEpsGoesOn) {
  HandNetwork net(3, {{0, 1, 0.25, 2}, {0, 2, 1, 3}, {1, 0, 0, 0}, {2, 0, 0, 1}});
  RunState& run = net.run;
  net.set(0, 1, 0.25 + kEps);
  net.set(1, 1, -1);
  net.set(2, 1, -1);
  net.listInactive(1);
  net.listInactive(2);
  net.listActive(0);
  run.aMin = run.aMax = run.dMax = 1;
  dischargeIn(run);
  EXPECT_EQ(run.counters.pushes, 2);
  EXPECT_EQ(net.node(0)->excess, 0);
  EXPECT_EQ(net.node(2)->excess, -1 + kEps);
  EXPECT_EQ(net.node(0)->label, 2);
  EXPECT_EQ(net.node(0)->currentArc, net.arc(1));
  EXPECT_EQ(net.bucket(2).firstInactive, net.node(0));
  EXPECT_EQ(run.dMax, 2);
}

// U (excess 1, label 1) with U->V holding exactly eps and U->W 0.5, W waiting
// at label 2. The eps arc is absent: the relabel sees only W and lifts U to 3;
// U pushes 0.5 to W, then ends in a gap at label 3. U->V keeps its eps.
TEST(Discharge, ArcHoldingEpsIsAbsent) {
  HandNetwork net(3, {{0, 1, kEps, 2}, {0, 2, 0.5, 3}, {1, 0, 0, 0}, {2, 0, 0, 1}});
  RunState& run = net.run;
  net.set(0, 1, 1);
  net.set(1, 1, -1);
  net.set(2, 2, -1);
  net.listInactive(1);
  net.listInactive(2);
  net.listActive(0);
  run.aMin = 1;
  run.aMax = 1;
  run.dMax = 2;
  dischargeIn(run);
  EXPECT_EQ(run.counters.relabels, 1);
  EXPECT_EQ(run.counters.pushes, 1);
  EXPECT_EQ(run.counters.gaps, 1);
  EXPECT_EQ(net.node(0)->label, run.nodeCount);
  EXPECT_EQ(net.node(1)->excess, -1);
  EXPECT_EQ(net.node(2)->excess, -0.5);
  EXPECT_EQ(net.residuals(), (std::vector<double>{kEps, 0, 0, 0.5}));
}

// U (excess 1, label 1) with U->W (0.5) before U->V (exactly eps), V and W
// waiting at label 2, X at label 1 so that U is relabelled, not gapped. U goes
// to 3 and pushes 0.5 to W; U->V would be admissible by the labels but holds
// only eps, so the scan passes it, and U ends in a gap.
TEST(Discharge, ArcHoldingEpsIsNeverPushedAlong) {
  HandNetwork net(4, {{0, 2, 0.5, 3}, {0, 1, kEps, 2}, {1, 0, 0, 1}, {2, 0, 0, 0}});
  RunState& run = net.run;
  net.set(0, 1, 1);
  net.set(1, 2, -1);
  net.set(2, 2, -1);
  net.set(3, 1, -1);
  for (int n : {1, 2, 3}) net.listInactive(n);
  net.listActive(0);
  run.aMin = 1;
  run.aMax = 1;
  run.dMax = 2;
  dischargeIn(run);
  EXPECT_EQ(run.counters.pushes, 1);
  EXPECT_EQ(run.counters.gaps, 1);
  EXPECT_EQ(net.node(1)->excess, -1);
  EXPECT_EQ(net.node(0)->label, run.nodeCount);
  EXPECT_EQ(net.residuals(), (std::vector<double>{0, kEps, 0, 0.5}));
}

// ---------------------------------------------------------------- split

// Five pixel nodes A .. E and the tree of the levels 0 .. 4, with Lambda 1.
class SplitExample : public testing::Test {
 protected:
  enum { A, B, C, D, E, kPixels };

  // Arcs grouped by tail: A->B, A->C | B->A, B->C | C->A, C->B, C->D | D->C.
  SplitExample()
      : net_(kPixels, {{A, B, 1.0, 2},
                       {A, C, 0.5, 4},
                       {B, A, 0.75, 0},
                       {B, C, 0.25, 5},
                       {C, A, kEps, 1},
                       {C, B, 0, 3},
                       {C, D, 0.25, 7},
                       {D, C, 0, 6}}),
        tree_{1.5, 0.5, 2.5, 0.5, 0.5, 2.5, 3.5},
        waiting_(tree_.size(), StateBucket{run.sentinel, run.sentinel}),
        out_(kPixels, 0),
        image_{4, 3, 0, 1, 1} {
    run.tree = tree_.data();
    run.depth = 3;
    run.imageData = image_.data();
    run.stateBuckets = waiting_.data();
    run.twoLambda = 2;
    run.outputData = out_.data();
    // As the root's discharge might leave them: A and B cut off with excess
    // 3 and 0.5, C, D and E below with labels under nodeCount.
    set(A, run.nodeCount, 3);
    set(B, run.nodeCount, 0.5);
    set(C, 2, -1);
    set(D, 1, -2 + kEps);
    set(E, 3, -2 + kEps / 2);
    node(C)->currentArc = arcs(6);
  }

  void set(int n, std::int32_t label, double excess) { net_.set(n, label, excess); }
  Node* node(int n) { return net_.node(n); }
  Arc* arcs(int a) { return net_.arc(a); }
  std::vector<double> residuals() const { return net_.residuals(); }
  void expectEmpty(int position) {
    EXPECT_EQ(waiting_[position].firstActive, run.sentinel) << "position " << position;
    EXPECT_EQ(waiting_[position].firstInactive, run.sentinel) << "position " << position;
  }

  HandNetwork net_;
  RunState& run = net_.run;
  std::vector<double> tree_;
  std::vector<StateBucket> waiting_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> image_;  // what the data term may read; the square's change does not
};

// A (3) moves up to 2: excess 3 + (1.5 - 2.5) * 2 = 1, active, code 1.
// B (0.5) moves up to 2: -1.5, inactive, code 1.
// C (-1) moves down to 1: -1 + (1.5 - 0.5) * 2 = 1, active.
// D ends at exactly eps: active. E ends at eps / 2: inactive.
// Arcs between positions 1 and 2 lose their capacity, except C->A, which holds
// only eps and is not residual; arcs inside a position keep theirs.
TEST_F(SplitExample, AfterTheRoot) {
  splitLevel<U8Build>(run);
  EXPECT_EQ(run.updates, 1);
  const int positions[] = {2, 2, 1, 1, 1};
  const double excesses[] = {1, -1.5, 1, kEps, kEps / 2};
  for (int n = A; n < kPixels; ++n) {
    SCOPED_TRACE("node " + std::string(1, "ABCDE"[n]));
    EXPECT_EQ(node(n)->treePos, positions[n]);
    EXPECT_EQ(node(n)->label, 1);
    EXPECT_EQ(node(n)->currentArc, node(n)->firstArc.arc);
    EXPECT_EQ(node(n)->excess, excesses[n]);
  }
  EXPECT_EQ(out_, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));

  EXPECT_EQ(waiting_[2].firstActive, node(A));
  EXPECT_EQ(node(A)->next, run.sentinel);
  EXPECT_EQ(waiting_[2].firstInactive, node(B));
  EXPECT_EQ(node(B)->next, run.sentinel);
  EXPECT_EQ(node(B)->prev, run.sentinel);
  EXPECT_EQ(waiting_[1].firstActive, node(D));  // pushed last, so first
  EXPECT_EQ(node(D)->next, node(C));
  EXPECT_EQ(node(C)->next, run.sentinel);
  EXPECT_EQ(waiting_[1].firstInactive, node(E));
  EXPECT_EQ(node(E)->next, run.sentinel);
  EXPECT_EQ(node(E)->prev, run.sentinel);
  for (int p : {0, 3, 4, 5, 6}) expectEmpty(p);

  EXPECT_EQ(residuals(), (std::vector<double>{1.0, 0, 0.75, 0, kEps, 0, 0.25, 0}));
}

// After depth 1: A above 2.5 moves to 6 (3.5): excess 1 - 2 = -1, code 3.
// B below 2.5 moves to 5, C above 0.5 to 4, D and E below 0.5 to 3: all
// repeats, so only their positions change; C keeps label, excess, current arc,
// stale link and code 0 (its code is written at the last depth).
TEST_F(SplitExample, AfterDepthOneRepeatsOnlyMoveTheNode) {
  splitLevel<U8Build>(run);
  set(A, run.nodeCount, node(A)->excess);
  set(B, 2, node(B)->excess);
  set(C, run.nodeCount, node(C)->excess);
  set(D, 3, node(D)->excess);
  node(C)->currentArc = arcs(6);
  node(C)->next = node(E);
  splitLevel<U8Build>(run);

  EXPECT_EQ(run.updates, 2);
  const int positions[] = {6, 5, 4, 3, 3};
  for (int n = A; n < kPixels; ++n) EXPECT_EQ(node(n)->treePos, positions[n]) << "node " << n;
  EXPECT_EQ(node(A)->label, 1);
  EXPECT_EQ(node(A)->excess, -1);
  EXPECT_EQ(node(B)->label, 2);
  EXPECT_EQ(node(B)->excess, -1.5);
  EXPECT_EQ(node(C)->label, run.nodeCount);
  EXPECT_EQ(node(C)->excess, 1);
  EXPECT_EQ(node(C)->currentArc, arcs(6));
  EXPECT_EQ(node(C)->next, node(E));
  EXPECT_EQ(node(D)->label, 3);
  EXPECT_EQ(out_, (std::vector<std::uint8_t>{3, 1, 0, 0, 0}));

  for (int p : {3, 4, 5}) expectEmpty(p);
  EXPECT_EQ(waiting_[6].firstActive, run.sentinel);
  EXPECT_EQ(waiting_[6].firstInactive, node(A));
  // A (6) and B (5) now lie apart, and so do C (4) and D (3).
  EXPECT_EQ(residuals(), (std::vector<double>{0, 0, 0, 0, kEps, 0, 0, 0}));
}

// With a Lambda map, 2 * Lambda comes from each pixel's own entry: C, whose
// Lambda is 0, keeps its excess and waits as inactive; E moves by 0.5 only;
// twoLambda is left at the last pixel's value.
TEST_F(SplitExample, LambdaMapWeighsEachPixel) {
  const double lambdaMap[] = {1, 1, 0, 1, 0.25};
  run.lambdaMap = lambdaMap;
  splitLevel<U8MapBuild>(run);
  EXPECT_EQ(node(A)->excess, 1);
  EXPECT_EQ(node(B)->excess, -1.5);
  EXPECT_EQ(node(C)->excess, -1);
  EXPECT_EQ(node(D)->excess, kEps);
  EXPECT_EQ(node(E)->excess, -1.5 + kEps / 2);
  EXPECT_EQ(run.twoLambda, 0.5);
  EXPECT_EQ(waiting_[1].firstActive, node(D));
  EXPECT_EQ(node(D)->next, run.sentinel);
  EXPECT_EQ(waiting_[1].firstInactive, node(E));
  EXPECT_EQ(node(E)->next, node(C));
  EXPECT_EQ(node(C)->prev, node(E));
  EXPECT_EQ(node(C)->next, run.sentinel);
  EXPECT_EQ(out_, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));
}

// ---------------------------------------------------------------- invariants

struct InvariantCase {
  const char* name;
  std::vector<int> dims;
  int levels;
  Neighborhood (*nbhd)();
};
void PrintTo(const InvariantCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint32_t> randomLevels(std::size_t count, int levels, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> f(count);
  for (auto& x : f) x = rng() % levels;
  f[0] = 0;
  f[count - 1] = levels - 1;
  return f;
}

class Invariants : public testing::TestWithParam<InvariantCase> {};

// Reverse pairing in index form right after the build; labels valid after the
// root's discharge and after the whole descent. Each helper is also shown to
// notice a broken network, so that its "true" means something.
TEST_P(Invariants, HoldAfterBuildingAndSolving) {
  const InvariantCase& c = GetParam();
  std::size_t count = 1;
  for (int d : c.dims) count *= d;
  Pipeline<U8Build> pipeline(c.dims, randomLevels(count, c.levels, 11), 0.25, c.nbhd());
  RunState& run = pipeline.run;
  ASSERT_GT(run.arcCount, 1);
  EXPECT_TRUE(reversePairingHolds(run));
  std::swap(run.arcs[0].rev, run.arcs[1].rev);
  EXPECT_FALSE(reversePairingHolds(run));
  std::swap(run.arcs[0].rev, run.arcs[1].rev);

  pipeline.seed();
  // Seeded: every label is 1. A node two labels above the heads of its
  // residual arcs breaks the labelling.
  EXPECT_TRUE(labelsValid(run));
  run.nodes[0].label = 3;
  EXPECT_FALSE(labelsValid(run));
  run.nodes[0].label = 1;

  dischargeIn(run);
  EXPECT_TRUE(labelsValid(run));
  resetIn(run);
  // The rest of the descent, as descendLevels runs it after the root.
  for (std::int32_t i = 1; i < run.depth; ++i) {
    splitLevel<U8Build>(run);
    for (std::int32_t p = (1 << i) - 1; p <= (1 << (i + 1)) - 2; ++p) {
      if (run.stateBuckets[p].firstActive == run.sentinel) continue;
      run.buckets[1] = run.stateBuckets[p];
      dischargeIn(run);
      EXPECT_TRUE(labelsValid(run)) << "depth " << i << " position " << p;
      resetIn(run);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Invariants,
    testing::Values(
        InvariantCase{"Eight5x4", {5, 4}, 8, [] { return neighborhood(8); }},
        InvariantCase{"AsymmetricTwice4x4", {4, 4}, 5,
                      [] {
                        return description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1},
                                              {0.5, 1, 0}, {0.25, -1, 0}, {1, 0, 2}, {2, 0, -2}});
                      }},
        InvariantCase{"Cube3x3x3", {3, 3, 3}, 6, [] { return neighborhood(26); }},
        InvariantCase{"Six4x3x2", {4, 3, 2}, 16, [] { return neighborhood(6); }}),
    [](const testing::TestParamInfo<InvariantCase>& info) { return std::string(info.param.name); });

}  // namespace
