/*
 * Checks a neighbourhood and turns its matrix into the problem's columns before a network is built
 * from them. Matrix input passes through the shape check, then a column-by-column read, then the
 * pairing check over the whole list; columns already held go through the same weight and pairing
 * rules without the read. Each check returns nullptr on success or a message at the first broken
 * rule, so callers test the pointer. The pairing check also needs the problem's extents, which
 * must be set beforehand.
 */
#include "network/description.h"

#include <cmath>

#include "network/bounds.h"

namespace larch {

namespace {

// Truncated towards zero to a 32-bit signed integer and back, the value is
// unchanged: false for NaN, infinities, fractions and anything out of range.
bool isWholeInt32(double value) {
  // The range test comes first because casting an out-of-range double to int32 is undefined;
  // written negated, it also turns NaN away. A value such as -2147483648.5 passes here, truncates
  // to -2147483648 and fails the comparison below.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  return static_cast<double>(static_cast<std::int32_t>(value)) == value;
}

bool same(const Column& a, const Column& b) { return a.dy == b.dy && a.dx == b.dx && a.dz == b.dz; }
// Widened to 64 bits because -2147483648 has no 32-bit negation. The zero column is its own
// negation.
bool negated(const Column& a, const Column& b) {
  return std::int64_t{a.dy} == -std::int64_t{b.dy} && std::int64_t{a.dx} == -std::int64_t{b.dx} &&
         std::int64_t{a.dz} == -std::int64_t{b.dz};
}

// Positions along one extent whose step stays in the image: extent 5 and delta -2 give 3, delta 7
// gives 0.
std::int64_t inside(std::int64_t extent, std::int64_t delta) {
  const std::int64_t reach = extent - (delta < 0 ? -delta : delta);
  return reach > 0 ? reach : 0;
}

// The pairing of reverse arcs needs every column's negation among the columns,
// no column more than twice and at most one zero column; and every count of
// the network must fit its 32-bit field.
const char* checkPairing(const Problem& problem) {
  const std::vector<Column>& c = problem.columns;
  std::int64_t arcTotal = 0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    int sameCount = 0, negatedCount = 0;
    // j also runs over k itself, so sameCount is at least 1, and a lone zero column gets
    // negatedCount 1.
    for (std::size_t j = 0; j < c.size(); ++j) {
      sameCount += same(c[j], c[k]);
      negatedCount += negated(c[j], c[k]);
    }
    if (negatedCount == 0)
      return "The 3rd input arguement (neighborhood description) must list the negation of every "
             "column.";
    const bool zero = c[k].dy == 0 && c[k].dx == 0 && c[k].dz == 0;
    // Unequal counts would leave an arc without a partner: (1,0,0) twice and (-1,0,0) once gives 2
    // against 1.
    if (sameCount != negatedCount || sameCount > 2 || (zero && sameCount > 1))
      return "The 3rd input arguement (neighborhood description) may list a column and its "
             "negation at most twice each, and the zero column at most once.";
    arcTotal += inside(problem.rows, c[k].dy) * inside(problem.cols, c[k].dx) *
                inside(problem.slices, c[k].dz);
  }
  // arcCount + 1 records must be countable in 32 bits.
  if (arcTotal > 2147483646)
    return "The 3rd input arguement (neighborhood description) gives this image too many arcs (at "
           "most 2147483646).";
  return nullptr;
}

}  // namespace

const char* checkDescriptionShape(std::int32_t slices, std::size_t rows, std::size_t columns) {
  if (slices == 1 && rows != 4)
    return "The 3rd input arguement (neighborhood description) must have 4 rows for 2D images.";
  if (slices > 1 && rows != 5)
    return "The 3rd input arguement (neighborhood description) must have 5 rows for 3D images.";
  // The network build keeps a pixel's in-image columns as bits of one 32-bit mask.
  if (columns > 32)
    return "At most 32 out-going arcs are allowed for each pixel (can be extended later)!";
  return nullptr;
}

const char* readColumns(const double* values, std::int32_t rows, std::int32_t columns,
                        Problem& problem) {
  // Columns read before a failure stay in the list, so it is usable only after nullptr.
  problem.columns.clear();
  const bool volume = problem.slices != 1;
  for (std::int32_t k = 0; k < columns; ++k) {
    const double* const column = values + static_cast<std::int64_t>(k) * rows;
    if (column[0] != 1.0)
      return "Only type 1 (out-going) arcs are allowed in the neighborhood specification.";
    if (!volume && !(isWholeInt32(column[2]) && isWholeInt32(column[3])))
      return "Rows 3 and 4 of the 3rd input arguement must use integer values.";
    if (volume && !(isWholeInt32(column[2]) && isWholeInt32(column[3]) && isWholeInt32(column[4])))
      return "Rows 3, 4, and 5 of the 3rd input arguement must use integer values.";
    if (!(column[1] >= 0) || !std::isfinite(column[1]))
      return "Row 2 of the 3rd input arguement must use non-negative finite values.";
    if (const char* message = checkWeightRange(column[1])) return message;
    // The int32 casts rely on the whole-number checks above.
    problem.columns.push_back(Column{column[1], static_cast<std::int32_t>(column[2]),
                                     static_cast<std::int32_t>(column[3]),
                                     volume ? static_cast<std::int32_t>(column[4]) : 0});
  }
  // Waits for the full list, since a column's negation may come later.
  return checkPairing(problem);
}

const char* checkColumns(const Problem& problem) {
  if (problem.columns.size() > 32)
    return "At most 32 out-going arcs are allowed for each pixel (can be extended later)!";
  for (const Column& column : problem.columns) {
    if (!(column.weight >= 0) || !std::isfinite(column.weight))
      return "Row 2 of the 3rd input arguement must use non-negative finite values.";
    if (const char* message = checkWeightRange(column.weight)) return message;
  }
  return checkPairing(problem);
}

const char* checkArcWeights(const Problem& problem) {
  if (!problem.arcWeights) return nullptr;
  // One value per column and pixel, so values for arcs that would leave the image are checked too.
  const std::int64_t count = static_cast<std::int64_t>(problem.columns.size()) * problem.pixelCount();
  for (std::int64_t k = 0; k < count; ++k) {
    const double weight = problem.arcWeights[k];
    if (!(weight >= 0) || !std::isfinite(weight)) return "The arc weights must be non-negative finite values.";
    if (checkWeightRange(weight)) return "The arc weights must lie between 0 and 1e+300.";
  }
  return nullptr;
}

const char* readDescription(const double* values, std::int32_t rows, std::int32_t columns,
                            Problem& problem) {
  // Tested while still signed: cast to size_t, -1 would become a huge count.
  if (rows < 0 || columns < 0)
    return "The 3rd input arguement (neighborhood description) must be two dimensional.";
  if (const char* message = checkDescriptionShape(problem.slices, static_cast<std::size_t>(rows),
                                                  static_cast<std::size_t>(columns)))
    return message;
  return readColumns(values, rows, columns, problem);
}

}  // namespace larch
