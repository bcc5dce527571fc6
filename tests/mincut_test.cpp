// The plug-ins against one minimum cut per grey level (tests/mincut.h): weights
// far below the plug-ins' old fixed tolerance, one problem at many scales, and
// a sample of the random problems that larch_mincut_check runs for longer.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/mincut.h"

namespace larch::test {
namespace {

const inprocess::BuildInfo& build(const char* name) {
  for (const inprocess::BuildInfo& b : inprocess::kBuilds)
    if (std::string(b.name) == name) return b;
  throw std::invalid_argument(name);
}

// An 8 x 8 image whose left half is held by a Lambda of `held` and whose
// right half is free (Lambda 0), joined by the 4-neighbourhood at `weight`.
// The right half must take the levels its border with the left half
// suggests, not the lowest level, which it would if the arcs counted as none.
CutProblem halfHeld(double held, double weight, int levels) {
  CutProblem p;
  p.dims = {8, 8};
  p.map = true;
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 8; ++y) {
      p.f.push_back((3 * y + 5 * x + (x * y) % 3) % levels);
      p.lambda.push_back(Dyadic::of(x < 4 ? held : 0.0));
    }
  for (const auto& step : {std::array<int, 2>{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
    p.columns.push_back({Dyadic::of(weight), step[0], step[1], 0});
  return p;
}

TEST(MinimumCut, TinyWeightsJoinTheFreeHalfAtEveryScale) {
  // The problem with weights 5e-6 and the same problem scaled by factors
  // from 1e-8 to 1e8 (values no longer dyadic in few bits, so the arithmetic
  // rounds), on the map builds that take its levels.
  const double factors[] = {1e-8, 1e-6, 1e-4, 1e-2, 1, 2e5, 1e2, 1e4, 1e6, 1e8};
  for (const char* name : {"larch_u8_map", "larch_u16_map", "larch_bin_map"}) {
    const inprocess::BuildInfo& b = build(name);
    const int levels = b.classId == mxLOGICAL_CLASS ? 2 : 7;
    for (double factor : factors) {
      const CutProblem p = halfHeld(factor, 5e-6 * factor, levels);
      for (std::uint32_t offset : {0u, b.classId == mxUINT16_CLASS ? 60000u : 0u}) {
        const Verdict v = judge(p, b, offset);
        EXPECT_EQ(v.kind, Verdict::exact) << name << " scaled by " << factor << ": " << v.message;
      }
    }
  }
}

TEST(MinimumCut, RandomProblemsMatchTheSmallestMinimiser) {
  // Seeds whose problems are small enough for a unit test; the long runs are
  // larch_mincut_check's.
  int judged = 0;
  for (std::uint64_t seed = 1; judged < 40; ++seed) {
    const RandomCase c = randomCase(seed);
    if (c.problem.pixels() > 600) continue;
    ++judged;
    const Verdict v = judge(c.problem, *c.build, c.offset);
    EXPECT_NE(v.kind, Verdict::breach) << "seed " << seed << ": " << v.message;
  }
}

}  // namespace
}  // namespace larch::test
