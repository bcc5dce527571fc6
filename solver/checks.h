// The invariants a finished descent leaves, as named checks: the tests call
// them, and debug builds run them all at the end of every solve.
//   - labels valid: no residual arc leads from a node that is not cut off to a
//     node more than one label below it (labelsValid, solver/discharge.h);
//   - reverse pairing: every arc's reverse is an arc of its head leading back,
//     and the reverse's reverse is the arc itself (reversePointersHold);
//   - positions apart: no residual arc joins two positions, which the splits
//     ensure and no discharge undoes;
//   - flow conservation: every node's excess is its supply at its position's
//     threshold plus what flowed in over its arcs.
// Conservation needs what the network itself forgets: each arc's capacity as
// built, and the flow an arc pair carried when a split cut it, since the cut
// zeroes its residual capacities while the excesses keep that flow.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/build.h"
#include "network/run_state.h"
#include "solver/discharge.h"

namespace larch {

// Invariants: capacity[a] is arc a's capacity as built; carried[k] is the sum,
// over the arc pairs of pixel node k cut so far, of the flow into k over the
// pair at the moment of its cut.
class Ledger {
 public:
  // After the seeding, before any discharge.
  explicit Ledger(const RunState& run)
      : capacity_(static_cast<std::size_t>(run.arcCount)),
        carried_(static_cast<std::size_t>(run.nodeCount - 2), 0.0) {
    for (std::int32_t a = 0; a < run.arcCount; ++a) capacity_[a] = run.arcs[a].resCap;
  }

  // Flow into the tail of a over the pair (a, a's reverse): a push of delta
  // along a takes delta from a's residual capacity and gives it to the
  // reverse's, so each measures the flow against its capacity.
  double inflow(const RunState& run, const Arc* a) const {
    const Arc* const r = a->rev.arc;
    return ((a->resCap - capacity_[a - run.arcs]) - (r->resCap - capacity_[r - run.arcs])) / 2;
  }

  // During a split, once every node of begin .. end - 1 has its new position
  // and before any arc is cut: notes the flow of each pair whose ends were at
  // one position and are now at two.
  void noteParting(const RunState& run, std::int64_t begin, std::int64_t end) {
    for (const Node* u = run.nodes + begin; u != run.nodes + end; ++u)
      for (const Arc* a = u->firstArc.arc; a != (u + 1)->firstArc.arc; ++a) {
        const Node* const v = a->head.node;
        if (u->treePos != v->treePos && (u->treePos - 1) / 2 == (v->treePos - 1) / 2)
          carried_[u - run.nodes] += inflow(run, a);
      }
  }

  double carried(std::int64_t k) const { return carried_[k]; }
  double capacity(const RunState& run, const Arc* a) const { return capacity_[a - run.arcs]; }

 private:
  std::vector<double> capacity_;
  std::vector<double> carried_;
};

// No residual arc between two positions.
inline bool positionsApart(const RunState& run) {
  for (const Node* u = run.nodes; u != run.sourceNode; ++u)
    for (const Arc* a = u->firstArc.arc; a != (u + 1)->firstArc.arc; ++a)
      if (a->resCap > run.eps && a->head.node->treePos != u->treePos) return false;
  return true;
}

// Every pixel node's excess is its supply at the threshold of its position
// plus its inflow: over the pairs still within one position as their residual
// capacities tell, over the others as the ledger noted at their cut. Nodes
// whose supply is not a finite number are passed over. The tolerance is a
// quarter of eps (a lost push moves more than eps) unless the rounding of the
// magnitudes involved needs more.
template <class B>
bool flowConserved(const RunState& run, const Ledger& ledger) {
  const Supplies<B> supplies(run);
  for (const Node* u = run.nodes; u != run.sourceNode; ++u) {
    const std::int64_t k = u - run.nodes;
    const double supply = supplies.at(k, run.tree[u->treePos]);
    if (!std::isfinite(supply)) continue;
    // The supplies are differences of products as large as 2 Lambda times
    // the top level, and round as those do.
    double magnitude = std::abs(supplies.twoLambda(k)) * (run.maxLevel + 1.0) +
                       std::abs(supply) + std::abs(ledger.carried(k));
    double inflow = ledger.carried(k);
    for (const Arc* a = u->firstArc.arc; a != (u + 1)->firstArc.arc; ++a) {
      magnitude += ledger.capacity(run, a) + ledger.capacity(run, a->rev.arc);
      if (a->head.node->treePos == u->treePos) inflow += ledger.inflow(run, a);
    }
    const double tolerance = std::max(0.25 * run.eps, 1e-11 * magnitude);
    if (!(std::abs(u->excess - (supply + inflow)) <= tolerance)) return false;
  }
  return true;
}

// All four checks; throws std::logic_error naming the first that fails.
template <class B>
void checkSolved(const RunState& run, const Ledger& ledger) {
  const char* broken = !labelsValid(run)               ? "labels"
                       : !reversePointersHold(run)      ? "reverse pairing"
                       : !positionsApart(run)           ? "positions apart"
                       : !flowConserved<B>(run, ledger) ? "flow conservation"
                                                        : nullptr;
  if (broken) throw std::logic_error(std::string("Invariant broken at the end of the solve: ") + broken);
}

}  // namespace larch
