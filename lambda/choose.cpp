#include "lambda/choose.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

#include "lambda/noise.h"
#include "levels/levels.h"
#include "network/bounds.h"
#include "network/neighborhoods.h"
#include "network/pool.h"
#include "network/spacing.h"
#include "solver/fast.h"

namespace larch {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The rule fitted for the usual descriptions (calibration/calibrate.py).
struct Fitted {
  int connectivity;
  LambdaRule rule;
};
constexpr Fitted kFitted[] = {
    {4, {0.801, 0.30}}, {8, {1.537, 0.20}}, {6, {1.357, 0.15}}, {26, {4.595, 0.15}}};

// The reference deviation of the rule: 20 levels of 255.
constexpr double kReferenceSigma = 20.0 / 255.0;

// Below half a grey level the estimate is mostly the quantisation's own
// 0.29; Lambda stays finite and large (the result stays close to the input).
constexpr double kLeastSigma = 0.5;

// The deviation, in levels of the grid SURE's candidates are solved on, at
// which rounding no longer moves the choice (see chooseLambda).
constexpr double kFineSteps = 64;

// From these many pixels on, SURE's candidates are solved on the black
// squares of a 4 x 4 board, from those on a 2 x 2 one (see sureTiles).
constexpr std::int64_t kTiledPixels = 65536;
constexpr std::int64_t kHalvedPixels = 4096;

// Once the 4 x 4 board's squares are cut down to boxes, the boxes sit on the
// black squares of a board this many squares a side, 32 places instead of 8,
// as long as each box still holds kLeastBoxPixels. The sampled risk's error
// is mostly which places the sample sees (a scene that changes across the
// image, like a bright disc on a black frame): more places see it better,
// where more pixels in the same places barely help. But a smaller box cuts
// more regions at its edges (df overcounted, a pull to a smaller Lambda),
// worst in a volume: boxes of 16 x 16 x 16 pulled it by 15 to 40 %, those
// of 20 x 20 x 20 and 90 x 90 did not (calibration/, the large stage).
constexpr int kBoxedSide = 8;
constexpr std::int64_t kLeastBoxPixels = 8192;

// The ratio between SURE's three candidates.
constexpr double kCandidateRatio = 2.0;

// The finest grid SURE's candidates are solved on: this many times the image's.
constexpr std::int32_t kMaxScale = 256;

std::vector<Column> columnsOf(const Neighborhood& n) {
  std::vector<Column> columns;
  for (int k = 0; k < n.columns; ++k) {
    const double* v = n.values.data() + std::size_t(k) * n.rows;
    columns.push_back(
        Column{v[1], std::int32_t(v[2]), std::int32_t(v[3]), n.rows == 5 ? std::int32_t(v[4]) : 0});
  }
  return columns;
}

bool sameColumns(std::vector<Column> a, std::vector<Column> b) {
  if (a.size() != b.size()) return false;
  auto order = [](const Column& p, const Column& q) {
    if (p.dy != q.dy) return p.dy < q.dy;
    if (p.dx != q.dx) return p.dx < q.dx;
    if (p.dz != q.dz) return p.dz < q.dz;
    return p.weight < q.weight;
  };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].dy != b[k].dy || a[k].dx != b[k].dx || a[k].dz != b[k].dz ||
        std::abs(a[k].weight - b[k].weight) > 1e-9 * (1 + b[k].weight))
      return false;
  return true;
}

double scaleOf(const std::vector<Column>& columns, bool volume) {
  double sum = 0;
  for (const Column& c : columns)
    sum += c.weight * std::sqrt(double(c.dy) * c.dy + double(c.dx) * c.dx + double(c.dz) * c.dz);
  return volume ? sum / 4 : sum / kPi;
}

