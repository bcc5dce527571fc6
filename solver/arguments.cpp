/*
 * Turns a call's raw arguments into a Problem, or into the first broken rule with its message. The
 * helpers each judge one argument and return an empty optional when it passes, writing what they
 * learned into the shared Problem as they go. Their order matters: the Lambda map is measured
 * against the image's extents, the description against the slice count, and the arc weights
 * against the columns read from the description. Pixels, map and weights are stored as pointers,
 * so the caller's arrays must outlive the Problem.
 */
#include "solver/arguments.h"

#include "network/bounds.h"
#include "network/description.h"

namespace larch {

namespace {

Refusal refusal(Argument argument, Rule rule, const char* message) {
  return Refusal{argument, rule, message};
}

// The image's rules after its class and storage: 2 or 3 dimensions, the
// extents, the pixel limit.
std::optional<Refusal> imageShapeRefusal(const std::vector<std::int64_t>& extents) {
  // The dimension count is settled first because extents[0] and extents[1] are read right after
  // it.
  const std::size_t dimensions = extents.size();
  if (dimensions < 2 || dimensions > 3)
    return refusal(Argument::image, Rule::dimensions,
                   "The 1st input arguement (input image) must be either two or three dimensional.");
  const std::int64_t rows = extents[0], cols = extents[1];
  const std::int64_t slices = dimensions == 3 ? extents[2] : 1;
  if (const char* message = checkExtents(rows, cols, slices)) {
    // checkExtents returns one message for several rules, so the family is worked out again here.
    // A refused 1 x 50 shape fails cols or rows > 1 and is filed under Rule::extents; a refused
    // shape with both above 1 and at least one slice can only be too large.
    const bool countable = rows > 1 && cols > 1 && slices >= 1;  // then only the limit is left
    return refusal(Argument::image, countable ? Rule::pixelLimit : Rule::extents, message);
  }
  return std::nullopt;
}

// An array has no first element when an extent is zero or negative, as in 0 x 3, or when there are
// no extents at all.
bool empty(const std::vector<std::int64_t>& extents) {
  for (std::int64_t extent : extents)
    if (extent <= 0) return true;
  return extents.empty();
}

// Reads the first element and ignores the rest, so a 2 x 3 double array passes on its first value.
// The emptiness test has to precede the dereference.
std::optional<Refusal> scalarLambda(const ArrayArgument& lambda, Problem& problem) {
  if (!lambda.isDouble)
    return refusal(Argument::lambda, Rule::type,
                   "The 2nd input arguement (Lambda) must be a double scalar.");
  if (empty(lambda.extents))
    return refusal(Argument::lambda, Rule::empty, "The 2nd input arguement (Lambda) cannot be empty.");
  problem.lambda = *static_cast<const double*>(lambda.values);
  if (const char* message = checkScalarLambda(problem.lambda))
    return refusal(Argument::lambda, Rule::value, message);
  return std::nullopt;
}

// Needs problem's rows, cols and slices already set, since pixelCount() gives the number of map
// values to read. The extents are matched before that, which keeps the range check inside the map.
std::optional<Refusal> lambdaMap(const ArrayArgument& map, const std::vector<std::int64_t>& image,
                                 Problem& problem) {
  if (!map.isDouble)
    return refusal(Argument::lambda, Rule::type,
                   "The 2nd input arguement (Lambda) must be a double matrix.");
  if (map.sparse)
    return refusal(Argument::lambda, Rule::storage, "The 2nd input arguement (Lambda) cannot be sparse.");
  bool same = map.extents.size() == image.size();
  // Testing same first keeps the index in bounds: a 5x4 map for a 5x4x3 image differs in length,
  // so the loop never starts.
  for (std::size_t d = 0; same && d < image.size(); ++d) same = map.extents[d] == image[d];
  if (!same)
    return refusal(Argument::lambda, Rule::extents,
                   "The 1st and 2nd input arguements must have the same dimension.");
  problem.lambdaMap = static_cast<const double*>(map.values);
  // Too large a value is known before any work, like a scalar Lambda out of
  // range; negative and non-finite values stay run-time errors of the seeding.
  if (const char* message = checkLambdaMapRange(problem.lambdaMap, problem.pixelCount()))
    return refusal(Argument::lambda, Rule::value, message);
  return std::nullopt;
}

// Fills problem's columns, which arcWeights counts later, and needs problem.slices set. The
// neighbour line is shown between the shape check and the reading of the columns, so a call
// refused for a bad column has already printed it.
std::optional<Refusal> description(const ArrayArgument& matrix, Problem& problem,
                                   const ConsoleSink& console) {
  if (!matrix.isDouble)
    return refusal(Argument::description, Rule::type,
                   "The 3rd input arguement (neighborhood description) must be a double maxtrix.");
  if (matrix.sparse)
    return refusal(Argument::description, Rule::storage,
                   "The 3rd input arguement (neighborhood description) cannot be sparse.");
  if (matrix.extents.size() != 2)
    return refusal(Argument::description, Rule::dimensions,
                   "The 3rd input arguement (neighborhood description) must be two dimensional.");
  const std::int64_t rows = matrix.extents[0], columns = matrix.extents[1];
  // Negative extents must go before the casts below: as std::size_t, -1 would become a huge count.
  if (rows < 0 || columns < 0)
    return refusal(Argument::description, Rule::dimensions,
                   "The 3rd input arguement (neighborhood description) must be two dimensional.");
  if (const char* message = checkDescriptionShape(problem.slices, static_cast<std::size_t>(rows),
                                                  static_cast<std::size_t>(columns)))
    return refusal(Argument::description, Rule::shape, message);
  show(console, neighboursText(static_cast<std::size_t>(columns)));
  if (const char* message =
          readColumns(static_cast<const double*>(matrix.values), static_cast<std::int32_t>(rows),
                      static_cast<std::int32_t>(columns), problem))
    return refusal(Argument::description, Rule::columns, message);
  return std::nullopt;
}

std::optional<Refusal> arcWeights(const ArrayArgument& weights,
                                  const std::vector<std::int64_t>& image, Problem& problem) {
  if (!weights.isDouble)
    return refusal(Argument::arcWeights, Rule::type, "The arc weights must be of class double.");
  // For a 5x4 image and 8 columns the weights must be 5x4x8; for a 5x4x3 image, 5x4x3x8.
  std::vector<std::int64_t> expected = image;
  expected.push_back(static_cast<std::int64_t>(problem.columns.size()));
  if (weights.sparse || weights.extents != expected)
    return refusal(Argument::arcWeights, Rule::extents,
                   "The arc weights must have the image's extents and then one more, the number "
                   "of columns of the neighborhood description.");
  // Set before the check, because checkArcWeights gets nothing but the Problem.
  problem.arcWeights = static_cast<const double*>(weights.values);
  if (const char* message = checkArcWeights(problem))
    return refusal(Argument::arcWeights, Rule::value, message);
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> refuseImageShape(const std::vector<std::int64_t>& extents) {
  return imageShapeRefusal(extents);
}

// Both references alias the returned admission, so a return after a refusal hands back whatever
// part of the Problem was filled until then.
Admission admit(PixelKind kind, bool map, const CallArguments& call, const ConsoleSink& console) {
  Admission admission;
  Problem& problem = admission.problem;
  std::optional<Refusal>& refused = admission.refusal;
  if (call.inputs != 3) {
    show(console, inputCountNotice());
    refused = refusal(Argument::inputs, Rule::count, "The number of input arguements is incorrect.");
    return admission;
  }
  if (call.outputs != 1) {
    refused = refusal(Argument::outputs, Rule::count, "This function requires 1 output arguement.");
    return admission;
  }
  // An empty imageKind compares unequal to any kind, so a class without a build is refused here as
  // well.
  if (call.imageKind != kind) {
    show(console, imageClassNotice(withBuild(kind, map, [](auto b) { return decltype(b)::className; })));
    refused = refusal(Argument::image, Rule::type, "The 1st input arguement has wrong type.");
    return admission;
  }
  if (call.image.sparse) {
    refused = refusal(Argument::image, Rule::storage, "The input matrix cannot be sparse.");
    return admission;
  }
  const std::vector<std::int64_t>& extents = call.image.extents;
  // The assignment doubles as the test: an optional holding a refusal converts to true. Passing it
  // guarantees two or three extents within the limits, which the indexing and the narrowing below
  // rely on.
  if ((refused = imageShapeRefusal(extents))) return admission;
  problem.pixels = call.image.values;
  problem.rows = static_cast<std::int32_t>(extents[0]);
  problem.cols = static_cast<std::int32_t>(extents[1]);
  problem.slices = extents.size() == 3 ? static_cast<std::int32_t>(extents[2]) : 1;

  if ((refused = map ? lambdaMap(call.lambda, extents, problem) : scalarLambda(call.lambda, problem)))
    return admission;
  if ((refused = description(call.description, problem, console))) return admission;
  // A null values pointer means no weights were given, and their class and extents are then not
  // looked at.
  if (call.arcWeights.values && (refused = arcWeights(call.arcWeights, extents, problem)))
    return admission;
  // Comes last because the tolerance is computed from the filled Problem.
  problem.eps = flowTolerance(problem);
  return admission;
}

// Stops at the first message, so the columns and weights are examined only once the extents have
// passed.
const char* unsolvable(const Problem& problem) {
  if (const char* message = checkExtents(problem.rows, problem.cols, problem.slices)) return message;
  if (const char* message = checkColumns(problem)) return message;
  return checkArcWeights(problem);
}

}  // namespace larch
