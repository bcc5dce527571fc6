#include "solver/grid/grid.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "levels/levels.h"
#include "network/build.h"
#include "network/pool.h"
#include "network/run_state.h"
#include "solver/arguments.h"
#include "solver/descent.h"
#include "solver/discharge.h"
#include "solver/phase_clock.h"

namespace larch {

namespace {

// Lists hold node indices and end at kNone, which names no node (the
// sentinel); an active list is linked through next, an inactive list through
// next and prev (prev of its head is kNone).
constexpr std::uint32_t kNone = 0xffffffffu;

// One pixel node.
struct GridNode {
  double excess;        // > 0: supply still to push away; < 0: demand that can absorb flow
  std::int32_t label;   // 1 .. cutOff; cutOff: above the threshold, in no list
  std::uint32_t next;   // successor in the list that holds the node
  std::uint32_t prev;   // predecessor in an inactive list
  std::uint16_t treePos;  // tree position of the subproblem it belongs to
  std::uint8_t current;   // slot where the arc scan resumes
  std::uint8_t border;    // the image's faces the pixel lies on (kFirstRow .. kLastSlice)
};
static_assert(sizeof(GridNode) == 24, "a node record is 24 bytes");

// GridNode::border: a step of one along an extent leaves the image from a
// pixel on that face, so a search that follows arcs backwards (from a head
// to its tails) tells the slots with a tail from one byte.
enum : std::uint8_t {
  kFirstRow = 1, kLastRow = 2, kFirstColumn = 4, kLastColumn = 8, kFirstSlice = 16, kLastSlice = 32
};

// The two list heads of one label, or of one waiting subproblem. They are
// kept complemented, so that zero bytes are two empty lists: the bucket array
// is empty as it is mapped, and only the pages of the labels in use are ever
// touched.
class Heads {
 public:
  std::uint32_t active() const { return ~active_; }
  std::uint32_t inactive() const { return ~inactive_; }
  void setActive(std::uint32_t v) { active_ = ~v; }
  void setInactive(std::uint32_t v) { inactive_ = ~v; }

 private:
  std::uint32_t active_ = 0;
  std::uint32_t inactive_ = 0;
};

// Blocks held now, over all runs of the process.
std::atomic<std::int64_t> liveBlocks{0};

// The huge page a mapped block asks for (x86-64).
constexpr std::int64_t kHugePage = std::int64_t{1} << 21;

// An array of a run, taken without touching its pages (the passes that fill
// it touch them, each thread its own range), released on every road. Large
// arrays, and every array of a workspace, are mapped on their own and
// unmapped when done: from the heap, arrays freed by other threads would
// stay with those threads' arenas and add to the peak of every later solve.
template <class T>
class Block {
 public:
  // Sparse: every byte 0 (mapped pages are, so only the heap's are cleared),
  // and mapped in small pages, so that the pages never written stay
  // unbacked; else in huge pages where the system allows them.
  enum Use { dense, sparse };
  Block(const char* name, std::int64_t count, Use use = dense, bool mapped = false) {
    const bool zeroed = use == sparse;
    bytes_ = static_cast<std::size_t>(std::max<std::int64_t>(count, 1)) * sizeof(T);
    mapped_ = mapped || bytes_ >= kMapped;
    if (mapped_) {
      void* block =
          mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block != MAP_FAILED) {
        data_ = static_cast<T*>(block);
        madvise(block, bytes_, zeroed ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
      }
    } else if (alignof(T) > alignof(std::max_align_t)) {
      // bytes_ is a multiple of sizeof(T), so of alignof(T), as aligned_alloc asks.
      data_ = static_cast<T*>(std::aligned_alloc(alignof(T), bytes_));
      if (data_ && zeroed) std::memset(static_cast<void*>(data_), 0, bytes_);
    } else {
      data_ = static_cast<T*>(zeroed ? std::calloc(1, bytes_) : std::malloc(bytes_));
    }
    if (!data_) {
      char text[120];
      std::snprintf(text, sizeof text, "Cannot allocate %s (%lld units * %d bytes) = %lld bytes.\n",
                    name, static_cast<long long>(count), static_cast<int>(sizeof(T)),
                    static_cast<long long>(count * static_cast<std::int64_t>(sizeof(T))));
      throw OutOfMemory(text);
    }
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  ~Block() {
    if (mapped_) munmap(data_, bytes_);
    else std::free(data_);
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  T* get() const { return data_; }

  // Writes a byte of every page of a mapped block, the pages of each huge
  // page by one member of the pool (the contents are not kept).
  void touch(Pool& pool) {
    if (!mapped_) return;
    constexpr std::uintptr_t kHuge = kHugePage, kPage = 4096;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data_), end = begin + bytes_;
    const std::uintptr_t first = begin & ~(kHuge - 1);
    auto item = [&](std::int64_t k, int) {
      const std::uintptr_t from = std::max(begin, first + std::uintptr_t(k) * kHuge);
      const std::uintptr_t to = std::min(end, first + std::uintptr_t(k + 1) * kHuge);
      for (std::uintptr_t a = from; a < to; a += kPage) *reinterpret_cast<volatile char*>(a) = 0;
    };
    pool.run(static_cast<std::int64_t>((end - first + kHuge - 1) / kHuge), item);
  }

 private:
  static constexpr std::size_t kMapped = std::size_t{1} << 20;
  T* data_ = nullptr;
  std::size_t bytes_ = 0;
  bool mapped_ = false;
};

// Arcs of one column inside the image.
std::int64_t arcsOf(const Problem& p, const Column& c) {
  const std::int64_t y = p.rows - std::abs(std::int64_t{c.dy});
  const std::int64_t x = p.cols - std::abs(std::int64_t{c.dx});
  const std::int64_t z = p.slices - std::abs(std::int64_t{c.dz});
  return y > 0 && x > 0 && z > 0 ? y * x * z : 0;
}

// Counters of one member of the pool, on a cache line of their own.
struct alignas(64) Tally {
  long pushes = 0, relabels = 0, gaps = 0, gapNodes = 0;
};

// The lists of one node range for one child: pushed at the head in node
// order, then put in front of the lists of the ranges before it.
struct Part {
  Heads heads;
  std::uint32_t lastActive, lastInactive;  // the first node pushed, or kNone
};

// The splits' parts are at most kMaxParts; the passes by node ranges take at
// most kMaxRanges ranges, two per member of the pool where the image is
// large enough (a range of at least 1024 nodes).
constexpr std::int64_t kMaxParts = 65536;
constexpr std::int64_t kMaxRanges = 512;
// The parallel cut takes at most kMaxCuts subproblems of a depth, each in 2
// to kMaxSlabs slabs.
constexpr std::int64_t kMaxCuts = 16;
constexpr std::int64_t kMaxSlabs = 16;

// An item of a depth's first job, size its nodes (larger ones go first):
// slab `slab` of cut `cut`, or, when cut is -1, the small subproblem at
// position first + slab, discharged whole on one member.
struct Item {
  std::int64_t size;
  int cut;
  std::int32_t slab;
};

int rangesFor(int members, std::int64_t pixels) {
  return static_cast<int>(std::max<std::int64_t>(
      1, std::min<std::int64_t>({std::int64_t{members} * 2, pixels / 1024, kMaxRanges})));
}

// The lists and counters of one run, one after another in one block: the
// depth of its tree sets the positions, its node ranges and its pool's
// members the rest. Every count grows with each of the three, so a block
// laid out for the largest holds every smaller run.
struct Lists {
  Heads* waiting;         // [position] the lists of each position, made by the splits
  Part* parts;            // [range * children + child] of the split in hand
  std::int64_t* counts;   // likewise; then each child's node count
  std::int64_t* start;    // [position of the depth] its first bucket - 1
  std::int32_t* order;    // the depth's positions to discharge, largest first
  Tally* tallies;         // [member of the pool]
  Part* seedParts;        // [range] the seeding's lists
  const char** failures;  // [range] the seeding's bad map value, or nullptr
  char* stopped;          // [range] the seeding saw the cancel flag
  double* tree;           // the thresholds, lent to the run state
  std::int32_t* cursors;  // the run state's fill cursors while the tree is filled
  std::int16_t* cutOf;    // [position] its parallel cut in hand, or -1
  Item* items;            // the depth's first job: its small subproblems and slabs
  std::size_t bytes;      // of the whole layout
};

// The lists laid out from base, which is aligned for a Tally; with base
// nullptr only measured.
Lists layOutLists(std::byte* base, std::int32_t depth, int ranges, int members) {
  Lists lists{};
  std::size_t at = 0;
  auto take = [&](auto*& field, std::int64_t count) {
    using T = std::remove_pointer_t<std::remove_reference_t<decltype(field)>>;
    at = (at + alignof(T) - 1) / alignof(T) * alignof(T);
    field = base ? reinterpret_cast<T*>(base + at) : nullptr;
    at += static_cast<std::size_t>(count) * sizeof(T);
  };
  const std::int64_t positions = (std::int64_t{1} << depth) - 1;
  const std::int64_t widest = std::int64_t{1} << (depth - 1);
  // A split of 2^(d + 1) children takes min(ranges, kMaxParts / children)
  // ranges, at least one.
  const std::int64_t parts = std::max(widest, std::min(kMaxParts, widest * ranges));
  take(lists.tallies, members);
  take(lists.waiting, positions);
  take(lists.parts, parts);
  take(lists.counts, parts);
  take(lists.start, widest);
  take(lists.order, widest);
  take(lists.seedParts, ranges);
  take(lists.failures, ranges);
  take(lists.stopped, ranges);
  take(lists.tree, positions);
  take(lists.cursors, depth);
  take(lists.cutOf, positions);
  take(lists.items, widest + kMaxCuts * kMaxSlabs);
  lists.bytes = at;
  return lists;
}

// A cache line of a block of lists.
struct alignas(64) Line {
  std::byte bytes[64];
};

}  // namespace

// The arrays and the pool a run works in, for runs of at most pixels nodes,
// columns slots and a tree of depth levels. A lent room (a workspace's) is
// mapped whole, and the bucket heads that a run leaves set are cleared before
// the next; a run's own room is as fresh as it is made.
struct GridWorkspace::Room {
  Room(std::int64_t pixels, int columns, std::int32_t depth, int threads, bool lent)
      : pixels(pixels),
        columns(columns),
        depth(depth),
        nodes("gridNodes", pixels, Block<GridNode>::dense, lent),
        caps("gridCaps", pixels * columns, Block<double>::dense, lent),
        buckets("gridBuckets", pixels + 2, Block<Heads>::sparse, lent) {
    try {
      lists.emplace("gridLists", linesFor(pixels, depth, threads), Block<Line>::dense, lent);
    } catch (const OutOfMemory&) {
      throw OutOfMemory("Cannot allocate the compact engine's lists.\n");
    }
    // Started last: a room that cannot be had starts no thread.
    pool.emplace(threads);
  }

