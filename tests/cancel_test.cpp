// A run stopped through Options::cancel: where it stops, what it leaves, and
// that a flag which is never set changes neither the result nor a counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "levels/levels.h"
#include "network/alloc.h"
#include "network/build.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "network/pool.h"
#include "network/builds.h"
#include "network/run_state.h"
#include "solver/descent.h"
#include "solver/discharge.h"
#include "solver/grid/grid.h"
#include "solver/solve.h"

namespace larch {
namespace {

// Uniform noise over the build's levels at a small Lambda: the root alone
// takes far more than kCancelPoll node selections, so the discharge's poll
// is reached, and every depth has work.
template <class B>
struct Noisy {
  using Pixel = typename B::Pixel;
  static constexpr std::int32_t kRows = 90, kCols = 80;
  std::vector<Pixel> image;
  std::vector<double> map;
  Problem problem;

  Noisy() {
    const std::uint32_t top =
        B::kind == PixelKind::logical ? 1 : B::kind == PixelKind::u8 ? 255 : 65535;
    std::mt19937 rng(5);
    image.resize(std::size_t{kRows} * kCols);
    for (Pixel& p : image) p = static_cast<Pixel>(rng() % (top + 1));
    image.front() = 0;
    image.back() = static_cast<Pixel>(top);
    problem.rows = kRows;
    problem.cols = kCols;
    problem.pixels = image.data();
    const double lambda = B::kind == PixelKind::u16 ? 1e-5 : B::kind == PixelKind::u8 ? 2e-3 : 0.2;
    if constexpr (B::lambdaMap) {
      map.resize(image.size());
      for (double& v : map) v = rng() % 6 == 0 ? 0.0 : lambda * (0.5 + (rng() % 100) / 50.0);
      problem.lambdaMap = map.data();
      problem.eps = flowTolerance(problem);
    } else {
      problem.lambda = lambda;
      problem.eps = flowTolerance(problem);
    }
    const Neighborhood n = neighborhood(8);
    EXPECT_EQ(readDescription(n.values.data(), n.rows, n.columns, problem), nullptr);
  }
};

// Both engines take the flag; the fixture is a plain grid, so solveGrid
// gives what solve gives. slabs: the compact engine with every subproblem
// large enough for the parallel cut (on more than one thread).
enum class Engine { network, grid, slabs };
constexpr Engine kEngines[] = {Engine::network, Engine::grid, Engine::slabs};

const char* nameOf(Engine e) {
  return e == Engine::network ? "network" : e == Engine::grid ? "grid" : "slabs";
}

template <class B>
Stats run(Engine e, const Problem& problem, typename B::Pixel* out, const Options& options) {
  EXPECT_TRUE(plainGrid(problem));
  if (e == Engine::network) return solve<B>(problem, out, options);
  Options chosen = options;
  if (e == Engine::slabs) chosen.parallelCutNodes = 1;
  return solveGrid<B>(problem, out, chosen);
}

// Neither engine's arrays outlive a run.
void expectNothingHeld() {
  EXPECT_EQ(liveArrays(), 0);
  EXPECT_EQ(gridLiveBlocks(), 0);
}

template <class B>
class Cancel : public testing::Test {};
using Builds = testing::Types<BinBuild, U8Build, U16Build, BinMapBuild, U8MapBuild, U16MapBuild>;
TYPED_TEST_SUITE(Cancel, Builds);

TYPED_TEST(Cancel, AFlagNeverSetChangesNothing) {
  Noisy<TypeParam> fixture;
  for (Engine engine : kEngines)
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::string(nameOf(engine)) + ", threads " + std::to_string(threads));
    Options plain;
    plain.threads = threads;
    const std::size_t pixels = fixture.image.size();
    std::vector<typename TypeParam::Pixel> expected(pixels), out(pixels);
    const Stats without = run<TypeParam>(engine, fixture.problem, expected.data(), plain);
    std::atomic<bool> cancel{false};
    Options watched = plain;
    watched.cancel = &cancel;
    const Stats with = run<TypeParam>(engine, fixture.problem, out.data(), watched);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(with.pushes, without.pushes);
    EXPECT_EQ(with.relabels, without.relabels);
    EXPECT_EQ(with.gaps, without.gaps);
    EXPECT_EQ(with.gapNodes, without.gapNodes);
    EXPECT_EQ(with.updates, without.updates);
    EXPECT_GT(with.pushes, kCancelPoll);
  }
}

// The builds whose descent has more than one depth (a logical image has one).
template <class B>
class CancelBetweenDepths : public testing::Test {};
using DeepBuilds = testing::Types<U8Build, U16Build, U8MapBuild, U16MapBuild>;
TYPED_TEST_SUITE(CancelBetweenDepths, DeepBuilds);

