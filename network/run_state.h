// The state of one run. A Solver owns one; every operation of the network, the
// levels and the solver is handed it. It owns the arrays it holds and releases
// them when it goes away, so no road of a run leaves one behind. Runs share
// nothing: each has its own state, so several can go on at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/problem.h"
#include "network/records.h"

namespace larch {

// The push-relabel counters of a run, or of any share of its discharges; a
// run's are the sum of its shares', however the shares were cut.
struct Counters {
  long pushes = 0;    // every push, the ones that move a node's whole excess included
  long relabels = 0;  // every relabel, the ones to nodeCount included; not the gaps
  long gaps = 0;      // calls of gapRelabel
  long gapNodes = 0;  // inactive nodes a gap cut off, the gap's own node not counted

  Counters& operator+=(const Counters& other) {
    pushes += other.pushes;
    relabels += other.relabels;
    gaps += other.gaps;
    gapNodes += other.gapNodes;
    return *this;
  }
};

struct RunState {
  // Image, arguments and neighbourhood.
  std::int32_t rows = 0;    // first extent (fastest-varying index)
  std::int32_t cols = 0;    // second extent
  std::int32_t slices = 0;  // third extent; 1 for a 2-D image
  const void* imageData = nullptr;  // caller-owned input pixels, column-major
  void* outputData = nullptr;       // caller-owned output pixels: position codes, then levels
  double Lambda = 0;     // scalar builds
  double twoLambda = 0;  // scalar: 2 * Lambda; map: 2 * Lambda of the pixel in hand
  const double* lambdaMap = nullptr;  // map builds: caller-owned per-pixel Lambda
  double eps = 0;  // flow tolerance: residual means resCap > eps
  std::int32_t edgeCount = 0;         // description columns, at most 32
  std::int32_t dy[32] = {}, dx[32] = {}, dz[32] = {};  // their steps along each extent
  OutEdge* out_edges = nullptr;       // one per column
  const double* arcWeights = nullptr;  // caller-owned Problem::arcWeights, or nullptr

  // Flow network.
  std::int32_t nodeCount = 0;  // pixels + 2; also the label of a cut-off node
  std::int32_t arcCount = 0;   // 0 until the network is built
  Node* nodes = nullptr;       // nodeCount + 1 records
  Node* sourceNode = nullptr;  // nodes[nodeCount - 2]: ends every loop over pixels
  Node* sinkNode = nullptr;    // nodes[nodeCount - 1]
  Node* sentinel = nullptr;    // nodes[nodeCount]: ends every list
  Arc* arcs = nullptr;         // arcCount + 1 records, the last always zero
  Bucket* buckets = nullptr;   // nodeCount + 1, indexed by label
  StateBucket* stateBuckets = nullptr;  // 2^depth - 1, indexed by tree position

  // Levels.
  std::uint32_t minLevel = 0;
  std::uint32_t maxLevel = 0;
  std::int32_t depth = 0;       // depths of tree
  double* tree = nullptr;       // 2^depth - 1 thresholds in heap order
  std::int32_t* pTree = nullptr;  // per-depth fill cursors, only while the tree is filled
  bool lentTree = false;        // tree and pTree are the caller's: the run never frees them
  double rootOffset = 0;        // scalar builds: twoLambda * tree[0]

  // Solver bookkeeping and statistics.
  std::int32_t aMin = 0;  // lowest label whose bucket may hold an active node
  std::int32_t aMax = 0;  // highest label whose bucket may hold an active node
  std::int32_t dMax = 0;  // highest label whose bucket may be non-empty
  Counters counters;
  std::int32_t updates = 0;  // level splits
  const std::atomic<bool>* cancel = nullptr;  // Options::cancel: polled, never written

  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState();
};

// Throws Cancelled when the run's cancel flag is set: between the steps of a
// run, where what is left half done is only the run's own state.
inline void stopIfCancelled(const RunState& run) {
  if (run.cancel && run.cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

// The passes that build and seed the network look at the flag once every
// kCancelStride items: on a large image one pass can take seconds (most of
// it the first touch of the arc array's pages).
constexpr std::int64_t kCancelStride = 65536;
inline void stopIfCancelledAt(const RunState& run, std::int64_t item) {
  if (item % kCancelStride == 0) stopIfCancelled(run);
}

// Fills a fresh run state from a problem: extents, pixels, Lambda, tolerance,
// the columns' steps, and out_edges (the one array it allocates) with each
// column's linear offset and weight. Counters and bounds as before a run.
// Without edges, out_edges stays unset, for an engine that reads the
// columns itself and allocates nothing here.
void loadProblem(RunState& run, const Problem& problem, bool edges = true);

}  // namespace larch