  static std::int64_t linesFor(std::int64_t pixels, std::int32_t depth, int threads) {
    const std::size_t bytes =
        layOutLists(nullptr, depth, rangesFor(threads, pixels), threads).bytes;
    return static_cast<std::int64_t>((bytes + sizeof(Line) - 1) / sizeof(Line));
  }

  // Before a run that uses the first `heads` bucket heads: empties those the
  // run before may have left set (one cancelled part way leaves lists in
  // them; one that ended leaves none, but the room does not count on it).
  void clearHeads(std::int64_t heads) {
    std::fill(buckets.get(), buckets.get() + dirty, Heads());
    dirty = heads;
  }

  const std::int64_t pixels;
  const int columns;
  const std::int32_t depth;
  Block<GridNode> nodes;
  Block<double> caps;
  Block<Heads> buckets;
  std::optional<Block<Line>> lists;
  std::optional<Pool> pool;
  std::int64_t dirty = 0;  // bucket heads a run may have left set
};

namespace {

// The bounds and counters of one discharge, in the buckets of its subproblem.
struct Work {
  Heads* buckets;
  std::int32_t aMin, aMax, dMax;
  long pushes = 0, relabels = 0, gaps = 0, gapNodes = 0;
};

template <class B>
class GridRun {
 public:
  using Pixel = typename B::Pixel;

  GridRun(const Problem& problem, const Options& options, Pixel* out, GridWorkspace::Room* lent)
      : problem_(problem),
        options_(options),
        out_(out),
        lent_(lent),
        pixels_(problem.pixelCount()),
        edges_(static_cast<int>(problem.columns.size())),
        cutOff_(static_cast<std::int32_t>(pixels_ + 2)),
        eps_(problem.eps) {
    // The network road lists a pixel's arcs from the last column down.
    for (int s = 0; s < edges_; ++s) {
      const Column& c = problem.columns[static_cast<std::size_t>(edges_ - 1 - s)];
      offset_[s] = c.dy + (std::int64_t{c.dx} + std::int64_t{c.dz} * problem.cols) * problem.rows;
      weight_[s] = c.weight;
      dy_[s] = c.dy, dx_[s] = c.dx, dz_[s] = c.dz;
    }
    for (int s = 0; s < edges_; ++s)
      for (int r = 0; r < edges_; ++r)
        if (dy_[r] == -dy_[s] && dx_[r] == -dx_[s] && dz_[r] == -dz_[s])
          reverse_[s] = static_cast<std::uint8_t>(r);
    for (int s = 0; s < edges_; ++s) {
      unitSteps_ = unitSteps_ && std::abs(dy_[s]) <= 1 && std::abs(dx_[s]) <= 1 && std::abs(dz_[s]) <= 1;
      leaves_[s] = static_cast<std::uint8_t>(
          (dy_[s] < 0 ? kFirstRow : 0) | (dy_[s] > 0 ? kLastRow : 0) |
          (dx_[s] < 0 ? kFirstColumn : 0) | (dx_[s] > 0 ? kLastColumn : 0) |
          (dz_[s] < 0 ? kFirstSlice : 0) | (dz_[s] > 0 ? kLastSlice : 0));
    }
  }

  Stats run() {
    Stats stats;
    stats.threads = threadsFor(options_, pixels_);
    const PhaseClock clock(stats.threads > 1);
    const double start = clock.now();

    loadProblem(levels_, problem_, false);
    levels_.cancel = options_.cancel;
    scanRange<B>(levels_);
    // A constant image builds no network on either road.
    if (levels_.minLevel == levels_.maxLevel) return solve<B>(problem_, out_, options_);
    stats.minLevel = levels_.minLevel;
    stats.maxLevel = levels_.maxLevel;
    stats.nodeCount = cutOff_;
    std::int64_t arcs = 0;
    for (const Column& c : problem_.columns) arcs += arcsOf(problem_, c);
    stats.arcCount = static_cast<std::int32_t>(arcs);

    // The workspace's room when the run fits it, else one of its own. Threads
    // that cannot be had leave fewer members: the same result.
    const std::int32_t depth = treeDepth(levels_.minLevel, levels_.maxLevel);
    std::optional<GridWorkspace::Room> own;
    GridWorkspace::Room* room = lent_;
    if (!room || pixels_ > room->pixels || edges_ > room->columns || depth > room->depth)
      room = &own.emplace(pixels_, edges_, depth, stats.threads, false);
    room->clearHeads(pixels_ + 2);
    nodes_ = room->nodes.get();
    caps_ = room->caps.get();
    buckets_ = room->buckets.get();
    pool_ = &*room->pool;
    stats.threads = pool_->size();
    ranges_ = rangesFor(pool_->size(), pixels_);
    lists_ = layOutLists(reinterpret_cast<std::byte*>(room->lists->get()), depth, ranges_,
                         pool_->size());
    std::fill(lists_.tallies, lists_.tallies + pool_->size(), Tally());
    std::fill(lists_.waiting, lists_.waiting + ((std::int64_t{1} << depth) - 1), Heads());
    std::fill(lists_.cutOf, lists_.cutOf + ((std::int64_t{1} << depth) - 1), std::int16_t{-1});
    layOutLevels<B>(levels_, lists_.tree, lists_.cursors);
    // Volumes by default never: their slabs' flows cross the borders too
    // much, and the serial fix-up made the cut slower than the serial one.
    parallelNodes_ = pool_->size() == 1              ? pixels_ + 1
                     : options_.parallelCutNodes > 0 ? options_.parallelCutNodes
                     : problem_.slices == 1
                         ? std::clamp(pixels_ / 8, kLeastCutNodes, kParallelCutNodes)
                         : pixels_ + 1;
    rootNodes_ = options_.parallelCutNodes > 0 || parallelNodes_ > pixels_
                     ? parallelNodes_
                     : std::max(parallelNodes_, kRootCutNodes);

    // A fresh room's pages are first written by the seeding, range by range.
    // Where ranges are small beside a huge page, several threads fault on
    // one at once, and that took 8 to 10 ms of a 512 x 512 image's first
    // solve against 2 with each huge page touched first by one member
    // (1024 x 1024: 11 against 4). Where a range spans huge pages the pass
    // gained nothing (2048 x 2048) or cost more than it saved (4096 x 4096:
    // its pages leave the cache before the seeding writes them).
    if (own && pool_->size() > 1 &&
        pixels_ * std::int64_t{sizeof(GridNode)} / ranges_ < kHugePage) {
      own->nodes.touch(*pool_);
      own->caps.touch(*pool_);
    }
    seed();
    stats.prepareSeconds = clock.now() - start;

    const double solveStart = clock.now();
    descend();
    for (int k = 0; k < pool_->size(); ++k) {
      const Tally& t = lists_.tallies[k];
      stats.pushes += t.pushes;
      stats.relabels += t.relabels;
      stats.gaps += t.gaps;
      stats.gapNodes += t.gapNodes;
    }
    stats.updates = levels_.depth - 1;
    stats.parallelCuts = parallelCuts_;
    stats.solveSeconds = clock.now() - solveStart;
    return stats;
  }

