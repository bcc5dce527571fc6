// Choosing Lambda from the image itself.
//
// Scale. If an image and its noise are both multiplied by a, the minimiser
// for Lambda / a is a times the minimiser for Lambda: the edge term grows with
// a, the fidelity term with a^2. So a Lambda fit for noise of deviation sigma
// has the form c / sigma, with c a number of the neighbourhood (and, less, of
// the scene and of how strong the noise is beside the scene's contrast), and
// one c serves 8- and 16-bit images alike.
//
// The neighbourhood. Its edge term is, for a smooth image, about
//   s |grad u|,  s = (1/pi) sum_k w_k |o_k| in 2-D,  (1/4) sum_k w_k |o_k| in 3-D
// (each column k with weight w_k and offset o_k; the mean of |cos| over the
// circle is 2/pi, over the sphere 1/2; a column and its negation make one
// pair). s is 4/pi for the 4-neighbourhood, 8/pi for the 8, 3/2 for the 6 and
// 13/2 for the 26: with more arcs the same image costs more edge, and Lambda
// must grow with s to keep the balance. The four usual neighbourhoods have a
// rule fitted on photographs (calibration/, and LambdaRule below); any other
// description gets c = s * (the mean c / s of the fitted ones of its
// dimension).
//
// The content. Fine texture wants more Lambda than a smooth scene at the same
// noise. chooseLambda therefore solves three candidates a factor 2
// apart near the rule's Lambda and puts Lambda where a parabola through their
// Stein's unbiased risk estimates is lowest (in log Lambda):
//   SURE(Lambda) = |u - f|^2 - N sigma^2 + 2 sigma^2 df(u)
// where df, the divergence of the map f -> u, is for this model the number of
// connected regions of equal value of u along the description's arcs
// (exact for the continuous minimiser of the anisotropic, graph-weighted
// TV_L2 model: u is locally the mean of f over each region, so it moves one
// degree of freedom per region). It costs one labelling pass per candidate,
// no extra solve, unlike a Monte-Carlo divergence, which needs a second solve
// per candidate and is noisy on an integer-valued result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "solver/solve.h"

