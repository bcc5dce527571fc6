// Divide and conquer over grey levels: the tree's depths are solved from the
// root down; between two depths the split sends every pixel to the lower or the
// upper child of its position and cuts the arcs between different positions.
//
// Position codes: while the descent runs, each output element holds 0 (not yet
// found above any threshold) or p + 1, p the deepest position whose threshold
// its pixel was found to lie above. A code is only replaced by a deeper one.
// The descent fills the output with code 0 before it starts and turns every
// code into a level at the end.
//
// One descent serves every thread count; the threads are the members of a
// pool, and a pool of one is the serial road.
//   - Once a split has cut the arcs between positions, the subproblems of a
//     depth share nothing: no residual arc joins two of them, and a discharge
//     only reads and writes the nodes of its own subproblem and the arcs whose
//     tails are among them. So each is solved on whichever member takes it.
//   - A subproblem of n nodes never has a label above n (the gap rule keeps
//     every label class up to dMax occupied), so if the positions of a depth
//     are laid out one after another by their node counts, the position whose
//     nodes would hold the slots start .. start + n - 1 solves in buckets
//     start + 1 .. start + n of the one bucket array, and no two share one.
//     No list operation writes the sentinel shared by all lists.
//   - The split works by node ranges: every range moves its nodes, making its
//     own part of each child's lists in node order, and the parts are joined
//     lowest range first, which gives each list as one pass over all the nodes
//     gives it; the arcs are cut once every node has its new position. The
//     zeroing of the output, the last depth's codes and the levels are written
//     by node ranges too.
// The counters are kept per member and summed at the end: the same sums
// whichever member solved which subproblem. A pool of one takes the same steps
// with one range, whose lists the split makes in place, and solves the
// positions in order in the lowest buckets, which stay in cache.
//
// The scratch: the depth's positions to discharge; with several members also,
// for the positions of the next depth, the lists and node counts of each
// range, at most kMaxParts of each (fewer ranges for the deepest splits of a
// 16-bit image), and the positions' starts. It is all taken before any work.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "network/build.h"
#include "network/builds.h"
#include "network/lists.h"
#include "network/pool.h"
#include "network/run_state.h"
#include "solver/checks.h"
#include "solver/discharge.h"

namespace larch {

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
  w.cancel = run.cancel;
  return w;
}