 private:
  // The parallel cut: the subproblems it takes (the root from kRootCutNodes
  // nodes, a depth's kMaxCuts largest from an eighth of the image's nodes,
  // but at least kLeastCutNodes and at most kParallelCutNodes), its slabs
  // (one per kSlabNodes nodes of the depth's smallest cut, 2 to kMaxSlabs).
  // The cut's passes read the whole image, and every cut of a depth shares
  // the slabs the smallest asks for, so in a large image small cuts cost
  // more than they save: at 15 threads, 2048 x 2048 at Lambda 0.03 and 0.05
  // took 1.4 to 1.6 times as long with cuts from 2^16 nodes as from 2^18,
  // and 1.1 to 1.2 times from 2^17; 1024 x 1024 at 0.035 took 0.6 to 0.95
  // of the time from 2^17 as from 2^18, and 512 x 512 at 0.037 and 0.05
  // about 0.9 with its root cut too (photographs with noise; the same at
  // 0.5).
  static constexpr std::int64_t kRootCutNodes = std::int64_t{1} << 18;
  static constexpr std::int64_t kLeastCutNodes = std::int64_t{1} << 17;
  static constexpr std::int64_t kParallelCutNodes = std::int64_t{1} << 18;
  static constexpr std::int64_t kSlabNodes = 16384;
  // In a volume a slab holds at least kSlabPlanes planes: the flows of a
  // small Lambda cross thinner ones so much that the serial fix-up took
  // longer than the serial cut.
  static constexpr std::int64_t kSlabPlanes = 32;
  static constexpr int kRounds = 2;
  // A coarse slab of the fix-up holds kCoarse slabs of the first round. The
  // coarse round is taken once a fix-up has done kCoarseWork pushes and
  // relabels a node of its cuts: on photographs the fix-up did 0.1 and took
  // less than the coarse round would, on a smooth ramp at a small Lambda 4
  // to 130, and took up to 0.9 s of a 3.5 s solve.
  static constexpr int kCoarse = 4;
  static constexpr double kCoarseWork = 1;

  template <class Body>
  void forRanges(int ranges, const Body& body) {
    auto item = [&](std::int64_t r, int) {
      const int k = static_cast<int>(r);
      body(k, chunkBegin(pixels_, ranges, k), chunkBegin(pixels_, ranges, k + 1));
    };
    pool_->run(ranges, item);
  }

  void pushActive(Heads& h, std::uint32_t v) {
    nodes_[v].next = h.active();
    h.setActive(v);
  }
  // kNone is no record, so it is never written.
  void pushInactive(Heads& h, std::uint32_t v) {
    const std::uint32_t old = h.inactive();
    nodes_[v].next = old;
    nodes_[v].prev = kNone;
    if (old != kNone) nodes_[old].prev = v;
    h.setInactive(v);
  }
  void unlinkInactive(Heads& h, std::uint32_t v) {
    const std::uint32_t next = nodes_[v].next;
    if (h.inactive() == v) {
      h.setInactive(next);
      if (next != kNone) nodes_[next].prev = kNone;
    } else {
      const std::uint32_t prev = nodes_[v].prev;
      nodes_[prev].next = next;
      if (next != kNone) nodes_[next].prev = prev;
    }
  }
  void partActive(Part& part, std::uint32_t v) {
    if (part.lastActive == kNone) part.lastActive = v;
    pushActive(part.heads, v);
  }
  void partInactive(Part& part, std::uint32_t v) {
    if (part.lastInactive == kNone) part.lastInactive = v;
    pushInactive(part.heads, v);
  }
  // \pre every node of part comes after every node already in into.
  void prepend(Heads& into, const Part& part) {
    if (part.lastActive != kNone) {
      nodes_[part.lastActive].next = into.active();
      into.setActive(part.heads.active());
    }
    if (part.lastInactive != kNone) {
      const std::uint32_t below = into.inactive();
      nodes_[part.lastInactive].next = below;
      if (below != kNone) nodes_[below].prev = part.lastInactive;
      into.setInactive(part.heads.inactive());
    }
  }
  static Part emptyPart() { return Part{Heads(), kNone, kNone}; }

  bool cancelled() const {
    return options_.cancel && options_.cancel->load(std::memory_order_relaxed);
  }

  // The capacities of every slot, the root supplies and bucket 1's lists, by
  // node ranges joined in node order; a bad map value is the first one in
  // pixel order.
  void seed() {
    Part* const parts = lists_.seedParts;
    const char** const failures = lists_.failures;
    // A range that sees the flag set stops; the run stops after the pass.
    char* const stopped = lists_.stopped;
    std::fill(parts, parts + ranges_, emptyPart());
    std::fill(failures, failures + ranges_, nullptr);
    std::fill(stopped, stopped + ranges_, 0);
    const Pixel* const image = inputPixels<B>(problem_.pixels);
    const std::int64_t rows = problem_.rows, cols = problem_.cols, slices = problem_.slices;
    forRanges(ranges_, [&](int r, std::int64_t begin, std::int64_t end) {
      Part part = emptyPart();  // here, not in parts: its neighbours are other ranges'
      std::int64_t y = begin % rows, x = (begin / rows) % cols, z = begin / (rows * cols);
      for (std::int64_t i = begin; i < end; ++i) {
        if (i % kCancelStride == 0 && cancelled()) {
          stopped[r] = 1;
          return;
        }
        double* const cap = caps_ + i * edges_;
        for (int s = 0; s < edges_; ++s) {
          const std::int64_t ny = y + dy_[s], nx = x + dx_[s], nz = z + dz_[s];
          const bool inside =
              ny >= 0 && ny < rows && nx >= 0 && nx < cols && nz >= 0 && nz < slices;
          cap[s] = inside ? weight_[s] : 0.0;
        }
        const std::uint8_t border = static_cast<std::uint8_t>(
            (y == 0 ? kFirstRow : 0) | (y == rows - 1 ? kLastRow : 0) |
            (x == 0 ? kFirstColumn : 0) | (x == cols - 1 ? kLastColumn : 0) |
            (z == 0 ? kFirstSlice : 0) | (z == slices - 1 ? kLastSlice : 0));
        if (++y == rows) {
          y = 0;
          if (++x == cols) x = 0, ++z;
        }
        double excess;
        if constexpr (B::lambdaMap) {
          excess = pixelExcess<B>(levels_, i, failures[r]);
          if (failures[r]) return;
        } else {
          excess = static_cast<double>(image[i]) * levels_.twoLambda - levels_.rootOffset;
        }
        GridNode& n = nodes_[i];
        n.excess = excess;
        n.label = 1;
        n.treePos = 0;
        n.current = 0;
        n.border = border;
        const std::uint32_t v = static_cast<std::uint32_t>(i);
        if (excess > eps_) partActive(part, v);
        else partInactive(part, v);  // also a NaN supply
      }
      parts[r] = part;
    });
    for (int r = 0; r < ranges_; ++r) {
      if (stopped[r]) throw Cancelled();
      if (failures[r]) throw std::runtime_error(failures[r]);
    }
    active_ = false;
    for (int r = 0; r < ranges_; ++r) {
      const Part& part = parts[r];
      prepend(buckets_[1], part);
      active_ = active_ || part.lastActive != kNone;
    }
  }

  void gap(Work& w, std::uint32_t u) {
    const std::int32_t l = nodes_[u].label;
    ++w.gaps;
    for (std::int32_t k = l + 1; k <= w.dMax; ++k) {
      Heads& b = w.buckets[k];
      for (std::uint32_t v = b.inactive(); v != kNone; v = nodes_[v].next) {
        nodes_[v].label = cutOff_;
        ++w.gapNodes;
      }
      b.setInactive(kNone);
    }
    w.dMax = l - 1;
    w.aMax = l - 1;
    nodes_[u].label = cutOff_;
  }

