// The threads of one parallel descent, started once and given one job after
// another: each job is a count of items, spread over the crew and the calling
// thread, and run() returns when every item is done.
//
// Invariants (under the mutex): pending counts the workers still in the
// current job; a worker takes part in a job once, when it sees the job's
// generation; items are handed out by the atomic next, each exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace larch {

class Crew {
 public:
  // Starts up to threads - 1 workers; fewer when no more can be started.
  // Throws std::bad_alloc only, before any worker runs.
  explicit Crew(int threads) {
    workers_.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
    for (int t = 1; t < threads; ++t) {
      try {
        workers_.emplace_back([this, t] { work(t); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call_ = [](void* context, std::int64_t i, int k) { (*static_cast<Item*>(context))(i, k); };
      context_ = &item;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      pending_ = static_cast<int>(workers_.size());
      ++generation_;
    }
    wake_.notify_all();
    take(0);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void take(int member) {
    for (std::int64_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
      call_(context_, i, member);
  }

  void work(int member) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      take(member);
      bool last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last = --pending_ == 0;
      }
      if (last) finished_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::uint64_t generation_ = 0;  // one more for every job
  bool stop_ = false;
  int pending_ = 0;
  // The current job, written under the mutex before its generation is.
  void (*call_)(void*, std::int64_t, int) = nullptr;
  void* context_ = nullptr;
  std::int64_t count_ = 0;
  std::atomic<std::int64_t> next_{0};
};

}  // namespace larch
