// Problems of a few hundred to a few thousand pixels under either data term,
// with the columns' weights or a weight for every arc, as the core solves
// them and as one minimum cut per threshold answers them. Lambdas and weights
// are few-bit dyadics, so every capacity and every energy is exact in double
// precision and the two answers must agree to the pixel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/description.h"
#include "network/neighborhoods.h"
#include "solver/fast.h"
#include "solver/solve.h"
#include "tests/threshold_cut.h"

namespace larch::test {

struct CutCase {
  std::string name;
  std::vector<int> dims;
  std::vector<int> f;
  std::vector<double> lambda;   // one value, or one per pixel
  Neighborhood nbhd;
  std::vector<double> weights = {};  // column k's arc out of p at k * pixels + p; empty: the columns' weights
};

struct Solved {
  std::vector<int> u;
  Stats stats;
};

// The core's answer for the build on the given number of threads, offset
// added to every level; fast: through the roads' entry, which takes the
// compact engine for the plain grids of the square term.
template <class B>
Solved solveCase(const CutCase& c, int threads, int offset = 0, bool fast = true) {
  std::vector<typename B::Pixel> image;
  for (int x : c.f) image.push_back(static_cast<typename B::Pixel>(x + offset));
  std::vector<double> map;
  Problem problem;
  problem.rows = c.dims[0];
  problem.cols = c.dims[1];
  problem.slices = c.dims.size() > 2 ? c.dims[2] : 1;
  problem.pixels = image.data();
  if constexpr (B::lambdaMap) {
    for (std::size_t i = 0; i < c.f.size(); ++i) map.push_back(c.lambda.size() == 1 ? c.lambda[0] : c.lambda[i]);
    problem.lambdaMap = map.data();
  } else {
    problem.lambda = c.lambda[0];
  }
  EXPECT_EQ(readDescription(c.nbhd.values.data(), c.nbhd.rows, c.nbhd.columns, problem), nullptr) << c.name;
  if (!c.weights.empty()) problem.arcWeights = c.weights.data();
  problem.eps = flowTolerance(problem);
  std::vector<typename B::Pixel> out(image.size(), 7);
  Options options;
  options.threads = threads;
  Solved run;
  run.stats = fast ? solveFast<B>(problem, out.data(), options) : solve<B>(problem, out.data(), options);
  for (auto x : out) run.u.push_back(static_cast<int>(x) - offset);
  return run;
}

// count levels drawn from 0 .. levels - 1.
inline std::vector<int> randomLevels(std::size_t count, int levels, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(0, levels - 1);
  std::vector<int> f(count);
  for (int& x : f) x = level(rng);
  return f;
}

// count values drawn from {0,} 0.25, 0.5, 1, 1.5, 2, 4: dyadic with two bits.
inline std::vector<double> randomDyadic(std::size_t count, unsigned seed, bool zeros = true) {
  std::mt19937 rng(seed);
  const double values[] = {0, 0.25, 0.5, 1, 1.5, 2, 4};
  std::uniform_int_distribution<int> pick(zeros ? 0 : 1, 6);
  std::vector<double> out(count);
  for (double& x : out) x = values[pick(rng)];
  return out;
}

// The smallest minimiser of c by one minimum cut per threshold (see
// tests/threshold_cut.h). A pixel supplies 2 Lambda_p (f_p - t) at t under
// the square term, Lambda_p above its level and -Lambda_p below it under the
// absolute one.
inline std::vector<int> minCutReference(const CutCase& c, bool absolute) {
  const int n = pixelsOf(c.dims);
  std::vector<CutArc<double>> arcs;
  forEachArc(c.dims, c.nbhd, [&](int k, int p, int q) {
    const double w = c.weights.empty() ? c.nbhd.values[std::size_t(k) * c.nbhd.rows + 1]
                                       : c.weights[std::size_t(k) * n + p];
    arcs.push_back({p, q, w});
  });
  auto lambdaAt = [&](int p) { return c.lambda.size() == 1 ? c.lambda[0] : c.lambda[std::size_t(p)]; };
  auto supply = [&](int p, int k) {
    const int f = c.f[std::size_t(p)];
    return absolute ? (f > k ? lambdaAt(p) : -lambdaAt(p)) : 2 * lambdaAt(p) * (f - (k + 0.5));
  };
  const int lo = *std::min_element(c.f.begin(), c.f.end());
  const int hi = *std::max_element(c.f.begin(), c.f.end());
  return smallestCutsPerThreshold(n, lo, hi, arcs, supply, 1e-9).smallest;
}

}  // namespace larch::test
