// The six builds as entries that run the gateway in this process rather than
// through a loaded plug-in. In-process calls share the caller's allocator, its
// count of live arrays and its hook (larch::failAllocationOf), so a test can
// see that a call left no array behind and make any allocation fail.
#pragma once

#include <ostream>

#include "gateway/gateway.h"
#include "host/embedded_host.h"
#include "network/alloc.h"
#include "network/builds.h"

namespace larch::inprocess {

template <class B>
void entryOf(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  gatewayEntry<B>(nlhs, plhs, nrhs, prhs);
}

struct BuildInfo {
  const char* name;  // the plug-in this build becomes
  host::MexFunction entry;
  mxClassID classId;  // class of the image and of the output
  const char* className;
  std::size_t pixelSize;
  bool lambdaMap;
  const char* model;
};
// How gtest names a build in its messages.
inline void PrintTo(const BuildInfo& build, std::ostream* os) { *os << build.name; }

// What each build must be, written out here rather than taken from
// network/builds.h, so that the tests check those values.
inline const BuildInfo kBuilds[] = {
    {"larch_bin", &entryOf<BinBuild>, mxLOGICAL_CLASS, "logical", 1, false, "1-bit TV_L2"},
    {"larch_u8", &entryOf<U8Build>, mxUINT8_CLASS, "uint8", 1, false, "8-bit TV_L2"},
    {"larch_u16", &entryOf<U16Build>, mxUINT16_CLASS, "uint16", 2, false, "16-bit TV_L2"},
    {"larch_bin_map", &entryOf<BinMapBuild>, mxLOGICAL_CLASS, "logical", 1, true, "1-bit TV_L2"},
    {"larch_u8_map", &entryOf<U8MapBuild>, mxUINT8_CLASS, "uint8", 1, true, "8-bit TV_L2"},
    {"larch_u16_map", &entryOf<U16MapBuild>, mxUINT16_CLASS, "uint16", 2, true, "16-bit TV_L2"},
};

// True when no array of a run is held any more: what every road must leave.
inline bool everyArrayReleased() { return liveArrays() == 0; }

}  // namespace larch::inprocess
