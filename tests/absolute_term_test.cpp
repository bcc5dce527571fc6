// The absolute data term (TV-L1):
//
//   E(u) = sum over arcs (p -> q) of weight * max(u(p) - u(q), 0)
//        + sum over pixels p of Lambda(p) * |u(p) - f(p)|,
//
// against the enumeration of tests/enumeration.h on tiny images and, on larger
// ones, against one minimum cut per threshold found by an independent max-flow
// code. TV-L1 ties often (a pixel's data term changes by Lambda per level, so a
// set of pixels whose boundary weighs as much as its Lambdas may go either
// way), and the answer must be the pointwise smallest minimiser. Lambdas and
// weights are dyadic, so every energy and capacity is exact.
#include <gtest/gtest.h>

// GCC sees an iterator of Boost's edge list as maybe uninitialised once the
// max-flow is inlined; Boost's code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cstdint>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "network/description.h"
#include "network/neighborhoods.h"
#include "solver/fast.h"
#include "solver/solve.h"
#include "tests/enumeration.h"
#include "tests/support.h"

namespace {

using namespace larch;
using larch::test::description2d;

struct Case {
  std::string name;
  std::vector<int> dims;
  std::vector<int> f;
  std::vector<double> lambda;  // one value, or one per pixel
  Neighborhood nbhd;
};

// The core's answer for the build, offset added to every level, on the
// given number of threads; fast: through the roads' entry, which picks the
// compact engine for a plain grid of the square term.
template <class B>
std::vector<int> solveAbsolute(const Case& c, int threads, int offset = 0, bool fast = false) {
  std::vector<typename B::Pixel> image;
  for (int x : c.f) image.push_back(static_cast<typename B::Pixel>(x + offset));
  std::vector<double> map;
  larch::Problem problem;
  problem.rows = c.dims[0];
  problem.cols = c.dims[1];
  problem.slices = c.dims.size() > 2 ? c.dims[2] : 1;
  problem.pixels = image.data();
  if constexpr (B::lambdaMap) {
    for (std::size_t i = 0; i < c.f.size(); ++i)
      map.push_back(c.lambda.size() == 1 ? c.lambda[0] : c.lambda[i]);
    problem.lambdaMap = map.data();
  } else {
    problem.lambda = c.lambda[0];
  }
  problem.eps = flowTolerance(problem);
  const char* refused = readDescription(c.nbhd.values.data(), c.nbhd.rows, c.nbhd.columns, problem);
  EXPECT_EQ(refused, nullptr) << c.name;
  std::vector<typename B::Pixel> out(image.size(), 7);
  Options options;
  options.threads = threads;
  if (fast) larch::solveFast<B>(problem, out.data(), options);
  else larch::solve<B>(problem, out.data(), options);
  std::vector<int> u;
  for (auto x : out) u.push_back(static_cast<int>(x) - offset);
  return u;
}

std::vector<int> randomLevels(std::size_t count, int levels, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(0, levels - 1);
  std::vector<int> f(count);
  for (int& x : f) x = level(rng);
  return f;
}

std::vector<double> randomDyadic(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  const double values[] = {0, 0.25, 0.5, 1, 1.5, 2, 4};
  std::uniform_int_distribution<int> pick(0, 6);
  std::vector<double> lambda(count);
  for (double& x : lambda) x = values[pick(rng)];
  return lambda;
}

// Tiny problems: the plain and the tying ones. A lone bright pixel in the
// 4-neighbourhood with Lambda 4 weighs its boundary (4) against its data
// term (4) exactly; a 2 x 2 block with Lambda 1 does the same with its
// boundary of 4 against its four pixels.
std::vector<Case> tinyCases() {
  std::vector<Case> cases;
  cases.push_back({"lone pixel tie", {3, 3}, {0, 0, 0, 0, 2, 0, 0, 0, 0}, {4}, neighborhood(4)});
  cases.push_back({"lone pixel kept", {3, 3}, {0, 0, 0, 0, 2, 0, 0, 0, 0}, {4.5}, neighborhood(4)});
  cases.push_back({"dark pixel tie", {3, 3}, {2, 2, 2, 2, 0, 2, 2, 2, 2}, {4}, neighborhood(4)});
  cases.push_back({"block tie", {2, 4}, {0, 0, 3, 3, 3, 3, 0, 0}, {1}, neighborhood(4)});
  cases.push_back({"two halves tie", {2, 4}, {0, 0, 0, 0, 1, 1, 1, 1}, {1}, neighborhood(4)});
  cases.push_back({"asymmetric", {2, 3}, {0, 3, 1, 2, 0, 3}, {0.5},
                   description2d({{1, 1, 0}, {3, -1, 0}, {0.5, 0, 1}, {1, 0, -1}})});
  const Neighborhood eight = description2d({{1, 1, 0}, {1, -1, 0}, {1, 0, 1}, {1, 0, -1},
                                            {0.5, 1, 1}, {0.5, -1, -1}, {0.5, 1, -1}, {0.5, -1, 1}});
  const Neighborhood cube = larch::cubeNeighborhood([](int steps) { return steps == 1 ? 1.0 : 0.25; });
  const double scalars[] = {0.25, 0.5, 1, 2};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const double lambda = scalars[seed % 4];
    const std::string tag = std::to_string(seed);
    cases.push_back({"random 2-D 4 " + tag, {2, 3}, randomLevels(6, 4, seed), {lambda}, neighborhood(4)});
    cases.push_back({"random 2-D 8 " + tag, {3, 2}, randomLevels(6, 4, seed + 10), {lambda}, eight});
    cases.push_back({"random 2-D map " + tag, {2, 3}, randomLevels(6, 4, seed + 20),
                     randomDyadic(6, seed), neighborhood(4)});
    cases.push_back({"random 3-D 6 " + tag, {2, 2, 2}, randomLevels(8, 3, seed + 30), {lambda},
                     neighborhood(6)});
    cases.push_back({"random 3-D 26 " + tag, {2, 2, 2}, randomLevels(8, 3, seed + 40),
                     randomDyadic(8, seed + 50), cube});
  }
  return cases;
}

