// An answer check for problems far beyond enumeration: the pointwise-smallest
// minimiser from one minimum cut per grey level (tests/threshold_cut.h) in
// exact integer arithmetic, against what a plug-in returns. At the threshold
// t = k + 1/2 a pixel supplies 2 Lambda(p) (f(p) - t).
//
// Lambdas and weights are dyadic numbers (m 2^e), so every capacity is a whole
// multiple of the smallest power of two among them, held here in 128-bit
// integers: the reference is exact however far apart the values lie, while
// the solver works in double precision. Where the solver's arithmetic is exact
// too (every sum it forms is a whole multiple of a power of two g below
// 2^53 g, and its tolerance lies below g), its answer must be the reference's
// to the pixel; elsewhere its energy must lie within the bound its tolerance
// and rounding leave (see allowanceOf).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/embedded_host.h"
#include "network/neighborhoods.h"
#include "tests/inprocess.h"
#include "tests/threshold_cut.h"

namespace larch::test {

using Units = __int128;

// m * 2^e, exactly a double when |m| < 2^53.
struct Dyadic {
  std::int64_t m = 0;
  int e = 0;
  double value() const { return std::ldexp(double(m), e); }
  static Dyadic of(double v) {  // any finite non-negative double, exactly
    if (v == 0) return {};
    int e = 0;
    const double fraction = std::frexp(v, &e);  // v = fraction * 2^e, 0.5 <= fraction < 1
    Dyadic d{static_cast<std::int64_t>(std::ldexp(fraction, 53)), e - 53};
    while (d.m % 2 == 0) d.m /= 2, ++d.e;
    return d;
  }
};

struct CutColumn {
  Dyadic weight;
  int dy = 0, dx = 0, dz = 0;
};

struct CutProblem {
  std::vector<int> dims;         // 2 or 3 extents
  std::vector<int> f;            // levels from 0, column-major
  bool map = false;              // one Lambda per pixel, else lambda[0] for all
  std::vector<Dyadic> lambda;
  std::vector<CutColumn> columns;  // in negation pairs
  int pixels() const { return pixelsOf(dims); }
  const Dyadic& lambdaOf(int p) const { return map ? lambda[std::size_t(p)] : lambda[0]; }
};

using UnitArc = CutArc<Units>;

// The problem in integer units of 2^unitExponent.
struct InUnits {
  int unitExponent = 0;
  std::vector<Units> lambda;  // per pixel
  std::vector<UnitArc> arcs;     // those inside the image, weight > 0
  int lo = 0, hi = 0;         // level range of f
};

inline InUnits inUnits(const CutProblem& p) {
  InUnits u;
  bool any = false;
  auto consider = [&](const Dyadic& d) {
    if (d.m == 0) return;
    u.unitExponent = any ? std::min(u.unitExponent, d.e) : d.e;
    any = true;
  };
  for (const Dyadic& d : p.lambda) consider(d);
  for (const CutColumn& c : p.columns) consider(c.weight);
  auto units = [&](const Dyadic& d) { return d.m == 0 ? Units(0) : Units(d.m) << (d.e - u.unitExponent); };
  for (int q = 0; q < p.pixels(); ++q) u.lambda.push_back(units(p.lambdaOf(q)));
  std::vector<Step> steps;
  for (const CutColumn& c : p.columns) steps.push_back({c.dy, c.dx, c.dz});
  forEachArc(p.dims, steps, [&](int k, int tail, int head) {
    const Dyadic& w = p.columns[std::size_t(k)].weight;
    if (w.m != 0) u.arcs.push_back({tail, head, units(w)});
  });
  u.lo = *std::min_element(p.f.begin(), p.f.end());
  u.hi = *std::max_element(p.f.begin(), p.f.end());
  return u;
}

// The energy of u, in units.
inline Units energy(const CutProblem& p, const InUnits& units, const std::vector<int>& u) {
  Units e = 0;
  for (const UnitArc& a : units.arcs) e += a.weight * std::max(u[std::size_t(a.tail)] - u[std::size_t(a.head)], 0);
  for (std::size_t q = 0; q < u.size(); ++q) {
    const Units d = u[q] - p.f[q];
    e += units.lambda[q] * d * d;
  }
  return e;
}

inline SmallestCuts smallestMinimiser(const CutProblem& p, const InUnits& units) {
  // 2 Lambda (f - t) with t = k + 1/2.
  return smallestCutsPerThreshold(p.pixels(), units.lo, units.hi, units.arcs, [&](int q, int k) {
    return units.lambda[std::size_t(q)] * (2 * p.f[std::size_t(q)] - 2 * k - 1);
  });
}

// ------------------------------------------------------------ the solver's side

// What the solver's arithmetic allows. Every sum it forms stays below
// 4 (fmax + 1) Lambda_max + 66 W_max (the supplies' products and a pixel's
// arcs, network/bounds.h); when that is below 2^53 g, g the greatest power of
// two dividing every value, and its tolerance min(1e-5, s / 100) (s the
// smallest positive value) lies below g, nothing is rounded and no capacity
// is taken for none: the answer must be exact. Otherwise its energy must stay
// within 2 (levels - 1) (2 arcs + pixels) (eps + rounding), the rounding of
// one value taken as the largest sum times 2^-40 (2^13 roundings of half an
// ulp each).
struct Allowance {
  bool exact = false;
  double bound = 0;  // in the problem's units (not the integer units)
};

inline Allowance allowanceOf(const CutProblem& p, const InUnits& units, int highestPixel) {
  Units lambdaMax = 0, weightMax = 0, smallest = 0;
  int zeros = 200;
  auto consider = [&](Units v) {
    if (v <= 0) return;
    smallest = smallest == 0 ? v : std::min(smallest, v);
    int z = 0;
    while (((v >> z) & 1) == 0) ++z;
    zeros = std::min(zeros, z);
  };
  for (Units v : units.lambda) lambdaMax = std::max(lambdaMax, v), consider(v);
  for (const UnitArc& arc : units.arcs) weightMax = std::max(weightMax, arc.weight), consider(arc.weight);
  const double unit = std::ldexp(1.0, units.unitExponent);
  const double largest = (4.0 * (highestPixel + 1) * double(lambdaMax) + 66.0 * double(weightMax)) * unit;
  const double g = std::ldexp(1.0, units.unitExponent + (zeros == 200 ? 0 : zeros));
  const double s = double(smallest) * unit;
  const double eps = smallest == 0 ? 1e-5 : std::min(1e-5, 0.01 * std::max(s, 1e-300));
  Allowance a;
  a.exact = largest < std::ldexp(g, 53) && eps < g;
  const double levels = units.hi - units.lo + 1;
  a.bound = 2 * (levels - 1) * double(2 * units.arcs.size() + p.f.size()) * (eps + std::ldexp(largest, -40));
  return a;
}

inline std::string shortNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

struct Verdict {
  enum Kind { exact, equalEnergy, withinBound, breach } kind = exact;
  std::string message;  // for a breach
  double excess = 0;    // energy above the least, in the problem's units
  double bound = 0;
};

// The host arguments of p for a build, levels shifted up by offset.
inline std::vector<host::Array> argumentsOf(const CutProblem& p, const inprocess::BuildInfo& build,
                                            std::uint32_t offset) {
  std::vector<host::Array> args;
  host::Array image = host::makeArray(build.classId, p.dims);
  for (std::size_t k = 0; k < p.f.size(); ++k) {
    const std::uint32_t v = std::uint32_t(p.f[k]) + offset;
    if (build.classId == mxUINT16_CLASS) host::dataOf<std::uint16_t>(image)[k] = std::uint16_t(v);
    else host::dataOf<std::uint8_t>(image)[k] = std::uint8_t(v);
  }
  args.push_back(std::move(image));
  if (build.lambdaMap) {
    host::Array map = host::makeArray(mxDOUBLE_CLASS, p.dims);
    for (int k = 0; k < p.pixels(); ++k) host::dataOf<double>(map)[k] = p.lambdaOf(k).value();
    args.push_back(std::move(map));
  } else {
    args.push_back(host::makeScalar(p.lambda[0].value()));
  }
  const int rows = p.dims.size() > 2 ? 5 : 4;
  std::vector<double> values;
  for (const CutColumn& c : p.columns) {
    values.insert(values.end(), {1.0, c.weight.value(), double(c.dy), double(c.dx)});
    if (rows == 5) values.push_back(c.dz);
  }
  args.push_back(host::makeDoubleMatrix(rows, int(p.columns.size()), values));
  return args;
}

// Solves p through the build's gateway and judges its answer against the
// smallest minimiser.
inline Verdict judge(const CutProblem& p, const inprocess::BuildInfo& build, std::uint32_t offset) {
  Verdict v;
  const InUnits units = inUnits(p);
  const SmallestCuts reference = smallestMinimiser(p, units);
  if (!reference.failure.empty()) return {Verdict::breach, "reference: " + reference.failure};
  const std::vector<host::Array> args = argumentsOf(p, build, offset);
  const host::CallResult r = host::call(build.entry, 1, {args[0].get(), args[1].get(), args[2].get()});
  const std::string where = std::string(build.name) + ": ";
  if (r.raisedError) return {Verdict::breach, where + "refused: " + r.error};
  if (r.outputs.empty() || !r.outputs[0]) return {Verdict::breach, where + "no output: " + r.console};
  std::vector<int> u(p.f.size());
  const mxArray* out = r.outputs[0].get();
  for (std::size_t k = 0; k < u.size(); ++k)
    u[k] = int(build.pixelSize == 2 ? reinterpret_cast<const std::uint16_t*>(out->storage.data())[k]
                                    : out->storage[k]) -
           int(offset);
  if (u == reference.smallest) return v;

  const Allowance allowance = allowanceOf(p, units, units.hi + int(offset));
  const Units theirs = energy(p, units, u), least = energy(p, units, reference.smallest);
  v.excess = std::ldexp(double(theirs - least), units.unitExponent);
  v.bound = allowance.bound;
  std::size_t first = 0;
  while (u[first] == reference.smallest[first]) ++first;
  const std::string pixel = "pixel " + std::to_string(first) + " is " + std::to_string(u[first]) +
                            ", the smallest minimiser's " + std::to_string(reference.smallest[first]);
  if (theirs < least) return {Verdict::breach, where + "below the reference's energy; " + pixel};
  if (allowance.exact)
    return {Verdict::breach, where + pixel + " in exact arithmetic, energy " +
                                 shortNumber(v.excess) + " above the least"};
  if (theirs == least) v.kind = Verdict::equalEnergy;
  else if (v.excess <= v.bound) v.kind = Verdict::withinBound;
  else
    v = {Verdict::breach, where + pixel + ", energy " + shortNumber(v.excess) +
                              " above the least, beyond the bound " + shortNumber(v.bound),
         v.excess, v.bound};
  return v;
}

// ------------------------------------------------------------ random problems

// A random problem of the seed: up to 64 x 64 or 16 x 16 x 8 pixels, 2 to 32
// levels, a scalar Lambda or a map with zeros, a random neighbourhood of up
// to 8 negation pairs with steps up to 3, and Lambdas and weights of up to 8
// significant bits whose exponents lie within a few steps of each other or
// spread over 2^-27 .. 2^27 (about 1e-8 .. 1e8).
struct RandomCase {
  CutProblem problem;
  const inprocess::BuildInfo* build = nullptr;
  std::uint32_t offset = 0;
};

inline RandomCase randomCase(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](int n) { return int(rng() % std::uint64_t(n)); };
  RandomCase c;
  CutProblem& p = c.problem;
  const bool volume = below(4) == 0;
  // Mostly small images, now and then the largest.
  auto extent = [&](int most) { return below(4) == 0 ? most : 2 + below(std::max(1, most / 2 - 1)); };
  p.dims = volume ? std::vector<int>{extent(16), extent(16), 2 + below(7)}
                  : std::vector<int>{extent(64), extent(64)};
  const int levelChoices[] = {2, 2, 3, 4, 6, 8, 16, 32};
  const int levels = levelChoices[below(8)];
  // Blocks of one level with noise on top, so that cuts have shape.
  const int block = 1 + below(8);
  for (int q = 0; q < p.pixels(); ++q) {
    const int y = q % p.dims[0], x = (q / p.dims[0]) % p.dims[1];
    const int base = int((std::uint64_t(y / block) * 7919 + std::uint64_t(x / block) * 104729 + seed) % levels);
    p.f.push_back(below(3) == 0 ? below(levels) : base);
  }
  p.f[0] = 0, p.f[1] = levels - 1;  // the full range