// The black squares of a side x side board over the first two extents, each
// holding every slice.
std::vector<SureTile> boardSquares(const Problem& problem, int side) {
  std::vector<SureTile> tiles;
  auto edge = [side](int i, std::int32_t extent) {
    return std::int32_t(std::int64_t{i} * extent / side);
  };
  for (int i = 0; i < side; ++i)
    for (int j = i % 2; j < side; j += 2)
      tiles.push_back(SureTile{edge(i, problem.rows),
                               edge(i + 1, problem.rows) - edge(i, problem.rows),
                               edge(j, problem.cols),
                               edge(j + 1, problem.cols) - edge(j, problem.cols), 0,
                               problem.slices});
  return tiles;
}

}  // namespace

std::vector<SureTile> sureTiles(const Problem& problem, std::int64_t samplePixels) {
  const std::int64_t n = problem.pixelCount();
  const int side = n >= kTiledPixels && problem.rows >= 16 && problem.cols >= 16  ? 4
                   : n >= kHalvedPixels && problem.rows >= 8 && problem.cols >= 8 ? 2
                                                                                  : 1;
  std::vector<SureTile> tiles = boardSquares(problem, side);
  std::size_t total = 0;
  for (const SureTile& t : tiles) total += t.pixels();
  if (samplePixels <= 0 || total <= std::size_t(samplePixels)) return tiles;
  const int places = kBoxedSide * kBoxedSide / 2;
  if (side == 4 && samplePixels / places >= kLeastBoxPixels)
    tiles = boardSquares(problem, kBoxedSide);
  const std::size_t each = std::max<std::size_t>(1, std::size_t(samplePixels) / tiles.size());
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    SureTile& t = tiles[k];
    const std::int32_t whole[3] = {t.rows, t.cols, t.slices};
    auto boxPixels = [&whole](std::int32_t bound) {
      std::size_t p = 1;
      for (std::int32_t e : whole) p *= std::size_t(std::min(e, bound));
      return p;
    };
    std::int32_t low = 1, high = std::max({whole[0], whole[1], whole[2]});
    while (low < high) {  // the largest bound whose box fits
      const std::int32_t mid = low + (high - low + 1) / 2;
      if (boxPixels(mid) <= each) low = mid;
      else high = mid - 1;
    }
    t.rows = std::min(whole[0], low);
    t.cols = std::min(whole[1], low);
    t.slices = std::min(whole[2], low);
    t.y0 += (whole[0] - t.rows) / 2;
    t.x0 += (whole[1] - t.cols) / 2;
    t.z0 = std::int32_t(std::int64_t(whole[2] - t.slices) * std::int64_t(2 * k + 1) /
                        std::int64_t(2 * tiles.size()));
  }
  return tiles;
}

namespace {

int findRoot(std::vector<std::int32_t>& parent, std::int32_t i) {
  while (parent[std::size_t(i)] != i) {
    parent[std::size_t(i)] = parent[std::size_t(parent[std::size_t(i)])];  // path halving
    i = parent[std::size_t(i)];
  }
  return i;
}

}  // namespace

double levelsPerUnit(PixelKind kind) {
  return kind == PixelKind::u16 ? 65535 : kind == PixelKind::u8 ? 255 : 1;
}

double lambdaFromWeight(double weight, double levelsPerUnit) {
  return 1.0 / (2.0 * weight * levelsPerUnit);
}

double axisEdgeCost(const Problem& problem) {
  const bool volume = problem.slices > 1;
  const Spacing& h = problem.spacing;
  double sum = 0;
  for (const Column& c : problem.columns)
    sum += c.weight * (std::max(c.dy, 0) * h[0] + std::max(c.dx, 0) * h[1] +
                       (volume ? std::max(c.dz, 0) * h[2] : 0));
  return sum / (volume ? 3 : 2);
}

double lambdaForWeight(double weight, double levelsPerUnit, const Problem& problem) {
  return lambdaFromWeight(weight, levelsPerUnit) * axisEdgeCost(problem);
}

double edgeScale(const Problem& problem) { return scaleOf(problem.columns, problem.slices > 1); }

