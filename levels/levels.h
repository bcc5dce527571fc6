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

#include <cstdint>

#include "network/run_state.h"
#include "network/builds.h"

namespace larch {

// Writes the thresholds a..b (one subtree) into tree through the per-depth
// cursors pTree[i] .. pTree[depth - 1]. \pre a <= b, both half-integers.
void fillTree(RunState& run, double a, double b, std::int32_t i);

// depth, pTree, tree and fillTree for the range minLevel .. maxLevel.
// \pre minLevel < maxLevel.
void layOutTree(RunState& run);

// minLevel and maxLevel of the input; unless the image is constant, also the
// threshold tree and, with a scalar Lambda, rootOffset.
template <class B>
void scanLevels(RunState& run) {
  run.minLevel = B::firstMinLevel;
  run.maxLevel = 0;
  const std::int32_t pixels = run.slices * run.cols * run.rows;
  const typename B::Pixel* image = inputPixels<B>(run.imageData);
  std::uint32_t lo = run.minLevel, hi = run.maxLevel;
  for (std::int32_t i = 0; i < pixels; ++i) {
    const std::uint32_t value = image[i];
    if (value < lo) lo = value;
    if (value > hi) hi = value;
  }
  run.minLevel = lo;
  run.maxLevel = hi;
  if (run.minLevel == run.maxLevel) return;
  layOutTree(run);
  if constexpr (!B::lambdaMap) run.rootOffset = run.twoLambda * run.tree[0];
}

}  // namespace larch