  const bool wide = below(2) == 0;
  const int centre = -27 + below(55);
  auto anyValue = [&](int zeroInEight) {
    if (below(8) < zeroInEight) return Dyadic{};
    const int e = wide ? -27 + below(55) : centre + below(9) - 4;
    return Dyadic{1 + below(255), e - 7};
  };
  p.map = below(2) == 0;
  if (p.map) {
    const int zeros = below(4) == 0 ? 7 : below(3);
    const Dyadic shared = anyValue(0);
    const bool each = below(4) != 0;
    for (int q = 0; q < p.pixels(); ++q) p.lambda.push_back(below(8) < zeros ? Dyadic{} : each ? anyValue(0) : shared);
  } else {
    p.lambda.push_back(anyValue(0));
  }

  const int pairs = below(9);
  const int step = volume ? 2 : 3;
  for (int k = 0; k < pairs; ++k) {
    CutColumn c{anyValue(1), below(2 * step + 1) - step, below(2 * step + 1) - step, volume ? below(3) - 1 : 0};
    if (c.dy == 0 && c.dx == 0 && c.dz == 0) c.dy = 1;
    bool taken = false;
    for (const CutColumn& o : p.columns)
      taken = taken || (o.dy == c.dy && o.dx == c.dx && o.dz == c.dz) ||
              (o.dy == -c.dy && o.dx == -c.dx && o.dz == -c.dz);
    if (taken) continue;
    p.columns.push_back(c);
    p.columns.push_back({anyValue(1), -c.dy, -c.dx, -c.dz});
  }

  // A build that takes the levels and the kind of Lambda; the offset moves
  // them about the build's range.
  std::vector<const inprocess::BuildInfo*> builds;
  for (const inprocess::BuildInfo& b : inprocess::kBuilds)
    if (b.lambdaMap == p.map && (b.classId != mxLOGICAL_CLASS || levels == 2) &&
        (b.classId != mxUINT8_CLASS || levels <= 256))
      builds.push_back(&b);
  c.build = builds[std::size_t(below(int(builds.size())))];
  const std::uint32_t room = c.build->classId == mxUINT16_CLASS ? 65536u - levels
                             : c.build->classId == mxUINT8_CLASS ? 256u - levels
                                                                 : 0u;
  const int where = below(3);
  c.offset = where == 0 ? 0 : where == 1 ? room : std::uint32_t(rng() % (room + 1));
  return c;
}

}  // namespace larch::test
