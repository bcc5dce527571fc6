// The host entry: one call of mexFunction is one complete run.
//
// Road of a call: banner -> arguments validated -> prepared -> output created
// -> solved (or filled, for a constant image) -> reported. The solver owns
// every array of the run and releases them when it goes out of scope, on every
// road. An argument error ends the call through the host's error call, made
// outside the failure handlers; an allocation failure or a bad Lambda value is
// printed as "Run-time ERROR: " and the call returns without an output; so
// does a call the host interrupts (where it lets a plug-in see that), silently,
// and then hands the interrupt back to the host.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <new>

#include "gateway/validate.h"
#include "host/mex_api.h"
#include "network/builds.h"
#include "solver/console.h"
#include "solver/solve.h"

namespace larch {

// The host's class of a build's images and outputs.
template <class B>
constexpr mxClassID classIdOf() {
  if constexpr (B::kind == PixelKind::logical) return mxLOGICAL_CLASS;
  else if constexpr (B::kind == PixelKind::u8) return mxUINT8_CLASS;
  else return mxUINT16_CLASS;
}

template <class B>
void gatewayEntry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const char* argumentMessage = nullptr;
  bool interrupted = false;
  try {
    printToHost(bannerText(B::model));
    Problem problem;
    std::int32_t ndims = 0;
    const int* dims = nullptr;
    validateArgs<B>(nlhs, plhs, nrhs, prhs, problem, ndims, dims);

    HostInterrupt interrupt;
    Options options;
    options.cancel = interrupt.flag();
    Solver<B> solver(problem, options);
    solver.prepare();
    const std::clock_t t2 = std::clock();
    mxArray* const output = mxCreateNumericArray_700(ndims, dims, classIdOf<B>(), mxREAL);
    const std::clock_t t3 = std::clock();
    const Stats stats = solver.finish(static_cast<typename B::Pixel*>(mxGetData(output)));
    plhs[0] = output;
    printToHost(stats.constant ? kOutputIsInput
                               : reportText(stats, static_cast<double>(t3 - t2) / CLOCKS_PER_SEC));
  } catch (const Cancelled&) {
    interrupted = true;  // nothing to print: the host reports its own interrupt
  } catch (const ArgumentError& error) {
    argumentMessage = error.message;
  } catch (const OutOfMemory& failure) {
    printToHost(runTimeErrorText(outOfMemoryText(failure)));
  } catch (const std::exception& failure) {
    printToHost(runTimeErrorText(failure.what()));
  }
  if (interrupted) HostInterrupt::handBack();
  if (argumentMessage) mexErrMsgTxt(argumentMessage);
}

}  // namespace larch