namespace larch {

struct LambdaChoice {
  double sigma = 0;         // noise deviation in grey levels, given or estimated
  double lambda = 0;        // the Lambda chosen
  const char* method = "";  // how: "c/sigma" (the rule) or "sure" (a static string)
};

// The Lambda of the energy  weight * TV(v) + 1/2 |v - g|^2  that scikit-image's
// denoise_tv_chambolle minimises for intensities v, g in [0, 1], for pixels in
// grey levels u = L v:  Lambda = 1 / (2 weight L). levelsPerUnit L is 255 for
// 8-bit, 65535 for 16-bit images. weight and L must be finite and > 0.
double lambdaFromWeight(double weight, double levelsPerUnit);

// What a unit step across a plane normal to an axis costs per unit of its
// area with the problem's columns: the weight times the step along that axis
// of every column stepping forward on it, averaged over the image's axes (2
// or 3). 1 for the 4 and 6 neighbourhoods, 1 + sqrt(2) for the 8, 1 + 4/sqrt(2)
// + 4/sqrt(3) for the 26. scikit-image's TV charges such a step 1. At a
// spacing (problem.spacing, network/spacing.h) the area is in the spacing's
// units: a column crossing the plane normal to axis i from o_i planes away
// meets it o_i times per voxel face, whose area is V / h_i, and the energy is
// per unit of volume, so the step along axis i counts h_i times; the presets'
// axis weights 1 / h_i then cost 1 on every axis, as at spacing 1.
double axisEdgeCost(const Problem& problem);

// scikit-image's weight for the problem's own TV, its columns' weights
// divided by axisEdgeCost: lambdaFromWeight times that cost, which gives the
// same minimiser as scaling every arc. The tool's --weight and Python's
// denoise_tv both take this one; 0 when no column has a weight.
double lambdaForWeight(double weight, double levelsPerUnit, const Problem& problem);

// s of the note above for the problem's columns (3-D when slices >= 2).
double edgeScale(const Problem& problem);

// The rule Lambda = (c / sigma) (sigma_ref / sigma)^alpha, with sigma_ref 20
// grey levels of 255 (of the pixel type's range: 5140 of 65535 for 16-bit).
// alpha > 0 because the calibration's best Lambda falls a little faster than
// 1 / sigma: at strong noise the scene's contrast weighs less against it.
struct LambdaRule {
  double c = 0;
  double alpha = 0;
};

// Fitted for the four usual descriptions (recognised by their columns in any
// order; at a spacing, by the preset's columns at that spacing, with c scaled
// as s is); for any other, c is s times the mean c / s of the fitted ones of
// its dimension, alpha their mean.
LambdaRule lambdaRule(const Problem& problem);

// TV-L1's Lambda for a feature size: the radius r in pixels of the bright or
// dark disc (a ball in a volume) below which the absolute data term removes
// it. A flat disc D of contrast c against flat surroundings costs
// Lambda |D| c removed and P(D) c kept, P its perimeter in the problem's TV,
// so it goes when Lambda < P(D) / |D|, whatever c. In 2-D a column of
// weight w and offset o, with its negation, charges a boundary of normal n
// w |n . o| per unit of its length; around a circle of radius r, whose
// normal turns once, the integral of |cos| is 4, so each such pair charges
// 4 r w |o|, and with the sum over columns counting every pair twice,
// P = 2 r sum_k w_k |o_k| = 2 pi r s, s of edgeScale; with |D| = pi r^2,
// Lambda = 2 s / r. On a sphere the mean of |cos| is 1/2: P = 4 pi r^2 s,
// |D| = 4/3 pi r^3, Lambda = 3 s / r. So
//   Lambda = d s / r,  d the dimension:
// 8 / (pi r) for the 4-neighbourhood, 16 / (pi r) for the 8, 4.5 / r for the
// 6, 19.5 / r for the 26, and the same rule for any description (2 / r and
// 3 / r are the isotropic TV's). Pixel discs are not round, and the axis
// presets' TV cuts a kept disc's thin caps (the chord where they end costs
// more than the pixels it holds), so a disc near r may go either way; one
// of radius r - 1 goes and one of radius r + 1 stays (tests/lambda_test.cpp).
double featureLambda(const Problem& problem, double radius);

// A feature size for the problem's columns: "" when it is finite and > 0
// and its Lambda lies in the solver's range, else the message naming the
// argument as name (a bad radius, no arc of positive weight, a radius so
// large or small that Lambda leaves the range).
std::string featureSizeProblem(const Problem& problem, double radius, const std::string& name);

// The rule's Lambda for a deviation sigma in grey levels (at least half a
// level is assumed), levelsPerUnit grey levels to the pixel type's range.
double ruleLambda(const LambdaRule& rule, double sigma, double levelsPerUnit);

// The least Lambda chooseLambda solves a candidate with, for a deviation
// sigma in grey levels: the rule's Lambda divided by the widest spread of the
// candidates and by the finest grid they may take. 0 when the problem's
// columns have no positive weight (the rule has nothing to balance), and
// for a sigma so large that it underflows.
double leastCandidateLambda(const Problem& problem, double sigma, PixelKind kind);

// 255 for 8-bit, 65535 for 16-bit, 1 for logical pixels.
double levelsPerUnit(PixelKind kind);

// Regions of equal value of u, connected along the problem's columns of
// positive weight. Pixel is the build's pixel type. labels, when given, is
// the room for the pass's labels, reused (it allocates only to grow).
template <class Pixel>
std::int64_t equalRegions(const Problem& problem, const Pixel* u,
                          std::vector<std::int32_t>* labels = nullptr);

// SURE of the note above for a result u of the problem's noisy pixels, both
// on a grid scale times finer than the levels sigma is given in; labels as
// equalRegions takes them.
template <class Pixel>
double sureRisk(const Problem& problem, const Pixel* u, double sigma, std::int32_t scale = 1,
                std::vector<std::int32_t>* labels = nullptr);

// Where SURE's candidates are solved: the black squares of a board over the
// first two extents, each square on its own with the risks summed; the board
// is 4 x 4 on large images, 2 x 2 on middling ones, and a small image is one
// square. A square holds every slice. Once the squares hold more than
// samplePixels in all (and samplePixels > 0), the sample moves from the 4 x 4
// board to the 32 black squares of an 8 x 8 one where each still gets 8192
// pixels (always with kSurePixels), and each square is cut down to a box of
// at most samplePixels / (their number) pixels, every extent clipped to one
// bound (so a square thinner than the bound keeps that extent whole); the box
// sits at the square's centre and, in a volume, at a depth of its own (the
// k-th of K boxes at the k-th of K even steps through the slices). The boxes
// so reach every part of the image, and their size stays fixed however large
// it grows.
struct SureTile {
  std::int32_t y0, rows;    // first row, rows
  std::int32_t x0, cols;    // first column, columns
  std::int32_t z0, slices;  // first slice, slices
  std::size_t pixels() const {
    return std::size_t(rows) * std::size_t(cols) * std::size_t(slices);
  }
};
std::vector<SureTile> sureTiles(const Problem& problem, std::int64_t samplePixels);

// The most pixels SURE's candidates are solved on, in all (see chooseLambda).
constexpr std::int64_t kSurePixels = std::int64_t{1} << 18;

// The progress of a whole job: the automatic choice of Lambda (when one is
// made), then the solve of the image. Its stages, in order:
//   "noise"  the noise estimate (1 step; skipped when the deviation is given),
//   "sure"   SURE's candidates (kSureCandidates steps),
//   "solve"  the depths of the solve's threshold tree.
// fraction is of the whole job's work: it only grows, and it is 1 once, at
// the end. Each stage's share is what it costs as a count of pixels solved,
// the noise estimate priced as kNoiseEstimateCost sqrt(N) of them for N
// pixels (measured), so a large image spends most of its fraction in
// "solve", a small one in "sure".
struct JobStep {
  const char* stage;  // "noise", "sure" or "solve" (a static string)
  int done, steps;    // of the stage
  double fraction;    // of the job, in (0, 1]
};

// SURE solves this many candidates (see chooseLambda).
constexpr int kSureCandidates = 3;

// The noise estimate's cost over the square root of the image's pixels, as
// the pixels a solve of that cost would have: it reads a bounded number of
// patches spread over the image and passes once over it for its range, 18 ms
// at 512^2 and 22 ms at 4096^2 pixels on one thread, where a solve takes 1 to
// 2 us a pixel: within about 3 times of its price from 512^2 to 4096^2, in a
// share of the job's progress of about 1 % or less.
constexpr double kNoiseEstimateCost = 12;

// Turns the choice's steps and the solve's depths into JobSteps for report,
// and sends each on. Calls come from whoever drives the job (chooseLambda's
// and solve()'s calling thread, which call their hooks between candidates
// and between depths, never from their crews); report runs on that thread.
// A JobProgress is that thread's own: it is not shared between threads.
class JobProgress {
 public:
  using Report = std::function<void(const JobStep&)>;