// Every build, scalar Lambda and map, against enumeration. The logical
// builds see the two-level cases only; the 16-bit ones see the levels moved
// up to where a wrong rounding of a large threshold would show.
template <class B>
void checkAgainstEnumeration(int offset) {
  for (const Case& c : tinyCases()) {
    const bool twoLevel = *std::max_element(c.f.begin(), c.f.end()) <= 1;
    if (B::kind == PixelKind::logical && (!twoLevel || offset != 0)) continue;
    if (!B::lambdaMap && c.lambda.size() > 1) continue;
    const larch::test::Model model(c.dims, c.f, c.lambda, c.nbhd, true);
    const larch::test::Reference best = larch::test::enumerate(model);
    const std::vector<int> u = solveAbsolute<B>(c, 1, offset);
    EXPECT_EQ(u, best.smallest) << B::pluginName() << ": " << c.name;
    EXPECT_EQ(model.energy(u), best.minimum) << B::pluginName() << ": " << c.name;
  }
}

std::vector<Case> binaryCases() {
  std::vector<Case> cases;
  for (unsigned seed = 1; seed <= 4; ++seed)
    cases.push_back({"binary " + std::to_string(seed), {3, 3}, randomLevels(9, 2, seed), {0.5 * seed},
                     neighborhood(4)});
  cases.push_back({"binary map", {3, 3}, randomLevels(9, 2, 9), randomDyadic(9, 9), neighborhood(8)});
  return cases;
}

TEST(AbsoluteTerm, MatchesEnumerationInEveryBuild) {
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u8, false>>(0);
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u8, true>>(0);
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u16, false>>(65000);
  checkAgainstEnumeration<AbsoluteBuild<PixelKind::u16, true>>(65000);
  for (const Case& c : binaryCases()) {
    const larch::test::Model model(c.dims, c.f, c.lambda, c.nbhd, true);
    const std::vector<int> expected = larch::test::enumerate(model).smallest;
    if (c.lambda.size() == 1) {
      EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::logical, false>>(c, 1)), expected) << c.name;
    }
    EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::logical, true>>(c, 1)), expected) << c.name;
  }
}

// The lone-pixel cases read plainly: at the tie the smaller image wins, so a
// bright pixel goes and a dark one stays; with a little more Lambda the
// bright one stays whole, contrast and all.
TEST(AbsoluteTerm, KeepsOrRemovesAFeatureWhole) {
  const std::vector<Case> cases = tinyCases();
  EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(cases[0], 1)), std::vector<int>(9, 0));
  EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(cases[1], 1)), cases[1].f);
  EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(cases[2], 1)), cases[2].f);
}

// ---------------------------------------------------------------- min cuts

