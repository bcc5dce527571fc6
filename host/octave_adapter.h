// The plug-ins inside GNU Octave.
//
// Octave's own mex.h supplies every host call the plug-ins make except the
// three with 32-bit extents: Octave has no "_700" functions, and its extents
// are mwSize, a 64-bit integer. The functions below give the plug-ins the
// 32-bit view they are written against, on top of Octave's 64-bit calls.
//
// Included by host/mex_api.h when LARCH_HOST_OCTAVE is defined; each plug-in
// gets its own copy of the cache (the plug-ins are built with hidden
// visibility), and calls into one plug-in never overlap.
#pragma once

#include <mex.h>
#include <octave/quit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace larch::octave_host {

// An extent or a dimension count as a 32-bit integer. Anything larger than
// INT32_MAX is given as INT32_MAX: such an image has more pixels than the
// plug-ins accept, and validation rejects it by its pixel count.
inline int toInt32(mwSize value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < 0) return 0;
  return static_cast<int>(value);
}

// The 32-bit extents handed out by mxGetDimensions_700.
//
// Invariant: slot k holds the extents that array keys[k] had when they were
// last asked for. Asking again for the same array rewrites its slot in place
// with the same values (an array does not change shape while a call runs), so
// a pointer handed out earlier stays valid; a slot is given to a new array
// only after kSlots other arrays have been asked for since. So the extents of
// the last kSlots distinct arrays stay valid together, and a call, which asks
// for at most two (the image and the Lambda map) and keeps the image's while
// it asks for the map's, reads valid extents until it returns.
class ExtentCache {
 public:
  const int* extentsOf(const mxArray* array) {
    int slot = 0;
    while (slot < kSlots && keys_[slot] != array) ++slot;
    if (slot == kSlots) {
      // The least recently asked-for slot: never one of the arrays of the
      // call in hand, even when an earlier call left its key (the same
      // address, now another array) in a slot.
      slot = 0;
      for (int k = 1; k < kSlots; ++k)
        if (used_[k] < used_[slot]) slot = k;
      keys_[slot] = array;
    }
    used_[slot] = ++clock_;
    const mwSize count = mxGetNumberOfDimensions(array);
    const mwSize* const extents = mxGetDimensions(array);
    std::vector<int>& values = values_[slot];
    values.resize(static_cast<std::size_t>(count));  // keeps the storage when the count is unchanged
    for (mwSize d = 0; d < count; ++d) values[static_cast<std::size_t>(d)] = toInt32(extents[d]);
    return values.data();
  }

 private:
  static constexpr int kSlots = 4;
  const mxArray* keys_[kSlots] = {};
  std::vector<int> values_[kSlots];
  std::uint64_t used_[kSlots] = {};  // when each slot was last asked for
  std::uint64_t clock_ = 0;
};

inline ExtentCache& extentCache() {
  static ExtentCache cache;
  return cache;
}

}  // namespace larch::octave_host

namespace larch {

// Octave's Ctrl-C, as the core's cancel flag. Octave's handler only marks the
// interrupt pending (octave_interrupt_state > 0) and acts on it when the
// interpreter next looks, which is after the plug-in returns; so while a call
// runs, a thread of this watch looks at the mark every kLook and raises the
// flag. flag() is nullptr when no thread could be started: the call then runs
// to its end, as without the watch. A call stopped by the flag ends, once it
// holds nothing, with handBack(): Octave's own response to the interrupt, as
// an oct-file gives it (an exception through the plug-in to the interpreter).
class HostInterrupt {
 public:
  HostInterrupt() {
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
    }
  }
  HostInterrupt(const HostInterrupt&) = delete;
  HostInterrupt& operator=(const HostInterrupt&) = delete;
  ~HostInterrupt() {
    if (!watcher_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    wake_.notify_one();
    watcher_.join();
  }

  const std::atomic<bool>* flag() const { return watcher_.joinable() ? &pending_ : nullptr; }
  static void handBack() { octave_quit(); }

 private:
  static constexpr std::chrono::milliseconds kLook{20};

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kLook, [this] { return over_; }))
      if (*static_cast<volatile sig_atomic_t*>(&octave_interrupt_state) > 0)
        pending_.store(true, std::memory_order_relaxed);
  }

  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool over_ = false;  // under mutex_: the call is over, the watch ends
  std::thread watcher_;
};

}  // namespace larch

inline int mxGetNumberOfDimensions_700(const mxArray* array) {
  return larch::octave_host::toInt32(mxGetNumberOfDimensions(array));
}

// Valid until four other arrays have been asked for (see ExtentCache).
inline const int* mxGetDimensions_700(const mxArray* array) {
  return larch::octave_host::extentCache().extentsOf(array);
}

// The new array has exactly the given shape (a 3-D volume stays 3-D); its
// elements are 0.
inline mxArray* mxCreateNumericArray_700(int ndims, const int* dims, mxClassID classId,
                                         mxComplexity complexity) {
  if (ndims < 0) ndims = 0;
  mwSize shortExtents[8];
  std::vector<mwSize> longExtents;
  mwSize* extents = shortExtents;
  if (ndims > 8) {
    longExtents.resize(static_cast<std::size_t>(ndims));
    extents = longExtents.data();
  }
  for (int d = 0; d < ndims; ++d) extents[d] = dims[d] < 0 ? 0 : dims[d];
  return mxCreateNumericArray(static_cast<mwSize>(ndims), extents, classId, complexity);
}
