// The work queue of a parallel descent: tasks taken largest first by a fixed
// set of threads, the caller's among them.
//
// Invariants (under the mutex): busy counts the tasks taken and not yet
// finished; the queue is drained, and every taker released, once no task is
// queued and none is busy. A task queues its children before it finishes, so
// that state is reached exactly when all work is done.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace larch {

template <class Task>
class TaskQueue {
 public:
  // Room for count tasks, so that push never allocates.
  void reserve(std::size_t count) { heap_.reserve(count); }

  // \pre fewer tasks queued than reserved.
  void push(const Task& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heap_.push_back(task);
      std::push_heap(heap_.begin(), heap_.end(), smaller);
    }
    ready_.notify_one();
  }

  // Takes the largest task into task; false once all work is done. With a
  // patience, also returns false after waiting that long without work, so
  // that the caller can look up from waiting (done() then tells the truth).
  bool take(Task& task, std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto workOrEnd = [this] { return !heap_.empty() || busy_ == 0; };
    if (patience.count() > 0) {
      if (!ready_.wait_for(lock, patience, workOrEnd)) return false;
    } else {
      ready_.wait(lock, workOrEnd);
    }
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), smaller);
    task = heap_.back();
    heap_.pop_back();
    ++busy_;
    return true;
  }

  // The task taken last by this thread is finished, its children queued.
  void finish() {
    bool allDone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      allDone = busy_ == 0 && heap_.empty();
    }
    if (allDone) ready_.notify_all();
  }

  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_ == 0 && heap_.empty();
  }

 private:
  static bool smaller(const Task& a, const Task& b) { return a.count < b.count; }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Task> heap_;  // a max-heap by task size
  std::int64_t busy_ = 0;
};

}  // namespace larch
