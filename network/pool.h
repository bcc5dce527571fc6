// The threads of one run, started once and given one job after another: the
// build, the seeding, every split and every depth's discharges, the output.
// A job is a count of items spread over the workers and the calling thread;
// run() returns when every item is done. A pool of one member starts no
// thread and runs every item on the calling thread, in order.
//
// A solve gives the pool dozens of jobs, some of them a few microseconds of
// work, one after another. Waking a sleeping worker costs far more than that
// (an empty job took 250 to 450 us on 15 threads of a virtual machine), so
// between jobs the workers, and the caller while a job runs, first watch the
// job's generation for a while (kWatch) and only then sleep on the mutex's
// condition. The while is long beside most jobs' uneven ends: a worker that
// ran out of items waits there for the slowest member, and had it slept, the
// next job would wait for it to wake (a 512 x 512 solve at a small Lambda
// took 4 to 8 % longer watching 200 us than 1 ms). A pool with more members
// than the machine has processors never watches: there a watching thread
// takes the processor of a working one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace larch {

// Invariants: the caller alone writes the job (call_, context_, count_,
// pending_) and then its generation (release), all while no worker is in a
// job; a worker reads the job once it has seen the new generation (acquire),
// takes part in each job once, and leaves it by one decrement of pending_;
// items are handed out by the atomic next_, each exactly once. sleepers_ and
// callerAsleep_ (under the mutex) tell whether a change must be signalled: a
// thread goes to sleep only under the mutex and after looking at the
// generation or pending_ there, so no signal is lost.
class Pool {
 public:
  // Starts up to threads - 1 workers, fewer (down to none) when no more can
  // be had; never throws.
  explicit Pool(int threads)
      : watch_(threads > 1 &&
               static_cast<unsigned>(threads) <= std::thread::hardware_concurrency()) {
    try {
      workers_.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
      for (int t = 1; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
    } catch (const std::exception&) {
      // The members started so far do the work.
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
  }

  // The calling thread and the workers: member k of a job is 0 .. size() - 1.
  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls item(i, k) for every i in 0 .. count - 1, k the member doing it.
  // item must not throw.
  template <class Item>
  void run(std::int64_t count, Item& item) {
    if (workers_.empty()) {
      for (std::int64_t i = 0; i < count; ++i) item(i, 0);
      return;
    }
    call_ = [](void* context, std::int64_t i, int k) { (*static_cast<Item*>(context))(i, k); };
    context_ = &item;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sleepers_ > 0) wake_.notify_all();
    }
    take(0);
    if (watchFor([this] { return pending_.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    callerAsleep_ = true;
    finished_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    callerAsleep_ = false;
  }

 private:
  // How long a thread watches for a change before it sleeps.
  static constexpr std::chrono::microseconds kWatch{1000};

  // Whether done() became true within kWatch (never, on a pool that does
  // not watch).
  template <class Done>
  bool watchFor(const Done& done) const {
    if (!watch_) return done();
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (int spins = 0;; ++spins) {
      if (done()) return true;
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() > until) return done();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  void take(int member) {
    for (std::int64_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
      call_(context_, i, member);
  }

  void work(int member) {
    std::uint64_t seen = 0;
    auto changed = [&] {
      return stop_.load(std::memory_order_acquire) ||
             generation_.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
      if (!watchFor(changed)) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        wake_.wait(lock, changed);
        --sleepers_;
      }
      if (stop_.load(std::memory_order_acquire)) return;
      seen = generation_.load(std::memory_order_acquire);
      take(member);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callerAsleep_) finished_.notify_one();
      }
    }
  }

  const bool watch_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::atomic<std::uint64_t> generation_{0};  // one more for every job
  std::atomic<bool> stop_{false};
  std::atomic<int> pending_{0};
  int sleepers_ = 0;           // under mutex_
  bool callerAsleep_ = false;  // under mutex_
  // The current job, written before its generation is.
  void (*call_)(void*, std::int64_t, int) = nullptr;
  void* context_ = nullptr;
  std::int64_t count_ = 0;
  std::atomic<std::int64_t> next_{0};
};

// The k-th of `chunks` nearly equal ranges of 0 .. n - 1.
inline std::int64_t chunkBegin(std::int64_t n, int chunks, int k) {
  return n * k / chunks;
}

// Calls body(k, begin, end) for each of `chunks` ranges of 0 .. n - 1 on the
// pool's members; returns when all are done. The ranges depend on `chunks`
// alone, so a body whose writes stay inside its range (or are its own slot of
// a shared array) gives the same result however many members run them. An
// exception of a body reaches the caller once all ranges are done: the lowest
// range's, as one pass over the ranges in order would meet it first.
template <class Body>
void forChunks(Pool& pool, int chunks, std::int64_t n, const Body& body) {
  if (chunks <= 1) {
    body(0, 0, n);
    return;
  }
  std::mutex failed;
  int firstFailed = chunks;  // under failed
  std::exception_ptr failure;
  auto item = [&](std::int64_t r, int) {
    const int k = static_cast<int>(r);
    try {
      body(k, chunkBegin(n, chunks, k), chunkBegin(n, chunks, k + 1));
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed);
      if (k < firstFailed) {
        firstFailed = k;
        failure = std::current_exception();
      }
    }
  };
  pool.run(chunks, item);
  if (failure) std::rethrow_exception(failure);
}

// Calls pass(parts, counts) for the `n` lists and counts one node range
// fills, each written for every node it passes. When they are few, a range's
// entries share cache lines with its neighbours', so the pass fills copies on
// its own stack, stored back when it ends.
template <class Part, class Pass>
void onOwnLines(Part* parts, std::int64_t* counts, std::int64_t n, const Pass& pass) {
  constexpr std::int64_t kOwn = 64;
  if (n > kOwn) return pass(parts, counts);
  Part ownParts[kOwn];
  std::int64_t ownCounts[kOwn];
  std::copy(parts, parts + n, ownParts);
  std::copy(counts, counts + n, ownCounts);
  pass(ownParts, ownCounts);
  std::copy(ownParts, ownParts + n, parts);
  std::copy(ownCounts, ownCounts + n, counts);
}

}  // namespace larch
