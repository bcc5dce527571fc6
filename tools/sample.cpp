/*
 * Draws a synthetic grey picture in memory and writes it, on request without noise first, then
 * with it. A missing or extra output name throws Usage before anything is written. Both writes
 * share one raster, and an ImageError from either becomes the exit status.
 */
#include "tools/sample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "tools/image_io.h"
#include "tools/options.h"
#include "tools/paths.h"

namespace larch::tool {

// A test scene: a background, a disk, a square and a row of grey steps, with
// Gaussian noise of deviation 25 from a fixed seed (Box-Muller on mt19937,
// whose sequence is the same everywhere).
int makeSampleCommand(const std::vector<std::string>& args) {
  const CommandLine line = parseCommandLine(kMakeSample, args);
  if (line.help) {
    std::fputs(helpText().c_str(), stdout);
    return kOk;
  }
  if (line.positional.empty()) throw Usage{"make-sample needs an output name"};
  if (line.positional.size() > 1) throw Usage{"make-sample takes one output name"};
  const std::string& out = line.positional[0];
  const std::string& clean = line.clean;
  refuseUnwrittenExtension(out, false);
  Raster volume;
  volume.width = 192;
  volume.height = 144;
  volume.format = formatFromExtension(out).value_or(FileFormat::png);
  volume.samples.assign(volume.pixelCount(), 60);
  for (int y = 0; y < volume.height; ++y)
    for (int x = 0; x < volume.width; ++x) {
      std::uint16_t& s = volume.at(x, y);
      if ((x - 60) * (x - 60) + (y - 60) * (y - 60) < 36 * 36) s = 200;
      if (x >= 110 && x < 170 && y >= 20 && y < 80) s = 130;
      // Integer division makes steps 32 pixels wide: x = 16..47 gives 90, x = 48..79 gives 122, up
      // to 218 at x = 144..175.
      if (y >= 104 && y < 132 && x >= 16 && x < 176) s = static_cast<std::uint16_t>(90 + 32 * ((x - 16) / 32));
    }
  try {
    // Has to come before the loop below, which adds the noise in place.
    if (!clean.empty()) writeImage(clean, volume);
    std::mt19937 random(20240601u);
    const double twoPi = 6.283185307179586;
    for (std::uint16_t& s : volume.samples) {
      // Adding 1 keeps u1 above zero, since the logarithm of 0 is infinite. u1 is drawn before u2,
      // so the sequence is used in a fixed order.
      const double u1 = (random() + 1.0) / 4294967297.0, u2 = random() / 4294967296.0;
      const double noise = 25.0 * std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2);
      s = static_cast<std::uint16_t>(std::clamp(std::lround(s + noise), 0L, 255L));
    }
    writeImage(out, volume);
  } catch (const ImageError& error) {
    return fail(ToolError(kCannotWrite, printableName(out) + ": " + error.what()));
  }
  return kOk;
}

}  // namespace larch::tool
