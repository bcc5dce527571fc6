// Construction of the pixel graph and the initial supplies of the root
// subproblem.
#pragma once

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "network/chunks.h"
#include "network/lists.h"
#include "network/run_state.h"
#include "network/builds.h"

namespace larch {

// nodes, buckets (every head at sentinel) and arcs in index form, each arc with
// its head, its capacity from out_edges and its reverse arc. Expects the
// description's columns to be closed under negation, each at most twice and the
// zero offset at most once, which the reading of a description ensures.
void buildNetwork(RunState& run, int threads = 1);

// Index form: every arc's rev is an arc of its head whose head is the arc's
// tail, and rev of rev is the arc itself. For tests and debug builds.
bool reversePairingHolds(const RunState& run);

// Map builds: the root supply of pixel node i, from its own Lambda. A value
// that cannot be used leaves failure set to the message that seeding reports.
template <class B>
double pixelExcess(const RunState& run, std::int64_t i, const char*& failure) {
  const double lambda = run.lambdaMap[i];
  const double twoLambda = 2.0 * lambda;
  failure = twoLambda < 0             ? "Found negative Lambda value"
            : !std::isfinite(lambda) ? "Found non-finite Lambda value"
                                     : nullptr;
  const double f = inputPixels<B>(run.imageData)[i];
  return f * twoLambda - twoLambda * run.tree[0];
}

// Converts the built network to pointer form and seeds the root subproblem:
// every pixel node gets label 1, its supply for tree[0] as excess, and a place
// in bucket 1's active list (excess > eps) or inactive list (otherwise). Both
// lists end up in descending node order. With threads, by node ranges whose
// lists are joined in order: the same lists.
template <class B>
void seedBuckets(RunState& run, int threads = 1) {
  Node* const nodes = run.nodes;
  Arc* const arcs = run.arcs;
  Node* const sentinel = run.sentinel;
  const int chunks = threads > 1 ? threads : 1;
  forChunks(chunks, run.arcCount, [&](int, std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      Arc& a = arcs[k];
      a.head.node = nodes + a.head.index;
      a.rev.arc = arcs + a.rev.index;
    }
  });
  struct Range {
    RangeLists lists;
    const char* failure = nullptr;  // map builds: a bad Lambda value stopped it
  };
  std::vector<Range> ranges(static_cast<std::size_t>(chunks), Range{RangeLists(sentinel)});
  [[maybe_unused]] const typename B::Pixel* image = inputPixels<B>(run.imageData);
  const std::int64_t pixels = run.nodeCount - 2;
  forChunks(chunks, pixels, [&](int c, std::int64_t begin, std::int64_t end) {
    Range& r = ranges[c];
    for (Node* p = nodes + begin; p != nodes + end; ++p) {
      p->label = 1;
      p->firstArc.arc = arcs + p->firstArc.index;
      p->currentArc = p->firstArc.arc;
      double x;
      if constexpr (B::lambdaMap) {
        x = pixelExcess<B>(run, p - nodes, r.failure);
        if (r.failure) return;
      } else {
        x = static_cast<double>(image[p - nodes]) * run.twoLambda - run.rootOffset;
      }
      p->excess = x;
      if (x > run.eps) {
        r.lists.active(p);
      } else {
        // Also a not-a-number supply (a Lambda so large that the products
        // overflow): listed, so that a later push to it finds valid links.
        r.lists.inactive(p, sentinel);
      }
    }
  });
  for (const Range& r : ranges)
    if (r.failure) throw std::runtime_error(r.failure);
  if constexpr (B::lambdaMap) {
    // The working value the serial pass leaves: the last pixel's.
    if (pixels > 0) run.twoLambda = 2.0 * run.lambdaMap[pixels - 1];
  }
  bool active = false;
  for (const Range& r : ranges) {
    prependRange(run.buckets[1], r.lists, sentinel);
    active = active || r.lists.lastActive;
  }
  if (active) {
    if (run.aMin > 1) run.aMin = 1;
    if (run.aMax < 1) run.aMax = 1;
    if (run.dMax < run.aMax) run.dMax = run.aMax;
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