// The pointwise-smallest minimiser level by level: at the threshold between
// k and k + 1 the pixels at k + 1 or above are the smallest source side of a
// minimum cut of the graph with an arc source -> p of capacity Lambda_p
// where f_p >= k + 1, p -> sink of Lambda_p elsewhere, and p -> q of the
// column's weight for every arc of the description. Found with Boost's
// Boykov-Kolmogorov max flow and a search of the residual graph from the
// source.
std::vector<int> minCutReference(const Case& c) {
  using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
  using Graph = boost::adjacency_list<
      boost::vecS, boost::vecS, boost::directedS,
      boost::property<boost::vertex_index_t, long,
                      boost::property<boost::vertex_color_t, boost::default_color_type,
                                      boost::property<boost::vertex_distance_t, long,
                                                      boost::property<boost::vertex_predecessor_t,
                                                                      Traits::edge_descriptor>>>>,
      boost::property<boost::edge_capacity_t, double,
                      boost::property<boost::edge_residual_capacity_t, double,
                                      boost::property<boost::edge_reverse_t, Traits::edge_descriptor>>>>;
  const int rows = c.dims[0], cols = c.dims[1], slices = c.dims.size() > 2 ? c.dims[2] : 1;
  const int n = rows * cols * slices;
  const int lo = *std::min_element(c.f.begin(), c.f.end());
  const int hi = *std::max_element(c.f.begin(), c.f.end());
  auto lambdaAt = [&](int p) { return c.lambda.size() == 1 ? c.lambda[0] : c.lambda[p]; };
  std::vector<int> u(n, lo);
  for (int k = lo; k < hi; ++k) {
    Graph g(n + 2);
    const int source = n, sink = n + 1;
    auto capacity = boost::get(boost::edge_capacity, g);
    auto reverse = boost::get(boost::edge_reverse, g);
    auto residual = boost::get(boost::edge_residual_capacity, g);
    auto add = [&](int a, int b, double w) {
      auto e = boost::add_edge(a, b, g).first;
      auto r = boost::add_edge(b, a, g).first;
      capacity[e] = w;
      capacity[r] = 0;
      reverse[e] = r;
      reverse[r] = e;
    };
    for (int p = 0; p < n; ++p) {
      if (c.f[p] >= k + 1) add(source, p, lambdaAt(p));
      else add(p, sink, lambdaAt(p));
    }
    for (int z = 0; z < slices; ++z)
      for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y)
          for (int j = 0; j < c.nbhd.columns; ++j) {
            const double* column = &c.nbhd.values[static_cast<std::size_t>(j) * c.nbhd.rows];
            const int ny = y + static_cast<int>(column[2]);
            const int nx = x + static_cast<int>(column[3]);
            const int nz = z + (c.nbhd.rows == 5 ? static_cast<int>(column[4]) : 0);
            if (ny < 0 || ny >= rows || nx < 0 || nx >= cols || nz < 0 || nz >= slices) continue;
            add(y + rows * (x + cols * z), ny + rows * (nx + cols * nz), column[1]);
          }
    boost::boykov_kolmogorov_max_flow(g, source, sink);
    std::vector<char> reached(n + 2, 0);
    std::queue<int> frontier;
    frontier.push(source);
    reached[source] = 1;
    while (!frontier.empty()) {
      const int a = frontier.front();
      frontier.pop();
      for (auto [e, end] = boost::out_edges(a, g); e != end; ++e) {
        const int b = static_cast<int>(boost::target(*e, g));
        if (!reached[b] && residual[*e] > 1e-9) {
          reached[b] = 1;
          frontier.push(b);
        }
      }
    }
    for (int p = 0; p < n; ++p) u[p] += reached[p];
  }
  return u;
}

std::vector<Case> largerCases() {
  std::vector<Case> cases;
  const Neighborhood eight = description2d({{1, 1, 0}, {1, -1, 0}, {1, 0, 1}, {1, 0, -1},
                                            {0.5, 1, 1}, {0.5, -1, -1}, {0.5, 1, -1}, {0.5, -1, 1}});
  // Levels in blocks with impulses on top, so that features of several sizes
  // stand against their surroundings.
  std::vector<int> blocks(40 * 36);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> level(0, 15), coin(0, 9);
  for (int x = 0; x < 36; ++x)
    for (int y = 0; y < 40; ++y) {
      int v = ((y / 8) + (x / 6)) % 4 * 4;
      if (coin(rng) == 0) v = level(rng);
      blocks[y + 40 * x] = v;
    }
  cases.push_back({"blocks 4", {40, 36}, blocks, {0.5}, neighborhood(4)});
  cases.push_back({"blocks 8", {40, 36}, blocks, {0.25}, eight});
  cases.push_back({"blocks map", {40, 36}, blocks, randomDyadic(blocks.size(), 3), eight});
  cases.push_back({"noise 3-D 6", {12, 10, 8}, randomLevels(960, 12, 8), {1}, neighborhood(6)});
  cases.push_back({"noise 3-D 26 map", {10, 9, 7}, randomLevels(630, 9, 4), randomDyadic(630, 4),
                   larch::cubeNeighborhood([](int steps) { return steps == 1 ? 0.5 : 0.125; })});
  return cases;
}

TEST(AbsoluteTerm, MatchesAMinimumCutPerThreshold) {
  for (const Case& c : largerCases()) {
    const std::vector<int> expected = minCutReference(c);
    if (c.lambda.size() == 1) {
      EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, false>>(c, 1)), expected) << c.name;
    }
    EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u16, true>>(c, 1, 30000)), expected) << c.name;
    EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, true>>(c, 4, 0, true)), expected)
        << c.name << " through the roads' entry";
  }
}

TEST(AbsoluteTerm, SameAnswerOnOneToSixteenThreads) {
  for (const Case& c : largerCases()) {
    const std::vector<int> serial = solveAbsolute<AbsoluteBuild<PixelKind::u8, true>>(c, 1);
    for (int threads : {2, 3, 4, 7, 16})
      EXPECT_EQ((solveAbsolute<AbsoluteBuild<PixelKind::u8, true>>(c, threads)), serial)
          << c.name << " on " << threads << " threads";
  }
}

}  // namespace
