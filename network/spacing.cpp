/*
 * Rescales a problem's column weights for pixels whose distance differs from extent to extent.
 * spacingProblem checks the plain values and applySpacing, which does not repeat those checks,
 * puts each column through spacedWeight. Both return a failure text, empty on success.
 */
#include "network/spacing.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "network/bounds.h"

namespace larch {

// Multiplies the weight by the step's length in pixels over its spaced length: offset (1,1,0) at
// spacing (1,2,1) turns 1/sqrt(2) into 1/sqrt(5). Unit spacing gives a ratio of exactly 1.
double spacedWeight(const Column& column, const Spacing& spacing) {
  const double o[3] = {double(column.dy), double(column.dx), double(column.dz)};
  double steps = 0, physical = 0;
  for (int i = 0; i < 3; ++i) {
    steps += o[i] * o[i];
    physical += (o[i] * spacing[std::size_t(i)]) * (o[i] * spacing[std::size_t(i)]);
  }
  // A zero offset would divide 0 by 0 and give NaN.
  if (steps == 0) return column.weight;
  return column.weight * (std::sqrt(steps) / std::sqrt(physical));
}

std::string spacingProblem(const double* values, std::size_t count, int dimensions,
                           const std::string& name) {
  // With dimensions 0 either count passes; otherwise it must match exactly.
  if (dimensions == 0 ? count < 2 || count > 3 : count != std::size_t(dimensions)) {
    const std::string wanted = dimensions == 0 ? "2 or 3 values (one per axis)"
                               : dimensions == 2 ? "2 values (one per axis) for a 2-D image"
                                                 : "3 values (one per axis) for a 3-D image";
    return name + " must hold " + wanted + ", not " + std::to_string(count);
  }
  // The negated comparison also catches NaN.
  for (std::size_t k = 0; k < count; ++k)
    if (!(values[k] > 0) || !std::isfinite(values[k])) {
      char text[64];
      std::snprintf(text, sizeof text, "%g", values[k]);
      return name + " values must be finite and > 0, not " + text + " (value " +
             std::to_string(k + 1) + ")";
    }
  return "";
}

// Scales the weights already in place, so a second call would compound. flowTolerance reads these
// weights and must come after.
std::string applySpacing(Problem& problem, const Spacing& spacing, const std::string& name) {
  // Per-arc weights are the caller's own array, read as they stand; they
  // are taken as given at the spacing, so another spacing would change
  // nothing there and is refused rather than ignored.
  if (problem.arcWeights && spacing != Spacing{{1.0, 1.0, 1.0}})
    return name + " does not apply to per-arc weights: give them at the spacing (each column's "
                  "weight times |o| / |o * spacing|)";
  // Collected first, so a refused column leaves the problem unchanged.
  std::vector<double> weights;
  weights.reserve(problem.columns.size());
  for (const Column& column : problem.columns) {
    weights.push_back(spacedWeight(column, spacing));
    if (checkWeightRange(weights.back()))
      return name + " gives a column of the neighbourhood a weight above 1e300, the largest the "
                    "solver takes";
  }
  for (std::size_t k = 0; k < weights.size(); ++k) problem.columns[k].weight = weights[k];
  problem.spacing = spacing;
  return "";
}

}  // namespace larch
