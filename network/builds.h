// The six plug-in builds. They share every line of code and differ only in the
// values below: the pixel type with what follows from it (class name, model
// string, the first minLevel of the scan, how a value is stored
// in an output element), whether Lambda is one number or a per-pixel map, and
// the data term.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace larch {

enum class PixelKind { logical, u8, u16 };

template <PixelKind Kind>
struct PixelTraits;

template <>
struct PixelTraits<PixelKind::logical> {
  using Pixel = std::uint8_t;  // one byte holding 0 or 1
  static constexpr const char* className = "logical";
  static constexpr const char* stem = "larch_bin";  // the plug-in's name, without "_map"
  static constexpr const char* model = "1-bit TV_L2";
  static constexpr std::uint32_t firstMinLevel = 2;
  static Pixel store(std::uint32_t value) { return value != 0 ? 1 : 0; }
};

template <>
struct PixelTraits<PixelKind::u8> {
  using Pixel = std::uint8_t;
  static constexpr const char* className = "uint8";
  static constexpr const char* stem = "larch_u8";
  static constexpr const char* model = "8-bit TV_L2";
  static constexpr std::uint32_t firstMinLevel = 256;
  static Pixel store(std::uint32_t value) { return static_cast<Pixel>(value); }  // low 8 bits
};

template <>
struct PixelTraits<PixelKind::u16> {
  using Pixel = std::uint16_t;
  static constexpr const char* className = "uint16";
  static constexpr const char* stem = "larch_u16";
  static constexpr const char* model = "16-bit TV_L2";
  static constexpr std::uint32_t firstMinLevel = 65536;
  static Pixel store(std::uint32_t value) { return static_cast<Pixel>(value); }  // low 16 bits
};

// The data term: what a pixel of value f and weight twoLambda (2 Lambda_p)
// supplies at threshold t, positive when it pulls its result above t. The
// seeding asks for the supply at the root's threshold; the split, moving a
// node from one threshold to another, for the change, which is supply(to) -
// supply(from) in exact arithmetic, computed in the form whose rounding the
// counters have always followed. These two functions are the only place the
// term enters the network: another term is another struct like this one.
struct SquareTerm {  // Lambda_p (u_p - f_p)^2
  static double supply(double f, double twoLambda, double t) {
    return f * twoLambda - twoLambda * t;
  }
  static double change(double /*f*/, double twoLambda, double from, double to) {
    return (from - to) * twoLambda;
  }
};

// Lambda_p |u_p - f_p|. Levels and thresholds never meet (f is whole, t half
// of an odd number), so a pixel supplies Lambda_p above its own level and
// demands Lambda_p below it; the change is 0 or +-2 Lambda_p, exact.
struct AbsoluteTerm {
  static double supply(double f, double twoLambda, double t) {
    return f > t ? 0.5 * twoLambda : -0.5 * twoLambda;
  }
  static double change(double f, double twoLambda, double from, double to) {
    return supply(f, twoLambda, to) - supply(f, twoLambda, from);
  }
};

// Which data term a road asks for.
enum class DataKind { square, absolute };

template <PixelKind Kind, bool LambdaMap, class Term = SquareTerm>
struct Build : PixelTraits<Kind> {
  static constexpr PixelKind kind = Kind;
  static constexpr bool lambdaMap = LambdaMap;  // per-pixel Lambda instead of one number
  static std::string pluginName() { return std::string(Build::stem) + (LambdaMap ? "_map" : ""); }
  using DataTerm = Term;
};

using BinBuild = Build<PixelKind::logical, false>;     // larch_bin
using U8Build = Build<PixelKind::u8, false>;           // larch_u8
using U16Build = Build<PixelKind::u16, false>;         // larch_u16
using BinMapBuild = Build<PixelKind::logical, true>;   // larch_bin_map
using U8MapBuild = Build<PixelKind::u8, true>;         // larch_u8_map
using U16MapBuild = Build<PixelKind::u16, true>;       // larch_u16_map

// The builds of the absolute term, for the roads that offer it; no plug-in
// uses them. They name their model for the console's banner.
template <PixelKind Kind, bool LambdaMap>
struct AbsoluteBuild : Build<Kind, LambdaMap, AbsoluteTerm> {
  static constexpr const char* model = Kind == PixelKind::logical ? "1-bit TV_L1"
                                       : Kind == PixelKind::u8    ? "8-bit TV_L1"
                                                                  : "16-bit TV_L1";
};

// Calls f with a value of the build for a pixel kind and Lambda kind, f(U8Build{})
// for (u8, false) and so on, and returns what it returns (the same type for
// every build). The one place where a road's choice made at run time becomes
// a build.
template <class F>
decltype(auto) withBuild(PixelKind kind, bool lambdaMap, F&& f) {
  switch (kind) {
    case PixelKind::logical:
      return lambdaMap ? f(BinMapBuild{}) : f(BinBuild{});
    case PixelKind::u8:
      return lambdaMap ? f(U8MapBuild{}) : f(U8Build{});
    case PixelKind::u16:
      break;
  }
  return lambdaMap ? f(U16MapBuild{}) : f(U16Build{});
}

// withBuild with the data term also chosen at run time.
template <class F>
decltype(auto) withBuild(PixelKind kind, bool lambdaMap, DataKind data, F&& f) {
  if (data == DataKind::square) return withBuild(kind, lambdaMap, std::forward<F>(f));
  switch (kind) {
    case PixelKind::logical:
      return lambdaMap ? f(AbsoluteBuild<PixelKind::logical, true>{})
                       : f(AbsoluteBuild<PixelKind::logical, false>{});
    case PixelKind::u8:
      return lambdaMap ? f(AbsoluteBuild<PixelKind::u8, true>{})
                       : f(AbsoluteBuild<PixelKind::u8, false>{});
    case PixelKind::u16:
      break;
  }
  return lambdaMap ? f(AbsoluteBuild<PixelKind::u16, true>{})
                   : f(AbsoluteBuild<PixelKind::u16, false>{});
}

// Typed views of the host-owned pixel storage.
template <class B>
const typename B::Pixel* inputPixels(const void* data) {
  return static_cast<const typename B::Pixel*>(data);
}
template <class B>
typename B::Pixel* outputPixels(void* data) {
  return static_cast<typename B::Pixel*>(data);
}

}  // namespace larch
