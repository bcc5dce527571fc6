// The clock of a run's phase times, shared by both engines so that their
// reports read alike.
#pragma once

#include <chrono>
#include <ctime>

namespace larch {

// Processor time of the process on the serial road, as the plug-ins have
// always reported it; wall-clock time when threads share the work, since
// processor time would add up the threads.
class PhaseClock {
 public:
  explicit PhaseClock(bool wall) : wall_(wall) {}
  double now() const {
    if (wall_)
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  }

 private:
  bool wall_;
};

}  // namespace larch
