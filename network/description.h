// Reading a neighbourhood description: a matrix of one column per arc (type 1,
// weight, steps along the first, second and, for a volume, third extent), 4 rows
// for a 2-D image and 5 for a 3-D one. Every host hands its matrix to these
// checks, so the rules and their messages are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/problem.h"

namespace larch {

// The matrix's shape for an image of the given slice count: nullptr, or the
// message of the rule it breaks.
const char* checkDescriptionShape(std::int32_t slices, std::size_t rows, std::size_t columns);

// Reads the columns of a matrix of that shape (column-major values) into
// problem.columns, for the problem's extents: nullptr, or the message of the
// first rule broken (column by column: type, whole steps, weight, the weight's
// range; then the pairing of every column with its negation and the arc count).
const char* readColumns(const double* values, std::int32_t rows, std::int32_t columns,
                        Problem& problem);

// The columns a problem already holds, by the rules readColumns applies to a
// matrix (at most 32 columns, weights non-negative, finite and in range, the
// pairing and the arc count for the problem's extents): nullptr, or the
// message of the first rule broken. For problems made without the reader.
const char* checkColumns(const Problem& problem);

// A problem's per-arc weights (none: nullptr), by the rules of the columns'
// weights: every value non-negative, finite and at most kMaxWeight. nullptr,
// or the message of the first rule broken, which names no road's argument:
// a road says which of its arguments held them. The extents are the front
// door's to check (solver/arguments.h).
const char* checkArcWeights(const Problem& problem);

// Reads a neighbourhood description (rows 4 for a 2-D image, 5 for a 3-D one,
// column-major, one column per arc: type 1, weight, offsets) into
// problem.columns, with every rule the plug-ins apply, for the problem's
// extents. Returns nullptr, or the plug-ins' message for the first rule broken.
const char* readDescription(const double* values, std::int32_t rows, std::int32_t columns,
                            Problem& problem);

}  // namespace larch
