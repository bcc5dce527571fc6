// Construction of the pixel graph and the initial supplies of the root
// subproblem.
#pragma once

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "network/builds.h"
#include "network/lists.h"
#include "network/pool.h"
#include "network/run_state.h"

namespace larch {

// The network in two steps. allocateNetwork obtains nodes, buckets and arcs
// (arcCount found from the extents and the columns' steps), in that order and
// before any thread is started, so that a pool's stacks never stand between
// an array and the memory it needs. buildNetwork then fills them: buckets
// with every head at sentinel, arcs in index form, each with its head, its
// capacity (its column's weight from out_edges, or its own from the
// problem's per-arc weights) and its reverse arc. Expects the description's
// columns to be closed under negation, each at most twice and the zero offset
// at most once, which the reading of a description ensures. Its passes run by
// node ranges on the pool, one range per member: the same network whatever
// its size. It throws Cancelled, with the network half built, when the run's
// flag is set.
void allocateNetwork(RunState& run);
void buildNetwork(RunState& run, Pool& pool);
inline void buildNetwork(RunState& run) {
  allocateNetwork(run);
  Pool alone(1);
  buildNetwork(run, alone);
}

// Index form: every arc's rev is an arc of its head whose head is the arc's
// tail, and rev of rev is the arc itself. For tests and debug builds.
bool reversePairingHolds(const RunState& run);

// Pointer form, from the seeding on: the same pairing through the pointers.
bool reversePointersHold(const RunState& run);

// The supplies of a run's pixels, by the build's data term: pixel k's weight
// 2 Lambda_k, its supply at a threshold, and the change of its supply when it
// moves from one threshold to another.
template <class B>
class Supplies {
 public:
  explicit Supplies(const RunState& run)
      : image_(inputPixels<B>(run.imageData)), map_(run.lambdaMap), twoLambda_(run.twoLambda) {}
  double twoLambda(std::int64_t k) const {
    if constexpr (B::lambdaMap) return 2.0 * map_[k];
    else return twoLambda_;
  }
  double at(std::int64_t k, double t) const {
    return B::DataTerm::supply(static_cast<double>(image_[k]), twoLambda(k), t);
  }
  double change(std::int64_t k, double from, double to) const {
    return B::DataTerm::change(static_cast<double>(image_[k]), twoLambda(k), from, to);
  }

 private:
  const typename B::Pixel* image_;
  const double* map_;
  double twoLambda_;  // scalar builds
};

// Map builds: the root supply of pixel node i, from its own Lambda. A value
// that cannot be used leaves failure set to the message that seeding reports.
template <class B>
double pixelExcess(const RunState& run, std::int64_t i, const char*& failure) {
  const double lambda = run.lambdaMap[i];
  failure = 2.0 * lambda < 0         ? "Found negative Lambda value"
            : !std::isfinite(lambda) ? "Found non-finite Lambda value"
                                     : nullptr;
  return Supplies<B>(run).at(i, run.tree[0]);
}

// Converts the built network to pointer form and seeds the root subproblem:
// every pixel node gets label 1, its supply for tree[0] as excess, and a place
// in bucket 1's active list (excess > eps) or inactive list (otherwise). Both
// lists end up in descending node order. By node ranges on the pool, whose
// lists are joined in order: the same lists whatever its size. Throws
// Cancelled, half done, when the run's flag is set.
template <class B>
void seedBuckets(RunState& run, Pool& pool) {
  Node* const nodes = run.nodes;
  Arc* const arcs = run.arcs;
  Node* const sentinel = run.sentinel;
  const int chunks = pool.size();
  forChunks(pool, chunks, run.arcCount, [&](int, std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      stopIfCancelledAt(run, k);
      Arc& a = arcs[k];
      a.head.node = nodes + a.head.index;
      a.rev.arc = arcs + a.rev.index;
    }
  });
  // One range's lists, and in map builds the bad Lambda value that stopped it.
  struct Range {
    RangeLists lists;
    const char* failure = nullptr;
  };
  std::vector<Range> ranges(static_cast<std::size_t>(chunks), Range{RangeLists(sentinel)});
  const Supplies<B> supplies(run);
  const double rootThreshold = run.tree[0];
  const double eps = run.eps;
  const std::int64_t pixels = run.nodeCount - 2;
  forChunks(pool, chunks, pixels, [&](int c, std::int64_t begin, std::int64_t end) {
    // Here, not in ranges: every node writes the lists, and the neighbouring
    // ranges' share their cache lines.
    Range r{RangeLists(sentinel)};
    for (Node* p = nodes + begin; p != nodes + end; ++p) {
      stopIfCancelledAt(run, p - nodes);
      p->label = 1;
      p->firstArc.arc = arcs + p->firstArc.index;
      p->currentArc = p->firstArc.arc;
      double x;
      if constexpr (B::lambdaMap) {
        x = pixelExcess<B>(run, p - nodes, r.failure);
        if (r.failure) break;
      } else {
        x = supplies.at(p - nodes, rootThreshold);
      }
      p->excess = x;
      if (x > eps) {
        r.lists.active(p);
      } else {
        // Also a not-a-number supply (a Lambda so large that the products
        // overflow): listed, so that a later push to it finds valid links.
        r.lists.inactive(p, sentinel);
      }
    }
    ranges[c] = r;
  });
  for (const Range& r : ranges)
    if (r.failure) throw std::runtime_error(r.failure);
  if constexpr (B::lambdaMap) {
    // The working value the serial pass leaves: the last pixel's.
    if (pixels > 0) run.twoLambda = supplies.twoLambda(pixels - 1);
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
template <class B>
void seedBuckets(RunState& run) {
  Pool alone(1);
  seedBuckets<B>(run, alone);
}

}  // namespace larch