  // The discharge for the presets' column counts with the count fixed, so
  // the slot loops unroll and the capacity rows are found by a constant
  // stride; any other count with the count read at run time.
  // Bounded: only the arcs whose heads lie in lo .. lo + span - 1 count, as
  // if the others had no residual capacity (the parallel cut's slabs).
  template <bool Bounded = false>
  void discharge(Work& w, std::uint32_t lo = 0, std::uint32_t span = 0) {
    switch (edges_) {
      case 4: return dischargeWith<4, Bounded>(w, lo, span);
      case 6: return dischargeWith<6, Bounded>(w, lo, span);
      case 8: return dischargeWith<8, Bounded>(w, lo, span);
      case 26: return dischargeWith<26, Bounded>(w, lo, span);
      default: return dischargeWith<0, Bounded>(w, lo, span);
    }
  }

  // Highest-label push-relabel on the subproblem in w.buckets[1], as the
  // network road's discharge, with (node, slot) for an arc.
  template <int Edges, bool Bounded>
  void dischargeWith(Work& w, std::uint32_t lo, std::uint32_t span) {
    GridNode* const nodes = nodes_;
    double* const caps = caps_;
    Heads* const buckets = w.buckets;
    const std::uint32_t sentinel = kNone;
    const double eps = eps_;
    const std::int32_t cutOff = cutOff_;
    const int edges = Edges > 0 ? Edges : edges_;
    std::int64_t offset[32];
    std::uint8_t reverse[32];
    for (int s = 0; s < edges; ++s) offset[s] = offset_[s], reverse[s] = reverse_[s];
    std::int32_t aMin = w.aMin, aMax = w.aMax, dMax = w.dMax;
    long pushes = 0, relabels = 0;
    std::int32_t untilPoll = kCancelPoll;

    while (aMax >= aMin) {
      if (--untilPoll == 0) {
        untilPoll = kCancelPoll;
        if (cancelled()) break;
      }
      Heads& top = buckets[aMax];
      const std::uint32_t u = top.active();
      if (u == sentinel) {
        --aMax;
        continue;
      }
      GridNode& un = nodes[u];
      top.setActive(un.next);
      double* const ucap = caps + std::int64_t{u} * edges;
      // The next node of the list is most often the next one taken: its
      // record, its capacities and its neighbours' records lie far apart in
      // a large image, so ask for them while this one is discharged.
      if (un.next != sentinel) {
        const std::uint32_t after = un.next;
        __builtin_prefetch(nodes + after, 1);
        __builtin_prefetch(caps + std::int64_t{after} * edges, 1);
        for (int s = 0; s < edges; ++s)
          __builtin_prefetch(nodes + static_cast<std::uint32_t>(after + offset[s]), 1);
      }

      for (;;) {
        const std::int32_t l = un.label;
        bool inactive = false;
        for (int s = un.current; s < edges; ++s) {
          const double cap = ucap[s];
          if (!(cap > eps)) continue;
          const std::uint32_t v = static_cast<std::uint32_t>(u + offset[s]);
          if (Bounded && v - lo >= span) continue;
          GridNode& vn = nodes[v];
          if (vn.label != l - 1) continue;
          ++pushes;
          const double delta = un.excess < cap ? un.excess : cap;
          ucap[s] = cap - delta;
          caps[std::int64_t{v} * edges + reverse[s]] += delta;
          if (vn.excess < eps && vn.excess + delta >= eps) {
            Heads& vb = buckets[vn.label];
            unlinkInactive(vb, v);
            pushActive(vb, v);
            if (vn.label < aMin) aMin = vn.label;
            if (vn.label > aMax) aMax = vn.label;
            if (dMax < aMax) dMax = aMax;
          }
          vn.excess += delta;
          un.excess -= delta;
          if (un.excess < eps) {
            un.current = static_cast<std::uint8_t>(s);
            pushInactive(buckets[l], u);
            inactive = true;
            break;
          }
        }
        if (inactive) break;

        // End of the slots with excess left.
        const Heads& own = buckets[l];
        if (own.active() == sentinel && own.inactive() == sentinel) {
          w.aMax = aMax;
          w.dMax = dMax;
          gap(w, u);
          aMax = w.aMax;
          dMax = w.dMax;
        } else {
          ++relabels;
          std::int32_t m = cutOff;
          int remembered = 0;
          for (int s = 0; s < edges; ++s) {
            if (!(ucap[s] > eps)) continue;
            const std::uint32_t v = static_cast<std::uint32_t>(u + offset[s]);
            if (Bounded && v - lo >= span) continue;
            const std::int32_t label = nodes[v].label;
            if (label < m) {
              m = label;
              remembered = s;
            }
          }
          if (m + 1 < cutOff) {
            un.label = m + 1;
            un.current = static_cast<std::uint8_t>(remembered);
            if (dMax < m + 1) dMax = m + 1;
          } else {
            un.label = cutOff;
          }
        }
        if (un.label == cutOff) break;
      }
    }
    w.aMin = aMin;
    w.aMax = aMax;
    w.dMax = dMax;
    w.pushes += pushes;
    w.relabels += relabels;
  }

  // After a discharge: forget its inactive lists for the next subproblem
  // solved in the same buckets.
  void reset(Work& w) {
    for (std::int32_t k = 1; k <= w.dMax; ++k) w.buckets[k].setInactive(kNone);
  }

  static void add(Tally& t, const Work& w) {
    t.pushes += w.pushes;
    t.relabels += w.relabels;
    t.gaps += w.gaps;
    t.gapNodes += w.gapNodes;
  }

  void descend() {
    forRanges(ranges_, [this](int, std::int64_t begin, std::int64_t end) {
      std::fill(out_ + begin, out_ + end, Pixel{0});
    });
    const std::function<void(int, int)>* progress =
        options_.progress ? &options_.progress : nullptr;
    stepWork_ = 0;
    stepNodes_ = active_ ? pixels_ : 0;
    if (active_ && pixels_ >= rootNodes_) {
      // The seeding's lists are not needed: the slabs list their nodes anew.
      buckets_[1] = Heads();
      cutsInHand_ = 0;
      addCut(buckets_, 0, pixels_);
      runCuts(0, 0);
    } else {
      // The seeding's bounds: with no active node the root's discharge stops at once.
      Work w{buckets_, active_ ? 1 : cutOff_, active_ ? 1 : 0, active_ ? 1 : 0};
      discharge(w);
      reset(w);
      add(lists_.tallies[0], w);
    }
    stopIfCancelled(levels_);
    if (progress) (*progress)(1, levels_.depth);
    for (std::int32_t d = 1; d < levels_.depth; ++d) {
      split(d - 1);
      dischargeDepth(d);
      stopIfCancelled(levels_);
      if (progress) (*progress)(d + 1, levels_.depth);
    }
    forRanges(ranges_, [this](int, std::int64_t begin, std::int64_t end) {
      for (std::int64_t k = begin; k < end; ++k)
        if (nodes_[k].label >= cutOff_)
          out_[k] = B::store(static_cast<std::uint32_t>(nodes_[k].treePos) + 1);
    });
    levels_.outputData = out_;
    forRanges(ranges_, [this](int, std::int64_t begin, std::int64_t end) {
      writeLabels<B>(levels_, begin, end);
    });
  }

  // From depth d to d + 1: every node to a child, with its excess moved to
  // the child's threshold and listed there; then every residual slot between
  // two positions cut.
  void split(std::int32_t d) {
    const std::int32_t children = 1 << (d + 1);
    const std::int32_t firstChild = children - 1;
    const int ranges = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(ranges_, kMaxParts / children)));
    for (std::int64_t i = 0; i < std::int64_t{ranges} * children; ++i) {
      lists_.parts[i] = emptyPart();
      lists_.counts[i] = 0;
    }
    forRanges(ranges, [&](int r, std::int64_t begin, std::int64_t end) {
      onOwnLines(&lists_.parts[std::int64_t{r} * children],
                 &lists_.counts[std::int64_t{r} * children], children,
                 [&](Part* parts, std::int64_t* counts) {
                   moveNodes(begin, end, firstChild, parts, counts);
                 });
    });
    forRanges(ranges, [this](int, std::int64_t begin, std::int64_t end) { cutSlots(begin, end); });
    std::int64_t at = 0;
    for (std::int32_t c = 0; c < children; ++c) {
      Heads& lists = lists_.waiting[static_cast<std::size_t>(firstChild + c)];
      std::int64_t count = 0;
      for (int r = 0; r < ranges; ++r) {
        prepend(lists, lists_.parts[std::int64_t{r} * children + c]);
        count += lists_.counts[std::int64_t{r} * children + c];
      }
      lists_.start[c] = at;
      at += count;
      lists_.counts[c] = count;
    }
  }

