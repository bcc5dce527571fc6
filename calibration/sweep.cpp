// The calibration's solver driver: one noisy image, many Lambdas, in one
// process, without image files.
//
//   larch_sweep DEPTH ROWS COLS SLICES NBHD CLEAN NOISY SIGMA [LAMBDA...]
//
// DEPTH 8 or 16; CLEAN and NOISY raw pixels (native byte order, column-major:
// the first extent fastest); NBHD 4, 8, 6 or 26; SIGMA the deviation the noise
// was drawn with. Prints, one per line:
//   estimate S                 the estimated deviation
//   sweep L PSNR SURE          for every LAMBDA (SURE with the estimate)
//   auto S L METHOD PSNR SECONDS  the automatic choice from the estimate
//   given S L METHOD PSNR SECONDS the automatic choice from SIGMA
//   board S L METHOD PSNR SECONDS the automatic choice from the estimate with
//                              SURE on the board's whole squares, however large
//   solve L SECONDS            one solve at the automatic Lambda, for scale
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lambda/choose.h"
#include "lambda/noise.h"
#include "network/neighborhoods.h"
#include "solver/solve.h"

namespace {

template <class Pixel>
std::vector<Pixel> readRaw(const char* path, std::size_t count) {
  std::vector<Pixel> pixels(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(count * sizeof(Pixel)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu pixels from %s\n", count, path);
    std::exit(2);
  }
  return pixels;
}

template <class Pixel>
double psnr(const std::vector<Pixel>& a, const std::vector<Pixel>& b, double peak) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  return 10 * std::log10(peak * peak / (sum / double(a.size())));
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class B>
int run(int argc, char** argv, double peak) {
  using Pixel = typename B::Pixel;
  larch::Problem problem;
  problem.rows = std::atoi(argv[2]);
  problem.cols = std::atoi(argv[3]);
  problem.slices = std::atoi(argv[4]);
  const larch::Neighborhood n = larch::neighborhood(std::atoi(argv[5]));
  if (const char* message = larch::readDescription(n.values.data(), n.rows, n.columns, problem)) {
    std::fprintf(stderr, "%s\n", message);
    return 2;
  }
  const std::size_t count = std::size_t(problem.pixelCount());
  const std::vector<Pixel> clean = readRaw<Pixel>(argv[6], count);
  const std::vector<Pixel> noisy = readRaw<Pixel>(argv[7], count);
  const double sigma = std::atof(argv[8]);
  problem.pixels = noisy.data();
  larch::Options options;
  options.threads = 1;

  const double estimate =
      larch::estimateNoise(noisy.data(), problem.rows, problem.cols, problem.slices);
  std::printf("estimate %.6g\n", estimate);
  std::vector<Pixel> u(count);
  for (int k = 9; k < argc; ++k) {
    problem.lambda = std::atof(argv[k]);
    problem.eps = larch::flowTolerance(problem);
    larch::solve<B>(problem, u.data(), options);
    std::printf("sweep %.6g %.4f %.6g\n", problem.lambda, psnr(u, clean, peak),
                larch::sureRisk(problem, u.data(), estimate));
  }
  struct Way {
    const char* name;
    double sigma;
    std::int64_t samplePixels;
  };
  double chosen = 0;
  for (const Way& way : {Way{"auto", 0.0, larch::kSurePixels},
                         Way{"given", sigma, larch::kSurePixels}, Way{"board", 0.0, 0}}) {
    const double start = seconds();
    const larch::LambdaChoice choice =
        larch::chooseLambda<B>(problem, way.sigma, options, way.samplePixels);
    const double took = seconds() - start;
    problem.lambda = choice.lambda;
    problem.eps = larch::flowTolerance(problem);
    larch::solve<B>(problem, u.data(), options);
    std::printf("%s %.6g %.6g %s %.4f %.4f\n", way.name, choice.sigma, choice.lambda,
                choice.method, psnr(u, clean, peak), took);
    if (way.name == std::string("auto")) chosen = choice.lambda;
  }
  problem.lambda = chosen;
  problem.eps = larch::flowTolerance(problem);
  const double start = seconds();
  larch::solve<B>(problem, u.data(), options);
  std::printf("solve %.6g %.4f\n", chosen, seconds() - start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr,
                 "usage: larch_sweep DEPTH ROWS COLS SLICES NBHD CLEAN NOISY SIGMA [LAMBDA...]\n");
    return 2;
  }
  const std::string depth = argv[1];
  if (depth == "8") return run<larch::U8Build>(argc, argv, 255);
  if (depth == "16") return run<larch::U16Build>(argc, argv, 65535);
  std::fprintf(stderr, "DEPTH must be 8 or 16\n");
  return 2;
}
