// The one entry for the roads that need not keep the plug-ins' network: the
// compact engine where the description is a plain grid, the network road
// otherwise. Both give the same output and the same counters.
#pragma once

#include <type_traits>

#include "solver/grid/grid.h"
#include "solver/solve.h"

namespace larch {

// The compact engine forms the square's supplies itself; another data term
// takes the network road, which asks the build's term.
template <class B>
Stats solveFast(const Problem& problem, typename B::Pixel* out, const Options& options = {}) {
  if constexpr (std::is_same_v<typename B::DataTerm, SquareTerm>)
    if (plainGrid(problem)) return solveGrid<B>(problem, out, options);
  return solve<B>(problem, out, options);
}

}  // namespace larch
