/*
 * Turns the user's request for a Lambda into the number the solver runs with, one channel at a
 * time, and returns a line of text that reports it. A request arrives as a feature size, a weight,
 * a noise deviation or a wish for an automatic choice, and each takes its own branch to
 * problem.lambda. Requests that cannot give a usable Lambda end in a ToolError marked kUsage.
 */
#include "tools/lambda_choice.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "lambda/choose.h"
#include "network/bounds.h"
#include "tools/denoise.h"

namespace larch::tool {
namespace {

// Levels to one unit of intensity as scikit-image's img_as_float scales them.
double levelsPerUnit(const Raster& volume, bool logical, double step) {
  // Tested before the sample type, so a logical volume counts one level to the unit whatever type
  // stores it.
  if (logical) return 1;
  switch (volume.type) {
    case SampleType::u8:
      return 255;
    case SampleType::u16:
      return 65535;
    case SampleType::s8:
      return 127;
    case SampleType::s16:
      return 32767;
    case SampleType::f32:
      // Float samples lie on a grid of this step: a step of 0.001 makes 1000 levels to the unit.
      return 1 / step;
  }
  return 1;
}

}  // namespace

namespace {

// printf into a string of whatever length the (escaped) file name needs.
std::string formatted(const char* format, ...) {
  std::va_list args, again;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs a copy taken beforehand.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

const char* lambdaRequestProblem(double value) {
  // NaN goes first because it would also fail the next test and get the wrong message.
  if (std::isnan(value)) return "not a number";
  if (!(value > 0)) return "must be greater than 0";
  if (!std::isfinite(value)) return "must be finite";
  return nullptr;
}

// Stores the result in problem.lambda and returns the report, newline included; a given Lambda
// leaves problem untouched and returns an empty string.
std::string chooseChannelLambda(const LambdaRequest& request, const Raster& volume,
                                const ChannelLevels& levels, bool logical, Problem& problem,
                                const Options& options, const std::string& name,
                                JobProgress* progress) {
  if (request.kind == LambdaRequest::given) return "";
  std::string line;
  const std::string channel =
      levels.channel > 0 ? " channel " + std::to_string(levels.channel) : std::string();
  const double step = levels.step;
  if (request.kind == LambdaRequest::feature) {
    // Both terms of TV-L1 scale with a float grid's step alike: its Lambda is
    // the solver's as it stands.
    const std::string problemText = featureSizeProblem(problem, request.value, "--feature-size");
    if (!problemText.empty()) throw ToolError(kUsage, name + ": " + problemText);
    problem.lambda = featureLambda(problem, request.value);
    line = formatted("larch: %s%s: Lambda %.6g from --feature-size %g\n", name.c_str(),
                     channel.c_str(), problem.lambda, request.value);
  } else if (request.kind == LambdaRequest::weight) {
    const double perUnit = levelsPerUnit(volume, logical, step);
    problem.lambda = lambdaForWeight(request.value, perUnit, problem);
    line = formatted("larch: %s%s: Lambda %.6g from --weight %g (%.6g levels to 1)\n", name.c_str(),
                     channel.c_str(), problem.lambda / step, request.value, perUnit);
  } else {
    // The solver counts in grid steps, so --sigma 0.02 at a step of 0.001 becomes 20; 0 stands for
    // a deviation still to be estimated.
    const double sigma = request.kind == LambdaRequest::sigma ? request.value / step : 0;
    // The rule's Lambda vanishes without a weighted arc and falls below the
    // solver's range for a deviation large enough; either way the solve would
    // run on a Lambda no caller gave.
    const PixelKind kind = logical ? PixelKind::logical
                           : volume.type == SampleType::u8 || volume.type == SampleType::s8
                               ? PixelKind::u8
                               : PixelKind::u16;
    // Probes with a deviation of 1, so the test also works when sigma is 0.
    if (!(leastCandidateLambda(problem, 1.0, kind) > 0))
      throw ToolError(kUsage, name + ": --lambda auto needs a neighbourhood with an arc of "
                                     "positive weight; give --lambda for this one");
    if (sigma > 0 && checkLambdaRange(leastCandidateLambda(problem, sigma, kind))) {
      char text[200];
      std::snprintf(text, sizeof text,
                    ": --sigma %g is too large for this image: the Lambda chosen from it would "
                    "lie below %g (as the solver takes it)",
                    request.value, kMinLambda);
      // The name is joined outside the fixed buffer, so a long one is not cut off.
      throw ToolError(kUsage, name + text);
    }
    const LambdaChoice choice = withBuild(kind, false, [&](auto build) {
      return chooseLambda<decltype(build)>(problem, sigma, options, kSurePixels, progress);
    });
    problem.lambda = choice.lambda;
    // Back to the file's own scale: sigma is multiplied by the step and Lambda divided by it.
    line = formatted("larch: %s%s: noise sigma %.6g%s (%s), Lambda %.6g (%s)\n", name.c_str(),
                     channel.c_str(), choice.sigma * step,
                     volume.type == SampleType::f32 ? "" : " grey levels",
                     request.kind == LambdaRequest::sigma ? "given" : "estimated", choice.lambda / step,
                     choice.method);
  }
  return line;
}

}  // namespace larch::tool
