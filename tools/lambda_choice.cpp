#include "tools/lambda_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "lambda/choose.h"

namespace larch::tool {
namespace {

// The channel's levels in the solver's order (the image row fastest, then
// the column, then the page), as solvePlane hands them to the solver.
template <class B>
std::vector<typename B::Pixel> solverPixels(const GreyVolume& v, const std::uint16_t* plane) {
  std::vector<typename B::Pixel> pixels(v.pixelCount());
  const auto [low, high] = std::minmax_element(plane, plane + pixels.size());
  std::size_t k = 0;
  for (int z = 0; z < v.pages; ++z)
    for (int y = 0; y < v.height; ++y)
      for (int x = 0; x < v.width; ++x, ++k) {
        const std::size_t h = y + std::size_t(v.height) * (x + std::size_t(v.width) * z);
        if constexpr (B::kind == PixelKind::logical)
          pixels[h] = plane[k] == *high && *high != *low;
        else
          pixels[h] = static_cast<typename B::Pixel>(plane[k]);
      }
  return pixels;
}

template <class B>
LambdaChoice choose(const GreyVolume& volume, const std::uint16_t* plane, double sigma,
                    Problem problem) {
  const std::vector<typename B::Pixel> pixels = solverPixels<B>(volume, plane);
  problem.pixels = pixels.data();
  return chooseLambda<B>(problem, sigma, {});
}

// Levels to one unit of intensity as scikit-image's img_as_float scales them.
double levelsPerUnit(const GreyVolume& volume, bool logical, double step) {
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
      return 1 / step;
  }
  return 1;
}

}  // namespace

const char* lambdaRequestProblem(double value) {
  if (std::isnan(value)) return "not a number";
  if (!(value > 0)) return "must be greater than 0";
  if (!std::isfinite(value)) return "must be finite";
  return nullptr;
}

void chooseChannelLambda(const LambdaRequest& request, const GreyVolume& volume,
                         const ChannelLevels& levels, bool logical, Problem& problem,
                         const std::string& name, bool quiet) {
  if (request.kind == LambdaRequest::given) return;
  const std::string channel =
      levels.channel > 0 ? " channel " + std::to_string(levels.channel) : std::string();
  const double step = levels.step;
  if (request.kind == LambdaRequest::weight) {
    const double perUnit = levelsPerUnit(volume, logical, step);
    problem.lambda = lambdaFromWeight(request.value, perUnit);
    if (!quiet)
      std::fprintf(stderr, "larch: %s%s: Lambda %.6g from --weight %g (%.6g levels to 1)\n",
                   name.c_str(), channel.c_str(), problem.lambda / step, request.value, perUnit);
  } else {
    const double sigma = request.kind == LambdaRequest::sigma ? request.value / step : 0;
    const PixelKind kind = logical ? PixelKind::logical
                           : volume.type == SampleType::u8 || volume.type == SampleType::s8
                               ? PixelKind::u8
                               : PixelKind::u16;
    const LambdaChoice choice = withBuild(kind, false, [&](auto build) {
      return choose<decltype(build)>(volume, levels.plane, sigma, problem);
    });
    problem.lambda = choice.lambda;
    if (!quiet)
      std::fprintf(stderr, "larch: %s%s: noise sigma %.6g%s (%s), Lambda %.6g (%s)\n", name.c_str(),
                   channel.c_str(), choice.sigma * step,
                   volume.type == SampleType::f32 ? "" : " grey levels",
                   request.kind == LambdaRequest::sigma ? "given" : "estimated",
                   choice.lambda / step, choice.method);
  }
}

}  // namespace larch::tool