  void moveNodes(std::int64_t begin, std::int64_t end, std::int32_t firstChild, Part* parts,
                 std::int64_t* counts) {
    const double* const tree = levels_.tree;
    for (std::int64_t k = begin; k < end; ++k) {
      GridNode& n = nodes_[k];
      const std::int32_t p = n.treePos;
      const bool upper = n.label >= cutOff_;
      const std::int32_t q = 2 * p + (upper ? 2 : 1);
      n.treePos = static_cast<std::uint16_t>(q);
      ++counts[q - firstChild];
      // A child repeating its parent's threshold asks the question again: its
      // nodes keep label, excess and code, and stay in no list.
      if (tree[q] == tree[p]) continue;
      n.label = 1;
      n.current = 0;
      if (upper) out_[k] = B::store(static_cast<std::uint32_t>(p + 1));
      double twoLambda = levels_.twoLambda;
      if constexpr (B::lambdaMap) twoLambda = 2.0 * problem_.lambdaMap[k];
      n.excess += (tree[p] - tree[q]) * twoLambda;
      const std::uint32_t v = static_cast<std::uint32_t>(k);
      if (n.excess >= eps_) partActive(parts[q - firstChild], v);
      else partInactive(parts[q - firstChild], v);  // also a NaN excess
    }
  }

  void cutSlots(std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      const std::uint16_t position = nodes_[k].treePos;
      double* const cap = caps_ + k * edges_;
      for (int s = 0; s < edges_; ++s)
        if (cap[s] > eps_ && nodes_[k + offset_[s]].treePos != position) cap[s] = 0;
    }
  }

  // The discharges of depth d, largest first, each in its own buckets.
  void dischargeDepth(std::int32_t d) {
    const std::int32_t first = (1 << d) - 1;
    const std::int32_t positions = 1 << d;
    std::int32_t waiting = 0;
    for (std::int32_t c = 0; c < positions; ++c)
      if (lists_.waiting[first + c].active() != kNone) lists_.order[waiting++] = c;
    std::sort(lists_.order, lists_.order + waiting, [this](std::int32_t a, std::int32_t b) {
      return lists_.counts[a] != lists_.counts[b] ? lists_.counts[a] > lists_.counts[b] : a < b;
    });
    // The critical path: the largest subproblems, from parallelNodes_ nodes
    // up, cut by slabs; their first round in one job with the others, which
    // take one member each. The choice depends on the node counts and the
    // counters alone, never on the pool's size.
    std::int64_t nodes = 0;
    for (std::int32_t i = 0; i < waiting; ++i) nodes += lists_.counts[lists_.order[i]];
    const std::int64_t least = leastCut(nodes);
    cutsInHand_ = 0;
    while (cutsInHand_ < waiting && cutsInHand_ < static_cast<int>(cuts_.size()) &&
           lists_.counts[lists_.order[cutsInHand_]] >= least) {
      const std::int32_t c = lists_.order[cutsInHand_];
      addCut(buckets_ + lists_.start[c], first + c, lists_.counts[c]);
    }
    const std::int32_t alone = cutsInHand_;
    const std::int64_t others = waiting - alone;
    for (std::int64_t i = 0; i < others; ++i) {
      const std::int32_t c = lists_.order[alone + i];
      lists_.items[i] = Item{lists_.counts[c], -1, c};
    }
    runCuts(others, first);
  }

  // The smallest subproblem of a depth of `nodes` nodes in all to take the
  // parallel cut. By default a subproblem must also promise a long
  // discharge: its nodes times the pushes and relabels per node of the step
  // before (the root's or the last depth's) at least kCutWork of the depth's
  // nodes. The cut's passes read every node of the image, so where the
  // discharges are cheap (a large Lambda: about one step a node) they cost
  // more than the cut saves, and the depth's subproblems side by side are
  // enough. Measured at 15 threads on 4096 x 4096: Lambda 0.5 1.8 s with
  // every large subproblem cut, 1.35 s so; Lambda 0.05 and 0.03 the same
  // as with every one cut. With threads, the counters follow the node
  // counts alone, so the rule does not depend on their number either.
  std::int64_t leastCut(std::int64_t nodes) {
    const std::int64_t work = this->work();
    const double perNode = stepNodes_ > 0 ? double(work - stepWork_) / double(stepNodes_) : 0.0;
    stepWork_ = work;
    stepNodes_ = nodes;
    if (options_.parallelCutNodes > 0) return parallelNodes_;
    if (!(perNode > 0)) return pixels_ + 1;
    const double least = kCutWork * double(nodes) / perNode;
    return least >= double(pixels_) ? pixels_ + 1
                                    : std::max(parallelNodes_, static_cast<std::int64_t>(least));
  }
  static constexpr double kCutWork = 0.125;

  // The cuts in hand and the small subproblems in lists_.items[0 .. others - 1]:
  // the cuts' first-round slabs and the small ones in one job, largest
  // first, then the later steps of every cut.
  void runCuts(std::int64_t others, std::int32_t first) {
    if (cutsInHand_ > 0) beginCuts();
    std::int64_t count = others;
    for (int c = 0; c < cutsInHand_; ++c)
      for (int k = 0; k < slabs_; ++k)
        if (cuts_[c].nodes[0][k] > 0) lists_.items[count++] = Item{cuts_[c].nodes[0][k], c, k};
    std::sort(lists_.items, lists_.items + count, [](const Item& a, const Item& b) {
      return a.size != b.size ? a.size > b.size : a.cut != b.cut ? a.cut < b.cut : a.slab < b.slab;
    });
    auto item = [&](std::int64_t i, int member) {
      // A small subproblem ends before its discharge looks at the flag.
      if (cancelled()) return;
      const Item& it = lists_.items[i];
      if (it.cut >= 0) return slabStep(0, it.cut, it.slab, member);
      const std::int32_t c = it.slab;
      Work w{buckets_ + lists_.start[c], 1, 1, 1};
      w.buckets[1] = lists_.waiting[static_cast<std::size_t>(first + c)];
      discharge(w);
      reset(w);
      add(lists_.tallies[member], w);
    };
    pool_->run(count, item);
    if (cutsInHand_ > 0 && !cancelled()) finishCuts();
    for (int c = 0; c < cutsInHand_; ++c) lists_.cutOf[cuts_[c].position] = -1;
  }

  // Slab k of a layout: layout 0 cuts the node range into slabs_ slabs;
  // layout 1 has slabs_ + 1, slab k the band from bandSide(k - 1) nodes
  // before layout 0's border k to bandSide(k) after it (the first and the
  // last are empty), where the flows that cross layout 0's borders mostly
  // stay. A band side is a quarter of a slab in 2-D. In a volume a border is
  // a whole plane, far more of the slab than a column is in 2-D, and the flows
  // across it reach deeper: a band side of a quarter left so much to cross
  // that the search nearly always met a deficit and the cut needed its
  // fix-up; half a slab, layout 1 the slabs shifted by half, mostly does not.
  std::int64_t bandSide(int k) const {
    return (chunkBegin(pixels_, slabs_, k + 1) - chunkBegin(pixels_, slabs_, k)) /
           (problem_.slices > 1 ? 2 : 4);
  }
  // Layout 2, the fix-up's, has coarseSlabs() slabs, each a run of layout
  // 0's slabs, as many as its nodes' buckets, which follow one another.
  int coarseSlabs() const { return slabs_ / kCoarse; }
  int coarseFirst(int k) const { return static_cast<int>(chunkBegin(slabs_, coarseSlabs(), k)); }
  std::int64_t slabBegin(int layout, int k) const {
    if (layout == 0) return chunkBegin(pixels_, slabs_, k);
    if (layout == 2) return chunkBegin(pixels_, slabs_, coarseFirst(k));
    if (k == 0 || k == slabs_) return 0;
    return chunkBegin(pixels_, slabs_, k) - bandSide(k - 1);
  }
  std::int64_t slabEnd(int layout, int k) const {
    if (layout == 0) return chunkBegin(pixels_, slabs_, k + 1);
    if (layout == 2) return chunkBegin(pixels_, slabs_, coarseFirst(k + 1));
    if (k == 0 || k == slabs_) return 0;
    return chunkBegin(pixels_, slabs_, k) + bandSide(k);
  }

