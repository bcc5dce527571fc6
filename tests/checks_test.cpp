// The invariant checks of a solved network (solver/checks.h): they hold after
// the whole descent on every build, at one thread and at several, and each of
// them notices its own kind of fault; the flow conservation needs the flow the
// splits cut; debug builds run them all at the end of every solve.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "network/build.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "network/pool.h"
#include "network/run_state.h"
#include "solver/checks.h"
#include "solver/descent.h"
#include "solver/discharge.h"
#include "solver/solve.h"
#include "tests/support.h"

namespace larch {
namespace {

struct CheckCase {
  const char* name;
  std::vector<int> dims;  // rows, cols[, slices]
  int levels;             // values 0 .. levels - 1
  Neighborhood (*nbhd)();
  double lambda;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// A problem on noise of the case's levels (the full range forced), which the
// object keeps alive.
template <class B>
class Noisy {
 public:
  explicit Noisy(const CheckCase& c, unsigned seed = 5) {
    std::size_t count = 1;
    for (int d : c.dims) count *= static_cast<std::size_t>(d);
    std::mt19937 rng(seed);
    image_.resize(count);
    for (auto& v : image_) v = static_cast<typename B::Pixel>(rng() % c.levels);
    image_.front() = 0;
    image_.back() = static_cast<typename B::Pixel>(c.levels - 1);
    problem.rows = c.dims[0];
    problem.cols = c.dims[1];
    problem.slices = c.dims.size() > 2 ? c.dims[2] : 1;
    problem.pixels = image_.data();
    if constexpr (B::lambdaMap) {
      map_.resize(count);
      for (double& v : map_) v = c.lambda * (rng() % 4) / 2;  // 0 among them
      problem.lambdaMap = map_.data();
    } else {
      problem.lambda = c.lambda;
    }
    const Neighborhood n = c.nbhd();
    const char* refused = readDescription(n.values.data(), n.rows, n.columns, problem);
    EXPECT_EQ(refused, nullptr) << refused;
    problem.eps = flowTolerance(problem);
    out.resize(count);
  }
  Problem problem;
  std::vector<typename B::Pixel> out;

 private:
  std::vector<typename B::Pixel> image_;
  std::vector<double> map_;
};

Options withThreads(int threads) {
  Options options;
  options.threads = threads;
  return options;
}

template <class B>
void expectChecksHoldAndNoticeFaults(const CheckCase& c, int threads) {
  Noisy<B> noisy(c);
  Solver<B> solver(noisy.problem, withThreads(threads));
  Pool pool(threads);
  solver.build();
  solver.seed();
  RunState& run = solver.state();
  ASSERT_GT(run.depth, 1);
  Ledger ledger(run);
  run.outputData = noisy.out.data();
  Descent<B>(run, pool, &ledger).run(nullptr);

  EXPECT_TRUE(labelsValid(run));
  EXPECT_TRUE(reversePointersHold(run));
  EXPECT_TRUE(positionsApart(run));
  EXPECT_TRUE(flowConserved<B>(run, ledger));
  EXPECT_NO_THROW(checkSolved<B>(run, ledger));

  // A push whose delta went missing: one excess off by eps.
  Node& some = run.nodes[run.nodeCount / 3];
  some.excess += run.eps;
  EXPECT_FALSE(flowConserved<B>(run, ledger));
  some.excess -= run.eps;
  ASSERT_TRUE(flowConserved<B>(run, ledger));

  // An arc between two positions that a split failed to cut.
  Arc* across = nullptr;
  for (Node* u = run.nodes; u != run.sourceNode && !across; ++u)
    for (Arc* a = u->firstArc.arc; a != (u + 1)->firstArc.arc && !across; ++a)
      if (a->head.node->treePos != u->treePos) across = a;
  ASSERT_NE(across, nullptr);
  const double cut = across->resCap;
  across->resCap = 1;
  EXPECT_FALSE(positionsApart(run));
  across->resCap = cut;

  // Two arcs of one node whose reverses were swapped.
  Node* two = run.nodes;
  while (two != run.sourceNode && (two + 1)->firstArc.arc - two->firstArc.arc < 2) ++two;
  ASSERT_NE(two, run.sourceNode);
  std::swap(two->firstArc.arc[0].rev, two->firstArc.arc[1].rev);
  EXPECT_FALSE(reversePointersHold(run));
  try {
    checkSolved<B>(run, ledger);
    ADD_FAILURE() << "a swapped reverse passed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invariant broken at the end of the solve: reverse pairing");
  }
  std::swap(two->firstArc.arc[0].rev, two->firstArc.arc[1].rev);

