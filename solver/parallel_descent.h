// The descent on several threads.
//
// Once a position's discharge is done and its split has cut the arcs to every
// other position, its two children share nothing with the rest of the run: no
// residual arc leaves them, and a discharge only reads and writes the nodes of
// its own subproblem and the arcs whose tails are among them. So each position
// is a task (its discharge, then its split), and tasks run in any order on any
// thread with the result, the counters included, of the serial descent:
//   - a child's lists get its nodes in ascending node order, as the serial
//     split, which walks all nodes in order, gives them;
//   - a subproblem of n nodes never has a label above n (the gap rule keeps
//     every label class up to dMax occupied), so the position whose nodes hold
//     the slots start .. start + n - 1 of the node order solves in buckets
//     start + 1 .. start + n of the one bucket array, and positions alive at
//     the same time use disjoint buckets;
//   - no list operation writes the sentinel shared by all lists.
//
// Node order: two arrays of pixel indices, one per parity of the depth. A
// position at depth d holds a contiguous range of order[d % 2], ascending; its
// split writes the range, lower child first, into order[(d + 1) % 2]. The
// ranges of positions alive at once are disjoint, so no slot is written twice
// at once.
//
// A position whose threshold repeats its parent's (and so every position below
// it) asks no new question: its nodes keep labels and excess, and only their
// final position and code are written, in place. Small positions solve their
// whole subtree in place; larger ones queue their children, largest first.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "network/chunks.h"
#include "network/lists.h"
#include "network/run_state.h"
#include "plugins/builds.h"
#include "solver/descent.h"
#include "solver/discharge.h"
#include "solver/task_queue.h"

namespace larch {

namespace parallel {

// One position to solve: its node range in the order array of its depth.
struct Task {
  std::int32_t position;
  std::int32_t depth;
  std::int32_t start;
  std::int32_t count;
};

// Counters of one thread, on a cache line of their own.
struct alignas(64) Tally {
  long pushes = 0, relabels = 0, gaps = 0, gapNodes = 0;
};

// Scratch that the parallel descent needs beyond the run's arrays: the two
// node orders. Taken with plain malloc, not through guardedAlloc: when it
// cannot be had the run goes on with one thread, which needs none.
struct NodeOrder {
  std::int32_t* slots[2] = {nullptr, nullptr};
  explicit NodeOrder(std::int64_t pixels) {
    const std::size_t bytes = static_cast<std::size_t>(pixels) * sizeof(std::int32_t);
    slots[0] = static_cast<std::int32_t*>(std::malloc(bytes));
    slots[1] = static_cast<std::int32_t*>(std::malloc(bytes));
  }
  NodeOrder(const NodeOrder&) = delete;
  NodeOrder& operator=(const NodeOrder&) = delete;
  ~NodeOrder() {
    std::free(slots[0]);
    std::free(slots[1]);
  }
  bool held() const { return slots[0] && slots[1]; }
};

template <class B>
class Descent {
 public:
  using Pixel = typename B::Pixel;

  Descent(RunState& run, NodeOrder& order, int threads)
      : run_(run),
        order_(order),
        out_(outputPixels<B>(run.outputData)),
        pixels_(run.nodeCount - 2),
        threads_(threads),
        inPlaceBelow_(std::max<std::int32_t>(64, pixels_ / (threads * 32))),
        doneAt_(static_cast<std::size_t>(run.depth)) {
    for (auto& d : doneAt_) d.store(0, std::memory_order_relaxed);
  }