  // The start of a global relabel of slab k in a layout of every cut whose
  // search is still to read its cut, in one pass over the slab's node range
  // however many cuts share it: a node with a deficit gets label 1 and is
  // listed in its cut's slab bucket 1, any other cutOff. relabelLevels
  // finishes each cut's slab.
  void startRelabel(int layout, int k) {
    const std::int64_t begin = slabBegin(layout, k), end = slabEnd(layout, k);
    for (std::int64_t i = begin; i < end; ++i) {
      GridNode& n = nodes_[i];
      const int c = lists_.cutOf[n.treePos];
      if (c < 0 || !cuts_[c].search) continue;
      n.current = 0;
      if (n.excess < 0) {
        n.label = 1;
        pushInactive(cuts_[c].base[cuts_[c].start[layout][k] + 1], static_cast<std::uint32_t>(i));
      } else {
        n.label = cutOff_;
      }
    }
  }

  // A global relabel of the nodes of a subproblem in begin .. end - 1, with
  // only the arcs between them, from the nodes with a deficit listed in
  // w.buckets[1] at label 1, the others at cutOff: each node's label its
  // distance by residual arcs to a node with a deficit, plus 1, or cutOff
  // where it reaches none; listed in w.buckets by label, the bounds in w.
  // The levels of the breadth-first pass are the buckets' lists, so every
  // label class up to the largest is occupied, as the gap rule needs. A node
  // at any other label is passed over. False when cancelled.
  bool relabelLevels(Work& w, std::int64_t begin, std::int64_t end, std::int64_t nodes) {
    const double eps = eps_;
    Heads* const buckets = w.buckets;
    const std::int64_t rows = problem_.rows, cols = problem_.cols, slices = problem_.slices;
    const std::uint32_t lo = static_cast<std::uint32_t>(begin);
    const std::uint32_t span = static_cast<std::uint32_t>(end - begin);
    std::int32_t aMin = cutOff_, aMax = 0, dMax = 0;
    std::int64_t untilPoll = kCancelStride;
    // No label exceeds the node count; the buckets above belong to others.
    for (std::int32_t l = 1; l <= nodes; ++l) {
      const Heads& level = buckets[l];
      if (level.active() == kNone && level.inactive() == kNone) break;
      dMax = l;
      if (level.active() != kNone) aMin = std::min(aMin, l), aMax = l;
      Heads& up = buckets[l + 1];
      for (std::uint32_t list : {level.active(), level.inactive()}) {
        for (std::uint32_t v = list; v != kNone; v = nodes_[v].next) {
          if (--untilPoll == 0) {
            untilPoll = kCancelStride;
            if (cancelled()) return false;
          }
          const std::uint8_t border = nodes_[v].border;
          std::int64_t y = 0, x = 0, z = 0;
          if (!unitSteps_) y = v % rows, x = (v / rows) % cols, z = v / (rows * cols);
          for (int s = 0; s < edges_; ++s) {
            if (unitSteps_) {
              if (border & leaves_[s]) continue;
            } else {
              const std::int64_t ny = y + dy_[s], nx = x + dx_[s], nz = z + dz_[s];
              if (ny < 0 || ny >= rows || nx < 0 || nx >= cols || nz < 0 || nz >= slices) continue;
            }
            const std::uint32_t u = static_cast<std::uint32_t>(v + offset_[s]);
            if (u - lo >= span) continue;
            GridNode& un = nodes_[u];
            // Nodes of other positions are never reached: the split cut those
            // arcs. The capacity first: such a node may be another cut's.
            if (!(caps_[std::int64_t{u} * edges_ + reverse_[s]] > eps) || un.label != cutOff_)
              continue;
            un.label = l + 1;
            if (un.excess >= eps) pushActive(up, u);
            else pushInactive(up, u);
          }
        }
      }
    }
    w.aMin = aMin;
    w.aMax = aMax;
    w.dMax = dMax;
    return true;
  }

  // The fix-up's relabel, after a search that met a deficit. Flow moves only
  // from nodes with excess along residual arcs, so it stays among the nodes
  // the search marked (cutOff): they are closed under residual arcs, and so
  // are they after every push inside them. The relabel therefore starts from
  // the marked deficits alone and passes over the unmarked nodes, whose label
  // 1 lists them nowhere; the marked nodes it never reaches reach no deficit
  // and keep cutOff. listReached lists the marked deficits of every cut
  // whose search flag is set, by slabs; relabelReached relabels cut c from
  // its lists. False when cancelled.
  void listReached() {
    forRanges(slabs_, [&](int k, std::int64_t begin, std::int64_t end) {
      Part parts[kMaxCuts];  // a slab's parts sit next to the next slab's
      std::fill(parts, parts + cutsInHand_, emptyPart());
      for (std::int64_t i = begin; i < end; ++i) {
        GridNode& n = nodes_[i];
        const int c = lists_.cutOf[n.treePos];
        if (c < 0 || !cuts_[c].search || n.label != cutOff_) continue;
        n.current = 0;
        if (n.excess < 0) {
          n.label = 1;
          partInactive(parts[c], static_cast<std::uint32_t>(i));
        }
      }
      for (int c = 0; c < cutsInHand_; ++c) cuts_[c].parts[k] = parts[c];
    });
  }
  bool relabelReached(Work& w, int c) {
    for (int k = 0; k < slabs_; ++k) prepend(w.buckets[1], cuts_[c].parts[k]);
    return relabelLevels(w, 0, pixels_, cuts_[c].count);
  }

  // Whether slot s of node v has a tail, v + offset(s) inside the image.
  bool stepInside(std::uint32_t v, int s) const {
    if (unitSteps_) return !(nodes_[v].border & leaves_[s]);
    const std::int64_t rows = problem_.rows, cols = problem_.cols;
    const std::int64_t y = v % rows + dy_[s], x = (v / rows) % cols + dx_[s];
    const std::int64_t z = v / (rows * cols) + dz_[s];
    return y >= 0 && y < rows && x >= 0 && x < cols && z >= 0 && z < problem_.slices;
  }

  // The search of searchSources inside begin .. end - 1, from the marked
  // nodes listed in sources (through next); true when it meets a deficit.
  // Its stack is its own: the slabs' lists share cache lines.
  bool searchRange(Heads sources, std::int64_t begin, std::int64_t end) {
    const double eps = eps_;
    const std::uint32_t lo = static_cast<std::uint32_t>(begin);
    const std::uint32_t span = static_cast<std::uint32_t>(end - begin);
    bool deficit = false;
    std::int64_t untilPoll = kCancelStride;
    for (std::uint32_t u = sources.active(); u != kNone; u = sources.active()) {
      if (--untilPoll == 0) {
        untilPoll = kCancelStride;
        if (cancelled()) return deficit;
      }
      sources.setActive(nodes_[u].next);
      deficit = deficit || nodes_[u].excess < 0;
      const double* const cap = caps_ + std::int64_t{u} * edges_;
      for (int s = 0; s < edges_; ++s) {
        if (!(cap[s] > eps)) continue;
        const std::uint32_t v = static_cast<std::uint32_t>(u + offset_[s]);
        if (v - lo >= span || nodes_[v].label == cutOff_) continue;
        nodes_[v].label = cutOff_;
        pushActive(sources, v);
      }
    }
    return deficit;
  }

