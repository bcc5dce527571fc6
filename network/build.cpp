#include "network/build.h"

#include "network/alloc.h"

#include <stdexcept>
#include <vector>

namespace larch {

namespace {

struct Steps {
  std::int32_t dy[32], dx[32], dz[32];
};

// Count pass over the nodes begin .. end - 1: each pixel's label becomes the
// mask of its in-image columns, column 0 in the highest of the edgeCount bits,
// and the next node's firstArc the count of arcs from begin up to it. Returns
// that count.
std::int64_t countArcs(RunState& run, const Steps& d, std::int64_t begin, std::int64_t end) {
  const std::int32_t edgeCount = run.edgeCount;
  const std::int64_t rows = run.rows, cols = run.cols, slices = run.slices;
  std::int64_t y = begin % rows, x = (begin / rows) % cols, z = begin / (rows * cols);
  std::int64_t count = 0;
  for (Node* node = run.nodes + begin; node != run.nodes + end; ++node) {
    stopIfCancelledAt(run, node - run.nodes);
    std::uint32_t mask = 0;
    for (std::int32_t k = 0; k < edgeCount; ++k) {
      mask <<= 1;
      const std::int64_t ny = y + d.dy[k], nx = x + d.dx[k], nz = z + d.dz[k];
      if (ny >= 0 && ny < rows && nx >= 0 && nx < cols && nz >= 0 && nz < slices) {
        mask |= 1u;
        ++count;
      }
    }
    node->label = static_cast<std::int32_t>(mask);
    (node + 1)->firstArc.index = count;
    if (++y == rows) {
      y = 0;
      if (++x == cols) x = 0, ++z;
    }
  }
  return count;
}

// Emission for the nodes begin .. end - 1: the mask is consumed from its low
// bit, so a node's arcs come in descending column order. An arc's capacity is
// its own weight when the problem has per-arc weights, else its column's.
void emitArcs(RunState& run, std::int64_t begin, std::int64_t end) {
  Node* const nodes = run.nodes;
  Arc* const arcs = run.arcs;
  const OutEdge* const edges = run.out_edges;
  const double* const weights = run.arcWeights;
  const std::int64_t pixels = run.nodeCount - 2;
  for (Node* p = nodes + begin; p != nodes + end; ++p) {
    const std::int64_t i = p - nodes;
    stopIfCancelledAt(run, i);
    Arc* cursor = arcs + p->firstArc.index;
    std::uint32_t mask = static_cast<std::uint32_t>(p->label);
    for (std::int32_t k = run.edgeCount - 1; k >= 0; --k, mask >>= 1) {
      if (mask & 1u) {
        cursor->head.index = i + edges[k].offset;
        cursor->resCap = weights ? weights[k * pixels + i] : edges[k].weight;
        ++cursor;
      }
    }
    p->currentArc = cursor;
  }
}

// One step of the reverse pairing: an arc a of tail i not yet paired gets the
// first arc of its head that leads back to i, and that arc gets a. rev 0
// doubles as "unpaired"; an arc paired with arc 0 is searched again and finds
// arc 0 again, so nothing changes.
inline void pairArc(const Node* nodes, Arc* arcs, std::int64_t i, std::int64_t a) {
  if (arcs[a].rev.index != 0) return;
  const Node* j = nodes + arcs[a].head.index;
  std::int64_t s = j->firstArc.index;
  const std::int64_t end = (j + 1)->firstArc.index;
  while (s < end && arcs[s].head.index != i) ++s;
  if (s == end) return;  // cannot happen for a validated description
  arcs[a].rev.index = s;
  arcs[s].rev.index = a;
}

// The pairing in node order, one arc after another.
void pairInOrder(RunState& run) {
  for (std::int64_t i = 0; i < run.nodeCount - 2; ++i) {
    stopIfCancelledAt(run, i);
    for (std::int64_t a = run.nodes[i].firstArc.index; a < run.nodes[i + 1].firstArc.index; ++a)
      pairArc(run.nodes, run.arcs, i, a);
  }
}

// The same pairing by node ranges. The steps that touch the arcs between two
// nodes i < j touch no other arcs, and in node order they come as i's arcs to
// j, then j's arcs to i, each in arc order; whatever else happens in between
// does not matter to them. So node i does the steps of every pair it shares
// with a later node (and of its arcs to itself), in that order, and node j
// skips its arcs to earlier nodes: each pair is done by one thread, as in node
// order.
void pairByPairs(RunState& run, std::int64_t begin, std::int64_t end) {
  const Node* const nodes = run.nodes;
  Arc* const arcs = run.arcs;
  for (std::int64_t i = begin; i < end; ++i) {
    stopIfCancelledAt(run, i);
    const std::int64_t first = nodes[i].firstArc.index, last = nodes[i + 1].firstArc.index;
    for (std::int64_t a = first; a < last; ++a)
      if (arcs[a].head.index >= i) pairArc(nodes, arcs, i, a);
    for (std::int64_t a = first; a < last; ++a) {
      const std::int64_t j = arcs[a].head.index;
      if (j <= i) continue;
      bool seen = false;  // j's arcs to i are done once, at i's first arc to j
      for (std::int64_t b = first; b < a && !seen; ++b) seen = arcs[b].head.index == j;
      if (seen) continue;
      for (std::int64_t s = nodes[j].firstArc.index; s < nodes[j + 1].firstArc.index; ++s)
        if (arcs[s].head.index == i) pairArc(nodes, arcs, j, s);
    }
  }
}

}  // namespace

void allocateNetwork(RunState& run) {
  guardedAlloc(run.nodes, "nodes", run.nodeCount + 1, true);
  Node* const nodes = run.nodes;
  run.sourceNode = nodes + (run.nodeCount - 2);
  run.sinkNode = nodes + (run.nodeCount - 1);
  run.sentinel = nodes + run.nodeCount;
  guardedAlloc(run.buckets, "buckets", run.nodeCount + 1, false);
  // Column k has an arc from every pixel whose step stays inside the image:
  // along each extent, the extent less the step's length. The count pass
  // finds the same total pixel by pixel.
  std::int64_t count = 0;
  for (std::int32_t k = 0; k < run.edgeCount; ++k) {
    auto inside = [](std::int64_t extent, std::int64_t step) {
      const std::int64_t length = step < 0 ? -step : step;
      return length < extent ? extent - length : 0;
    };
    count += inside(run.rows, run.dy[k]) * inside(run.cols, run.dx[k]) * inside(run.slices, run.dz[k]);
  }
  run.arcCount = static_cast<std::int32_t>(count);
  guardedAlloc(run.arcs, "arcs", run.arcCount + 1, true);
}

void buildNetwork(RunState& run, Pool& pool) {
  Node* const nodes = run.nodes;
  const std::int64_t pixels = run.nodeCount - 2;
  const int chunks = pool.size();
  forChunks(pool, chunks, run.nodeCount + 1, [&run](int, std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      stopIfCancelledAt(run, k);
      run.buckets[k] = Bucket{run.sentinel, run.sentinel};
    }
  });