// Set while a depth is reported: no later depth is reported, the run throws
// Cancelled and holds no array any more.
TYPED_TEST(CancelBetweenDepths, StopsAfterTheDepthItWasSetIn) {
  Noisy<TypeParam> fixture;
  std::vector<typename TypeParam::Pixel> out(fixture.image.size());
  for (Engine engine : kEngines)
  for (int threads : {1, 4}) {
    for (int stopAt : {1, 2}) {
      SCOPED_TRACE(std::string(nameOf(engine)) + ", threads " + std::to_string(threads) +
                   ", depth " + std::to_string(stopAt));
      std::atomic<bool> cancel{false};
      std::vector<int> reported;
      Options options;
      options.threads = threads;
      options.cancel = &cancel;
      options.progress = [&](int done, int) {
        reported.push_back(done);
        if (done == stopAt) cancel = true;
      };
      EXPECT_THROW(run<TypeParam>(engine, fixture.problem, out.data(), options), Cancelled);
      EXPECT_EQ(reported.size(), std::size_t(stopAt));
      expectNothingHeld();
    }
  }
}

TYPED_TEST(Cancel, SetBeforehandStopsThePreparation) {
  Noisy<TypeParam> fixture;
  std::atomic<bool> cancel{true};
  Options options;
  options.cancel = &cancel;
  Solver<TypeParam> solver(fixture.problem, options);
  EXPECT_THROW(solver.prepare(), Cancelled);
  EXPECT_EQ(solver.state().arcs, nullptr);  // stopped before the network was built
}

// The compact engine's seeding pass looks at the flag with its arrays
// mapped: they are released, and the descent (which first clears the
// output) is never begun.
TYPED_TEST(Cancel, SetBeforehandStopsTheGridSeeding) {
  Noisy<TypeParam> fixture;
  using Pixel = typename TypeParam::Pixel;
  const std::vector<Pixel> untouched(fixture.image.size(), Pixel{1});
  std::vector<Pixel> out = untouched;
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::atomic<bool> cancel{true};
    int reported = 0;
    Options options;
    options.threads = threads;
    options.cancel = &cancel;
    options.progress = [&](int, int) { ++reported; };
    EXPECT_THROW(solveGrid<TypeParam>(fixture.problem, out.data(), options), Cancelled);
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(out, untouched);
    expectNothingHeld();
  }
}

// The passes that build and seed the network look at the flag themselves, at
// every thread count: a large image spends seconds in them.
TEST(CancelPreparation, StopsTheBuildAndTheSeeding) {
  Noisy<U8Build> fixture;
  const std::atomic<bool> cancel{true};
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Pool pool(threads);
    {
      RunState run;
      loadProblem(run, fixture.problem);
      scanLevels<U8Build>(run);
      allocateNetwork(run);
      run.cancel = &cancel;
      EXPECT_THROW(buildNetwork(run, pool), Cancelled);
    }
    RunState run;
    loadProblem(run, fixture.problem);
    scanLevels<U8Build>(run);
    allocateNetwork(run);
    buildNetwork(run, pool);
    run.cancel = &cancel;
    EXPECT_THROW(seedBuckets<U8Build>(run, pool), Cancelled);
  }
  EXPECT_EQ(liveArrays(), 0);
}

// The discharge itself looks at the flag: set, it returns with work left
// (an active node) after about kCancelPoll selections instead of finishing.
TEST(CancelDischarge, ReturnsEarlyWithActiveNodesLeft) {
  Noisy<U8Build> fixture;
  auto rootDischarge = [&](const std::atomic<bool>* cancel, Workspace& w) {
    Solver<U8Build> solver(fixture.problem, Options{});
    solver.prepare();
    RunState& run = solver.state();
    run.cancel = cancel;
    w = rootWorkspace(run);
    discharge(w);
    bool active = false;
    for (std::int32_t k = 1; k <= run.nodeCount && !active; ++k)
      active = run.buckets[k].firstActive != run.sentinel;
    return active;
  };
  Workspace whole, stopped;
  EXPECT_FALSE(rootDischarge(nullptr, whole));
  const std::atomic<bool> cancel{true};
  EXPECT_TRUE(rootDischarge(&cancel, stopped));
  EXPECT_LT(stopped.counters.pushes + stopped.counters.relabels,
            whole.counters.pushes + whole.counters.relabels);
}

// The automatic Lambda passes the flag to each of its candidates' solves.
TEST(CancelLambdaChoice, ReachesTheCandidates) {
  Noisy<U8Build> fixture;
  for (int threads : {1, 4}) {
    std::atomic<bool> cancel{true};
    Options options;
    options.threads = threads;
    options.cancel = &cancel;
    EXPECT_THROW(chooseLambda<U8Build>(fixture.problem, 10.0, options), Cancelled) << threads;
    expectNothingHeld();
    cancel = false;
    EXPECT_GT(chooseLambda<U8Build>(fixture.problem, 10.0, options).lambda, 0) << threads;
  }
}

}  // namespace
}  // namespace larch