LambdaRule lambdaRule(const Problem& problem) {
  const bool volume = problem.slices > 1;
  const bool spaced = problem.spacing != Spacing{{1.0, 1.0, 1.0}};
  LambdaRule mean;
  int count = 0;
  for (const Fitted& f : kFitted) {
    const Neighborhood n = neighborhood(f.connectivity);
    if ((n.rows == 5) != volume) continue;
    const std::vector<Column> preset = columnsOf(n);
    if (spaced) {
      // The preset at the problem's spacing: the fitted rule with c scaled
      // as its edge scale is, which for one spacing h along every axis is
      // c / h, the minimiser for weights w / h and Lambda / h being the one
      // for w and Lambda.
      std::vector<Column> at = preset;
      for (Column& c : at) c.weight = spacedWeight(c, problem.spacing);
      if (sameColumns(problem.columns, at))
        return LambdaRule{f.rule.c * scaleOf(at, volume) / scaleOf(preset, volume), f.rule.alpha};
    } else if (sameColumns(problem.columns, preset)) {
      return f.rule;
    }
    mean.c += f.rule.c / scaleOf(preset, volume);
    mean.alpha += f.rule.alpha;
    ++count;
  }
  mean.c *= edgeScale(problem) / count;
  mean.alpha /= count;
  return mean;
}

double featureLambda(const Problem& problem, double radius) {
  return (problem.slices > 1 ? 3 : 2) * edgeScale(problem) / radius;
}

std::string featureSizeProblem(const Problem& problem, double radius, const std::string& name) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", radius);
  if (!(radius > 0 && std::isfinite(radius)))
    return name + " must be a finite radius > 0 in pixels, not " + text;
  if (!(edgeScale(problem) > 0))
    return name + " needs a neighbourhood with an arc of positive weight: give the Lambda for this one";
  if (checkLambdaRange(featureLambda(problem, radius)))
    return name + " " + text + " gives a Lambda outside the solver's range (1e-300 to 1e300)";
  return "";
}

double ruleLambda(const LambdaRule& rule, double sigma, double levelsPerUnit) {
  const double s = std::max(sigma, kLeastSigma);
  return rule.c / s * std::pow(kReferenceSigma * levelsPerUnit / s, rule.alpha);
}

template <class Pixel>
std::int64_t equalRegions(const Problem& problem, const Pixel* u,
                          std::vector<std::int32_t>* labels) {
  const std::int64_t n = problem.pixelCount();
  std::vector<std::int32_t> own;
  std::vector<std::int32_t>& parent = labels ? *labels : own;
  parent.resize(static_cast<std::size_t>(n));
  std::iota(parent.begin(), parent.end(), 0);
  const std::int64_t sx = problem.rows, sz = std::int64_t{problem.rows} * problem.cols;
  std::int64_t regions = n;
  for (const Column& c : problem.columns) {
    if (!(c.weight > 0)) continue;
    const std::int64_t step = c.dy + sx * c.dx + sz * c.dz;
    for (std::int32_t z = std::max(0, -c.dz); z < std::min(problem.slices, problem.slices - c.dz);
         ++z)
      for (std::int32_t x = std::max(0, -c.dx); x < std::min(problem.cols, problem.cols - c.dx);
           ++x)
        for (std::int32_t y = std::max(0, -c.dy); y < std::min(problem.rows, problem.rows - c.dy);
             ++y) {
          const std::int64_t p = y + sx * x + sz * z, q = p + step;
          if (u[p] != u[q]) continue;
          const int a = findRoot(parent, std::int32_t(p)), b = findRoot(parent, std::int32_t(q));
          if (a != b) {
            parent[std::size_t(std::max(a, b))] = std::min(a, b);
            --regions;
          }
        }
  }
  return regions;
}

