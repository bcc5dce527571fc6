// Lambda chosen per file by the tool: --lambda auto (or no --lambda), --sigma,
// --weight. The choice itself is the core's (lambda/choose.h); this is the
// tool's side: the request from the command line, the file's pixels in the
// solver's order, the line that says what was chosen.
#pragma once

#include <cstdio>
#include <string>

#include "solver/solve.h"
#include "tools/image_io.h"

namespace larch::tool {

struct LambdaRequest {
  enum Kind {
    given,      // --lambda L or --lambda-map: nothing to choose
    automatic,  // estimate the deviation, then chooseLambda
    sigma,      // chooseLambda with the deviation value (grey levels of the file)
    weight,     // scikit-image's weight value for intensities in [0, 1]
  };
  Kind kind = given;
  double value = 0;
};

// What --sigma and --weight accept: finite and > 0. Returns a message for
// anything else, nullptr for a good value.
const char* lambdaRequestProblem(double value);

// Sets problem.lambda and problem.eps for the request (not given) from the
// file's volume (pixels in file order) and problem's extents and columns,
// for the solver build B; logical: the 1-bit build, which sees the higher of
// the two values as 1. Says what it chose on standard error unless quiet.
// Throws what solve() throws.
void chooseFileLambda(const LambdaRequest& request, const GreyVolume& volume, bool logical,
                      Problem& problem, const std::string& name, bool quiet);

}  // namespace larch::tool
