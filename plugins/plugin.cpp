// The entry of one plug-in. The build system compiles this file once per
// plug-in, with LARCH_BUILD naming that plug-in's build (network/builds.h).
#include "gateway/gateway.h"

#ifndef LARCH_BUILD
#error "LARCH_BUILD must name a build of network/builds.h, for example U8Build"
#endif

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs,
                                                                   const mxArray* prhs[]) {
  larch::gatewayEntry<larch::LARCH_BUILD>(nlhs, plhs, nrhs, prhs);
}