template <class Pixel>
double sureRisk(const Problem& problem, const Pixel* u, double sigma, std::int32_t scale,
                std::vector<std::int32_t>* labels) {
  const Pixel* f = static_cast<const Pixel*>(problem.pixels);
  const std::int64_t n = problem.pixelCount();
  double residual = 0;
  for (std::int64_t p = 0; p < n; ++p) {
    const double d = double(std::int64_t{u[p]} - std::int64_t{f[p]});
    residual += d * d;
  }
  const double variance = sigma * sigma;
  return residual / (double(scale) * scale) - double(n) * variance +
         2 * variance * double(equalRegions(problem, u, labels));
}

double leastCandidateLambda(const Problem& problem, double sigma, PixelKind kind) {
  return ruleLambda(lambdaRule(problem), sigma, levelsPerUnit(kind)) /
         (kCandidateRatio * kCandidateRatio * kMaxScale);
}

JobProgress::JobProgress(const Problem& problem, bool choosing, bool estimating, Report report)
    : report_(std::move(report)) {
  if (!choosing) return;
  std::size_t sampled = 0;
  for (const SureTile& t : sureTiles(problem, kSurePixels)) sampled += t.pixels();
  // A candidate's pixel, on its finer grid, costs about what one of the final
  // solve does (measured from 256^2 to 4096^2).
  const double noise = estimating ? kNoiseEstimateCost * std::sqrt(double(problem.pixelCount())) : 0;
  const double sure = double(kSureCandidates) * double(sampled);
  const double total = noise + sure + double(problem.pixelCount());
  noiseShare_ = noise / total;
  sureShare_ = sure / total;
}

void JobProgress::send(const char* stage, int done, int steps, double fraction) {
  if (finished_ || !report_) return;
  // Rounding must not make the fraction step back, nor reach 1 before the end.
  fraction = std::clamp(fraction, last_, 1.0);
  finished_ = fraction >= 1.0;
  last_ = fraction;
  report_(JobStep{stage, done, steps, fraction});
}

void JobProgress::choice(const char* stage, int done, int steps) {
  const bool noise = std::strcmp(stage, "noise") == 0;
  const double into = noise ? 0 : noiseShare_;
  const double share = noise ? noiseShare_ : sureShare_;
  send(stage, done, steps, into + share * done / std::max(steps, 1));
}

void JobProgress::depth(int done, int depths) {
  const double into = noiseShare_ + sureShare_;
  // The last depth is the end of the job, reported by finish().
  if (done >= depths) return finish();
  send("solve", done, depths, into + (1 - into) * done / std::max(depths, 1));
}

void JobProgress::finish() {
  if (!finished_) send("solve", 1, 1, 1.0);
}

