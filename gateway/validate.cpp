/*
 * Validates the steps of the neighbourhood description held in the shared run state, which must be
 * filled in beforehand. Columns become integer steps, each is compared with the whole list for its
 * reverse, and the arcs they give are summed against a 32-bit bound.
 */
#include "gateway/validate.h"

namespace larch::detail {

namespace {

struct Delta {
  std::int64_t y, x, z;
  bool operator==(const Delta& o) const { return y == o.y && x == o.x && z == o.z; }
  Delta operator-() const { return {-y, -x, -z}; }
};

// Counts the positions along one axis whose step stays in the image: extent 5 and delta -2 give 3,
// and a step as long as the extent gives 0.
std::int64_t inside(std::int64_t extent, std::int64_t delta) {
  const std::int64_t reach = extent - (delta < 0 ? -delta : delta);
  return reach > 0 ? reach : 0;
}

}  // namespace

void checkNeighbourhood() {
  Delta deltas[32];
  // With a single slice the third component is taken as 0, so columns differing only there count
  // as duplicates.
  const bool volume = run.slices != 1;
  for (std::int32_t k = 0; k < run.edgeCount; ++k) {
    const double* const column = run.nbhd + static_cast<std::int64_t>(k) * run.nbhdRows;
    deltas[k] = {static_cast<std::int32_t>(column[2]), static_cast<std::int32_t>(column[3]),
                 volume ? static_cast<std::int32_t>(column[4]) : 0};
  }
  std::int64_t arcTotal = 0;
  for (std::int32_t k = 0; k < run.edgeCount; ++k) {
    int same = 0, negated = 0;
    for (std::int32_t j = 0; j < run.edgeCount; ++j) {
      same += deltas[j] == deltas[k];
      negated += deltas[j] == -deltas[k];
    }
    if (negated == 0) {
      releaseAll();
      argumentError(
          "The 3rd input arguement (neighborhood description) must list the negation of every "
          "column.");
    }
    const bool zero = deltas[k] == Delta{0, 0, 0};
    // The zero step is its own negation, so its two counts always agree and it needs a limit of
    // its own.
    if (same != negated || same > 2 || (zero && same > 1)) {
      releaseAll();
      argumentError(
          "The 3rd input arguement (neighborhood description) may list a column and its negation "
          "at most twice each, and the zero column at most once.");
    }
    arcTotal += inside(run.rows, deltas[k].y) * inside(run.cols, deltas[k].x) *
                inside(run.slices, deltas[k].z);
  }
  // arcCount + 1 records must be countable in 32 bits.
  if (arcTotal > 2147483646) {
    releaseAll();
    argumentError(
        "The 3rd input arguement (neighborhood description) gives this image too many arcs (at "
        "most 2147483646).");
  }
}

}  // namespace larch::detail