  // The cut read as the serial engine reads it, for every cut in hand whose
  // search flag is set: the nodes of its position that the nodes with
  // excess (>= eps) reach by residual arcs get cutOff, the others label 1.
  // Each of layout 0's slabs searches inside itself; then, until no slab has
  // a new one, the nodes that a neighbour reached across a border are its
  // new sources. Each pass writes the labels of its own slab only, and the
  // pass that looks across the borders writes none. Clears the flag of each
  // cut whose search met no node with a deficit: its flow is a maximum
  // preflow and the marked set is its cut.
  void searchCuts() {
    const double eps = eps_;
    std::int64_t reach = 0;
    for (int s = 0; s < edges_; ++s) reach = std::max(reach, std::abs(offset_[s]));
    forRanges(slabs_, [&](int k, std::int64_t begin, std::int64_t end) {
      Part parts[kMaxCuts];  // a slab's parts sit next to the next slab's
      std::fill(parts, parts + cutsInHand_, emptyPart());
      for (std::int64_t i = begin; i < end; ++i) {
        GridNode& n = nodes_[i];
        const int c = lists_.cutOf[n.treePos];
        if (c < 0 || !cuts_[c].search) continue;
        if (n.excess >= eps) {
          n.label = cutOff_;
          partActive(parts[c], static_cast<std::uint32_t>(i));
        } else {
          n.label = 1;
        }
      }
      for (int c = 0; c < cutsInHand_; ++c)
        if (cuts_[c].search) cuts_[c].deficits[k] = searchRange(parts[c].heads, begin, end);
    });
    for (;;) {
      forRanges(slabs_, [&](int k, std::int64_t begin, std::int64_t end) {
        for (int c = 0; c < cutsInHand_; ++c) cuts_[c].parts[k] = emptyPart();
        auto band = [&](std::int64_t from, std::int64_t to) {
          for (std::int64_t i = from; i < to; ++i) {
            const GridNode& n = nodes_[i];
            const int c = lists_.cutOf[n.treePos];
            if (c < 0 || !cuts_[c].search || n.label == cutOff_) continue;
            const std::uint32_t v = static_cast<std::uint32_t>(i);
            for (int s = 0; s < edges_; ++s) {
              if (!stepInside(v, s)) continue;
              const std::int64_t u = i + offset_[s];
              // The capacity first: a node of another position is not this cut's.
              if ((u >= begin && u < end) || !(caps_[u * edges_ + reverse_[s]] > eps) ||
                  nodes_[u].label != cutOff_)
                continue;
              partActive(cuts_[c].parts[k], v);
              break;
            }
          }
        };
        const std::int64_t low = std::min(end, begin + reach);
        band(begin, low);
        band(std::max(low, end - reach), end);
      });
      bool more = false;
      for (int c = 0; c < cutsInHand_; ++c)
        for (int k = 0; k < slabs_; ++k)
          more = more || (cuts_[c].search && cuts_[c].parts[k].lastActive != kNone);
      if (!more || cancelled()) break;
      forRanges(slabs_, [&](int k, std::int64_t begin, std::int64_t end) {
        for (int c = 0; c < cutsInHand_; ++c) {
          Cut& cut = cuts_[c];
          if (!cut.search) continue;
          const Heads sources = cut.parts[k].heads;
          for (std::uint32_t v = sources.active(); v != kNone; v = nodes_[v].next)
            nodes_[v].label = cutOff_;
          cut.deficits[k] = searchRange(sources, begin, end) || cut.deficits[k];
        }
      });
    }
    for (int c = 0; c < cutsInHand_; ++c) {
      Cut& cut = cuts_[c];
      if (!cut.search) continue;
      cut.search = false;
      for (int k = 0; k < slabs_; ++k) cut.search = cut.search || cut.deficits[k];
    }
  }

  // The parallel cut of a subproblem: its nodes at one tree position, in
  // its own buckets, all empty.
  //
  // Any maximum preflow gives the same cut if the cut is read as the serial
  // engine's is: the source set is the nodes that the nodes with excess
  // (>= eps) reach by residual arcs. That set is closed (no residual arc
  // leaves it), holds every excess and no deficit, so it is a minimum cut;
  // every minimum cut's source set holds the nodes with excess and is closed,
  // so it holds this set too: it is the smallest, the one the serial
  // engine's labels mark. The flows may differ, the cut may not: with
  // dyadic Lambda and integer weights no sum is rounded, so the cut is the
  // serial one exactly. Otherwise rounding can tell the two flows apart
  // where the cut is a near-tie below the tolerance.
  //
  // The steps, each leaving a preflow, each run for all the cuts of a depth
  // at once (their nodes, buckets and arcs are disjoint: the split left no
  // residual arc between positions, and each pass looks at a neighbour's
  // capacity before its record):
  //   1. kRounds rounds of slabs, cut from the node range by the counts
  //      alone (never by the pool's size, so that the result does not depend
  //      on it), the same slabs for every cut of the depth. Each slab of a
  //      cut, on one member, is a subproblem of its own, the arcs that leave
  //      it counted as saturated: the first round's slabs (layout 0, 2 to
  //      kMaxSlabs of them) start from label 1 as the serial discharge does;
  //      the next round's (layout 1) are bands around the first's borders,
  //      relabelled (startRelabel, relabelLevels) before their discharge. A
  //      slab of n nodes needs labels up to n only, so the slabs' buckets are
  //      disjoint;
  //   2. the search that reads the cut (searchCuts). When it meets no
  //      deficit, the preflow is maximum and the cut is read; else
  //   3. once a fix-up has done kCoarseWork a node, and where there are
  //      2 * kCoarse slabs or more, a round of coarse slabs (layout 2, each
  //      kCoarse of layout 0's, side by side, relabelled first) for the cuts
  //      still searching, and the search again; then
  //   4. for the cuts whose search still meets a deficit, a relabel of the
  //      nodes it marked (relabelReached) and a discharge from it (the cuts
  //      that need one side by side), which moves what still crosses a
  //      border, and the search again.
  // Its counters are those of the discharges of steps 1, 3 and 4, and differ
  // from the serial engine's.
  struct Cut {
    Heads* base;              // its buckets - 1
    std::uint16_t position;   // its tree position
    std::int64_t count;       // its nodes
    std::int64_t start[3][kMaxSlabs + 1];  // [layout][slab] its first bucket - 1, or -1: no node
    std::int64_t nodes[3][kMaxSlabs + 1];  // [layout][slab] its nodes there
    std::int64_t sides[3 * kMaxSlabs];     // [3 * slab + 0, 1, 2] layout 0's nodes: all, first, last band side
    Part parts[kMaxSlabs];                 // [slab] the search's sources
    bool deficits[kMaxSlabs];              // [slab] the search met a deficit
    bool search;                           // the search is still to read its cut
  };

  // \pre cutsInHand_ < cuts_.size(), and no cut in hand has the position.
  void addCut(Heads* base, std::int32_t pos, std::int64_t count) {
    Cut& cut = cuts_[cutsInHand_];
    cut.base = base;
    cut.position = static_cast<std::uint16_t>(pos);
    cut.count = count;
    lists_.cutOf[pos] = static_cast<std::int16_t>(cutsInHand_);
    ++cutsInHand_;
    ++parallelCuts_;
  }

