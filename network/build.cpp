#include "network/build.h"

#include "network/alloc.h"

namespace larch {

void buildNetwork(RunState& run) {
  guardedAlloc(run.nodes, "nodes", run.nodeCount + 1, true);
  Node* const nodes = run.nodes;
  run.sourceNode = nodes + (run.nodeCount - 2);
  run.sinkNode = nodes + (run.nodeCount - 1);
  run.sentinel = nodes + run.nodeCount;

  guardedAlloc(run.buckets, "buckets", run.nodeCount + 1, false);
  for (std::int32_t k = 0; k <= run.nodeCount; ++k)
    run.buckets[k] = Bucket{run.sentinel, run.sentinel};

  // Count pass: each pixel's label becomes the mask of its in-image columns,
  // column 0 in the highest of the edgeCount bits.
  // Local copies: the count loop writes int32 labels, which could alias them.
  struct {
    std::int32_t dy[32], dx[32], dz[32];
  } d;
  for (std::int32_t k = 0; k < run.edgeCount; ++k)
    d.dy[k] = run.dy[k], d.dx[k] = run.dx[k], d.dz[k] = run.dz[k];
  const std::int32_t edgeCount = run.edgeCount;
  std::int32_t count = 0;
  Node* node = nodes;
  node->firstArc.index = 0;
  for (std::int32_t z = 0; z < run.slices; ++z) {
    for (std::int32_t x = 0; x < run.cols; ++x) {
      for (std::int32_t y = 0; y < run.rows; ++y, ++node) {
        std::uint32_t mask = 0;
        for (std::int32_t k = 0; k < edgeCount; ++k) {
          mask <<= 1;
          const std::int64_t ny = static_cast<std::int64_t>(y) + d.dy[k];
          const std::int64_t nx = static_cast<std::int64_t>(x) + d.dx[k];
          const std::int64_t nz = static_cast<std::int64_t>(z) + d.dz[k];
          if (ny >= 0 && ny < run.rows && nx >= 0 && nx < run.cols && nz >= 0 &&
              nz < run.slices) {
            mask |= 1u;
            ++count;
          }
        }
        node->label = static_cast<std::int32_t>(mask);
        (node + 1)->firstArc.index = count;
      }
    }
  }
  run.sinkNode->firstArc.index = count;
  run.sentinel->firstArc.index = count;
  run.arcCount = count;

  guardedAlloc(run.arcs, "arcs", run.arcCount + 1, true);
  Arc* const arcs = run.arcs;

  // Emission: the mask is consumed from its low bit, so a node's arcs come in
  // descending column order.
  const OutEdge* const edges = run.out_edges;
  for (Node* p = nodes; p != run.sourceNode; ++p) {
    const std::int64_t i = p - nodes;
    Arc* cursor = arcs + p->firstArc.index;
    std::uint32_t mask = static_cast<std::uint32_t>(p->label);
    for (std::int32_t k = edgeCount - 1; k >= 0; --k, mask >>= 1) {
      if (mask & 1u) {
        cursor->head.index = i + edges[k].offset;
        cursor->resCap = edges[k].weight;
        ++cursor;
      }
    }
    p->currentArc = cursor;
  }

  // Reverse pairing. rev 0 doubles as "unpaired"; an arc paired with arc 0 is
  // searched again and finds arc 0 again, so nothing changes.
  for (Node* p = nodes; p != run.sourceNode; ++p) {
    const std::int64_t i = p - nodes;
    for (std::int64_t a = p->firstArc.index; a < (p + 1)->firstArc.index; ++a) {
      if (arcs[a].rev.index != 0) continue;
      const Node* j = nodes + arcs[a].head.index;
      std::int64_t s = j->firstArc.index;
      const std::int64_t end = (j + 1)->firstArc.index;
      while (s < end && arcs[s].head.index != i) ++s;
      if (s == end) continue;  // cannot happen for a validated description
      arcs[a].rev.index = s;
      arcs[s].rev.index = a;
    }
  }
}

bool reversePairingHolds(const RunState& run) {
  const Node* const nodes = run.nodes;
  const Arc* const arcs = run.arcs;
  for (const Node* p = nodes; p != run.sourceNode; ++p) {
    const std::int64_t tail = p - nodes;
    for (std::int64_t a = p->firstArc.index; a < (p + 1)->firstArc.index; ++a) {
      const std::int64_t r = arcs[a].rev.index;
      if (r < 0 || r >= run.arcCount) return false;
      if (arcs[r].rev.index != a) return false;
      if (arcs[r].head.index != tail) return false;
      const Node* head = nodes + arcs[a].head.index;
      if (r < head->firstArc.index || r >= (head + 1)->firstArc.index) return false;
    }
  }
  return true;
}

}  // namespace larch
