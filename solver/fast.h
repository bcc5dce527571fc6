// The one entry for the roads that need not keep the plug-ins' network: the
// compact engine where the description is a plain grid, the network road
// otherwise. Both give the same output and the same counters.
#pragma once

#include <type_traits>

#include "solver/grid/grid.h"
#include "solver/solve.h"

namespace larch {

// The compact engine forms the square's supplies itself and gives each
// column one weight; another data term, or per-arc weights, take the network
// road, which asks the build's term and gives each arc its own capacity.
// A workspace serves the compact engine only (solveGrid).
template <class B>
Stats solveFast(const Problem& problem, typename B::Pixel* out, const Options& options = {},
                GridWorkspace* workspace = nullptr) {
  if constexpr (std::is_same_v<typename B::DataTerm, SquareTerm>)
    if (!problem.arcWeights && plainGrid(problem))
      return solveGrid<B>(problem, out, options, workspace);
  return solve<B>(problem, out, options);
}

}  // namespace larch
