#include "levels/levels.h"

#include <cmath>
#include <cstdlib>

#include "network/alloc.h"

namespace larch {

void fillTree(RunState& run, double a, double b, std::int32_t i) {
  // The upper subtree is handled by the loop, so the recursion is only as deep
  // as the tree.
  while (i != run.depth - 1) {
    const double t = std::ceil(((b - a) + 1.0) * 0.5) + a - 1.0;
    run.tree[run.pTree[i]++] = t;
    ++i;
    fillTree(run, a, a < t - run.eps ? t - 1.0 : t, i);
    a = t < b - run.eps ? t + 1.0 : t;
  }
  run.tree[run.pTree[i]++] = (a + b) * 0.5;
}

std::int32_t treeDepth(std::uint32_t minLevel, std::uint32_t maxLevel) {
  const std::int32_t levels = static_cast<std::int32_t>(maxLevel - minLevel + 1);
  return static_cast<std::int32_t>(std::ceil(std::log(levels) / std::log(2.0)));
}

namespace {

// The whole range into run.tree, through the cursors in run.pTree.
void fillWholeTree(RunState& run) {
  for (std::int32_t i = 0; i < run.depth; ++i) run.pTree[i] = (1 << i) - 1;
  fillTree(run, static_cast<double>(run.minLevel) + 0.5, static_cast<double>(run.maxLevel) - 0.5, 0);
}

}  // namespace

void layOutTree(RunState& run) {
  run.depth = treeDepth(run.minLevel, run.maxLevel);
  guardedAlloc(run.pTree, "pTree", run.depth, false);
  try {
    guardedAlloc(run.tree, "tree", (1 << run.depth) - 1, false);
  } catch (...) {
    // pTree never outlives the tree's construction, not even on failure.
    releaseArray(run.pTree);
    run.pTree = nullptr;
    throw;
  }
  fillWholeTree(run);
  releaseArray(run.pTree);
  run.pTree = nullptr;
}

void layOutTreeIn(RunState& run, double* tree, std::int32_t* cursors) {
  run.depth = treeDepth(run.minLevel, run.maxLevel);
  run.tree = tree;
  run.pTree = cursors;
  run.lentTree = true;
  fillWholeTree(run);
  run.pTree = nullptr;
}

}  // namespace larch
