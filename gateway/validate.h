// Argument validation and the neighbourhood table.
#pragma once

#include <cmath>
#include <cstdint>

#include "host/mex_api.h"
#include "network/bounds.h"
#include "network/description.h"
#include "network/builds.h"
#include "solver/solve.h"

namespace larch {

// An argument error. It is thrown, not reported, so that the gateway can make
// the host's error call outside its failure handlers: a host whose error call
// itself throws (GNU Octave's derives from std::runtime_error) would otherwise
// see it swallowed by the handler for standard exceptions.
struct ArgumentError {
  const char* message;  // a string literal
};

[[noreturn]] inline void argumentError(const char* message) { throw ArgumentError{message}; }

// Tests the three arguments and the output count and records the image,
// Lambda, the flow tolerance and the description's columns in problem. Yields
// the image's dimension count and extents. A failed test throws ArgumentError.
template <class B>
void validateArgs(int nlhs, mxArray* /*plhs*/[], int nrhs, const mxArray* prhs[],
                  Problem& problem, std::int32_t& ndims, const int*& dims) {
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
  problem.pixels = mxGetData(image);
  ndims = mxGetNumberOfDimensions_700(image);
  if (ndims > 3)
    argumentError("The 1st input arguement (input image) must be either two or three dimensional.");
  dims = mxGetDimensions_700(image);
  problem.rows = dims[0];
  problem.cols = dims[1];
  problem.slices = ndims == 3 ? dims[2] : 1;
  if (const char* message = checkExtents(problem.rows, problem.cols, problem.slices))
    argumentError(message);

  const mxArray* const lambda = prhs[1];
  if constexpr (!B::lambdaMap) {
    if (!mxIsDouble(lambda)) argumentError("The 2nd input arguement (Lambda) must be a double scalar.");
    if (mxGetM(lambda) == 0 || mxGetN(lambda) == 0)
      argumentError("The 2nd input arguement (Lambda) cannot be empty.");
    problem.lambda = mxGetScalar(lambda);
    if (const char* message = checkScalarLambda(problem.lambda)) argumentError(message);
    problem.eps = scalarEps(problem.lambda);
  } else {
    if (!mxIsDouble(lambda)) argumentError("The 2nd input arguement (Lambda) must be a double matrix.");
    if (mxIsSparse(lambda)) argumentError("The 2nd input arguement (Lambda) cannot be sparse.");
    if (mxGetNumberOfDimensions_700(lambda) != ndims)
      argumentError("The 1st and 2nd input arguements must have the same dimension.");
    const int* const lambdaDims = mxGetDimensions_700(lambda);
    for (std::int32_t d = 0; d < (ndims == 3 ? 3 : 2); ++d)
      if (lambdaDims[d] != dims[d])
        argumentError("The 1st and 2nd input arguements must have the same dimension.");
    problem.lambdaMap = static_cast<const double*>(mxGetData(lambda));
    // Too large a map value is known before any work, like a scalar Lambda out
    // of range; negative and non-finite values stay run-time errors of the
    // seeding.
    if (const char* message = checkLambdaMapRange(problem.lambdaMap, problem.pixelCount()))
      argumentError(message);
    problem.eps = kMapEps;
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
  if (const char* message = checkDescriptionShape(problem.slices, descriptionRows, columns))
    argumentError(message);
  mexPrintf("Each node is connected to %d neighbors.\n", static_cast<int>(columns));
  if (const char* message =
          readColumns(static_cast<const double*>(mxGetData(description)),
                      static_cast<std::int32_t>(descriptionRows), static_cast<std::int32_t>(columns),
                      problem))
    argumentError(message);
}

}  // namespace larch
