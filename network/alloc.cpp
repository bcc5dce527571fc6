#include "network/alloc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/run_state.h"
#include "network/problem.h"

namespace larch {

const char* failAllocationOf = nullptr;

namespace {

std::atomic<std::int64_t> live{0};

template <class T>
void release(T*& ref) {
  releaseArray(ref);
  ref = nullptr;
}

// The solver walks nodes and arcs of a large network in an order the hardware
// cannot predict; on huge pages it misses the TLB far less. Only a hint: where
// the system keeps huge pages for those who ask, the large arrays ask.
void adviseHugePages(void* block, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (bytes < 2 * huge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void* guardedAllocBytes(void* ref, const char* name, int elementSize, std::int32_t count,
                        bool zeroFill) {
  char text[100];
  if (ref) {
    std::snprintf(text, sizeof text, "Trying to allocate existing pointer %s.\n", name);
    throw OutOfMemory(text);
  }
  const std::int64_t bytes = static_cast<std::int64_t>(count) * elementSize;
  void* block = nullptr;
  const bool injected = failAllocationOf && std::strcmp(failAllocationOf, name) == 0;
  if (!injected && count >= 0) {
    // A zero-element request must succeed, so it asks for one element.
    const std::size_t elements = count > 0 ? static_cast<std::size_t>(count) : 1;
    const std::size_t size = static_cast<std::size_t>(elementSize);
    block = zeroFill ? std::calloc(elements, size) : std::malloc(elements * size);
  }
  if (block) adviseHugePages(block, static_cast<std::size_t>(bytes));
  if (!block) {
    std::snprintf(text, sizeof text, "Cannot allocate %s (%d units * %d bytes) = %lld bytes.\n",
                  name, elementSize, static_cast<int>(count), static_cast<long long>(bytes));
    throw OutOfMemory(text);
  }
  live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void releaseArray(void* block) {
  if (!block) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

std::int64_t liveArrays() { return live.load(std::memory_order_relaxed); }

void releaseAll(RunState& run) {
  release(run.out_edges);
  release(run.nodes);
  release(run.arcs);
  release(run.buckets);
  release(run.stateBuckets);
  if (run.lentTree) {
    run.tree = nullptr;
    run.pTree = nullptr;
    run.lentTree = false;
  } else {
    release(run.tree);
    release(run.pTree);
  }
}

RunState::~RunState() { releaseAll(*this); }

}  // namespace larch
