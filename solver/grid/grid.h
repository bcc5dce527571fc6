// The compact engine: the same parametric descent, discharge, gap rule and
// split as the network road, on a network that is never stored as arcs.
//
// When the columns of a description are pairwise distinct, none is the zero
// step, each has its negation and a positive weight (a plain grid), the arcs
// of a pixel are fixed by the columns alone: its arc for column k leads to
// pixel + offset(k) when that lies inside the image, its reverse is the head's
// arc for the negated column, and the network road lists a pixel's arcs in
// descending column order. So an arc is named by (node, slot), slot s standing
// for column edgeCount - 1 - s, and the engine keeps only
//   - one residual capacity per (node, slot), 0 for a slot whose neighbour lies
//     outside the image: that capacity never rises, since no arc has it as its
//     reverse, so the slot is never residual and its head is never looked at;
//   - a 24-byte node record (excess, label, list links as 32-bit indices, tree
//     position, the slot where the scan resumes);
//   - two 32-bit list heads per label, whose pages are backed only where
//     a subproblem uses them.
// A slot that stands for no arc changes neither the order of the real arcs
// nor any rule that picks one, so pushes, relabels, gaps, gap nodes and the
// cut are those of the network road, step for step, and so is the output.
//
// Threads follow the parallel descent: the root alone, then depth by depth,
// the subproblems of a depth side by side in disjoint ranges of the bucket
// array, the split by node ranges whose lists are joined in node order.
//
// With more than one thread, the subproblems on the critical path (the root,
// and a depth's largest, at most 16) from Options::parallelCutNodes nodes up
// (by default in 2-D images only, and at a depth only where the step before
// did enough work a node to make the subproblem's discharge long) take the
// parallel cut: slabs of the node
// range discharged side by side, each as a subproblem of its own, the slabs
// of a depth's cuts in one job with its small subproblems, largest first,
// then bands around their borders, then a search that
// reads the cut as the serial engine's labels mark it, the smallest source
// set of a minimum cut (when the slabs' flows are not yet maximum, a serial
// fix-up, and once a fix-up has been costly, coarse slabs before it). The
// flows differ from the serial engine's, the cut does not where no sum is
// rounded: with dyadic Lambda and integer weights the output
// is the serial one at every thread count. Elsewhere a near-tie below the
// flow tolerance may fall the other way than on one thread; every count
// above one gives the same output, since the slabs follow the node counts
// alone. The counters (pushes, relabels, gaps) of a run with a parallel cut
// (Stats::parallelCuts > 0) are not the serial engine's.
#pragma once

#include <cstdint>
#include <memory>

#include "network/builds.h"
#include "network/problem.h"
#include "solver/solve.h"

namespace larch {

// The description is a plain grid (above), the tolerance is not negative and
// the image has at least one pixel: the compact engine gives what solve() gives.
bool plainGrid(const Problem& problem);

// Room for the compact engine's arrays and threads, taken on the thread that
// makes it and lent to one run at a time, on any thread: runs that follow
// one another in it (the automatic Lambda's candidates, tile after tile)
// take nothing from the heap. Memory a thread takes from the heap and frees
// stays with that thread's arena; a room made on the calling thread, its
// arrays mapped on their own, goes back to the system whole when it goes.
// It holds runs of at most `pixels` pixels, `columns` columns and `levels`
// grey levels (maxLevel - minLevel + 1, at least 2), on a pool of `threads`
// members of its own; a run that does not fit takes its arrays and threads
// as without one. Throws OutOfMemory naming the array it could not have.
class GridWorkspace {
 public:
  GridWorkspace(std::int64_t pixels, int columns, std::int64_t levels, int threads);
  ~GridWorkspace();
  GridWorkspace(GridWorkspace&&) noexcept;
  GridWorkspace& operator=(GridWorkspace&&) noexcept;

  struct Room;  // the arrays and the pool (grid.cpp)
  Room& room() { return *room_; }

 private:
  std::unique_ptr<Room> room_;
};

// Solves a plain-grid problem with the compact engine; for any other problem
// its result is unspecified. Throws what solve() throws (OutOfMemory naming
// the engine's arrays, the two Lambda map errors, Cancelled when
// Options::cancel is seen set: between depths, before each subproblem, every
// kCancelPoll node selections of a discharge and in the seeding pass). In a
// workspace the problem fits, the run takes the workspace's arrays and its
// threads (Options::threads is not read); the output and the counters are
// the same.
template <class B>
Stats solveGrid(const Problem& problem, typename B::Pixel* out, const Options& options = {},
                GridWorkspace* workspace = nullptr);

// Bytes the compact engine holds for a problem of these extents and columns,
// beside the caller's image and output.
std::int64_t gridBytes(std::int64_t pixels, int columns);

// The compact engine's arrays held now, in all runs of the process: 0
// whenever no run is going on, on every road.
std::int64_t gridLiveBlocks();

}  // namespace larch
