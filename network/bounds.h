// The range of Lambda and of the arc weights the solver computes exactly.
//
// Why these bounds. A level is at most 65535 and a threshold t lies in
// 0.5 .. 65534.5, so |f - t| < 2^16 and |t_p - t_q| < 2^16 for a pixel's
// level f and any two thresholds of the tree. A pixel's supply
// 2 Lambda (f - t) is formed as f * 2 Lambda - 2 Lambda * t, each product below
// 2^17 Lambda; a level split adds (t_p - t_q) * 2 Lambda, below 2^17 Lambda, to
// an excess. A pixel has at most 32 arcs, and a push keeps the residual
// capacities of an arc and its reverse summing to their two weights, so the
// flow into a pixel stays below 64 W (W the largest weight) and no residual
// capacity exceeds 2 W. Every excess therefore stays below 2^17 Lambda + 64 W,
// every sum formed on the way below 2^18 Lambda + 66 W. With Lambda and W at
// most 1e300 that is under 2.7e305, a factor of over 600 below the largest
// double, which leaves rounding room; larger values overflow to infinity and
// then to not-a-number, and the cut read from them is garbage.
//
// The flow tolerance (flowTolerance in network/problem.h) is a hundredth of
// the smallest positive weight, scalar Lambda or map value, at most 1e-5. From
// 1e-300 up such a value gives a normal double (at least 1e-302) with full
// precision; a Lambda below about 1e-322 would round the tolerance to zero and
// cut every tie the wrong way, hence the lower bound of a scalar Lambda. A
// zero map value is fine and only the top bound applies to a map; negative
// and non-finite map values are refused while the network is seeded (a
// run-time error), as they always were.
//
// Weights have no lower bound: the tolerance follows them down to 1e-300, and
// a capacity at or below it (so any weight at or below 1e-302) counts as
// absent, which is the tolerance's meaning.
#pragma once

#include <cmath>
#include <cstdint>

namespace larch {

constexpr double kMinLambda = 1e-300;  // smallest scalar Lambda
constexpr double kMaxLambda = 1e300;   // largest scalar Lambda or Lambda map value
constexpr double kMaxWeight = 1e300;   // largest weight of a description column

// A scalar Lambda: nullptr when it lies in kMinLambda .. kMaxLambda, else the
// plug-ins' message naming the range (also for NaN, zero and negative values,
// which the plug-ins refuse with their own messages first).
inline const char* checkLambdaRange(double lambda) {
  if (lambda >= kMinLambda && lambda <= kMaxLambda) return nullptr;
  return "The 2nd input arguement (Lambda) must lie between 1e-300 and 1e+300.";
}

// The rules for a scalar Lambda in the plug-ins' order: positive, finite, in
// range. nullptr, or the message of the first one broken.
inline const char* checkScalarLambda(double lambda) {
  if (lambda <= 0) return "The 2nd input arguement (Lambda) must be strictly positive.";
  if (!std::isfinite(lambda)) return "The 2nd input arguement (Lambda) must be finite.";
  return checkLambdaRange(lambda);
}

// The most pixels an image may have: nodeCount (pixels + 2) + 1 records must
// be countable in 32 bits.
constexpr std::int64_t kMaxPixels = 2147483644;

// The pixel limit alone, for extents already known to be at least 1: nullptr,
// or its message. The product is not formed beyond the limit, so extents of
// any size are judged rightly.
inline const char* checkPixelLimit(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  if (rows > kMaxPixels || cols > kMaxPixels / rows || slices > kMaxPixels / (rows * cols))
    return "The input image has too many pixels (at most 2147483644).";
  return nullptr;
}

// The rules for the extents of an image, in the plug-ins' order: nullptr, or
// the message of the first one broken.
inline const char* checkExtents(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  if (rows <= 1 || cols <= 1) return "The 1st and 2nd dimensions of input image must be at least 2.";
  if (slices < 1) return "The 3rd dimension of input image must be at least 1.";
  return checkPixelLimit(rows, cols, slices);
}

// A Lambda map of count values: nullptr, or the message naming the range when
// a finite value exceeds kMaxLambda. Negative and non-finite values are not
// looked at here: they are run-time errors of the seeding ("Found negative
// Lambda value", "Found non-finite Lambda value").
inline const char* checkLambdaMapRange(const double* values, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k)
    if (std::isfinite(values[k]) && values[k] > kMaxLambda)
      return "The 2nd input arguement (Lambda) must hold values between 0 and 1e+300.";
  return nullptr;
}

// A weight already known to be finite and non-negative: nullptr, or the
// message naming the range when it exceeds kMaxWeight.
inline const char* checkWeightRange(double weight) {
  if (weight <= kMaxWeight) return nullptr;
  return "Row 2 of the 3rd input arguement must use values between 0 and 1e+300.";
}

}  // namespace larch
