// The network builder on its worked examples: the 2 x 2 network in index
// form, the pairing of every arc with its reverse, arcs at the border and
// across slices.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "network/build.h"
#include "network/neighborhoods.h"
#include "network/run_state.h"
#include "tests/support.h"

namespace larch {
namespace {

// A uint8 image of the given extents (all 0) with Lambda 1: the network does
// not depend on the levels.
Problem problemOf(std::vector<std::int64_t> extents, const Neighborhood& n) {
  static const std::vector<std::uint8_t> pixels(64, 0);
  static const double lambda = 1;
  return test::admitted<U8Build>(extents, pixels.data(), &lambda, n);
}

TEST(Network, TwoByTwoExample) {
  RunState run;
  loadProblem(run, problemOf({2, 2}, test::description2d({{1, 1, 0}, {2, -1, 0}, {3, 0, 1}, {4, 0, -1}})));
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
    std::vector<std::int64_t> dims;
    int preset;
  } cases[] = {{{3, 4}, 4}, {{4, 3}, 8}, {{3, 2, 4}, 6}, {{3, 3, 3}, 26}, {{2, 2}, 8}};
  for (auto& c : cases) {
    RunState run;
    loadProblem(run, problemOf(c.dims, neighborhood(c.preset)));
    buildNetwork(run);
    EXPECT_TRUE(reversePairingHolds(run)) << c.preset;
  }
  // Doubled columns with doubled negations and a zero column pair up too.
  RunState run;
  loadProblem(run, problemOf({3, 3}, test::description2d({{1, 1, 0}, {1, 1, 0}, {2, -1, 0}, {2, -1, 0},
                                                          {1, 0, 0}})));
  buildNetwork(run);
  EXPECT_TRUE(reversePairingHolds(run));
}

TEST(Network, BorderAndVolumeArcs) {
  // 3-D, slice step +1 and -1 only: pixels of the last slice have no +1 arc,
  // and the +1 arc leads to the same row and column of the next slice.
  RunState run;
  loadProblem(run, problemOf({2, 3, 2}, test::description3d({{1, 0, 0, 1}, {1, 0, 0, -1}, {1, 7, 0, 0},
                                                             {1, -7, 0, 0}})));
  buildNetwork(run);
  EXPECT_EQ(run.arcCount, 12);  // one arc per pixel; the 7-row steps lead nowhere
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(run.nodes[i + 1].firstArc.index - run.nodes[i].firstArc.index, 1);
    EXPECT_EQ(run.arcs[run.nodes[i].firstArc.index].head.index, i < 6 ? i + 6 : i - 6);
  }
}

}  // namespace
}  // namespace larch
