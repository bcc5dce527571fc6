// Argument validation and the neighbourhood table.
#pragma once

#include <cmath>
#include <cstdint>

#include "gateway/alloc.h"
#include "host/mex_api.h"
#include "network/run_state.h"
#include "plugins/builds.h"

namespace larch {

// An argument error. It is thrown, not reported, so that the gateway can make
// the host's error call outside its failure handlers: a host whose error call
// itself throws (GNU Octave's derives from std::runtime_error) would otherwise
// see it swallowed by the handler for standard exceptions.
struct ArgumentError {
  const char* message;  // a string literal
};

[[noreturn]] inline void argumentError(const char* message) { throw ArgumentError{message}; }

namespace detail {

// Truncated towards zero to a 32-bit signed integer and back, the value is
// unchanged: false for NaN, infinities, fractions and anything out of range.
inline bool isWholeInt32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  return static_cast<double>(static_cast<std::int32_t>(value)) == value;
}

// The pairing of reverse arcs needs every column's negation among the columns,
// no column more than twice and at most one zero column; and every count of
// the network must fit its 32-bit field.
void checkNeighbourhood();

}  // namespace detail

// Tests the three arguments and the output count, records the image, Lambda
// and the description in the run state and parses the description into
// out_edges. Yields the image's dimension count and extents. A failed test
// throws ArgumentError (after releasing out_edges, when it exists).
template <class B>
void validateArgs(int nlhs, mxArray* /*plhs*/[], int nrhs, const mxArray* prhs[],
                  std::int32_t& ndims, const int*& dims) {
  if (nrhs != 3) {
    mexPrintf("This function requires %d input arguements.", 3);
    argumentError("The number of input arguements is incorrect.");
  }
  if (nlhs != 1) argumentError("This function requires 1 output arguement.");

  const mxArray* const image = prhs[0];
  if (!mxIsClass(image, B::className)) {
    mexPrintf("Input shoud be of type: %s\n", B::className);
    argumentError("The 1st input arguement has wrong type.");
  }
  if (mxIsSparse(image)) argumentError("The input matrix cannot be sparse.");
  run.imageData = mxGetData(image);
  ndims = mxGetNumberOfDimensions_700(image);
  if (ndims > 3)
    argumentError("The 1st input arguement (input image) must be either two or three dimensional.");
  dims = mxGetDimensions_700(image);
  run.rows = dims[0];
  run.cols = dims[1];
  run.slices = ndims == 3 ? dims[2] : 1;
  if (run.rows <= 1 || run.cols <= 1)
    argumentError("The 1st and 2nd dimensions of input image must be at least 2.");
  if (run.slices < 1) argumentError("The 3rd dimension of input image must be at least 1.");
  // nodeCount + 1 records must be countable in 32 bits.
  const std::int64_t pixels = static_cast<std::int64_t>(run.slices) * run.cols * run.rows;
  if (pixels > 2147483644)
    argumentError("The input image has too many pixels (at most 2147483644).");
  run.arcCount = 0;
  run.nodeCount = static_cast<std::int32_t>(pixels) + 2;

  const mxArray* const lambda = prhs[1];
  if constexpr (!B::lambdaMap) {
    if (!mxIsDouble(lambda)) argumentError("The 2nd input arguement (Lambda) must be a double scalar.");
    if (mxGetM(lambda) == 0 || mxGetN(lambda) == 0)
      argumentError("The 2nd input arguement (Lambda) cannot be empty.");
    run.Lambda = mxGetScalar(lambda);
    run.twoLambda = 2 * run.Lambda;
    if (run.Lambda <= 0) argumentError("The 2nd input arguement (Lambda) must be strictly positive.");
    if (!std::isfinite(run.Lambda)) argumentError("The 2nd input arguement (Lambda) must be finite.");
    run.eps = 0.01 * run.Lambda > 1e-5 ? 1e-5 : 0.01 * run.Lambda;
  } else {
    if (!mxIsDouble(lambda)) argumentError("The 2nd input arguement (Lambda) must be a double matrix.");
    if (mxIsSparse(lambda)) argumentError("The 2nd input arguement (Lambda) cannot be sparse.");
    if (mxGetNumberOfDimensions_700(lambda) != ndims)
      argumentError("The 1st and 2nd input arguements must have the same dimension.");
    const int* const lambdaDims = mxGetDimensions_700(lambda);
    for (std::int32_t d = 0; d < (ndims == 3 ? 3 : 2); ++d)
      if (lambdaDims[d] != dims[d])
        argumentError("The 1st and 2nd input arguements must have the same dimension.");
    run.lambdaMap = static_cast<const double*>(mxGetData(lambda));
    run.eps = 1e-5;
  }

  const mxArray* const description = prhs[2];
  if (!mxIsDouble(description))
    argumentError("The 3rd input arguement (neighborhood description) must be a double maxtrix.");
  if (mxIsSparse(description))
    argumentError("The 3rd input arguement (neighborhood description) cannot be sparse.");
  if (mxGetNumberOfDimensions_700(description) != 2)
    argumentError("The 3rd input arguement (neighborhood description) must be two dimensional.");
  const std::size_t columns = mxGetN(description);
  const std::size_t descriptionRows = mxGetM(description);
  if (run.slices == 1 && descriptionRows != 4)
    argumentError("The 3rd input arguement (neighborhood description) must have 4 rows for 2D images.");
  if (run.slices > 1 && descriptionRows != 5)
    argumentError("The 3rd input arguement (neighborhood description) must have 5 rows for 3D images.");
  if (columns > 32)
    argumentError("At most 32 out-going arcs are allowed for each pixel (can be extended later)!");
  run.edgeCount = static_cast<std::int32_t>(columns);
  run.nbhdRows = static_cast<std::int32_t>(descriptionRows);
  mexPrintf("Each node is connected to %d neighbors.\n", run.edgeCount);
  run.nbhd = static_cast<const double*>(mxGetData(description));

  guardedAlloc(run.out_edges, "out_edges", run.edgeCount, false);
  const bool volume = run.slices != 1;
  for (std::int32_t k = 0; k < run.edgeCount; ++k) {
    const double* const column = run.nbhd + static_cast<std::int64_t>(k) * run.nbhdRows;
    if (column[0] != 1.0) {
      releaseAll();
      argumentError("Only type 1 (out-going) arcs are allowed in the neighborhood specification.");
    }
    if (!volume && !(detail::isWholeInt32(column[2]) && detail::isWholeInt32(column[3]))) {
      releaseAll();
      argumentError("Rows 3 and 4 of the 3rd input arguement must use integer values.");
    }
    if (volume && !(detail::isWholeInt32(column[2]) && detail::isWholeInt32(column[3]) &&
                    detail::isWholeInt32(column[4]))) {
      releaseAll();
      argumentError("Rows 3, 4, and 5 of the 3rd input arguement must use integer values.");
    }
    if (!(column[1] >= 0) || !std::isfinite(column[1])) {
      releaseAll();
      argumentError("Row 2 of the 3rd input arguement must use non-negative finite values.");
    }
    // Formed in 64 bits: a column whose offset does not fit 32 bits leads
    // outside every image that passed the size test, so its value is never used.
    const std::int64_t d1 = static_cast<std::int32_t>(column[2]);
    const std::int64_t d2 = static_cast<std::int32_t>(column[3]);
    const std::int64_t d3 = volume ? static_cast<std::int32_t>(column[4]) : 0;
    const std::int64_t offset = d1 + (d2 + d3 * run.cols) * run.rows;
    run.out_edges[k].offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
    run.out_edges[k].weight = column[1];
  }
  detail::checkNeighbourhood();
}

}  // namespace larch