  // The slabs of the cuts in hand (as many as the smallest cut's count
  // asks for), their node counts and buckets, and the first round's lists.
  void beginCuts() {
    std::int64_t smallest = cuts_[0].count;
    for (int c = 1; c < cutsInHand_; ++c) smallest = std::min(smallest, cuts_[c].count);
    std::int64_t most = smallest / kSlabNodes;
    if (problem_.slices > 1) most = std::min<std::int64_t>(most, problem_.slices / kSlabPlanes);
    slabs_ = static_cast<int>(std::clamp<std::int64_t>(most, 2, kMaxSlabs));
    // The node counts of both layouts' slabs: of each slab of layout 0, and
    // of its first and its last band side.
    forRanges(slabs_, [&](int k, std::int64_t begin, std::int64_t end) {
      const std::int64_t low = begin + bandSide(k), high = end - bandSide(k);
      std::int64_t sides[kMaxCuts][3] = {};  // a slab's counts sit next to the next slab's
      for (std::int64_t i = begin; i < end; ++i) {
        const int c = lists_.cutOf[nodes_[i].treePos];
        if (c < 0) continue;
        std::int64_t* const q = sides[c];
        ++q[0];
        if (i < low) ++q[1];
        if (i >= high) ++q[2];
      }
      for (int c = 0; c < cutsInHand_; ++c)
        std::copy(sides[c], sides[c] + 3, cuts_[c].sides + 3 * k);
    });
    for (int c = 0; c < cutsInHand_; ++c) {
      Cut& cut = cuts_[c];
      cut.search = true;
      for (int layout = 0; layout < 3; ++layout) {
        std::int64_t at = 0;
        const int count = layout == 2 ? coarseSlabs() : slabs_ + layout;
        for (int k = 0; k < count; ++k) {
          std::int64_t nodes = 0;
          if (layout == 0) nodes = cut.sides[3 * k];
          else if (layout == 1 && k > 0 && k < slabs_)
            nodes = cut.sides[3 * (k - 1) + 2] + cut.sides[3 * k + 1];
          else if (layout == 2)
            for (int j = coarseFirst(k); j < coarseFirst(k + 1); ++j) nodes += cut.sides[3 * j];
          cut.start[layout][k] = nodes > 0 ? at : -1;
          cut.nodes[layout][k] = nodes;
          at += nodes;
        }
      }
    }
    // Every node at label 1, as the seeding and the split leave them.
    forRanges(slabs_, [&](int k, std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        GridNode& n = nodes_[i];
        const int c = lists_.cutOf[n.treePos];
        if (c < 0) continue;
        Heads& lists = cuts_[c].base[cuts_[c].start[0][k] + 1];
        n.label = 1;
        n.current = 0;
        if (n.excess >= eps_) pushActive(lists, static_cast<std::uint32_t>(i));
        else pushInactive(lists, static_cast<std::uint32_t>(i));
      }
    });
  }

  // Slab k of cut c in a layout, on one member; after the first round's
  // (layout 0), from a relabel.
  void slabStep(int layout, int c, int k, int member) {
    const Cut& cut = cuts_[c];
    const std::int64_t start = cut.start[layout][k];
    if (start < 0 || !cut.search || cancelled()) return;
    const std::int64_t begin = slabBegin(layout, k), end = slabEnd(layout, k);
    Work w{cut.base + start, 1, 1, 1};
    if (layout > 0 && !relabelLevels(w, begin, end, cut.nodes[layout][k])) return;
    if (w.aMin <= w.aMax)
      discharge<true>(w, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin));
    reset(w);
    add(lists_.tallies[member], w);
  }

  // The rounds after the first, the search and, for the cuts that need one,
  // the fix-up, side by side.
  void finishCuts() {
    for (int r = 1; r < kRounds && !cancelled(); ++r) relabelledRound(r % 2, slabs_ + r % 2);
    if (cancelled()) return;
    searchCuts();
    // A deficit is reached: the slabs' flows are not yet a maximum preflow.
    // Where what still crosses their borders has far to go (a small Lambda
    // on a smooth image), the fix-up on one member took longer than the
    // serial discharge of the whole cut: once a fix-up has shown it so, the
    // coarse slabs first, side by side, then the fix-up for the cuts whose
    // search still meets a deficit. The fix-ups' work follows the node
    // counts alone, so this choice does not depend on the pool's size.
    bool searching = false;
    for (int c = 0; c < cutsInHand_; ++c) searching = searching || cuts_[c].search;
    if (searching && coarseSlabs() >= 2 && fixWork_ >= kCoarseWork) {
      relabelledRound(2, coarseSlabs());
      if (cancelled()) return;
      searchCuts();
    }
    std::int64_t fixes = 0, fixed = 0;  // cuts, and their nodes
    for (int c = 0; c < cutsInHand_; ++c) {
      if (!cuts_[c].search) continue;
      lists_.items[fixes++] = Item{cuts_[c].count, c, 0};
      fixed += cuts_[c].count;
    }
    if (fixes == 0 || cancelled()) return;
    const std::int64_t before = work();
    listReached();
    auto item = [this](std::int64_t i, int member) {
      const Cut& cut = cuts_[lists_.items[i].cut];
      Work w{cut.base, 1, 1, 1};
      if (!relabelReached(w, lists_.items[i].cut)) return;
      if (w.aMin <= w.aMax) discharge(w);
      reset(w);
      add(lists_.tallies[member], w);
    };
    pool_->run(fixes, item);
    fixWork_ = double(work() - before) / double(fixed);
    if (cancelled()) return;
    searchCuts();
  }

  // A round of the `per` slabs of a layout after the first, for every cut
  // still searching: the relabels' start in one pass a slab, then each cut's
  // slab relabelled and discharged on one member.
  void relabelledRound(int layout, int per) {
    auto start = [this, layout](std::int64_t k, int) { startRelabel(layout, static_cast<int>(k)); };
    pool_->run(per, start);
    auto item = [this, layout, per](std::int64_t i, int member) {
      slabStep(layout, static_cast<int>(i / per), static_cast<int>(i % per), member);
    };
    pool_->run(std::int64_t{cutsInHand_} * per, item);
  }

  // The pushes and relabels of the run so far.
  std::int64_t work() const {
    std::int64_t w = 0;
    for (int k = 0; k < pool_->size(); ++k) w += lists_.tallies[k].pushes + lists_.tallies[k].relabels;
    return w;
  }

  const Problem& problem_;
  const Options& options_;
  Pixel* const out_;
  GridWorkspace::Room* const lent_;  // the workspace's room, or nullptr
  const std::int64_t pixels_;
  const int edges_;
  const std::int32_t cutOff_;     // the label of a node above its threshold: pixels + 2
  const double eps_;
  std::int64_t offset_[32] = {};  // index step of each slot
  double weight_[32] = {};
  std::int32_t dy_[32] = {}, dx_[32] = {}, dz_[32] = {};
  std::uint8_t reverse_[32] = {};  // the slot of the negated column
  std::uint8_t leaves_[32] = {};   // the faces a slot's step leaves the image from
  bool unitSteps_ = true;          // no step longer than one along any extent

  RunState levels_;  // the level range, the tree and the Lambda of the run
  GridNode* nodes_ = nullptr;
  double* caps_ = nullptr;   // [node * edges + slot]
  Heads* buckets_ = nullptr;  // indexed by label (plus a subproblem's start)
  bool active_ = false;       // the root has an active node
  Pool* pool_ = nullptr;
  int ranges_ = 1;
  Lists lists_{};                     // in the room's block of lists
  std::int64_t parallelNodes_ = 0;    // the smallest subproblem of a depth the parallel cut takes
  int parallelCuts_ = 0;
  std::int64_t stepWork_ = 0;   // pushes and relabels before the last step (the root or a depth)
  double fixWork_ = 0;          // the last fix-up's pushes and relabels a node of its cuts
  std::int64_t stepNodes_ = 0;  // the nodes it discharged
  std::int64_t rootNodes_ = 0;        // the smallest root it takes
  std::array<Cut, kMaxCuts> cuts_{};  // the cuts in hand: the first cutsInHand_
  int cutsInHand_ = 0;
  int slabs_ = 1;                     // slabs of layout 0 in the cuts in hand
};

}  // namespace

bool plainGrid(const Problem& p) {
  const std::size_t n = p.columns.size();
  if (n == 0 || n > 32 || !(p.eps >= 0) || p.pixelCount() <= 0) return false;
  if (p.pixelCount() > std::int64_t{0x7fffffff} - 2) return false;
  for (std::size_t a = 0; a < n; ++a) {
    const Column& c = p.columns[a];
    if (!(c.weight > 0) || (c.dy == 0 && c.dx == 0 && c.dz == 0)) return false;
    bool negated = false;
    for (std::size_t b = 0; b < n; ++b) {
      const Column& d = p.columns[b];
      if (b != a && d.dy == c.dy && d.dx == c.dx && d.dz == c.dz) return false;
      negated = negated || (std::int64_t{d.dy} == -std::int64_t{c.dy} &&
                            std::int64_t{d.dx} == -std::int64_t{c.dx} &&
                            std::int64_t{d.dz} == -std::int64_t{c.dz});
    }
    if (!negated) return false;
  }
  return true;
}

GridWorkspace::GridWorkspace(std::int64_t pixels, int columns, std::int64_t levels, int threads)
    : room_(std::make_unique<Room>(
          std::max<std::int64_t>(pixels, 1), std::max(columns, 1),
          treeDepth(0, static_cast<std::uint32_t>(std::max<std::int64_t>(levels, 2) - 1)),
          std::max(threads, 1), true)) {}
GridWorkspace::~GridWorkspace() = default;
GridWorkspace::GridWorkspace(GridWorkspace&&) noexcept = default;
GridWorkspace& GridWorkspace::operator=(GridWorkspace&&) noexcept = default;

std::int64_t gridLiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

std::int64_t gridBytes(std::int64_t pixels, int columns) {
  return pixels * static_cast<std::int64_t>(sizeof(GridNode) + columns * sizeof(double)) +
         (pixels + 2) * static_cast<std::int64_t>(sizeof(Heads));
}

template <class B>
Stats solveGrid(const Problem& problem, typename B::Pixel* out, const Options& options,
                GridWorkspace* workspace) {
  // As solve() does: a Problem made by hand has not been through the front door.
  if (const char* message = unsolvable(problem)) throw std::invalid_argument(message);
  GridRun<B> run(problem, options, out, workspace ? &workspace->room() : nullptr);
  try {
    return run.run();
  } catch (OutOfMemory& failure) {
    failure.nodeCount = static_cast<std::int32_t>(problem.pixelCount() + 2);
    std::int64_t arcs = 0;
    for (const Column& c : problem.columns) arcs += arcsOf(problem, c);
    failure.arcCount = static_cast<std::int32_t>(arcs);
    throw;
  }
}

template Stats solveGrid<BinBuild>(const Problem&, BinBuild::Pixel*, const Options&,
                                         GridWorkspace*);
template Stats solveGrid<U8Build>(const Problem&, U8Build::Pixel*, const Options&,
                                         GridWorkspace*);
template Stats solveGrid<U16Build>(const Problem&, U16Build::Pixel*, const Options&,
                                         GridWorkspace*);
template Stats solveGrid<BinMapBuild>(const Problem&, BinMapBuild::Pixel*, const Options&,
                                         GridWorkspace*);
template Stats solveGrid<U8MapBuild>(const Problem&, U8MapBuild::Pixel*, const Options&,
                                         GridWorkspace*);
template Stats solveGrid<U16MapBuild>(const Problem&, U16MapBuild::Pixel*, const Options&,
                                         GridWorkspace*);

}  // namespace larch
