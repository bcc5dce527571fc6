// Random problems solved through the plug-ins' gateway and judged against one
// minimum cut per grey level (tests/mincut.h), for a bounded time:
//
//   larch_mincut_check [--seconds S] [--seed N] [--count K]
//
// checks the problems of seeds N, N + 1, ... until S seconds (default 60) have
// passed or K problems (default: no limit) are done; prints every breach with
// its seed (rerun it alone with --seed N --count 1) and a summary, and exits
// with 1 when there was a breach.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/mincut.h"

int main(int argc, char** argv) {
  double seconds = 60;
  std::uint64_t seed = 1;
  std::uint64_t count = UINT64_MAX;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (!std::strcmp(argv[k], "--seconds")) seconds = std::atof(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--seed")) seed = std::strtoull(argv[k + 1], nullptr, 10);
    else if (!std::strcmp(argv[k], "--count")) count = std::strtoull(argv[k + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--seed N] [--count K]\n", argv[0]);
      return 2;
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::uint64_t done = 0, exact = 0, equalEnergy = 0, withinBound = 0, breaches = 0, pixels = 0;
  double worstShare = 0;  // the largest energy excess as a share of its bound
  for (std::uint64_t s = seed; done < count; ++s) {
    if (std::chrono::duration<double>(Clock::now() - start).count() >= seconds) break;
    const larch::test::RandomCase c = larch::test::randomCase(s);
    const larch::test::Verdict v = larch::test::judge(c.problem, *c.build, c.offset);
    ++done;
    pixels += std::uint64_t(c.problem.pixels());
    switch (v.kind) {
      case larch::test::Verdict::exact: ++exact; break;
      case larch::test::Verdict::equalEnergy: ++equalEnergy; break;
      case larch::test::Verdict::withinBound:
        ++withinBound;
        if (v.bound > 0) worstShare = std::max(worstShare, v.excess / v.bound);
        break;
      case larch::test::Verdict::breach:
        ++breaches;
        std::printf("seed %llu: %s\n", static_cast<unsigned long long>(s), v.message.c_str());
        std::fflush(stdout);
        break;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "%llu problems (%llu pixels) in %.1f s from seed %llu: %llu the smallest minimiser, %llu another "
      "minimiser, %llu within the energy bound (at most %.3g of it), %llu breaches\n",
      static_cast<unsigned long long>(done), static_cast<unsigned long long>(pixels), elapsed,
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(exact),
      static_cast<unsigned long long>(equalEnergy), static_cast<unsigned long long>(withinBound),
      worstShare, static_cast<unsigned long long>(breaches));
  return breaches == 0 ? 0 : 1;
}
