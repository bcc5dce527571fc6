// The host entry: one call of mexFunction is one complete run.
//
// Road of a call: references emptied -> banner -> arguments validated ->
// counters reset -> prepared -> output created -> solved (or filled, for a
// constant image) -> reported -> every array released. An argument error ends
// the call through the host's error call, made after the release and outside
// the failure handlers; an allocation failure or a bad Lambda value is printed
// as "Run-time ERROR: " and the call returns without an output.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <new>

#include "gateway/alloc.h"
#include "gateway/validate.h"
#include "host/mex_api.h"
#include "levels/levels.h"
#include "network/build.h"
#include "network/run_state.h"
#include "plugins/builds.h"
#include "solver/descent.h"

namespace larch {

// Level range and, unless the image is constant, the tree, the network, the
// emptied stateBuckets and the seeded root subproblem.
template <class B>
void prepare() {
  scanLevels<B>();
  if (run.minLevel == run.maxLevel) return;
  buildNetwork();
  const std::int32_t positions = (1 << run.depth) - 1;
  guardedAlloc(run.stateBuckets, "stateBuckets", positions, false);
  for (std::int32_t p = 0; p < positions; ++p)
    run.stateBuckets[p] = StateBucket{run.sentinel, run.sentinel};
  seedBuckets<B>();
}

namespace detail {

inline double seconds(std::clock_t from, std::clock_t to) {
  return static_cast<double>(to - from) / CLOCKS_PER_SEC;
}

inline void printReport(std::clock_t t0, std::clock_t t1, std::clock_t t2, std::clock_t t3,
                        std::clock_t t4) {
  mexPrintf(
      " Graph_init time = %f \n Pixel_bckt time = %f \n Genrl_init section time = %f \n "
      "Param_flow time = %f (with %d updates) \n Total time = %f \n",
      seconds(t0, t1), seconds(t1, t2), seconds(t2, t3), seconds(t3, t4), run.updates,
      seconds(t0, t4));
  mexPrintf(" Preflow algorithm statistics:\n");
  mexPrintf(" pushes:      %10ld\n", run.pushes);
  mexPrintf(" relabels:    %10ld\n", run.relabels);
  mexPrintf(" gaps:        %10ld\n", run.gaps);
  mexPrintf(" gap nodes:   %10ld\n", run.gapNodes);
  mexPrintf("\n");
}

inline void printOutOfMemory(const std::bad_alloc& failure) {
  mexPrintf("Run-time ERROR: ");
  mexPrintf("%s", failure.what());
  const std::int64_t bytes = (static_cast<std::int64_t>(run.nodeCount) + 1) * 72 +
                             (static_cast<std::int64_t>(run.arcCount) + 1) * 24 +
                             static_cast<std::int64_t>(run.arcCount) * 8;
  mexPrintf("Graph has %d nodes and %d arcs, and needs %d bytes of memory.\n", run.nodeCount,
            run.arcCount, static_cast<int>(static_cast<std::uint32_t>(bytes)));
}

}  // namespace detail

template <class B>
void gatewayEntry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // The previous call released its arrays; only the references are stale.
  run.out_edges = nullptr;
  run.nbhd = nullptr;
  run.nodes = nullptr;
  run.arcs = nullptr;
  run.buckets = nullptr;
  run.stateBuckets = nullptr;
  run.tree = nullptr;
  run.pTree = nullptr;
  if constexpr (B::lambdaMap) run.lambdaMap = nullptr;

  const char* argumentMessage = nullptr;
  try {
    mexPrintf("\nParametric maximum flow algorithm (Larch) for the %s model.\n", B::model);
    mexPrintf("Version %4.2f\n\n", 2.32);
    std::int32_t ndims = 0;
    const int* dims = nullptr;
    validateArgs<B>(nlhs, plhs, nrhs, prhs, ndims, dims);

    const std::clock_t t0 = std::clock();
    run.pushes = run.relabels = run.gaps = run.gapNodes = 0;
    run.updates = 0;
    run.aMax = 0;
    run.aMin = run.nodeCount;
    run.dMax = 0;
    prepare<B>();
    const std::clock_t t1 = std::clock();
    const std::clock_t t2 = std::clock();

    plhs[0] = mxCreateNumericArray_700(ndims, dims, B::classId, mxREAL);
    run.outputData = mxGetData(plhs[0]);
    if (run.minLevel == run.maxLevel) {
      typename B::Pixel* const out = outputPixels<B>(run.outputData);
      const std::int64_t pixels = static_cast<std::int64_t>(run.rows) * run.cols * run.slices;
      const typename B::Pixel fill = B::store(run.minLevel);
      for (std::int64_t k = 0; k < pixels; ++k) out[k] = fill;
      mexPrintf(" Output is equal to input");
    } else {
      const std::clock_t t3 = std::clock();
      descendLevels<B>();
      const std::clock_t t4 = std::clock();
      detail::printReport(t0, t1, t2, t3, t4);
    }
  } catch (const ArgumentError& error) {
    argumentMessage = error.message;
  } catch (const std::bad_alloc& failure) {
    detail::printOutOfMemory(failure);
  } catch (const std::exception& failure) {
    mexPrintf("Run-time ERROR: ");
    mexPrintf("%s", failure.what());
  }
  releaseAll();
  if (argumentMessage) mexErrMsgTxt(argumentMessage);
}

}  // namespace larch
