// Lambda chosen per file by the tool: --lambda auto (or no --lambda), --sigma,
// --weight. The choice itself is the core's (lambda/choose.h); this is the
// tool's side: the request from the command line, the channel's units, the
// line that says what was chosen. The channel's levels are the solve's own
// copy in the solver's order, so the choice costs no copy of its own.
#pragma once

#include <cstdint>
#include <string>

#include "lambda/choose.h"
#include "solver/solve.h"
#include "tools/image_io.h"

namespace larch::tool {

struct LambdaRequest {
  enum Kind {
    given,      // --lambda L or --lambda-map: nothing to choose
    automatic,  // estimate the deviation, then chooseLambda
    sigma,      // chooseLambda with the deviation value (in the file's units)
    weight,     // scikit-image's weight value for intensities in [0, 1]
    feature,    // TV-L1: the radius value in pixels below which a disc goes
  };
  Kind kind = given;
  double value = 0;
};

// What --sigma and --weight accept: finite and > 0. Returns a message for
// anything else, nullptr for a good value.
const char* lambdaRequestProblem(double value);

// One channel to choose for: the levels' step in the file's units (1 for
// integer samples, the float grid's step for float ones), and its number
// among several (0: the only one).
struct ChannelLevels {
  double step = 1;
  int channel = 0;
};

// Sets problem.lambda (on the levels, as the solver takes them) for the
// request, which is not given, from problem's pixels (the channel's levels in
// the solver's order, as the build the channel is solved by takes them:
// logical for the 1-bit build, 8-bit samples for the 8-bit one, else 16-bit),
// extents and columns, SURE's candidates solved on options.threads. Returns
// the line that says what it chose, in the file's units ("" for a given
// Lambda), for the caller to print in channel order. Throws a ToolError
// (kUsage) when the rule has no Lambda the solver takes (no weighted arc, or
// --sigma too large), else what solve() throws.
std::string chooseChannelLambda(const LambdaRequest& request, const Raster& volume,
                                const ChannelLevels& levels, bool logical, Problem& problem,
                                const Options& options, const std::string& name,
                                JobProgress* progress = nullptr);

}  // namespace larch::tool
