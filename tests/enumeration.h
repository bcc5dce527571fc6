// A reference for the minimiser written from the definition of the model
// alone, for images small enough to try every candidate:
//
//   E(u) = sum over arcs (p -> q) of weight * max(u(p) - u(q), 0)
//        + sum over pixels p of Lambda(p) * (u(p) - f(p))^2,
//
// or with the absolute data term Lambda(p) * |u(p) - f(p)| in place of the
// square; one arc for every description column whose offset leads from p to a pixel q
// inside the image, u ranging over the integer images with values from min(f)
// to max(f). Where several images attain the minimum, the answer is the
// pointwise smallest of them. Energies are compared exactly, so the Lambdas
// and weights handed to it should be dyadic (their sums then are exact).
// Shared by the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "network/neighborhoods.h"

namespace larch::test {

class Model {
 public:
  // dims: 2 or 3 extents; f: column-major levels; lambda: one value (scalar
  // Lambda) or one per pixel; nbhd: a description of 4 or 5 rows; absolute:
  // |u - f| in place of (u - f)^2; arcWeights: empty, or the weight of every
  // arc in place of its column's, column k's arc out of pixel p at
  // k * pixels + p.
  Model(const std::vector<int>& dims, const std::vector<int>& f, const std::vector<double>& lambda,
        const Neighborhood& n, bool absolute = false, const std::vector<double>& arcWeights = {})
      : f_(f), absolute_(absolute) {
    const int rows = dims[0], cols = dims[1];
    const int slices = dims.size() > 2 ? dims[2] : 1;
    for (int z = 0; z < slices; ++z)
      for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y)
          for (int k = 0; k < n.columns; ++k) {
            const double* column = &n.values[static_cast<std::size_t>(k) * n.rows];
            const int ny = y + static_cast<int>(column[2]);
            const int nx = x + static_cast<int>(column[3]);
            const int nz = z + (n.rows == 5 ? static_cast<int>(column[4]) : 0);
            if (ny < 0 || ny >= rows || nx < 0 || nx >= cols || nz < 0 || nz >= slices) continue;
            const int p = y + rows * (x + cols * z);
            const double weight =
                arcWeights.empty() ? column[1] : arcWeights[static_cast<std::size_t>(k) * f.size() + p];
            terms_.push_back({p, ny + rows * (nx + cols * nz), weight});
          }
    lambda_.assign(f_.size(), lambda[0]);
    if (lambda.size() > 1) lambda_ = lambda;
    lo_ = *std::min_element(f_.begin(), f_.end());
    hi_ = *std::max_element(f_.begin(), f_.end());
  }

  double energy(const std::vector<int>& u) const {
    double e = 0;
    for (const Term& t : terms_) e += t.weight * std::max(u[t.tail] - u[t.head], 0);
    for (std::size_t p = 0; p < f_.size(); ++p) {
      const double d = u[p] - f_[p];
      e += lambda_[p] * (absolute_ ? std::abs(d) : d * d);
    }
    return e;
  }

  int lo() const { return lo_; }
  int hi() const { return hi_; }
  std::size_t pixels() const { return f_.size(); }

  // The number of candidate images, (hi - lo + 1)^pixels, saturating at the
  // largest double.
  double candidates() const {
    double count = 1;
    for (std::size_t p = 0; p < f_.size() && count < std::numeric_limits<double>::max() / 65536; ++p)
      count *= hi_ - lo_ + 1;
    return count;
  }

 private:
  struct Term {
    int tail, head;
    double weight;
  };
  std::vector<int> f_;
  bool absolute_ = false;
  std::vector<double> lambda_;
  std::vector<Term> terms_;
  int lo_ = 0, hi_ = 0;
};

struct Reference {
  double minimum = std::numeric_limits<double>::infinity();
  std::vector<int> smallest;  // pointwise smallest of the images attaining it
};

// Every candidate in turn: the least energy and the pointwise smallest image
// attaining it.
inline Reference enumerate(const Model& m) {
  Reference best;
  std::vector<int> u(m.pixels(), m.lo());
  for (;;) {
    const double e = m.energy(u);
    if (e < best.minimum) {
      best.minimum = e;
      best.smallest = u;
    } else if (e == best.minimum) {
      for (std::size_t i = 0; i < u.size(); ++i) best.smallest[i] = std::min(best.smallest[i], u[i]);
    }
    std::size_t i = 0;
    while (i < u.size() && u[i] == m.hi()) u[i++] = m.lo();
    if (i == u.size()) break;
    ++u[i];
  }
  return best;
}

}  // namespace larch::test
