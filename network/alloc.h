// The one way a run obtains an array, and the release of all of them.
#pragma once

#include <cstdint>

namespace larch {

struct RunState;

// Allocates count elements of elementSize bytes (zero-filled when asked) into
// ref, or throws OutOfMemory (a std::bad_alloc whose what() is the failure
// text): "Trying to allocate existing pointer NAME.\n" when ref is already set,
// "Cannot allocate NAME (%d units * %d bytes) = %lld bytes.\n" when the request
// fails, the product formed in 64 bits.
void* guardedAllocBytes(void* ref, const char* name, int elementSize, std::int32_t count,
                        bool zeroFill);

template <class T>
void guardedAlloc(T*& ref, const char* name, std::int32_t count, bool zeroFill) {
  ref = static_cast<T*>(guardedAllocBytes(ref, name, static_cast<int>(sizeof(T)), count, zeroFill));
}

// Frees out_edges, nodes, arcs, buckets, stateBuckets, tree and pTree, each
// when set (tree and pTree only when the run owns them, not lentTree), and
// empties each reference.
void releaseAll(RunState& run);

// Arrays obtained through guardedAllocBytes and not yet released through
// releaseArray or releaseAll, in all runs of the process: 0 whenever no run is
// going on, on every road.
std::int64_t liveArrays();

// Frees an array obtained through guardedAllocBytes (nullptr: nothing).
void releaseArray(void* block);

// Test hook: when set, the allocation of the array of this name fails as if
// the system had no memory for it. Never set by the plug-ins themselves, and
// only while no run is going on.
extern const char* failAllocationOf;

}  // namespace larch
