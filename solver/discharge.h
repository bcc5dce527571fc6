// Preflow push-relabel on one threshold subproblem.
//
// Vocabulary. Each pixel node carries a signed excess: positive is supply still
// to be pushed away, negative is demand that can still absorb flow; there is no
// explicit source or sink. An arc is residual when its resCap is strictly
// greater than eps; a smaller capacity counts as absent. Labels (distances,
// heights) satisfy label(tail) <= label(head) + 1 over every residual arc whose
// tail is not cut off, and never decrease. An arc is admissible when it is
// residual and its head's label is exactly the tail's label - 1. A node is
// active while its excess is at least eps (it sits in the active list of
// buckets[label]), inactive below that (inactive list of buckets[label]), and
// cut off at label nodeCount (in no list): a cut-off node can no longer send
// flow to any node with demand.
//
// The cut. When discharge returns, the cut-off nodes are the upper side of a
// minimum cut: the pixels whose result lies above the subproblem's threshold.
// The cut is read from labels alone, so three rules decide it and are kept
// exactly:
//   - highest label first: the next node comes from buckets[aMax];
//   - current arc: a node resumes its scan where it stopped; after a push that
//     leaves it inactive, currentArc stays on the arc just used;
//   - relabel remembers the first arc, in arc order, with the minimum head
//     label, so no admissible arc is ever left behind the scan.
// The gap rule (gapRelabel) cuts off a node whose label class empties, together
// with every node above it; it is what turns unreachable inactive nodes into
// upper-side nodes, so it is part of the result, not only a speed-up.
//
// discharge does the selection, scan and push, and the relabel; gapRelabel the
// gap. Neither allocates.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/records.h"
#include "network/run_state.h"

namespace larch {

// The buckets a subproblem is solved in, their bounds and the counters of the
// discharges made in them. Labels of a subproblem of n nodes stay below n + 1
// (the gap rule keeps every label class up to dMax occupied), so subproblems
// solved at once can each use a disjoint sub-range of one bucket array.
// Invariants between discharges: every bucket above dMax is empty, no bucket
// outside aMin .. aMax holds an active node.
struct Workspace {
  Bucket* buckets = nullptr;  // indexed by label; buckets[0] is never used
  Node* sentinel = nullptr;   // ends every list
  double eps = 0;             // residual means resCap > eps
  std::int32_t cutOff = 0;    // the label of a cut-off node: nodeCount
  std::int32_t aMin = 0;      // lowest label whose bucket may hold an active node
  std::int32_t aMax = 0;      // highest label whose bucket may hold an active node
  std::int32_t dMax = 0;      // highest label whose bucket may be non-empty
  const std::atomic<bool>* cancel = nullptr;  // the run's cancel flag, or none
  Counters counters;          // of the discharges made in these buckets
};

// Solves the subproblem whose nodes are in buckets[1] (label 1), with aMin,
// aMax and dMax set for it. \post no node is active; every node is cut off or
// inactive in buckets[its label], with label <= dMax; unless *cancel was seen
// set (polled every kCancelPoll node selections), when it returns at once and
// leaves the subproblem half solved: the run must then stop.
void discharge(Workspace& w);

// Node selections between two looks at the cancel flag: a millisecond or so
// of work, beside which one relaxed load costs nothing.
constexpr std::int32_t kCancelPoll = 4096;

// Cuts off u (the node being processed, whose label class is empty) and every
// inactive node with a higher label; aMax and dMax drop to label(u) - 1.
void gapRelabel(Workspace& w, Node* u);

// No residual arc leads from a node that is not cut off to a node more than one
// label below it. For tests and debug builds.
bool labelsValid(const RunState& run);

}  // namespace larch