// Adds the counters and leaves the bounds of a workspace in the run state.
inline void collect(RunState& run, const Workspace& w) {
  run.aMin = w.aMin;
  run.aMax = w.aMax;
  run.dMax = w.dMax;
  run.counters += w.counters;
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

template <class B>
class Descent {
 public:
  using Pixel = typename B::Pixel;

  // Takes its scratch, or throws std::bad_alloc before any work. A ledger,
  // when given, is told of every arc pair a split cuts.
  Descent(RunState& run, Pool& pool, Ledger* ledger = nullptr)
      : run_(run),
        pool_(pool),
        ledger_(ledger),
        out_(outputPixels<B>(run.outputData)),
        pixels_(run.nodeCount - 2),
        ranges_(pool.size() == 1
                    ? 1
                    : std::max(1, std::min<int>(pool.size() * 2, static_cast<int>(pixels_ / 1024)))),
        alone_(pool.size() == 1),
        tallies_(static_cast<std::size_t>(pool.size())) {
    const std::int64_t widest = std::int64_t{1} << (run.depth - 1);  // positions of the last depth
    order_.resize(static_cast<std::size_t>(widest));
    if (alone_) return;
    parts_.resize(static_cast<std::size_t>(std::min<std::int64_t>(kMaxParts, widest * ranges_)));
    counts_.resize(parts_.size());
    start_.resize(static_cast<std::size_t>(widest));
  }

  // Solves every depth, calling progress (when given) after each, writes the
  // levels and adds the counters to the run state.
  void run(const std::function<void(int, int)>* progress) {
    forRanges(ranges_, [this](int, std::int64_t begin, std::int64_t end) {
      std::fill(out_ + begin, out_ + end, Pixel{0});
    });
    // The root alone, in the whole bucket array, with the seeding's bounds.
    {
      Workspace w = rootWorkspace(run_);
      discharge(w);
      resetBuckets(w);
      tallies_[0].counters += w.counters;
    }
    stopIfCancelled(run_);
    if (progress) (*progress)(1, run_.depth);
    for (std::int32_t d = 1; d < run_.depth; ++d) {
      split(d - 1);
      dischargeDepth(d);
      stopIfCancelled(run_);
      if (progress) (*progress)(d + 1, run_.depth);
    }
    // The last depth: the pixels found above their threshold get its code.
    const std::int32_t cutOff = run_.nodeCount;
    forRanges(ranges_, [this, cutOff](int, std::int64_t begin, std::int64_t end) {
      for (std::int64_t k = begin; k < end; ++k) {
        const Node& n = run_.nodes[k];
        if (n.label >= cutOff) out_[k] = B::store(static_cast<std::uint32_t>(n.treePos) + 1);
      }
    });
    for (const Tally& t : tallies_) run_.counters += t.counters;
    forRanges(ranges_, [this](int, std::int64_t begin, std::int64_t end) {
      writeLabels<B>(run_, begin, end);
    });
  }

  // The split from depth d to d + 1: moves every pixel node to a child of its
  // position, with its excess moved to the child's threshold, listed (label 1)
  // in the child's stateBuckets entry; records the code of nodes that move
  // up; then cuts every residual arc between two different positions.
  void split(std::int32_t d) {
    ++run_.updates;
    const std::int32_t children = 1 << (d + 1);  // positions of depth d + 1
    const std::int32_t firstChild = children - 1;
    if (alone_) {
      // One range, its lists made in the children's entries themselves: what
      // joining its parts would give, without the parts and the node counts.
      moveNodes<true>(0, pixels_, firstChild, nullptr, nullptr);
      if (ledger_) ledger_->noteParting(run_, 0, pixels_);
      cutArcs(0, pixels_);
    } else {
      splitByRanges(firstChild, children);
    }
    // The working value a pass over the nodes leaves: the last pixel's.
    if constexpr (B::lambdaMap) run_.twoLambda = Supplies<B>(run_).twoLambda(pixels_ - 1);
  }

 private:
  static constexpr std::int64_t kMaxParts = 65536;

  // Counters of one member of the pool, on a cache line of their own.
  struct alignas(64) Tally {
    Counters counters;
  };

  // The split's passes by node ranges on the pool, and the join of their
  // lists; then the layout of the children in the bucket array.
  void splitByRanges(std::int32_t firstChild, std::int32_t children) {
    const int ranges = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(ranges_, kMaxParts / children)));
    Node* const sentinel = run_.sentinel;
    for (std::int64_t i = 0; i < std::int64_t{ranges} * children; ++i) {
      parts_[i] = RangeLists(sentinel);
      counts_[i] = 0;
    }
    forRanges(ranges, [&](int r, std::int64_t begin, std::int64_t end) {
      onOwnLines(&parts_[std::int64_t{r} * children], &counts_[std::int64_t{r} * children],
                 children, [&](RangeLists* parts, std::int64_t* counts) {
                   moveNodes<false>(begin, end, firstChild, parts, counts);
                 });
    });
    if (ledger_)
      forRanges(ranges, [this](int, std::int64_t begin, std::int64_t end) {
        ledger_->noteParting(run_, begin, end);
      });
    forRanges(ranges, [this](int, std::int64_t begin, std::int64_t end) { cutArcs(begin, end); });
    // Each child's lists, lowest range first; its nodes laid out after those
    // of the children before it.
    std::int64_t at = 0;
    for (std::int32_t c = 0; c < children; ++c) {
      StateBucket& lists = run_.stateBuckets[firstChild + c];
      std::int64_t nodes = 0;
      for (int r = 0; r < ranges; ++r) {
        prependRange(lists, parts_[std::int64_t{r} * children + c], sentinel);
        nodes += counts_[std::int64_t{r} * children + c];
      }
      start_[c] = at;
      at += nodes;
      counts_[c] = nodes;  // the child's node count, for the order of the discharges
    }
  }

  // body(r, begin, end) for each of `ranges` node ranges, shared out over the
  // pool.
  template <class Body>
  void forRanges(int ranges, const Body& body) {
    auto item = [&](std::int64_t r, int) {
      const int k = static_cast<int>(r);
      body(k, chunkBegin(pixels_, ranges, k), chunkBegin(pixels_, ranges, k + 1));
    };
    pool_.run(ranges, item);
  }

  // The split's first pass for the nodes begin .. end - 1, each child's lists
  // and node count in parts and counts (indexed by child - firstChild), or
  // alone, the lists in the children's entries of stateBuckets.
  template <bool Alone>
  void moveNodes(std::int64_t begin, std::int64_t end, std::int32_t firstChild, RangeLists* parts,
                 std::int64_t* counts) {
    Node* const nodes = run_.nodes;
    Node* const sentinel = run_.sentinel;
    const double* const tree = run_.tree;
    const double eps = run_.eps;
    const std::int32_t cutOff = run_.nodeCount;
    const Supplies<B> supplies(run_);
    for (std::int64_t k = begin; k < end; ++k) {
      Node* const n = nodes + k;
      const std::int32_t p = n->treePos;
      const bool upper = n->label >= cutOff;
      const std::int32_t q = 2 * p + (upper ? 2 : 1);
      n->treePos = static_cast<std::uint16_t>(q);
      if constexpr (!Alone) ++counts[q - firstChild];
      // A child repeating its parent's threshold asks the question again: its
      // nodes keep label, excess and code, and stay in no list.
      if (tree[q] == tree[p]) continue;
      n->label = 1;
      n->currentArc = n->firstArc.arc;
      if (upper) out_[k] = B::store(static_cast<std::uint32_t>(p + 1));
      n->excess += supplies.change(k, tree[p], tree[q]);
      if constexpr (Alone) {
        NodeLists& lists = run_.stateBuckets[q];
        if (n->excess >= eps) pushActive(lists, n);
        else pushInactive(lists, n, sentinel);  // also a NaN excess
      } else {
        RangeLists& lists = parts[q - firstChild];
        if (n->excess >= eps) lists.active(n);
        else lists.inactive(n, sentinel);  // also a NaN excess
      }
    }
  }

  // The split's second pass for the nodes begin .. end - 1. Walking the arcs
  // node by node keeps the tail's position in hand, so only the head is
  // looked up.
  void cutArcs(std::int64_t begin, std::int64_t end) {
    const double eps = run_.eps;
    Node* const nodes = run_.nodes;
    for (Node* tail = nodes + begin; tail != nodes + end; ++tail) {
      const std::uint16_t position = tail->treePos;
      Arc* const stop = (tail + 1)->firstArc.arc;
      for (Arc* a = tail->firstArc.arc; a != stop; ++a)
        if (a->resCap > eps && a->head.node->treePos != position) a->resCap = 0;
    }
  }

  // The discharges of depth d; with several members each in its own buckets
  // and largest first, so that the last to finish is a small one.
  void dischargeDepth(std::int32_t d) {
    const std::int32_t first = (1 << d) - 1;
    const std::int32_t positions = 1 << d;
    std::int32_t waiting = 0;
    for (std::int32_t c = 0; c < positions; ++c)
      if (run_.stateBuckets[first + c].firstActive != run_.sentinel) order_[waiting++] = c;
    if (!alone_)
      std::sort(order_.begin(), order_.begin() + waiting, [this](std::int32_t a, std::int32_t b) {
        return counts_[a] != counts_[b] ? counts_[a] > counts_[b] : a < b;
      });
    auto item = [&](std::int64_t i, int member) {
      // A small subproblem ends before its discharge looks at the flag.
      if (run_.cancel && run_.cancel->load(std::memory_order_relaxed)) return;
      const std::int32_t c = order_[i];
      Workspace w = rootWorkspace(run_);
      if (!alone_) w.buckets += start_[c];
      w.aMin = w.aMax = w.dMax = 1;
      w.buckets[1] = run_.stateBuckets[first + c];
      discharge(w);
      resetBuckets(w);
      tallies_[member].counters += w.counters;
    };
    pool_.run(waiting, item);
  }

  RunState& run_;
  Pool& pool_;
  Ledger* const ledger_;
  Pixel* const out_;
  const std::int64_t pixels_;
  const int ranges_;  // node ranges of a pass: one per member and a few more, none tiny
  const bool alone_;  // one member: one range, the positions in order in the lowest buckets
  std::vector<Tally> tallies_;
  std::vector<RangeLists> parts_;    // [range * children + child] of the split in hand
  std::vector<std::int64_t> counts_;  // likewise; then each child's node count
  std::vector<std::int64_t> start_;   // each position's first bucket - 1, of the depth in hand
  std::vector<std::int32_t> order_;   // the depth's positions to discharge
};

// The split of a run whose nodes sit at depth run.updates, on the calling
// thread: the descent's own split.
template <class B>
void splitLevel(RunState& run) {
  Pool alone(1);
  Descent<B>(run, alone).split(run.updates);
}

// The whole descent on the calling thread.
template <class B>
void descendLevels(RunState& run, const std::function<void(int, int)>* progress = nullptr) {
  Pool alone(1);
  Descent<B>(run, alone).run(progress);
}

}  // namespace larch