  // Solves every position and leaves the counters in the run state; returns
  // the threads that took part.
  // Throws std::bad_alloc only before any work is done.
  int run(const std::function<void(int, int)>* progress) {
    queue_.reserve(static_cast<std::size_t>(1) << run_.depth);
    std::vector<Tally> tallies(static_cast<std::size_t>(threads_));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads_ - 1));
    forChunks(threads_, pixels_, [this](int, std::int64_t begin, std::int64_t end) {
      std::fill(out_ + begin, out_ + end, Pixel{0});
    });
    queue_.push(Task{0, 0, 0, pixels_});
    for (int t = 1; t < threads_; ++t) {
      try {
        workers.emplace_back([this, &tallies, t] { work(tallies[t]); });
      } catch (const std::system_error&) {
        break;  // fewer threads, the same result
      }
    }
    std::exception_ptr failure;
    int reported = 0;
    Task task;
    for (;;) {
      report(progress, reported, failure);
      if (queue_.take(task, std::chrono::milliseconds(progress ? 50 : 0))) {
        solveCarefully(task, tallies[0]);
        queue_.finish();
      } else if (queue_.done()) {
        break;
      }
    }
    for (std::thread& w : workers) w.join();
    report(progress, reported, failure);
    for (const Tally& t : tallies) {
      run_.pushes += t.pushes;
      run_.relabels += t.relabels;
      run_.gaps += t.gaps;
      run_.gapNodes += t.gapNodes;
    }
    run_.updates += run_.depth - 1;
    if (taskFailure_) std::rethrow_exception(taskFailure_);
    if (failure) std::rethrow_exception(failure);
    return static_cast<int>(workers.size()) + 1;
  }

 private:
  void work(Tally& tally) {
    Task task;
    while (queue_.take(task)) {
      solveCarefully(task, tally);
      queue_.finish();
    }
  }