template <class B>
LambdaChoice chooseLambda(const Problem& problem, double sigma, const Options& options,
                          std::int64_t samplePixels, JobProgress* progress) {
  using Pixel = typename B::Pixel;
  const Pixel* f = static_cast<const Pixel*>(problem.pixels);
  const std::int64_t n = problem.pixelCount();
  LambdaChoice choice;
  const std::vector<SureTile> tiles = sureTiles(problem, samplePixels);
  const int threads = threadsFor(options, n);
  const std::size_t count = tiles.size();
  // One candidate at a time leaves threads idle at its end, waiting for its
  // slowest tile (tiles differ in cost by up to 2 times), and altogether
  // when there are more threads than tiles. So with more than one thread,
  // base and base / r are solved in one job with the third after them,
  // base * r's tiles taken ahead by crews that would wait for the first two
  // to be judged: only some tiles of the cheapest candidate (the largest
  // Lambda) are ever solved in vain, by crews with nothing else to do, and
  // never by one thread.
  const bool ahead = threads > 1;
  const std::size_t most = (ahead ? 4 : 1) * count;  // items of the largest job
  const int crews = int(std::min<std::size_t>(std::size_t(threads), most));
  const auto [low, high] = n > 0 ? pixelRange(f, n) : std::pair<Pixel, Pixel>{0, 0};
  const bool constant = low == high;  // the result is the input whatever Lambda
  // The crews' threads, started once for the noise estimate and every job
  // (none for a constant image, whose estimate is 0 at once).
  Pool pool(constant ? 1 : crews);
  const bool given = sigma > 0 && std::isfinite(sigma);
  choice.sigma =
      given ? sigma : estimateNoise(f, problem.rows, problem.cols, problem.slices, pool);
  if (progress && !given) progress->choice("noise", 1, 1);
  const double base = ruleLambda(lambdaRule(problem), choice.sigma, levelsPerUnit(B::kind));
  choice.lambda = base;
  choice.method = "c/sigma";
  if (constant) {
    if (progress) progress->choice("sure", kSureCandidates, kSureCandidates);
    return choice;
  }

  // The candidates are solved on a grid finer than the image's by a power of
  // two, scale, so that deviation * scale is at least kFineSteps levels where
  // the range allows: on a coarse grid, rounding makes neighbours equal that
  // the exact minimiser keeps apart, df is undercounted, and SURE leans to a
  // larger Lambda the coarser the grid (a factor 2 at deviation 15 on 8 bits).
  // Scaled by k, the minimiser for Lambda / k is k times the one for Lambda,
  // before rounding.
  const double riskSigma = std::max(choice.sigma, kLeastSigma);
  std::int32_t scale = 1;
  while (scale < kMaxScale && scale * riskSigma < kFineSteps &&
         2 * scale * std::int64_t{high} <= 65535)
    scale *= 2;
  std::size_t sampled = 0, largest = 0;
  for (const SureTile& t : tiles) {
    sampled += t.pixels();
    largest = std::max(largest, t.pixels());
  }
  std::vector<std::uint16_t> fine;
  fine.reserve(sampled);
  for (const SureTile& t : tiles)
    for (std::int32_t z = t.z0; z < t.z0 + t.slices; ++z)
      for (std::int32_t x = t.x0; x < t.x0 + t.cols; ++x) {
        const Pixel* column =
            f + t.y0 + std::int64_t{problem.rows} * (x + std::int64_t{problem.cols} * z);
        for (std::int32_t y = 0; y < t.rows; ++y) fine.push_back(std::uint16_t(scale * column[y]));
      }
  // A job solves the tiles of one or more candidates: its items, one per
  // (candidate, tile), are dealt to the crews one at a time, the costliest
  // first (the lower Lambda, then the larger tile), each crew solving into a
  // buffer of its own and each item writing only its own risk. A candidate's
  // risk is its tiles' summed in tile order, so the choice depends neither on
  // how many threads there are nor on which candidates share a job.
  std::vector<const std::uint16_t*> starts;
  for (std::size_t t = 0, offset = 0; t < count; offset += tiles[t].pixels(), ++t)
    starts.push_back(fine.data() + offset);
  std::vector<std::vector<std::uint16_t>> results(static_cast<std::size_t>(crews));
  for (auto& u : results) u.resize(largest);
  // Each crew's solves get an equal share of the threads (one crew: all).
  Options share;
  share.threads = crews == 1 ? threads
                             : std::max(1, std::min(threads / crews,
                                                    threadsFor(Options{}, std::int64_t(largest))));
  share.cancel = options.cancel;
  // Whatever the crews' solves work in is made here, on the calling thread,
  // once for all candidates: memory a crew took from the heap and freed would
  // stay with its thread's arena and add to the final solve's peak. Each
  // item has a tile problem of its own (two candidates of one tile may be
  // solved at once); each crew a workspace and a label array.
  std::vector<Problem> tiled(most, problem);
  for (std::size_t k = 0; k < most; ++k) {
    const SureTile& tile = tiles[k % count];
    tiled[k].rows = tile.rows;
    tiled[k].cols = tile.cols;
    tiled[k].slices = tile.slices;
    tiled[k].pixels = starts[k % count];
    tiled[k].lambdaMap = nullptr;
  }
  std::vector<GridWorkspace> rooms;
  std::vector<std::vector<std::int32_t>> labels(static_cast<std::size_t>(crews));
  for (int c = 0; c < crews; ++c) {
    rooms.emplace_back(std::int64_t(largest), int(problem.columns.size()),
                       std::int64_t{scale} * (high - low) + 1, share.threads);
    labels[std::size_t(c)].reserve(largest);
  }
  // The current job: its candidates' Lambdas; item c * count + t is tile t
  // of candidate c, with its risk or what its solve threw.
  std::vector<double> lambdas;
  std::vector<double> tileRisks(most);
  std::vector<std::exception_ptr> failures(most);
  std::vector<std::size_t> order;
  auto solveItem = [&](std::size_t k, int crew) {
    failures[k] = nullptr;
    try {
      std::vector<std::uint16_t>& u = results[std::size_t(crew)];
      Problem& scaled = tiled[k];
      scaled.lambda = lambdas[k / count] / scale;
      scaled.eps = flowTolerance(scaled);
      solveFast<U16Build>(scaled, u.data(), share, &rooms[std::size_t(crew)]);
      tileRisks[k] = sureRisk(scaled, u.data(), riskSigma, scale, &labels[std::size_t(crew)]);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  // Candidate c's risk in sum, false (sum untouched) when a tile's solve failed.
  auto sumOf = [&](std::size_t c, double& sum) {
    double s = 0;
    for (std::size_t t = 0; t < count; ++t) {
      if (failures[c * count + t]) return false;
      s += tileRisks[c * count + t];
    }
    sum = s;
    return true;
  };
  // Solves every tile of job's candidates. With third, job is base, base / r,
  // base * r and base / r^2: the first two, the costliest tiles first, then
  // the tiles of the third they ask for, the larger first. Until the two are
  // judged, a crew with nothing else to do takes a tile of base * r ahead,
  // and once all of those are taken it waits for the verdict; after it, only
  // the third asked for is dealt. The dealer hands out every item of the
  // first two before any of the third, so a crew waits only for solves
  // under way.
  std::vector<bool> whole;  // of the current job's candidates: every tile solved
  std::vector<std::size_t> byPixels(count);
  std::iota(byPixels.begin(), byPixels.end(), std::size_t{0});
  std::stable_sort(byPixels.begin(), byPixels.end(), [&](std::size_t a, std::size_t b) {
    return tiles[a].pixels() > tiles[b].pixels();
  });
  auto solveJob = [&](std::vector<double> job, bool third) {
    lambdas = std::move(job);
    const std::size_t fixed = (third ? 2 : lambdas.size()) * count;
    order.resize(fixed);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const double la = lambdas[a / count], lb = lambdas[b / count];
      if (la != lb) return la < lb;
      const std::size_t pa = tiles[a % count].pixels(), pb = tiles[b % count].pixels();
      return pa != pb ? pa > pb : a < b;
    });
    // Under decision: the first two's items not yet done; once they are
    // (judged), whether base / r^2 is the third; the tiles of base * r and of
    // base / r^2 handed out.
    std::mutex decision;
    std::condition_variable decided;
    std::size_t open = fixed, taken[2] = {0, 0};
    bool judged = false, lower = false;
    auto item = [&](std::int64_t i, int crew) {
      if (std::size_t(i) < fixed) {
        solveItem(order[std::size_t(i)], crew);
        if (!third) return;
        std::lock_guard<std::mutex> lock(decision);
        if (--open == 0) {
          double atBase = 0, below = 0;
          lower = sumOf(0, atBase) && sumOf(1, below) && below < atBase;
          judged = true;
          decided.notify_all();
        }
        return;
      }
      std::size_t k;
      {
        std::unique_lock<std::mutex> lock(decision);
        if (!judged && taken[0] == count) decided.wait(lock, [&] { return judged; });
        const std::size_t c = judged && lower ? 1 : 0;
        if (taken[c] == count) return;
        k = (2 + c) * count + byPixels[taken[c]++];
      }
      solveItem(k, crew);
    };
    pool.run(std::int64_t(fixed + (third ? 2 * count : 0)), item);
    whole.assign(lambdas.size(), true);
    if (third) {
      whole[2] = taken[0] == count;
      whole[3] = taken[1] == count;
    }
  };
  int solved = 0;  // candidates
  // The risk at lambda: from the current job when it solved lambda whole,
  // else from a job of its own. A failed solve is thrown here, the first in
  // tile order, as solving the candidates one by one would meet it; a
  // candidate solved ahead and not asked for throws nothing.
  auto risk = [&](double lambda) {
    std::size_t c = 0;
    while (c < lambdas.size() && !(lambdas[c] == lambda && whole[c])) ++c;
    if (c == lambdas.size()) {
      solveJob({lambda}, false);
      c = 0;
    }
    double sum = 0;
    if (!sumOf(c, sum))
      for (std::size_t t = 0; t < count; ++t)
        if (failures[c * count + t]) std::rethrow_exception(failures[c * count + t]);
    if (progress) progress->choice("sure", ++solved, kSureCandidates);
    return sum;
  };

  // Three candidates r apart: the rule's base and base / r, then base / r^2 if
  // base / r was the better of the two, else base * r. SURE, smooth in
  // log Lambda, is taken as a parabola through the three, and Lambda put at
  // its lowest point within their range (at the best of them when the three
  // do not bend upwards).
  double middle = base, r[3];
  if (ahead)
    solveJob({base, base / kCandidateRatio, base * kCandidateRatio,
              base / kCandidateRatio / kCandidateRatio},
             true);
  r[1] = risk(base);
  r[0] = risk(base / kCandidateRatio);
  if (r[0] < r[1]) {
    middle = base / kCandidateRatio;
    r[2] = r[1];
    r[1] = r[0];
    r[0] = risk(middle / kCandidateRatio);
  } else {
    r[2] = risk(base * kCandidateRatio);
  }
  const double bend = r[0] - 2 * r[1] + r[2];
  double t = 0;  // the chosen point in steps of kCandidateRatio from middle
  if (bend > 0)
    t = std::clamp(0.5 * (r[0] - r[2]) / bend, -1.0, 1.0);
  else
    t = r[0] < r[1] && r[0] <= r[2] ? -1.0 : r[2] < r[1] ? 1.0 : 0.0;
  choice.lambda = middle * std::pow(kCandidateRatio, t);
  choice.method = "sure";
  return choice;
}

