// The slice of the MEX host interface that Larch's plug-ins call.
//
// A plug-in is a shared library exporting mexFunction; the host that loads it
// supplies these functions. Three hosts are supported:
//   - the embedded host of this project (host/embedded_host.cpp), used by the
//     unit tests and the command-line tool: the declarations below;
//   - GNU Octave, whose own mex.h is used and whose 64-bit extents are
//     converted by host/octave_adapter.h (build with LARCH_HOST_OCTAVE);
//   - MATLAB, whose own mex.h is used as it is (build with LARCH_HOST_MATLAB).
// Extents are 32-bit in the "_700" calls the plug-ins use.
#pragma once

#include <cstddef>

#if defined(LARCH_HOST_OCTAVE)
#include "host/octave_adapter.h"
#elif defined(LARCH_HOST_MATLAB)
// MATLAB's own header; built with -compatibleArrayDims it declares the
// 32-bit "_700" calls itself (toolbox/larch_build.m).
#include <mex.h>
#else

extern "C" {

typedef struct mxArray_tag mxArray;

// The host's numeric class identifiers.
typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxLOGICAL_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxVOID_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

bool mxIsClass(const mxArray* array, const char* className);
bool mxIsSparse(const mxArray* array);
bool mxIsDouble(const mxArray* array);
int mxGetNumberOfDimensions_700(const mxArray* array);
const int* mxGetDimensions_700(const mxArray* array);
std::size_t mxGetM(const mxArray* array);
std::size_t mxGetN(const mxArray* array);
double mxGetScalar(const mxArray* array);
void* mxGetData(const mxArray* array);
mxArray* mxCreateNumericArray_700(int ndims, const int* dims, mxClassID classId,
                                  mxComplexity complexity);
int mexPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports an argument error and ends the call: it never returns.
[[noreturn]] void mexErrMsgTxt(const char* message);

}  // extern "C"

#endif

#if !defined(LARCH_HOST_OCTAVE)
#include <atomic>

namespace larch {

// The host's interrupt as the core's cancel flag, and the host's response to
// it once a call stopped by it holds nothing: these hosts let a plug-in see
// none, so a call runs to its end (Octave's is in host/octave_adapter.h).
class HostInterrupt {
 public:
  const std::atomic<bool>* flag() const { return nullptr; }
  static void handBack() {}
};

}  // namespace larch
#endif