  // A task's failure (only the threads of a large split can fail, when none
  // can be had) ends its subtree; the first is carried to the caller.
  void solveCarefully(const Task& task, Tally& tally) {
    try {
      solve(task, tally);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureMutex_);
      if (!taskFailure_) taskFailure_ = std::current_exception();
    }
  }

  // Calls progress for every depth completed since the last call; a failure
  // of the callback is kept for the caller and ends the reports.
  void report(const std::function<void(int, int)>* progress, int& reported,
              std::exception_ptr& failure) {
    if (!progress || failure) return;
    while (reported < run_.depth &&
           doneAt_[reported].load(std::memory_order_acquire) == pixels_) {
      ++reported;
      try {
        (*progress)(reported, run_.depth);
      } catch (...) {
        failure = std::current_exception();
        return;
      }
    }
  }

  const std::int32_t* nodesOf(const Task& t) const { return order_.slots[t.depth & 1] + t.start; }

  void solve(const Task& task, Tally& tally) {
    if (task.count < inPlaceBelow_) {
      solveSubtree(task, tally);
      return;
    }
    Task children[2];
    const int made = solvePosition(task, tally, children);
    for (int c = 0; c < made; ++c) queue_.push(children[c]);
  }

  void solveSubtree(const Task& task, Tally& tally) {
    Task children[2];
    const int made = solvePosition(task, tally, children);
    for (int c = 0; c < made; ++c) solveSubtree(children[c], tally);
  }

  // The discharge of one position, then its split, or at the last depth the
  // codes of its nodes above the threshold. Returns the children to solve.
  int solvePosition(const Task& t, Tally& tally, Task* children) {
    const std::int32_t p = t.position;
    const bool root = t.depth == 0;
    if (!root && run_.tree[p] == run_.tree[(p - 1) / 2]) {
      finishRepeat(t);
      return 0;
    }
    Workspace w = rootWorkspace(run_);
    w.buckets += t.start;
    if (!root) w.aMin = w.aMax = w.dMax = 1;
    const StateBucket& waiting = run_.stateBuckets[p];
    if (root || waiting.firstActive != run_.sentinel) {
      if (!root) w.buckets[1] = waiting;
      discharge(w);
      for (std::int32_t k = 1; k <= w.dMax; ++k) discardInactive(w.buckets[k], w.sentinel);
      tally.pushes += w.pushes;
      tally.relabels += w.relabels;
      tally.gaps += w.gaps;
      tally.gapNodes += w.gapNodes;
    }
    markDone(t.depth, t.count);
    if (t.depth == run_.depth - 1) {
      writeLastCodes(t);
      return 0;
    }
    return split(t, children);
  }

  // The serial split restricted to one position's nodes, with the node order
  // of its children written as it goes. A large position is split by ranges
  // of its nodes on threads of its own: each range moves its nodes and makes
  // its part of the children's lists and node order, which are then joined in
  // order; the arcs are cut once every node has its new position.
  int split(const Task& t, Task* children) {
    const std::int32_t p = t.position;
    const bool root = t.depth == 0;
    const std::int32_t* const from = nodesOf(t);
    std::int32_t* const to = order_.slots[(t.depth + 1) & 1] + t.start;
    // On the stack: a split allocates nothing.
    const int chunks = std::clamp<int>(static_cast<int>(t.count / kSplitRange), 1,
                                       std::min(threads_, kMaxSplitRanges));
    RangeLists lowerLists[kMaxSplitRanges], upperLists[kMaxSplitRanges];
    std::int32_t lowers[kMaxSplitRanges], uppers[kMaxSplitRanges];
    for (int c = 0; c < chunks; ++c)
      lowerLists[c] = RangeLists(run_.sentinel), upperLists[c] = RangeLists(run_.sentinel);
    forChunks(chunks, t.count, [&](int c, std::int64_t begin, std::int64_t end) {
      moveNodes(t, root ? nullptr : from, to, begin, end, lowerLists[c], upperLists[c], lowers[c],
                uppers[c]);
    });
    for (int c = 0; c < chunks; ++c) {
      prependRange(run_.stateBuckets[2 * p + 1], lowerLists[c], run_.sentinel);
      prependRange(run_.stateBuckets[2 * p + 2], upperLists[c], run_.sentinel);
    }
    // Each range left its lowers ascending at its front and its uppers
    // descending at its back: gather all lowers, then all uppers, ascending.
    std::int32_t lowerCount = 0, upperCount = 0;
    for (int c = 0; c < chunks; ++c) lowerCount += lowers[c], upperCount += uppers[c];
    if (chunks == 1) {
      std::reverse(to + lowerCount, to + t.count);
    } else {
      // The parent's own slots are free now (the root has none: its order is
      // the node order), so they take the gathered order on its way.
      std::int32_t* const scratch = order_.slots[t.depth & 1] + t.start;
      std::int32_t lowerAt[kMaxSplitRanges], upperAt[kMaxSplitRanges];
      for (int c = 0, l = 0, u = lowerCount; c < chunks; ++c) {
        lowerAt[c] = l, upperAt[c] = u;
        l += lowers[c], u += uppers[c];
      }
      forChunks(chunks, t.count, [&](int c, std::int64_t begin, std::int64_t end) {
        std::copy(to + begin, to + begin + lowers[c], scratch + lowerAt[c]);
        for (std::int32_t j = 0; j < uppers[c]; ++j) scratch[upperAt[c] + j] = to[end - 1 - j];
      });
      forChunks(chunks, t.count, [&](int, std::int64_t begin, std::int64_t end) {
        std::copy(scratch + begin, scratch + end, to + begin);
      });
    }
    forChunks(chunks, t.count, [&](int, std::int64_t begin, std::int64_t end) {
      cutArcs(to + begin, to + end);
    });

    int made = 0;
    if (lowerCount > 0) children[made++] = Task{2 * p + 1, t.depth + 1, t.start, lowerCount};
    if (upperCount > 0)
      children[made++] = Task{2 * p + 2, t.depth + 1, t.start + lowerCount, upperCount};
    return made;
  }

  // The first half of a split for the nodes begin .. end - 1 of a position
  // (from == nullptr: the node order itself): each node moves to a child, is
  // listed there unless that child repeats, and is written to the range's
  // slots of to, lowers ascending from the front, uppers from the back.
  void moveNodes(const Task& t, const std::int32_t* from, std::int32_t* to, std::int64_t begin,
                 std::int64_t end, RangeLists& lowerLists, RangeLists& upperLists,
                 std::int32_t& lowers, std::int32_t& uppers) {
    Node* const nodes = run_.nodes;
    Node* const sentinel = run_.sentinel;
    const double* const tree = run_.tree;
    const double eps = run_.eps;
    const std::int32_t cutOff = run_.nodeCount;
    const std::int32_t p = t.position;
    const double lowerShift = tree[p] - tree[2 * p + 1];
    const double upperShift = tree[p] - tree[2 * p + 2];
    const bool lowerRepeats = tree[2 * p + 1] == tree[p];
    const bool upperRepeats = tree[2 * p + 2] == tree[p];
    const Pixel upperCode = B::store(static_cast<std::uint32_t>(p + 1));
    lowers = uppers = 0;
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int32_t k = from ? from[i] : static_cast<std::int32_t>(i);
      Node* const n = nodes + k;
      const bool up = n->label >= cutOff;
      n->treePos = static_cast<std::uint16_t>(2 * p + (up ? 2 : 1));
      if (up) to[end - 1 - uppers++] = k;
      else to[begin + lowers++] = k;
      if (up ? upperRepeats : lowerRepeats) continue;
      n->label = 1;
      n->currentArc = n->firstArc.arc;
      if (up) out_[k] = upperCode;
      double twoLambda = run_.twoLambda;
      if constexpr (B::lambdaMap) twoLambda = 2.0 * run_.lambdaMap[k];
      n->excess += (up ? upperShift : lowerShift) * twoLambda;
      RangeLists& lists = up ? upperLists : lowerLists;
      if (n->excess >= eps) lists.active(n);
      else lists.inactive(n, sentinel);  // also a NaN excess
    }
  }

  // The second half: every residual arc from these nodes to a node of the
  // other child loses its capacity.
  void cutArcs(const std::int32_t* first, const std::int32_t* last) {
    const double eps = run_.eps;
    for (const std::int32_t* k = first; k != last; ++k) {
      Node* const tail = run_.nodes + *k;
      const std::uint16_t position = tail->treePos;
      Arc* const end = (tail + 1)->firstArc.arc;
      for (Arc* a = tail->firstArc.arc; a != end; ++a)
        if (a->resCap > eps && a->head.node->treePos != position) a->resCap = 0;
    }
  }

  // Nodes of a repeating position: each follows its label (cut off: upper)
  // to the last depth, where a node above the threshold gets that position's
  // code, as the serial splits and the last depth give it.
  void finishRepeat(const Task& t) {
    Node* const nodes = run_.nodes;
    const std::int32_t cutOff = run_.nodeCount;
    const std::int32_t steps = run_.depth - 1 - t.depth;
    const std::int32_t* const from = nodesOf(t);
    for (std::int32_t i = 0; i < t.count; ++i) {
      const std::int32_t k = from[i];
      Node* const n = nodes + k;
      const bool up = n->label >= cutOff;
      std::int32_t q = t.position;
      for (std::int32_t s = 0; s < steps; ++s) q = 2 * q + (up ? 2 : 1);
      n->treePos = static_cast<std::uint16_t>(q);
      if (up) out_[k] = B::store(static_cast<std::uint32_t>(q) + 1);
    }
    markBelow(t.depth, t.count);
  }

  void writeLastCodes(const Task& t) {
    Node* const nodes = run_.nodes;
    const std::int32_t cutOff = run_.nodeCount;
    const std::int32_t* const from = nodesOf(t);
    for (std::int32_t i = 0; i < t.count; ++i) {
      const std::int32_t k = t.depth == 0 ? i : from[i];
      const Node* const n = nodes + k;
      if (n->label >= cutOff) out_[k] = B::store(static_cast<std::uint32_t>(n->treePos) + 1);
    }
  }

  void markDone(std::int32_t depth, std::int32_t count) {
    doneAt_[depth].fetch_add(count, std::memory_order_release);
  }
  // A subtree finished from depth on: its nodes count as done at every depth
  // below too.
  void markBelow(std::int32_t depth, std::int32_t count) {
    for (std::int32_t d = depth; d < run_.depth; ++d) markDone(d, count);
  }

  // Positions with fewer nodes than this are split on their task's thread.
  static constexpr std::int32_t kSplitRange = 32768;
  static constexpr int kMaxSplitRanges = 32;

  RunState& run_;
  NodeOrder& order_;
  Pixel* const out_;
  const std::int32_t pixels_;
  const int threads_;
  const std::int32_t inPlaceBelow_;
  TaskQueue<Task> queue_;
  std::vector<std::atomic<std::int32_t>> doneAt_;  // nodes whose position at that depth is solved
  std::mutex failureMutex_;
  std::exception_ptr taskFailure_;  // under failureMutex_
};

}  // namespace parallel

}  // namespace larch
