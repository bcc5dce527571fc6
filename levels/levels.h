// The grey-level range of the input and the tree of thresholds.
//
// The half-integer thresholds minLevel + 0.5 .. maxLevel - 0.5 are laid out as a
// balanced binary tree in heap order: the root is position 0, the children of
// position p are 2p + 1 (the levels below tree[p]) and 2p + 2 (the levels above
// it), and depth d holds positions 2^d - 1 .. 2^(d+1) - 2, lowest levels first.
// An in-order walk is non-decreasing and meets every threshold. When one side of
// a position's interval holds no threshold, its child there repeats the
// position's threshold bit for bit, and so does every position below that
// child; the split relies on that exact equality.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "network/run_state.h"
#include "network/builds.h"
#include "network/pool.h"

namespace larch {

// Writes the thresholds a..b (one subtree) into tree through the per-depth
// cursors pTree[i] .. pTree[depth - 1]. \pre a <= b, both half-integers.
void fillTree(RunState& run, double a, double b, std::int32_t i);

// The depth of the tree for the levels minLevel .. maxLevel: it holds
// 2^depth - 1 thresholds. \pre minLevel < maxLevel.
std::int32_t treeDepth(std::uint32_t minLevel, std::uint32_t maxLevel);

// depth, pTree, tree and fillTree for the range minLevel .. maxLevel.
// \pre minLevel < maxLevel.
void layOutTree(RunState& run);

// layOutTree into the caller's arrays: tree of 2^depth - 1 thresholds and
// cursors of depth elements, which the run only borrows (lentTree).
void layOutTreeIn(RunState& run, double* tree, std::int32_t* cursors);

// The least and the greatest of count > 0 pixels, in ranges shared among the
// pool's members when one is given. The pass is written so that it
// vectorises at -O3 (the build's Release level): std::minmax_element's does
// not, and took 2 ns a pixel, 33 ms at 4096 x 4096. At -O2 (the toolbox's
// plug-ins) GCC 12 keeps it scalar, about 1 ns a pixel; a blocked form that
// vectorised there was slower at -O3.
template <class Pixel>
std::pair<Pixel, Pixel> pixelRange(const Pixel* pixels, std::int64_t count, Pool* pool = nullptr) {
  constexpr int kMostChunks = 64;
  const int chunks = pool && count >= (std::int64_t{1} << 20) ? std::min(pool->size(), kMostChunks) : 1;
  std::uint32_t lows[kMostChunks], highs[kMostChunks];
  auto pass = [&](int k, std::int64_t begin, std::int64_t end) {
    std::uint32_t lo = pixels[begin], hi = pixels[begin];
    for (std::int64_t i = begin; i < end; ++i) {
      const std::uint32_t v = pixels[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    lows[k] = lo;
    highs[k] = hi;
  };
  if (chunks == 1) pass(0, 0, count);
  else forChunks(*pool, chunks, count, pass);
  const std::uint32_t lo = *std::min_element(lows, lows + chunks);
  const std::uint32_t hi = *std::max_element(highs, highs + chunks);
  return {static_cast<Pixel>(lo), static_cast<Pixel>(hi)};
}

// minLevel and maxLevel of the input.
template <class B>
void scanRange(RunState& run) {
  run.minLevel = B::firstMinLevel;
  run.maxLevel = 0;
  const std::int32_t pixels = run.slices * run.cols * run.rows;
  if (pixels <= 0) return;
  const auto [lo, hi] = pixelRange(inputPixels<B>(run.imageData), pixels);
  run.minLevel = std::min<std::uint32_t>(lo, B::firstMinLevel);
  run.maxLevel = hi;
}

// The threshold tree of the range scanned, in the run's own arrays or, given
// tree and cursors, in those (layOutTreeIn), and with a scalar Lambda
// rootOffset. \pre minLevel < maxLevel.
template <class B>
void layOutLevels(RunState& run, double* tree = nullptr, std::int32_t* cursors = nullptr) {
  if (tree) layOutTreeIn(run, tree, cursors);
  else layOutTree(run);
  if constexpr (!B::lambdaMap) run.rootOffset = run.twoLambda * run.tree[0];
}

// minLevel and maxLevel of the input; unless the image is constant, also the
// threshold tree and, with a scalar Lambda, rootOffset.
template <class B>
void scanLevels(RunState& run) {
  scanRange<B>(run);
  if (run.minLevel == run.maxLevel) return;
  layOutLevels<B>(run);
}

}  // namespace larch
