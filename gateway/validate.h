// Argument validation: the host's arrays described to the core's front door
// (solver/arguments.h), which applies the plug-ins' rules in their order.
// What stays here is the host's side: asking the arrays what they are, the
// console through mexPrintf, and the error call made by the gateway.
#pragma once

#include <cstdint>
#include <vector>

#include "host/mex_api.h"
#include "network/builds.h"
#include "solver/arguments.h"
#include "solver/console.h"

namespace larch {

// An argument error. It is thrown, not reported, so that the gateway can make
// the host's error call outside its failure handlers: a host whose error call
// itself throws (GNU Octave's derives from std::runtime_error) would otherwise
// see it swallowed by the handler for standard exceptions.
struct ArgumentError {
  const char* message;  // a string literal
};

// The plug-ins' console: everything goes through mexPrintf.
inline void printToHost(const std::string& text) { mexPrintf("%s", text.c_str()); }

namespace detail {

// An array whose every extent matters (the image, a Lambda map).
inline ArrayArgument describe(const mxArray* array) {
  ArrayArgument argument;
  argument.isDouble = mxIsDouble(array);
  argument.sparse = mxIsSparse(array);
  const int count = mxGetNumberOfDimensions_700(array);
  const int* const dims = mxGetDimensions_700(array);
  argument.extents.assign(dims, dims + (count > 0 ? count : 0));
  argument.values = mxGetData(array);
  return argument;
}

// An array read as a matrix (a scalar Lambda, the description): its rows and
// columns, and as many extents as it has dimensions. The host keeps the
// 32-bit extents of few arrays at a time (host/octave_adapter.h), and these
// need none.
inline ArrayArgument describeMatrix(const mxArray* array) {
  ArrayArgument argument;
  argument.isDouble = mxIsDouble(array);
  argument.sparse = mxIsSparse(array);
  argument.extents = {static_cast<std::int64_t>(mxGetM(array)), static_cast<std::int64_t>(mxGetN(array))};
  const int count = mxGetNumberOfDimensions_700(array);
  if (count > 2) argument.extents.resize(static_cast<std::size_t>(count), 1);
  argument.values = mxGetData(array);
  return argument;
}

}  // namespace detail

// Checks the three arguments and the output count and records the image,
// Lambda, the flow tolerance and the description's columns in problem. Yields
// the image's dimension count and extents. A failed test throws ArgumentError.
template <class B>
void validateArgs(int nlhs, mxArray* /*plhs*/[], int nrhs, const mxArray* prhs[],
                  Problem& problem, std::int32_t& ndims, const int*& dims) {
  CallArguments call;
  call.inputs = nrhs;
  call.outputs = nlhs;
  double lambda = 0;  // a scalar Lambda as the host reads it
  if (nrhs == 3) {
    const mxArray* const image = prhs[0];
    if (mxIsClass(image, B::className)) call.imageKind = B::kind;
    call.image = detail::describe(image);
    call.lambda = B::lambdaMap ? detail::describe(prhs[1]) : detail::describeMatrix(prhs[1]);
    if constexpr (!B::lambdaMap) {
      // The host's own reading of the first element, right whatever the
      // storage: a sparse array's element storage holds only its non-zeros.
      bool empty = call.lambda.extents.empty();
      for (std::int64_t extent : call.lambda.extents) empty = empty || extent == 0;
      if (call.lambda.isDouble && !empty) lambda = mxGetScalar(prhs[1]);
      call.lambda.values = &lambda;
    }
    call.description = detail::describeMatrix(prhs[2]);
    // The extents the output is made with.
    ndims = mxGetNumberOfDimensions_700(image);
    dims = mxGetDimensions_700(image);
  }
  Admission admission = admit(B::kind, B::lambdaMap, call, printToHost);
  if (admission.refusal) throw ArgumentError{admission.refusal->message};
  problem = std::move(admission.problem);
}

}  // namespace larch
