// The pointwise-smallest minimiser by its threshold decomposition, for the
// tests' references: for a threshold t = k + 1/2 between two levels, the
// pixels whose smallest minimiser lies above t are the smallest source side
// of a minimum cut of a network with
//
//   - an arc source -> p of capacity s where pixel p's supply s at t is
//     positive (it prefers lying above), p -> sink of -s where negative;
//   - every arc of the neighbourhood with its weight, the same at every t.
//
// The smallest source side is what the source still reaches in the residual
// graph of any maximum flow; the minimiser is the lowest level plus the
// number of thresholds a pixel lies above. The data term enters only through
// the supply, and the capacity type is the caller's: 128-bit integers where
// the reference must be exact, doubles where the values are few-bit dyadics.
// The max-flow is Boost Graph's Boykov-Kolmogorov, independent of the solver.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

#include "network/neighborhoods.h"

namespace larch::test {

// One column's step: the head of its arc out of (y, x, z) is (y + dy, x + dx, z + dz).
struct Step {
  int dy = 0, dx = 0, dz = 0;
};

inline std::vector<Step> stepsOf(const Neighborhood& n) {
  std::vector<Step> steps;
  for (int k = 0; k < n.columns; ++k) {
    const double* column = &n.values[static_cast<std::size_t>(k) * n.rows];
    steps.push_back({int(column[2]), int(column[3]), n.rows == 5 ? int(column[4]) : 0});
  }
  return steps;
}

// Pixels of an image of 2 or 3 extents.
inline int pixelsOf(const std::vector<int>& dims) { return dims[0] * dims[1] * (dims.size() > 2 ? dims[2] : 1); }

// Calls f(k, p, q) for every arc that stays inside the image (column-major
// pixel indices): column k, tail p, head q.
template <class F>
void forEachArc(const std::vector<int>& dims, const std::vector<Step>& steps, F&& f) {
  const int rows = dims[0], cols = dims[1], slices = dims.size() > 2 ? dims[2] : 1;
  for (int k = 0; k < int(steps.size()); ++k) {
    const Step& s = steps[std::size_t(k)];
    for (int z = 0; z < slices; ++z)
      for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y) {
          const int ny = y + s.dy, nx = x + s.dx, nz = z + s.dz;
          if (ny < 0 || ny >= rows || nx < 0 || nx >= cols || nz < 0 || nz >= slices) continue;
          f(k, y + rows * (x + cols * z), ny + rows * (nx + cols * nz));
        }
  }
}
template <class F>
void forEachArc(const std::vector<int>& dims, const Neighborhood& n, F&& f) {
  forEachArc(dims, stepsOf(n), f);
}

template <class Capacity>
struct CutArc {
  int tail, head;
  Capacity weight;
};

struct SmallestCuts {
  std::vector<int> smallest;  // the pointwise-smallest minimiser
  std::string failure;        // not empty when the cuts were not nested
};

// The smallest minimiser of `pixels` pixels with levels lo .. hi. supply(p, k)
// is pixel p's signed supply at the threshold k + 1/2; a residual capacity
// counts where it exceeds `floor` (0 in exact arithmetic, a little more where
// the flow's sums round).
template <class Capacity, class Supply>
SmallestCuts smallestCutsPerThreshold(int pixels, int lo, int hi, const std::vector<CutArc<Capacity>>& arcs,
                                      const Supply& supply, Capacity floor = Capacity(0)) {
  using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
  struct VertexData {
    boost::default_color_type color;
    long distance;
    Traits::edge_descriptor predecessor;
  };
  struct EdgeData {
    Capacity capacity;
    Capacity residual;
    Traits::edge_descriptor reverse;
  };
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, VertexData, EdgeData>;

  const int n = pixels;
  SmallestCuts r;
  r.smallest.assign(std::size_t(n), lo);
  std::vector<char> above(std::size_t(n), 1);
  for (int k = lo; k < hi; ++k) {
    Graph g(std::size_t(n) + 2);
    const int source = n, sink = n + 1;
    auto add = [&](int from, int to, Capacity capacity) {
      const auto forward = boost::add_edge(from, to, g).first;
      const auto backward = boost::add_edge(to, from, g).first;
      g[forward] = {capacity, Capacity(0), backward};
      g[backward] = {Capacity(0), Capacity(0), forward};
    };
    for (int q = 0; q < n; ++q) {
      const Capacity s = supply(q, k);
      if (s > 0) add(source, q, s);
      if (s < 0) add(q, sink, -s);
    }
    for (const CutArc<Capacity>& a : arcs) add(a.tail, a.head, a.weight);
    boost::boykov_kolmogorov_max_flow(g, boost::get(&EdgeData::capacity, g), boost::get(&EdgeData::residual, g),
                                      boost::get(&EdgeData::reverse, g),
                                      boost::get(&VertexData::predecessor, g), boost::get(&VertexData::color, g),
                                      boost::get(&VertexData::distance, g), boost::get(boost::vertex_index, g),
                                      source, sink);
    // What the source still reaches through arcs with residual capacity.
    std::vector<char> seen(std::size_t(n) + 2, 0);
    std::vector<int> stack{source};
    seen[std::size_t(source)] = 1;
    while (!stack.empty()) {
      const int v = stack.back();
      stack.pop_back();
      for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) {
        const int w = int(boost::target(*e, g));
        if (g[*e].residual > floor && !seen[std::size_t(w)]) seen[std::size_t(w)] = 1, stack.push_back(w);
      }
    }
    for (int q = 0; q < n; ++q) {
      if (seen[std::size_t(q)] && !above[std::size_t(q)] && r.failure.empty())
        r.failure = "the smallest cuts are not nested at pixel " + std::to_string(q);
      above[std::size_t(q)] = seen[std::size_t(q)];
      if (seen[std::size_t(q)]) ++r.smallest[std::size_t(q)];
    }
  }
  return r;
}

}  // namespace larch::test
