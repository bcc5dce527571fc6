// The seeding of the root subproblem: the lists, the excess of every pixel
// node, the bucket bounds and the pointer form of the network.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "levels/levels.h"
#include "network/build.h"
#include "network/neighborhoods.h"
#include "network/run_state.h"
#include "tests/support.h"

namespace larch {
namespace {

TEST(Seeding, ListsExcessAndBounds) {
  // larch_bin: root threshold 0.5, so 1-pixels start with +Lambda (active)
  // and 0-pixels with -Lambda (inactive).
  const double lambda = 0.75;
  const std::uint8_t image[] = {1, 0, 0, 1, 1, 0};
  RunState run;
  loadProblem(run, test::admitted<BinBuild>({2, 3}, image, &lambda, neighborhood(4)));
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
  const std::uint8_t image[] = {1, 1, 0, 0};
  double lambda[] = {1, 1, 1, 1};
  lambda[0] = 1e-5;  // excess 2e-5 * (1 - 0.5) = 1e-5 = eps exactly
  lambda[1] = 0.0;
  RunState run;
  loadProblem(run, test::admitted<BinMapBuild>({2, 2}, image, lambda, neighborhood(4)));
  run.eps = 1e-5;  // the cap, which this pixel's excess meets exactly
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
