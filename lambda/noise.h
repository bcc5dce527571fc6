// The deviation of additive white noise, from the noisy image alone.
//
// White noise of deviation sigma adds sigma^2 to the variance of every
// unit-norm combination of pixels; the scene adds its own share, which for
// some combinations is small: a smooth region leaves little in any high-pass
// combination, and a fine texture (grass, gravel, fabric) leaves much in some
// and less in others. The estimate looks for the combination of a k x k
// patch (k = 7 where the image allows) that the scene leaves least in, and
// measures the noise through it:
//   1. The image is cut into two halves along its columns. In each half, the
//      second moments of its k x k patches (in every slice of a volume) are
//      taken on every n-th patch, at most kCovariancePatches of them, with the
//      patches' mean level projected out, so only zero-sum combinations
//      compete.
//   2. The eigenvector of the smallest eigenvalue is that half's combination.
//   3. Each half's patches are projected on the other half's combination.
//      A direction chosen on the one half is independent of the other half's
//      noise, so the projection of the noise has deviation sigma exactly: the
//      choice does not bias the estimate down, however few the pixels.
//   4. sigma is the median absolute deviation of these projections (every
//      n-th patch of each half, at most kProjections of them; each half's
//      from its own median, so that an eigenvector's sign does not count)
//      divided by the normal distribution's upper quartile, 0.6745. The
//      median ignores the edges and corners that cover less than half the
//      image.
// A drawn scene of flat regions and ramps leaves 0 in most zero-sum
// combinations, the smallest eigenvalue finds one of them, and the estimate
// is 0 (a rounded ramp: its rounding).
//
// What remains of the scene is the part of its texture no combination of the
// patch avoids: on a fine photograph of grass, about 8 grey levels, so noise
// of 10 reads as 13 (the finest diagonal Haar detail alone reads it as 16).
// Noise clipped at the ends of the pixel range (a dark or bright scene with
// strong noise) reads as less.
//
// Images too narrow for two halves of 2 x 2 patches (fewer than 4 columns)
// take the median absolute finest diagonal Haar detail instead (2 x 2 blocks,
// 2 x 2 x 2 in a volume, signs alternating, scaled to unit norm), from an
// exact histogram of its integer sums.
#pragma once

#include <cstdint>

namespace larch {

class Pool;

// Pixels column-major, first extent fastest, rows * cols * slices of them;
// slices 1 is a 2-D image, slices >= 2 a volume. Returns the deviation in
// grey levels, 0 for a constant image or one with an extent below 2. Pixel
// is std::uint8_t (also 0/1 logical pixels) or std::uint16_t. Throws
// std::bad_alloc if its scratch cannot be had (a few arrays of at most
// 2 kProjections numbers, and a few k^2 x k^2 matrices, two for each member
// of the pool).
template <class Pixel>
double estimateNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols,
                     std::int32_t slices);

// The same estimate, to the bit, its patches shared among the pool's
// members. Called from one thread at a time for a pool.
template <class Pixel>
double estimateNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols,
                     std::int32_t slices, Pool& pool);

// The largest patch side, and the patches each half counts (see above).
constexpr std::int32_t kPatchSide = 7;
constexpr std::int64_t kCovariancePatches = 8192;
constexpr std::int64_t kProjections = std::int64_t{1} << 16;

}  // namespace larch
