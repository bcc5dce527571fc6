// The descent on several threads: the serial descent, depth by depth, with
// each step shared out.
//
// Once a split has cut the arcs between positions, the subproblems of a depth
// share nothing: no residual arc joins two of them, and a discharge only reads
// and writes the nodes of its own subproblem and the arcs whose tails are
// among them. So they are solved at once, each on whichever thread takes it,
// with the counters of the serial run:
//   - a subproblem of n nodes never has a label above n (the gap rule keeps
//     every label class up to dMax occupied), so if the positions of a depth
//     are laid out one after another by their node counts, the position whose
//     nodes would hold the slots start .. start + n - 1 solves in buckets
//     start + 1 .. start + n of the one bucket array, and no two share one;
//   - no list operation writes the sentinel shared by all lists.
// The split between two depths is the serial split by node ranges: every range
// moves its nodes, making its own part of each child's lists in node order,
// and the parts are joined lowest range first, which gives each list as one
// pass over all the nodes gives it; the arcs are cut once every node has its
// new position. The last depth's codes and the zeroing of the output are
// written by node ranges too.
//
// The scratch: for the positions of the next depth, the lists and node
// counts of each range, at most kMaxParts of each (fewer ranges for the
// deepest splits of a 16-bit image), and the depth's positions and starts.
// It is all taken, and the crew started, before any work; when that fails
// the run goes on with one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "network/chunks.h"
#include "network/lists.h"
#include "network/run_state.h"
#include "network/builds.h"
#include "solver/crew.h"
#include "solver/descent.h"
#include "solver/discharge.h"

namespace larch {

namespace parallel {

// Counters of one member of the crew, on a cache line of their own.
struct alignas(64) Tally {
  long pushes = 0, relabels = 0, gaps = 0, gapNodes = 0;
};

template <class B>
class Descent {
 public:
  using Pixel = typename B::Pixel;

  // Throws std::bad_alloc before any work when its scratch cannot be had.
  Descent(RunState& run, int threads)
      : run_(run),
        out_(outputPixels<B>(run.outputData)),
        pixels_(run.nodeCount - 2),
        crew_(threads),
        ranges_(std::max(1, std::min<int>(crew_.size() * 2, static_cast<int>(pixels_ / 1024)))),
        tallies_(static_cast<std::size_t>(crew_.size())) {
    const std::int64_t widest = std::int64_t{1} << (run.depth - 1);  // positions of the last depth
    parts_.resize(static_cast<std::size_t>(std::min<std::int64_t>(kMaxParts, widest * ranges_)));
    counts_.resize(parts_.size());
    start_.resize(static_cast<std::size_t>(widest));
    order_.resize(static_cast<std::size_t>(widest));
  }

