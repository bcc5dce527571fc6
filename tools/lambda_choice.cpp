#include "tools/lambda_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lambda/choose.h"
#include "tools/denoise.h"

namespace larch::tool {
namespace {

// The volume's pixels in the solver's order (the image row fastest, then the
// column, then the page), as solvePlane hands them to the solver.
template <class B>
std::vector<typename B::Pixel> solverPixels(const GreyVolume& v) {
  std::vector<typename B::Pixel> pixels(v.pixelCount());
  std::uint16_t low = v.samples[0], high = v.samples[0];
  for (std::size_t k = 0; k < pixels.size(); ++k)
    low = std::min(low, v.samples[k]), high = std::max(high, v.samples[k]);
  std::size_t k = 0;
  for (int z = 0; z < v.pages; ++z)
    for (int y = 0; y < v.height; ++y)
      for (int x = 0; x < v.width; ++x, ++k) {
        const std::size_t h = y + std::size_t(v.height) * (x + std::size_t(v.width) * z);
        if constexpr (B::kind == PixelKind::logical)
          pixels[h] = v.samples[k] == high && high != low;
        else
          pixels[h] = static_cast<typename B::Pixel>(v.samples[k]);
      }
  return pixels;
}

template <class B>
LambdaChoice choose(const LambdaRequest& request, const GreyVolume& volume, Problem problem) {
  const std::vector<typename B::Pixel> pixels = solverPixels<B>(volume);
  problem.pixels = pixels.data();
  return chooseLambda<B>(problem, request.kind == LambdaRequest::sigma ? request.value : 0, {});
}

}  // namespace

const char* lambdaRequestProblem(double value) {
  if (std::isnan(value)) return "not a number";
  if (!(value > 0)) return "must be greater than 0";
  if (!std::isfinite(value)) return "must be finite";
  return nullptr;
}

void chooseFileLambda(const LambdaRequest& request, const GreyVolume& volume, bool logical,
                      Problem& problem, const std::string& name, bool quiet) {
  const PixelKind kind = logical            ? PixelKind::logical
                         : volume.bits == 8 ? PixelKind::u8
                                            : PixelKind::u16;
  if (request.kind == LambdaRequest::given) return;
  if (volume.samples.size() != volume.pixelCount() || (volume.bits != 8 && volume.bits != 16))
    throw ToolError(kBadInput,
                    name + ": Lambda is chosen for 8- and 16-bit grey images only; give --lambda");
  if (request.kind == LambdaRequest::weight) {
    problem.lambda = lambdaFromWeight(request.value, levelsPerUnit(kind));
    if (!quiet)
      std::fprintf(stderr, "larch: %s: Lambda %.6g from --weight %g (%g levels to 1)\n",
                   name.c_str(), problem.lambda, request.value, levelsPerUnit(kind));
  } else {
    const LambdaChoice choice =
        kind == PixelKind::logical ? choose<BinBuild>(request, volume, problem)
        : kind == PixelKind::u8    ? choose<U8Build>(request, volume, problem)
                                   : choose<U16Build>(request, volume, problem);
    problem.lambda = choice.lambda;
    if (!quiet)
      std::fprintf(stderr, "larch: %s: noise sigma %.6g grey levels (%s), Lambda %.6g (%s)\n",
                   name.c_str(), choice.sigma,
                   request.kind == LambdaRequest::sigma ? "given" : "estimated", choice.lambda,
                   choice.method);
  }
  problem.eps = scalarEps(problem.lambda);
}

}  // namespace larch::tool