  // choosing: Lambda is chosen before the solve; estimating: the noise
  // estimate is part of that choice. Only problem's extents count.
  JobProgress(const Problem& problem, bool choosing, bool estimating, Report report);

  // The choice's hook: a step of stage ("noise" or "sure") done.
  void choice(const char* stage, int done, int steps);
  // The solve's hook, as Options::progress takes it.
  void depth(int done, int depths);
  // The job is done: fraction 1, unless it was reported already (a constant
  // image, whose solve has no depths, ends here).
  void finish();
  // Options::progress for the solve, reporting to this object, which must
  // outlive the solve.
  std::function<void(int, int)> depthHook() {
    return [this](int done, int depths) { depth(done, depths); };
  }

 private:
  void send(const char* stage, int done, int steps, double fraction);

  Report report_;
  double noiseShare_ = 0, sureShare_ = 0;  // of the job; the solve takes the rest
  double last_ = 0;                       // the fraction last sent
  bool finished_ = false;
};

// The automatic Lambda for problem's image and columns (by the rule for a
// constant image, else by SURE: method says which); its lambda,
// lambdaMap and eps are ignored (the candidates are solved with a scalar
// Lambda, by B's scalar build). sigma <= 0 (or not finite) estimates it with
// estimateNoise. SURE takes three solves of sureTiles(problem, samplePixels):
// of the whole of a small image, of half of a larger one, and of at most
// samplePixels once that half exceeds them, so that the choice's cost stops
// growing with the image. The noise estimate and the tiles' solves share
// options.threads (as solve() counts them; options.progress is not called,
// options.cancel reaches every solve); throws what solve() throws. progress, when given,
// hears of the noise estimate when it is done and of each candidate, on the
// calling thread; it does not change the choice.
template <class B>
LambdaChoice chooseLambda(const Problem& problem, double sigma, const Options& options,
                          std::int64_t samplePixels = kSurePixels,
                          JobProgress* progress = nullptr);

}  // namespace larch
