// The deviation of additive white noise, from the noisy image alone.
//
// The finest diagonal Haar detail of an image is, at every position, the
// signed sum of a 2 x 2 block (2 x 2 x 2 in a volume) with the sign of each
// pixel alternating along every extent:
//   2-D:  d = (f(y,x) - f(y+1,x) - f(y,x+1) + f(y+1,x+1)) / 2
//   3-D:  d = (sum of the eight corners, sign (-1)^(dy+dx+dz)) / (2 sqrt 2)
// The scale makes d a unit-norm combination, so white noise of deviation
// sigma gives coefficients of deviation sigma, while a constant, a ramp along
// any axis and any sum of functions of one coordinate each give exactly 0:
// only corners, fine texture and the noise are left. Their median absolute
// value over all positions (overlapping blocks: every position counts, so
// the estimate does not depend on where the block grid starts) divided by
// the normal distribution's upper quartile, 0.6745, is the estimate
// (Donoho's median absolute deviation). The median is robust to the edges
// and corners of the scene as long as they cover less than half the image.
//
// Known biases, both the scene's, not the estimator's: fine texture (grass,
// gravel) adds to the estimate at low noise, and noise clipped at the ends
// of the pixel range (a dark or bright scene with strong noise) shrinks it.
//
// For integer pixels the unscaled sums are integers, so the median comes
// from a histogram of their absolute values: exact, one pass, and sized by
// the image's level range (at most 2 * range + 1 counts in 2-D, 4 * range + 1
// in 3-D), not by its pixel count. Within the median's histogram bin the
// value is interpolated as if the bin's samples were spread evenly over it,
// so the estimate does not jump in steps of a grey level at small noise.
#pragma once

#include <cstdint>

namespace larch {

// Pixels column-major, first extent fastest, rows * cols * slices of them;
// slices 1 is a 2-D image, slices >= 2 a volume (3-D coefficients). Returns
// the deviation in grey levels, 0 for a constant image or one with an
// extent below 2. Pixel is std::uint8_t (also 0/1 logical pixels) or
// std::uint16_t. Throws std::bad_alloc if the histogram cannot be had.
template <class Pixel>
double estimateNoise(const Pixel* pixels, std::int32_t rows, std::int32_t cols,
                     std::int32_t slices);

}  // namespace larch
