// Divide and conquer over grey levels: the tree's depths are solved from the
// root down; between two depths the split sends every pixel to the lower or the
// upper child of its position and cuts the arcs between different positions.
//
// Position codes: while the descent runs, each output element holds 0 (not yet
// found above any threshold) or p + 1, p the deepest position whose threshold
// its pixel was found to lie above. A code is only replaced by a deeper one.
// writeLabels turns every code into a level at the end. The descent fills the
// output with code 0 before it starts.
#pragma once

#include <functional>

#include "network/lists.h"
#include "network/run_state.h"
#include "network/builds.h"
#include "solver/discharge.h"

namespace larch {

// Moves every pixel node to a child of its position, with its excess moved to
// the child's threshold, listed (label 1) in the child's stateBuckets entry;
// records the code of nodes that move up; then cuts every residual arc between
// two different positions.
template <class B>
void splitLevel(RunState& run) {
  ++run.updates;
  Node* const nodes = run.nodes;
  Node* const sentinel = run.sentinel;
  const double* const tree = run.tree;
  const double eps = run.eps;
  const std::int32_t cutOff = run.nodeCount;
  typename B::Pixel* const out = outputPixels<B>(run.outputData);
  double twoLambda = run.twoLambda;
  for (Node* n = nodes; n != run.sourceNode; ++n) {
    const std::int64_t k = n - nodes;
    if constexpr (B::lambdaMap) twoLambda = 2.0 * run.lambdaMap[k];
    const std::int32_t p = n->treePos;
    const bool upper = n->label >= cutOff;
    const std::int32_t q = 2 * p + (upper ? 2 : 1);
    n->treePos = static_cast<std::uint16_t>(q);
    // A child repeating its parent's threshold asks the question again: its
    // nodes keep label, excess and code, and stay in no list.
    if (tree[q] == tree[p]) continue;
    n->label = 1;
    n->currentArc = n->firstArc.arc;
    if (upper) out[k] = B::store(static_cast<std::uint32_t>(p + 1));
    n->excess += (tree[p] - tree[q]) * twoLambda;
    if (n->excess >= eps) pushActive(run.stateBuckets[q], n);
    else pushInactive(run.stateBuckets[q], n, sentinel);  // also a NaN excess
  }
  if constexpr (B::lambdaMap) run.twoLambda = twoLambda;

  // Decoupling, arc by arc in array order. Walking the arcs node by node keeps
  // the tail's position in hand (the reverse arc's head is the tail), so only
  // the head is looked up.
  for (Node* tail = nodes; tail != run.sourceNode; ++tail) {
    const std::uint16_t position = tail->treePos;
    Arc* const end = (tail + 1)->firstArc.arc;
    for (Arc* a = tail->firstArc.arc; a != end; ++a)
      if (a->resCap > eps && a->head.node->treePos != position) a->resCap = 0;
  }
}

// Maps every position code of the output (of the pixels begin .. end - 1) to
// its level.
template <class B>
void writeLabels(const RunState& run, std::int64_t begin = 0, std::int64_t end = -1) {
  typename B::Pixel* const out = outputPixels<B>(run.outputData);
  if (end < 0) end = run.nodeCount - 2;
  for (std::int64_t k = begin; k < end; ++k) {
    const std::uint32_t v = out[k];
    const double x = v != 0 ? run.tree[v - 1] + 0.5 : static_cast<double>(run.minLevel);
    out[k] = B::store(static_cast<std::uint32_t>(x));
  }
}

// After a discharge: forget the inactive lists it left and reset the bounds for
// the next handover into bucket 1.
inline void resetBuckets(Workspace& w) {
  for (std::int32_t k = 1; k <= w.dMax; ++k) discardInactive(w.buckets[k], w.sentinel);
  w.dMax = 1;
  w.aMin = 1;
  w.aMax = 1;
}

// The workspace of the root subproblem as the seeding left it: the whole
// bucket array and the run's bounds.
inline Workspace rootWorkspace(const RunState& run) {
  Workspace w;
  w.buckets = run.buckets;
  w.sentinel = run.sentinel;
  w.eps = run.eps;
  w.cutOff = run.nodeCount;
  w.aMin = run.aMin;
  w.aMax = run.aMax;
  w.dMax = run.dMax;
  return w;
}

// Adds the counters and leaves the bounds of a workspace in the run state.
inline void collect(RunState& run, const Workspace& w) {
  run.aMin = w.aMin;
  run.aMax = w.aMax;
  run.dMax = w.dMax;
  run.pushes += w.pushes;
  run.relabels += w.relabels;
  run.gaps += w.gaps;
  run.gapNodes += w.gapNodes;
}

// The whole descent on the calling thread: every depth's positions in order,
// one after another, in the one bucket array.
template <class B>
void descendLevels(RunState& run, const std::function<void(int, int)>* progress = nullptr) {
  {
    typename B::Pixel* const out = outputPixels<B>(run.outputData);
    const std::int32_t pixels = run.nodeCount - 2;
    for (std::int32_t k = 0; k < pixels; ++k) out[k] = 0;
  }
  Workspace w = rootWorkspace(run);
  for (std::int32_t i = 0; i < run.depth; ++i) {
    if (i == 0) {
      discharge(w);
      resetBuckets(w);
    } else {
      const std::int32_t last = (1 << (i + 1)) - 2;
      for (std::int32_t p = (1 << i) - 1; p <= last; ++p) {
        const StateBucket& waiting = run.stateBuckets[p];
        if (waiting.firstActive == run.sentinel) continue;
        w.buckets[1] = waiting;
        discharge(w);
        resetBuckets(w);
      }
    }
    if (progress) (*progress)(i + 1, run.depth);
    if (i < run.depth - 1) {
      splitLevel<B>(run);
    } else {
      typename B::Pixel* const out = outputPixels<B>(run.outputData);
      for (Node* n = run.nodes; n != run.sourceNode; ++n)
        if (n->label >= run.nodeCount)
          out[n - run.nodes] = B::store(static_cast<std::uint32_t>(n->treePos) + 1);
    }
  }
  collect(run, w);
  writeLabels<B>(run);
}

}  // namespace larch
