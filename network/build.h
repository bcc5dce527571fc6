// Construction of the pixel graph and the initial supplies of the root
// subproblem.
#pragma once

#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "network/lists.h"
#include "network/run_state.h"
#include "plugins/builds.h"

namespace larch {

// nodes, buckets (every head at sentinel) and arcs in index form, each arc with
// its head, its capacity from out_edges and its reverse arc. Expects the
// description's columns to be closed under negation, each at most twice and the
// zero offset at most once, which the reading of a description ensures.
void buildNetwork(RunState& run);

// Index form: every arc's rev is an arc of its head whose head is the arc's
// tail, and rev of rev is the arc itself. For tests and debug builds.
bool reversePairingHolds(const RunState& run);

// Map builds: the root supply of pixel node p; leaves 2 * Lambda of that pixel
// in twoLambda. Throws std::runtime_error for a negative or non-finite Lambda.
template <class B>
double pixelExcess(RunState& run, const Node* p) {
  const std::int64_t i = p - run.nodes;
  const double lambda = run.lambdaMap[i];
  run.twoLambda = 2.0 * lambda;
  if (run.twoLambda < 0) throw std::runtime_error("Found negative Lambda value");
  if (!std::isfinite(lambda)) throw std::runtime_error("Found non-finite Lambda value");
  const double f = inputPixels<B>(run.imageData)[i];
  return f * run.twoLambda - run.twoLambda * run.tree[0];
}

// Converts the built network to pointer form and seeds the root subproblem:
// every pixel node gets label 1, its supply for tree[0] as excess, and a place
// in bucket 1's active list (excess > eps) or inactive list (otherwise).
template <class B>
void seedBuckets(RunState& run) {
  Node* const nodes = run.nodes;
  Arc* const arcs = run.arcs;
  for (std::int32_t k = 0; k < run.arcCount; ++k) {
    Arc& a = arcs[k];
    a.head.node = nodes + a.head.index;
    a.rev.arc = arcs + a.rev.index;
  }
  Node* const sentinel = run.sentinel;
  Bucket& first = run.buckets[1];
  [[maybe_unused]] const typename B::Pixel* image = inputPixels<B>(run.imageData);
  for (Node* p = nodes; p != run.sourceNode; ++p) {
    p->label = 1;
    p->firstArc.arc = arcs + p->firstArc.index;
    p->currentArc = p->firstArc.arc;
    double x;
    if constexpr (B::lambdaMap) {
      x = pixelExcess<B>(run, p);
    } else {
      x = static_cast<double>(image[p - nodes]) * run.twoLambda - run.rootOffset;
    }
    p->excess = x;
    if (x > run.eps) {
      pushActive(first, p);
      if (run.aMin > 1) run.aMin = 1;
      if (run.aMax < 1) run.aMax = 1;
      if (run.dMax < run.aMax) run.dMax = run.aMax;
    } else {
      // Also a not-a-number supply (a Lambda so large that the products
      // overflow): listed, so that a later push to it finds valid links.
      pushInactive(first, p, sentinel);
    }
  }
  Arc* const end = arcs + run.arcCount;
  for (Node* special : {run.sourceNode, run.sinkNode, sentinel}) {
    special->firstArc.arc = end;
    special->currentArc = end;
  }
  run.sourceNode->label = run.nodeCount;
  run.sourceNode->excess = 0;
  run.sinkNode->label = 0;
}

}  // namespace larch
