// The one way a run obtains an array, and the release of all of them.
#pragma once

#include <cstdint>

namespace larch {

// Allocates count elements of elementSize bytes (zero-filled when asked) into
// ref, or throws the out-of-memory exception (a std::bad_alloc whose what() is
// the failure text): "Trying to allocate existing pointer NAME.\n" when ref is
// already set, "Cannot allocate NAME (%d units * %d bytes) = %d bytes.\n" when
// the request fails.
void* guardedAllocBytes(void* ref, const char* name, int elementSize, std::int32_t count,
                        bool zeroFill);

template <class T>
void guardedAlloc(T*& ref, const char* name, std::int32_t count, bool zeroFill) {
  ref = static_cast<T*>(guardedAllocBytes(ref, name, static_cast<int>(sizeof(T)), count, zeroFill));
}

// Frees out_edges, nodes, arcs, buckets, stateBuckets and tree, each when set,
// and empties each reference.
void releaseAll();

// Test hook: when set, the allocation of the array of this name fails as if
// the system had no memory for it. Never set by the plug-ins themselves.
extern const char* failAllocationOf;

}  // namespace larch
