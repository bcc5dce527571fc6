// The front door of the core: a call's raw arguments, as any road holds
// them, checked by the plug-ins' rules in the plug-ins' order and turned into
// the Problem the solver takes.
//
// A road describes what it was handed (the image's pixel kind, storage and
// extents; Lambda's class and value or the map with its extents; the
// description's class, extents and values) and gets back the Problem, or the
// first rule broken with the plug-ins' message. What a road shows its users
// (an error call of its host, an exit status, an exception) is its own affair;
// the decision and the text are made here. The two notices the plug-ins print
// before an error, and the neighbourhood line printed once the description's
// shape passed, go to the road's console sink in their place in the order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "network/builds.h"
#include "network/problem.h"
#include "solver/console.h"

namespace larch {

// The argument a refusal is about.
enum class Argument { inputs, outputs, image, lambda, description, arcWeights };

// The rule broken, by family; the message says which member.
enum class Rule {
  count,       // three inputs, one output
  type,        // the image's class, Lambda and the description of class double
  storage,     // no sparse storage
  dimensions,  // the image 2-D or 3-D, the description 2-D
  extents,     // the image at least 2 x 2 (x 1), a Lambda map of the image's extents
  pixelLimit,  // at most kMaxPixels pixels
  empty,       // a scalar Lambda with at least one element
  value,       // Lambda positive, finite and in range; map values in range
  shape,       // the description's rows for the image, at most 32 columns
  columns,     // a column's type, steps and weight; the pairing; the arc count
};

// Per-arc weights, which no plug-in takes, come after the three arguments:
// of class double (Rule::type), of the image's extents followed by the
// description's column count (Rule::extents), and values as the columns'
// weights take them (Rule::value).

struct Refusal {
  Argument argument;
  Rule rule;
  const char* message;  // the plug-ins' message, a string literal
};

// One array argument as a road sees it. extents has one entry per dimension
// (a matrix has two); values is the first element, column-major, first
// extent fastest: pixels of the image's kind, or doubles.
struct ArrayArgument {
  bool isDouble = true;  // Lambda and the description: of class double
  bool sparse = false;
  std::vector<std::int64_t> extents;
  const void* values = nullptr;
};

// A call's arguments. inputs and outputs are the counts of a host's call;
// a road without them keeps 3 and 1.
struct CallArguments {
  int inputs = 3;
  int outputs = 1;
  std::optional<PixelKind> imageKind;  // none: of a class no build takes
  ArrayArgument image, lambda, description;
  // Per-arc weights (Problem::arcWeights) for the roads that offer them:
  // none while values is nullptr. Extents rows, cols[, slices], columns.
  ArrayArgument arcWeights;
};

struct Admission {
  Problem problem;  // complete when refusal is empty; pixels and map point into the call's arrays
  std::optional<Refusal> refusal;
};

// The call's arguments for the build of pixel kind kind and Lambda kind
// lambdaMap. Looks at nothing beyond the first rule broken, so a road may
// leave the later arguments empty when an earlier one is refused; writes the
// notices and the neighbourhood line to console.
Admission admit(PixelKind kind, bool lambdaMap, const CallArguments& call,
                const ConsoleSink& console);

// The image rules alone (dimension count, extents, pixel limit) for a road
// that must know before it copies or converts the pixels: a shape, no data.
std::optional<Refusal> refuseImageShape(const std::vector<std::int64_t>& extents);

// What solve() checks of a Problem before it allocates: the extents, the
// pixel limit, the columns and the per-arc weights' values. nullptr, or the
// plug-ins' message (for the weights, the front door's).
const char* unsolvable(const Problem& problem);

}  // namespace larch
