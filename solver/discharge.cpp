/*
 * Solves a threshold subproblem by taking active nodes from the highest bucket and pushing their
 * excess to heads one label lower, until each goes inactive or is cut off. When a node's arcs run
 * out with excess left, discharge raises its label or, if no other node shares it, calls
 * gapRelabel. Both use the Workspace's bounds, so discharge stores its local copies before a gap
 * and reloads them after. labelsValid only reads the labels.
 */
#include "solver/discharge.h"

#include "network/lists.h"
#include "network/run_state.h"

namespace larch {

// Walking the inactive lists is enough: selection takes the highest label first, so no active node
// lies above u, which is itself in no list.
void gapRelabel(Workspace& w, Node* u) {
  const std::int32_t l = u->label;
  ++w.counters.gaps;
  Node* const sentinel = w.sentinel;
  for (std::int32_t k = l + 1; k <= w.dMax; ++k) {
    Bucket& bucket = w.buckets[k];
    for (Node* v = bucket.firstInactive; v != sentinel; v = v->next) {
      v->label = w.cutOff;
      ++w.counters.gapNodes;
    }
    discardInactive(bucket, sentinel);
  }
  w.dMax = l - 1;
  w.aMax = l - 1;
  u->label = w.cutOff;
}

void discharge(Workspace& w) {
  // The hot loop works on local copies of the workspace's scalars; the bounds
  // and counters are written back before a gap and at the end.
  Node* const sentinel = w.sentinel;
  Bucket* const buckets = w.buckets;
  const double eps = w.eps;
  const std::int32_t cutOff = w.cutOff;
  std::int32_t aMin = w.aMin, aMax = w.aMax, dMax = w.dMax;
  long pushes = 0, relabels = 0;
  std::int32_t untilPoll = kCancelPoll;

  while (aMax >= aMin) {
    if (--untilPoll == 0) {
      untilPoll = kCancelPoll;
      if (w.cancel && w.cancel->load(std::memory_order_relaxed)) break;
    }
    Bucket& top = buckets[aMax];
    Node* const u = top.firstActive;
    if (u == sentinel) {
      --aMax;
      continue;
    }
    top.firstActive = u->next;

    for (;;) {
      const std::int32_t l = u->label;
      Arc* const end = (u + 1)->firstArc.arc;
      bool inactive = false;
      for (Arc* a = u->currentArc; a != end; ++a) {
        Node* const v = a->head.node;
        if (!(a->resCap > eps) || v->label != l - 1) continue;
        ++pushes;
        const double delta = u->excess < a->resCap ? u->excess : a->resCap;
        a->resCap -= delta;
        a->rev.arc->resCap += delta;
        // Tested before the excess changes, so v switches lists only on crossing eps: with eps
        // 0.5, an excess of -3 crosses on receiving 5 but not 2.
        if (v->excess < eps && v->excess + delta >= eps) {
          Bucket& vb = buckets[v->label];
          unlinkInactive(vb, v, sentinel);
          pushActive(vb, v);
          if (v->label < aMin) aMin = v->label;
          if (v->label > aMax) aMax = v->label;
          if (dMax < aMax) dMax = aMax;
        }
        v->excess += delta;
        u->excess -= delta;
        if (u->excess < eps) {
          u->currentArc = a;
          pushInactive(buckets[l], u, sentinel);
          inactive = true;
          break;
        }
      }
      if (inactive) break;

      // End of the arc range with excess left.
      const Bucket& own = buckets[l];
      if (own.firstActive == sentinel && own.firstInactive == sentinel) {
        w.aMax = aMax;
        w.dMax = dMax;
        gapRelabel(w, u);
        aMax = w.aMax;
        dMax = w.dMax;
      } else {
        ++relabels;
        std::int32_t m = cutOff;
        Arc* remembered = nullptr;
        for (Arc* a = u->firstArc.arc; a != end; ++a) {
          // The strict comparison keeps the first minimum: residual heads labelled 4, 2, 2 give m
          // = 2, the second arc and new label 3. Without a residual arc m stays cutOff, which cuts
          // u off.
          if (a->resCap > eps && a->head.node->label < m) {
            m = a->head.node->label;
            remembered = a;
          }
        }
        if (m + 1 < cutOff) {
          u->label = m + 1;
          u->currentArc = remembered;
          // u may be listed at its new label, and a later gap looks no higher than dMax.
          if (dMax < m + 1) dMax = m + 1;
        } else {
          u->label = cutOff;
        }
      }
      if (u->label == cutOff) break;
    }
  }

  w.aMin = aMin;
  w.aMax = aMax;
  w.dMax = dMax;
  w.counters.pushes += pushes;
  w.counters.relabels += relabels;
}

bool labelsValid(const RunState& run) {
  for (const Node* p = run.nodes; p != run.sourceNode; ++p) {
    if (p->label >= run.nodeCount) continue;
    // A tail at label 5 may have a residual arc to label 4, but not to 3.
    for (const Arc* a = p->firstArc.arc; a != (p + 1)->firstArc.arc; ++a)
      if (a->resCap > run.eps && p->label > a->head.node->label + 1)
        return false;
  }
  return true;
}

}  // namespace larch
