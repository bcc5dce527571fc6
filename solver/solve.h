// The host-free entry of the solver: a problem in, the exact minimiser out.
//
// A Problem is what a host hands over once its arguments are checked: the
// extents, the pixels (column-major, first extent fastest), Lambda (one number
// or a per-pixel map), the neighbourhood columns with their steps along each
// extent and their weights, and the flow tolerance. Nothing in it is owned: the caller keeps the
// pixels, the map and the columns alive while a solve runs.
//
// A Solver owns every array of one run and releases them when it goes away, on
// every road. Solvers share nothing, so several can run at once on different
// threads. The two steps exist because the plug-ins create their output array
// between them; solve() does both.
//
// Failures are exceptions: std::invalid_argument with the plug-ins' message
// for a Problem that cannot be solved (extents, pixel limit, columns; thrown
// by the Solver's constructor, before anything is allocated), OutOfMemory (a
// std::bad_alloc) when an array cannot be had, Cancelled when Options::cancel
// stopped the run, std::runtime_error ("Found negative Lambda value", "Found
// non-finite Lambda value") for a bad Lambda map value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "network/builds.h"
#include "network/description.h"
#include "network/problem.h"
#include "network/records.h"
#include "network/run_state.h"

namespace larch {


struct Options {
  // Solver threads; 0 takes LARCH_THREADS from the environment, else the
  // cores this process may run on, fewer for small images. 1 is the serial
  // road. The result never depends on it.
  int threads = 0;
  // Called on the calling thread when a depth of the threshold tree is done,
  // with the depths done and the depth count.
  std::function<void(int done, int depths)> progress;
  // When set, the run stops as soon as it sees *cancel true (it looks between
  // the steps of prepare(), between depths and every few thousand discharge
  // steps) and throws Cancelled. May be set from any thread, only from false
  // to true. nullptr: nothing to look at, the run as without it.
  const std::atomic<bool>* cancel = nullptr;
  // The compact engine cuts a subproblem of at least this many nodes with
  // several threads when it has them; 0 takes its own measured size and
  // cuts a depth's subproblem only where its discharge promises to be long,
  // and then never for a volume (slices > 1), where it lost time.
  std::int64_t parallelCutNodes = 0;
};

// Counters and phase times of one run. With more than one thread the times
// are wall-clock seconds of the calling thread, else its processor time.
struct Stats : Counters {
  std::int32_t updates = 0;  // level splits
  std::int32_t nodeCount = 0;
  std::int32_t arcCount = 0;
  std::uint32_t minLevel = 0;
  std::uint32_t maxLevel = 0;
  bool constant = false;  // minLevel == maxLevel: the output is the input
  int threads = 1;        // threads the descent used
  int parallelCuts = 0;   // subproblems the compact engine cut with several threads
  double prepareSeconds = 0;  // level scan, tree, network, seeding
  double solveSeconds = 0;    // descent and output labels
};




class Ledger;
class Pool;

// One run in two steps. prepare() scans the levels and, unless the image is
// constant, builds the tree, the network and the seeded root subproblem;
// finish() writes the minimiser into out (whatever it held before) and
// returns the counters. Each throws what solve() throws; the arrays are
// released when the Solver goes away. Every pass of a run (build, seeding,
// descent, output) runs on the Solver's one pool of threads, started by
// build() for an image that is not constant and stopped when the Solver goes
// away. In debug builds finish() checks the solved network's invariants
// (solver/checks.h) and throws std::logic_error when one is broken.
template <class B>
class Solver {
 public:
  using Pixel = typename B::Pixel;
  Solver(const Problem& problem, const Options& options);
  ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  void prepare();
  bool constant() const;  // after prepare(): one level only, the output is the input
  Stats finish(Pixel* out);

  // prepare() in its two steps, for tests that look at the network in index
  // form before the seeding converts it: build() scans the levels and builds
  // the network, seed() adds stateBuckets and seeds the root.
  void build();
  void seed();
  RunState& state() { return *run_; }
  const RunState& state() const { return *run_; }

 private:
  // Runs a step; an OutOfMemory leaving it takes the network's size along.
  template <class Step>
  void sized(const Step& step);

  std::unique_ptr<RunState> run_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Ledger> ledger_;  // debug builds: what the end checks need
  Problem problem_;
  Options options_;
  Stats stats_;
};

// The number of threads a run uses: Options.threads when positive (at most
// 256), else LARCH_THREADS when it is a positive number, else the cores this
// process may run on, and then never more than the image's size makes worth
// while (one per 16384 pixels).
int threadsFor(const Options& options, std::int64_t pixels);

// Channels (or planes) solved side by side: the threads the whole image of
// count planes would get, shared out: `workers` planes at once, each run
// with `each` threads. Every road that splits an image into channels takes
// this share, so a channel gets the same threads whichever road runs it.
struct ChannelShare {
  int workers;
  int each;
};
ChannelShare shareThreads(const Options& options, std::int64_t planePixels, int count);

template <class B>
Stats solve(const Problem& problem, typename B::Pixel* out, const Options& options = {}) {
  Solver<B> solver(problem, options);
  solver.prepare();
  return solver.finish(out);
}


}  // namespace larch