template std::int64_t equalRegions<std::uint8_t>(const Problem&, const std::uint8_t*,
                                                 std::vector<std::int32_t>*);
template std::int64_t equalRegions<std::uint16_t>(const Problem&, const std::uint16_t*,
                                                  std::vector<std::int32_t>*);
template double sureRisk<std::uint8_t>(const Problem&, const std::uint8_t*, double, std::int32_t,
                                       std::vector<std::int32_t>*);
template double sureRisk<std::uint16_t>(const Problem&, const std::uint16_t*, double, std::int32_t,
                                        std::vector<std::int32_t>*);

template LambdaChoice chooseLambda<BinBuild>(const Problem&, double, const Options&, std::int64_t,
                                             JobProgress*);
template LambdaChoice chooseLambda<U8Build>(const Problem&, double, const Options&, std::int64_t,
                                            JobProgress*);
template LambdaChoice chooseLambda<U16Build>(const Problem&, double, const Options&, std::int64_t,
                                             JobProgress*);
template LambdaChoice chooseLambda<BinMapBuild>(const Problem&, double, const Options&,
                                                std::int64_t, JobProgress*);
template LambdaChoice chooseLambda<U8MapBuild>(const Problem&, double, const Options&,
                                               std::int64_t, JobProgress*);
template LambdaChoice chooseLambda<U16MapBuild>(const Problem&, double, const Options&,
                                                std::int64_t, JobProgress*);

}  // namespace larch
