// The level range and the threshold tree on their worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "levels/levels.h"
#include "network/alloc.h"
#include "network/builds.h"
#include "network/pool.h"
#include "network/run_state.h"

namespace larch {
namespace {

// Checks how the grey-level range of an image is found and how the thresholds k + 1/2 between its
// levels are laid out as a complete binary tree, level by level from the root. One helper fills in
// a range, runs the layout and copies the 2^depth - 1 positions out for the tree tests. The
// remaining tests scan pixels, through the full scan that also sets depth and root offset, or
// through the bare range search with and without a pool.
std::vector<double> treeFor(unsigned lo, unsigned hi) {
  RunState run;
  run.minLevel = lo;
  run.maxLevel = hi;
  run.eps = 1e-5;
  layOutTree(run);
  std::vector<double> tree(run.tree, run.tree + (1 << run.depth) - 1);
  EXPECT_EQ(run.pTree, nullptr);
  return tree;
}

TEST(Levels, WorkedTrees) {
  struct {
    unsigned lo, hi;
    std::vector<double> tree;
  } cases[] = {
      {0, 1, {0.5}},
      {10, 12, {10.5, 10.5, 11.5}},
      {0, 4, {1.5, 0.5, 2.5, 0.5, 0.5, 2.5, 3.5}},
      {3, 7, {4.5, 3.5, 5.5, 3.5, 3.5, 5.5, 6.5}},
      {0, 7, {3.5, 1.5, 5.5, 0.5, 2.5, 4.5, 6.5}},
      {0, 8, {3.5, 1.5, 5.5, 0.5, 2.5, 4.5, 6.5, 0.5, 0.5, 2.5, 2.5, 4.5, 4.5, 6.5, 7.5}},
  };
  for (auto& c : cases) EXPECT_EQ(treeFor(c.lo, c.hi), c.tree) << c.lo << ".." << c.hi;
}

TEST(Levels, FullRangesHoldEveryThresholdOnce) {
  for (unsigned hi : {255u, 65535u}) {
    const std::vector<double> tree = treeFor(0, hi);
    ASSERT_EQ(tree.size(), hi);  // 2^depth - 1 positions for hi thresholds
    std::vector<int> seen(hi, 0);
    for (double t : tree) {
      ASSERT_EQ(t - std::floor(t), 0.5);
      // Truncation turns k + 0.5 into the index k.
      ++seen[static_cast<std::size_t>(t)];
    }
    for (unsigned k = 0; k < hi; ++k) ASSERT_EQ(seen[k], 1) << k;
    EXPECT_EQ(tree[0], (hi + 1) / 2 - 1 + 0.5);
    if (hi == 255) {
      // The 128 leaves hold every second threshold, from 0.5 at position 127 to 254.5 at 254.
      for (int p = 127; p <= 254; ++p) EXPECT_EQ(tree[p], 2 * (p - 127) + 0.5);
    }
  }
}

TEST(Levels, ScanFindsRangeAndRootOffset) {
  std::uint8_t image[] = {3, 0, 4, 1, 2, 4};
  RunState run;
  run.rows = 2, run.cols = 3, run.slices = 1;
  run.imageData = image;
  run.eps = 1e-5;
  run.twoLambda = 6;  // Lambda 3
  scanLevels<U8Build>(run);
  EXPECT_EQ(run.minLevel, 0u);
  EXPECT_EQ(run.maxLevel, 4u);
  EXPECT_EQ(run.depth, 3);
  // Twice Lambda times the root threshold of 0..4: 6 * 1.5.
  EXPECT_EQ(run.rootOffset, 9.0);
  releaseAll(run);

  // A constant image allocates nothing and leaves depth alone.
  std::memset(image, 7, 6);
  run.depth = -12;
  scanLevels<U8Build>(run);
  EXPECT_EQ(run.minLevel, 7u);
  EXPECT_EQ(run.maxLevel, 7u);
  EXPECT_EQ(run.depth, -12);
  EXPECT_EQ(run.tree, nullptr);
}

TEST(Levels, PixelRangeFindsTheExtremesWhereverTheyLie) {
  // Large enough to be shared among a pool's members: each extreme at the
  // first pixel, the last, and a chunk's first and last, on 1, 3 and 15
  // members.
  const std::int64_t n = (std::int64_t{1} << 20) + 7;
  Pool pools[] = {Pool(1), Pool(3), Pool(15)};
  for (std::int64_t at : {std::int64_t{0}, n - 1, n / 3, n / 3 - 1, 2 * n / 3}) {
    std::vector<std::uint16_t> wide(static_cast<std::size_t>(n), 300);
    std::vector<std::uint8_t> narrow(static_cast<std::size_t>(n), 9);
    wide[static_cast<std::size_t>(at)] = 65535;
    // The opposite extreme goes to the mirrored pixel. The two never coincide, since n is odd and
    // its middle pixel isn't among the positions tried.
    wide[static_cast<std::size_t>(n - 1 - at)] = 2;
    // Roles are swapped here, so each position is tried with a minimum as well as a maximum.
    narrow[static_cast<std::size_t>(at)] = 0;
    narrow[static_cast<std::size_t>(n - 1 - at)] = 255;
    for (Pool& pool : pools) {
      EXPECT_EQ(pixelRange(wide.data(), n, &pool), (std::pair<std::uint16_t, std::uint16_t>{2, 65535}))
          << at << ", " << pool.size();
      EXPECT_EQ(pixelRange(narrow.data(), n, &pool), (std::pair<std::uint8_t, std::uint8_t>{0, 255}))
          << at << ", " << pool.size();
    }
  }
  const std::uint8_t one = 17;
  EXPECT_EQ(pixelRange(&one, 1), (std::pair<std::uint8_t, std::uint8_t>{17, 17}));
}

}  // namespace
}  // namespace larch