  // Local copies: the count loop writes int32 labels, which could alias them.
  Steps d;
  for (std::int32_t k = 0; k < run.edgeCount; ++k)
    d.dy[k] = run.dy[k], d.dx[k] = run.dx[k], d.dz[k] = run.dz[k];
  std::vector<std::int64_t> counts(static_cast<std::size_t>(chunks));
  nodes->firstArc.index = 0;
  forChunks(pool, chunks, pixels, [&](int k, std::int64_t begin, std::int64_t end) {
    counts[k] = countArcs(run, d, begin, end);
  });
  // Each range counted from 0: add the arcs of the ranges before it.
  std::vector<std::int64_t> before(static_cast<std::size_t>(chunks), 0);
  for (int k = 1; k < chunks; ++k) before[k] = before[k - 1] + counts[k - 1];
  const std::int64_t count = before[chunks - 1] + counts[chunks - 1];
  if (count != run.arcCount) throw std::logic_error("The arc count differs from the arcs allocated");
  run.sinkNode->firstArc.index = count;
  run.sentinel->firstArc.index = count;
  forChunks(pool, chunks, pixels, [&](int k, std::int64_t begin, std::int64_t end) {
    if (before[k] != 0)
      for (std::int64_t i = begin + 1; i <= end; ++i) nodes[i].firstArc.index += before[k];
  });
  // A range's first firstArc is shifted by the range before it, so emission
  // waits for all the shifts.
  forChunks(pool, chunks, pixels, [&run](int, std::int64_t begin, std::int64_t end) {
    emitArcs(run, begin, end);
  });
  if (chunks == 1)
    pairInOrder(run);
  else
    forChunks(pool, chunks, pixels, [&run](int, std::int64_t begin, std::int64_t end) {
      pairByPairs(run, begin, end);
    });
}

bool reversePointersHold(const RunState& run) {
  const Arc* const first = run.arcs;
  const Arc* const last = run.arcs + run.arcCount;
  for (const Node* p = run.nodes; p != run.sourceNode; ++p) {
    for (const Arc* a = p->firstArc.arc; a != (p + 1)->firstArc.arc; ++a) {
      const Arc* const r = a->rev.arc;
      if (r < first || r >= last || r->rev.arc != a || r->head.node != p) return false;
      const Node* const head = a->head.node;
      if (r < head->firstArc.arc || r >= (head + 1)->firstArc.arc) return false;
    }
  }
  return true;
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