  // A node two labels above a residual arc's head.
  Node* tail = nullptr;
  std::int32_t above = 0;
  for (Node* u = run.nodes; u != run.sourceNode && !tail; ++u)
    for (Arc* a = u->firstArc.arc; a != (u + 1)->firstArc.arc && !tail; ++a)
      if (a->resCap > run.eps && u->label < run.nodeCount && a->head.node->label + 2 < run.nodeCount)
        tail = u, above = a->head.node->label + 2;
  ASSERT_NE(tail, nullptr);
  std::swap(tail->label, above);
  EXPECT_FALSE(labelsValid(run));
  std::swap(tail->label, above);
  EXPECT_TRUE(labelsValid(run));
}

class Checks : public testing::TestWithParam<CheckCase> {};

TEST_P(Checks, HoldAfterTheDescentAndNoticeEachFault) {
  const CheckCase& c = GetParam();
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    test::forEachBuild<U8Build, U8MapBuild, U16Build>([&](auto build) {
      using B = decltype(build);
      SCOPED_TRACE(B::pluginName());
      expectChecksHoldAndNoticeFaults<B>(c, threads);
    });
  }
}

// Conservation is only as good as the ledger: the pairs that the splits cut
// carried flow, and without the note of each cut the excesses no longer add
// up.
TEST_P(Checks, ConservationNeedsTheFlowOfTheCutPairs) {
  const CheckCase& c = GetParam();
  Noisy<U8Build> noisy(c);
  Solver<U8Build> solver(noisy.problem, withThreads(1));
  Pool pool(1);
  solver.build();
  solver.seed();
  RunState& run = solver.state();
  const Ledger unnoted(run);
  run.outputData = noisy.out.data();
  Descent<U8Build>(run, pool, nullptr).run(nullptr);
  EXPECT_TRUE(positionsApart(run));
  EXPECT_FALSE(flowConserved<U8Build>(run, unnoted));
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Checks,
    testing::Values(
        CheckCase{"Four40x30", {40, 30}, 256, [] { return neighborhood(4); }, 0.05},
        CheckCase{"Eight25x20", {25, 20}, 40, [] { return neighborhood(8); }, 0.25},
        CheckCase{"UnequalPairs20x20", {20, 20}, 17,
                  [] {
                    return test::description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1},
                                                {0.5, 1, 0}, {0.25, -1, 0}, {1, 0, 2}, {2, 0, -2}});
                  },
                  0.5},
        CheckCase{"Six12x10x6", {12, 10, 6}, 64, [] { return neighborhood(6); }, 0.1},
        CheckCase{"Cube8x7x5", {8, 7, 5}, 30, [] { return neighborhood(26); }, 1}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Debug builds run the checks at the end of every solve: a network broken
// between two depths fails its solve with the check's message, at one thread
// and at several.
TEST(ChecksAtTheEnd, FailTheSolveOfABrokenNetwork) {
#ifdef NDEBUG
  GTEST_SKIP() << "the end checks are part of debug builds only";
#endif
  const CheckCase c{"Four40x30", {40, 30}, 256, [] { return neighborhood(4); }, 0.05};
  for (int threads : {1, 4}) {
    Noisy<U8Build> noisy(c);
    Options options = withThreads(threads);
    Solver<U8Build>* self = nullptr;
    options.progress = [&self](int done, int) {
      if (done == 1) self->state().nodes[7].excess += 1;
    };
    Solver<U8Build> solver(noisy.problem, options);
    self = &solver;
    solver.prepare();
    try {
      solver.finish(noisy.out.data());
      ADD_FAILURE() << "no failure at " << threads << " threads";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Invariant broken at the end of the solve: flow conservation");
    }
  }
}

}  // namespace
}  // namespace larch