  // Solves every depth, leaves the counters in the run state and returns the
  // threads that took part.
  int run(const std::function<void(int, int)>* progress) {
    forRanges(ranges_, [this](int, std::int64_t begin, std::int64_t end) {
      std::fill(out_ + begin, out_ + end, Pixel{0});
    });
    // The root alone, in the whole bucket array, with the seeding's bounds.
    {
      Workspace w = rootWorkspace(run_);
      discharge(w);
      resetBuckets(w);
      add(tallies_[0], w);
    }
    if (progress) (*progress)(1, run_.depth);
    for (std::int32_t d = 1; d < run_.depth; ++d) {
      split(d - 1);
      dischargeDepth(d);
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
    for (const Tally& t : tallies_) {
      run_.pushes += t.pushes;
      run_.relabels += t.relabels;
      run_.gaps += t.gaps;
      run_.gapNodes += t.gapNodes;
    }
    run_.updates += run_.depth - 1;
    return crew_.size();
  }

 private:
  static constexpr std::int64_t kMaxParts = 65536;

  static void add(Tally& t, const Workspace& w) {
    t.pushes += w.pushes;
    t.relabels += w.relabels;
    t.gaps += w.gaps;
    t.gapNodes += w.gapNodes;
  }

  // body(r, begin, end) for each of `ranges` node ranges, shared out over the
  // crew.
  template <class Body>
  void forRanges(int ranges, const Body& body) {
    auto item = [&](std::int64_t r, int) {
      const int k = static_cast<int>(r);
      body(k, chunkBegin(pixels_, ranges, k), chunkBegin(pixels_, ranges, k + 1));
    };
    crew_.run(ranges, item);
  }

  // The split from depth d to d + 1, by node ranges.
  void split(std::int32_t d) {
    const std::int32_t children = 1 << (d + 1);       // positions of depth d + 1
    const std::int32_t firstChild = children - 1;
    const int ranges = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(ranges_, kMaxParts / children)));
    Node* const sentinel = run_.sentinel;
    for (std::int64_t i = 0; i < std::int64_t{ranges} * children; ++i) {
      parts_[i] = RangeLists(sentinel);
      counts_[i] = 0;
    }
    forRanges(ranges, [&](int r, std::int64_t begin, std::int64_t end) {
      moveNodes(begin, end, firstChild, &parts_[std::int64_t{r} * children],
                &counts_[std::int64_t{r} * children]);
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

  // The serial split's first pass for the nodes begin .. end - 1, each child's
  // lists and node count in parts and counts (indexed by child - firstChild).
  void moveNodes(std::int64_t begin, std::int64_t end, std::int32_t firstChild, RangeLists* parts,
                 std::int64_t* counts) {
    Node* const nodes = run_.nodes;
    Node* const sentinel = run_.sentinel;
    const double* const tree = run_.tree;
    const double eps = run_.eps;
    const std::int32_t cutOff = run_.nodeCount;
    for (std::int64_t k = begin; k < end; ++k) {
      Node* const n = nodes + k;
      const std::int32_t p = n->treePos;
      const bool upper = n->label >= cutOff;
      const std::int32_t q = 2 * p + (upper ? 2 : 1);
      n->treePos = static_cast<std::uint16_t>(q);
      ++counts[q - firstChild];
      // A child repeating its parent's threshold asks the question again: its
      // nodes keep label, excess and code, and stay in no list.
      if (tree[q] == tree[p]) continue;
      n->label = 1;
      n->currentArc = n->firstArc.arc;
      if (upper) out_[k] = B::store(static_cast<std::uint32_t>(p + 1));
      double twoLambda = run_.twoLambda;
      if constexpr (B::lambdaMap) twoLambda = 2.0 * run_.lambdaMap[k];
      n->excess += (tree[p] - tree[q]) * twoLambda;
      RangeLists& lists = parts[q - firstChild];
      if (n->excess >= eps) lists.active(n);
      else lists.inactive(n, sentinel);  // also a NaN excess
    }
  }

  // The serial split's second pass for the nodes begin .. end - 1.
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

  // The discharges of depth d, largest first, each in its own buckets.
  void dischargeDepth(std::int32_t d) {
    const std::int32_t first = (1 << d) - 1;
    const std::int32_t positions = 1 << d;
    std::int32_t waiting = 0;
    for (std::int32_t c = 0; c < positions; ++c)
      if (run_.stateBuckets[first + c].firstActive != run_.sentinel) order_[waiting++] = c;
    std::sort(order_.begin(), order_.begin() + waiting, [this](std::int32_t a, std::int32_t b) {
      return counts_[a] != counts_[b] ? counts_[a] > counts_[b] : a < b;
    });
    auto item = [&](std::int64_t i, int member) {
      const std::int32_t c = order_[i];
      Workspace w = rootWorkspace(run_);
      w.buckets += start_[c];
      w.aMin = w.aMax = w.dMax = 1;
      w.buckets[1] = run_.stateBuckets[first + c];
      discharge(w);
      resetBuckets(w);
      add(tallies_[member], w);
    };
    crew_.run(waiting, item);
  }

  RunState& run_;
  Pixel* const out_;
  const std::int64_t pixels_;
  Crew crew_;
  const int ranges_;  // node ranges of a pass: a few per member, none tiny
  std::vector<Tally> tallies_;
  std::vector<RangeLists> parts_;    // [range * children + child] of the split in hand
  std::vector<std::int64_t> counts_;  // likewise; then each child's node count
  std::vector<std::int64_t> start_;   // each position's first bucket - 1, of the depth in hand
  std::vector<std::int32_t> order_;   // the depth's positions to discharge, largest first
};

}  // namespace parallel

}  // namespace larch
