// Benchmark of a full 8-bit solve through the core's host-free entries, as
// every host makes it: network, descent, output, release; at 1, 2 and 4
// threads and at all the cores this process may use. Each case runs on one of
// two engines, named in the case: engine:network is solve(), the plug-ins'
// network; engine:compact is solveFast(), the compact engine on the implicit
// grid that the tool, Python and the automatic Lambda use.
//
// Scenes, made here and deterministic (seeded std::mt19937):
//   plane  - 512 x 512: a shaded background, discs, rectangles and a bar with
//            sharp edges, plus Gaussian noise (sigma 20 grey levels, clamped)
//   large  - 2048 x 2048: the plane's drawing at four times the scale, same noise
//   volume - 128 x 128 x 64: a shaded background, balls and a box, same noise
//   bigvolume - 256 x 256 x 128: the volume's drawing at twice the scale
// With --larch_scene_dir=DIR both scenes are written as binary PGM files
// (the volume as its slices stacked vertically), so that another program can
// be timed on exactly the same pixels (bench/skimage_tv.py).
//
// Besides the time, every case reports:
//   pushes, relabels, gaps, gap_nodes, updates - the run's counters, the same
//            at every thread count unless parallel_cuts > 0
//   parallel_cuts - subproblems the compact engine cut with several threads
//   threads - the threads the descent used
//   prepare_ms, solve_ms - the two phases of the last solve: levels, network
//            and seeding; descent and output (wall-clock with threads)
//   allocs - heap allocations (malloc/calloc/realloc, operator new included)
//            made during one solve; a count that does not grow with pushes and
//            relabels shows that no solver loop allocates
//   peak_MB - growth of the peak resident set over one solve at all cores,
//            measured in a forked child before any case is timed
//   records_MB - what the run's arrays need, from the extents, the
//            neighbourhood and the level range: on the network nodes,
//            buckets, arcs, out_edges, tree and stateBuckets; on the compact
//            engine its nodes, capacities and buckets
//   mem_ratio - peak_MB / records_MB
//
// The automatic Lambda (chooseLambda: the noise estimate, the rule and SURE's
// three candidates) is timed on the plane, the volume, the large plane and
// two small crops of the plane as auto/SCENE/nN, at 1 thread and at all the
// cores, with the counters
//   sigma, lambda - what it chose
//   estimate_ms - the noise estimate alone
//   solve_ms - one solve at the chosen Lambda at the same thread count (the
//            median of three)
//   solves - the choice's time over solve_ms
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lambda/choose.h"
#include "lambda/noise.h"
#include "network/description.h"
#include "network/neighborhoods.h"
#include "solver/fast.h"
#include "solver/grid/grid.h"
#include "solver/solve.h"

// ---------------------------------------------------------------------------
// Allocation counting. The executable's definitions take the place of the C
// library's for every module, the dlopen'ed plug-in included, and forward to
// the library's own entry points.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<long> allocationCount{0};

inline void noteAllocation() {
  if (countingAllocations.load(std::memory_order_relaxed))
    allocationCount.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  noteAllocation();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

// ---------------------------------------------------------------------------
// Scenes

struct Scene {
  std::string name;
  int rows = 0, cols = 0, slices = 1;
  std::vector<std::uint8_t> pixels;  // column-major: row + rows * (col + cols * slice)
  std::size_t count() const { return pixels.size(); }
  std::uint8_t at(int r, int c, int s) const {
    return pixels[static_cast<std::size_t>(r) + static_cast<std::size_t>(rows) * (c + static_cast<std::size_t>(cols) * s)];
  }
};

// Adds N(0, sigma) noise to a clean value, rounded and clamped to 0..255.
struct Noise {
  std::mt19937 engine;
  std::normal_distribution<double> normal;
  Noise(unsigned seed, double sigma) : engine(seed), normal(0.0, sigma) {}
  std::uint8_t operator()(double clean) {
    const double v = std::round(clean + normal(engine));
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
};

// The plane's drawing on size x size pixels (512: the plane itself).
Scene makePlane(const char* name = "plane", int size = 512) {
  Scene s{name, size, size, 1, {}};
  s.pixels.resize(static_cast<std::size_t>(size) * size);
  Noise noise(20240601u, 20.0);
  const double scale = size / 512.0;
  for (int cs = 0; cs < s.cols; ++cs)
    for (int rs = 0; rs < s.rows; ++rs) {
      const double r = rs / scale, c = cs / scale;
      // Smooth background: a diagonal ramp with a slow ripple.
      double v = 40.0 + 90.0 * (r + c) / 1022.0 + 12.0 * std::sin(c / 40.0);
      auto in = [&](double cr, double cc, double radius) {
        return (r - cr) * (r - cr) + (c - cc) * (c - cc) <= radius * radius;
      };
      if (r >= 60 && r < 200 && c >= 300 && c < 460) v = 175.0;
      if (in(150, 160, 90)) v = 205.0 - 0.2 * (r - 150);  // shaded disc
      if (in(370, 340, 65)) v = 55.0;
      if (in(370, 340, 30)) v = 120.0;  // disc inside a disc
      if (r >= 410 && r < 440 && c >= 30 && c < 260) v = 235.0;
      if (r >= 250 && r < 470 && c >= 470 && c < 490) v = 15.0;  // thin bar
      s.pixels[static_cast<std::size_t>(rs) + static_cast<std::size_t>(size) * cs] = noise(v);
    }
  return s;
}

// The volume's drawing at `scale` times its 128 x 128 x 64 voxels (1: the
// volume itself).
Scene makeVolume(const char* name = "volume", int scale = 1) {
  Scene s{name, 128 * scale, 128 * scale, 64 * scale, {}};
  s.pixels.resize(static_cast<std::size_t>(s.rows) * s.cols * s.slices);
  Noise noise(20240602u, 20.0);
  std::size_t k = 0;
  for (int zs = 0; zs < s.slices; ++zs)
    for (int cs = 0; cs < s.cols; ++cs)
      for (int rs = 0; rs < s.rows; ++rs, ++k) {
        const double r = double(rs) / scale, c = double(cs) / scale, z = double(zs) / scale;
        double v = 50.0 + 60.0 * c / 127.0 + 40.0 * z / 63.0;
        auto in = [&](double cr, double cc, double cz, double radius) {
          return (r - cr) * (r - cr) + (c - cc) * (c - cc) + (z - cz) * (z - cz) <=
                 radius * radius;
        };
        if (r >= 20 && r < 60 && c >= 80 && c < 120 && z >= 10 && z < 50) v = 85.0;
        if (in(64, 48, 32, 28)) v = 195.0;
        if (in(95, 95, 20, 16)) v = 235.0;
        if (in(30, 30, 50, 10)) v = 10.0;
        s.pixels[k] = noise(v);
      }
  return s;
}

// The top left rows x cols of a 2-D scene.
Scene cropOf(const Scene& s, const std::string& name, int rows, int cols) {
  Scene crop{name, rows, cols, 1, {}};
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) crop.pixels.push_back(s.at(r, c, 0));
  return crop;
}

// Binary PGM, rows top to bottom; a volume's slices are stacked vertically.
void writePgm(const Scene& s, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << "P5\n" << s.cols << ' ' << s.rows * s.slices << "\n255\n";
  std::vector<char> line(static_cast<std::size_t>(s.cols));
  for (int z = 0; z < s.slices; ++z)
    for (int r = 0; r < s.rows; ++r) {
      for (int c = 0; c < s.cols; ++c) line[c] = static_cast<char>(s.at(r, c, z));
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------------------
// The solve and what it needs

larch::Problem makeProblem(const Scene& s, int connectivity, double lambda) {
  larch::Problem problem;
  problem.rows = s.rows;
  problem.cols = s.cols;
  problem.slices = s.slices;
  problem.pixels = s.pixels.data();
  problem.lambda = lambda;
  const larch::Neighborhood n = larch::neighborhood(connectivity);
  if (const char* refused = larch::readDescription(n.values.data(), n.rows, n.columns, problem))
    throw std::runtime_error(refused);
  problem.eps = larch::flowTolerance(problem);
  return problem;
}

// Bytes of the arrays of one run: nodes and buckets hold nodeCount + 1 =
// pixels + 3 records, arcs one per in-image column per pixel plus one, tree
// and stateBuckets one per tree position.
double recordBytes(const Scene& s, int connectivity) {
  const larch::Neighborhood n = larch::neighborhood(connectivity);
  const bool volume = n.rows == 5;
  double arcCount = 0;
  for (int k = 0; k < n.columns; ++k) {
    const double* column = &n.values[static_cast<std::size_t>(k) * n.rows];
    const int dy = std::abs(static_cast<int>(column[2]));
    const int dx = std::abs(static_cast<int>(column[3]));
    const int dz = volume ? std::abs(static_cast<int>(column[4])) : 0;
    arcCount += double(std::max(s.rows - dy, 0)) * std::max(s.cols - dx, 0) *
                std::max(s.slices - dz, 0);
  }
  const auto [lo, hi] = std::minmax_element(s.pixels.begin(), s.pixels.end());
  const int depth = static_cast<int>(std::ceil(std::log2(double(*hi) - *lo + 1)));
  const double positions = std::ldexp(1.0, depth) - 1;
  const double pixels = static_cast<double>(s.count());
  return 56 * (pixels + 3) + 16 * (pixels + 3) + 24 * (arcCount + 1) + 16.0 * n.columns +
         8 * positions + 16 * positions;
}

// The solve of one engine: the network (solve) or the compact engine (solveFast).
larch::Stats solveOn(bool compact, const larch::Problem& problem, std::uint8_t* out,
                     const larch::Options& options) {
  return compact ? larch::solveFast<larch::U8Build>(problem, out, options)
                 : larch::solve<larch::U8Build>(problem, out, options);
}

// ---------------------------------------------------------------------------
// Peak memory, measured in a child process so that nothing earlier in this
// process (freed but still resident heap, a raised mmap threshold) hides it.

long statusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  std::fclose(f);
  return value;
}

struct Memory {
  double peakBytes = -1;  // growth of the peak resident set over the call
};

Memory measureInChild(const Scene& s, int connectivity, double lambda, int threads, bool compact) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    // A tiny call first, so that the code pages the call runs and the small
    // heap it needs are resident before the baseline is read.
    Scene tiny{"tiny", 8, 8, s.slices > 1 ? 2 : 1, {}};
    tiny.pixels.resize(static_cast<std::size_t>(8 * 8 * tiny.slices));
    for (std::size_t k = 0; k < tiny.pixels.size(); ++k)
      tiny.pixels[k] = static_cast<std::uint8_t>((k * 37) % 256);
    larch::Options options;
    options.threads = threads;
    std::vector<std::uint8_t> out(s.count()), tinyOut(tiny.count());
    solveOn(compact, makeProblem(tiny, connectivity, lambda), tinyOut.data(), options);
    const larch::Problem problem = makeProblem(s, connectivity, lambda);
    // Resets the peak to the current resident set (Linux 4.0 on).
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long baseline = statusKb("VmRSS");
    solveOn(compact, problem, out.data(), options);
    const long peak = statusKb("VmHWM");
    double growth = -1;
    if (baseline >= 0 && peak >= 0) growth = 1024.0 * static_cast<double>(peak - baseline);
    const ssize_t written = write(fds[1], &growth, sizeof growth);
    _exit(written == static_cast<ssize_t>(sizeof growth) ? 0 : 1);
  }
  close(fds[1]);
  double growth = -1;
  if (read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return Memory{growth};
}

// ---------------------------------------------------------------------------
// The cases

struct Case {
  const Scene* scene;
  int connectivity;
  double lambda;
  int threads;
  bool compact;  // solveFast's compact engine, else the network
  Memory memory;
};

void runCase(benchmark::State& state, const Case& c) {
  const larch::Problem problem = makeProblem(*c.scene, c.connectivity, c.lambda);
  larch::Options options;
  options.threads = c.threads;
  std::vector<std::uint8_t> out(c.scene->count());
  larch::Stats stats;
  long allocations = 0;
  try {
    for (auto _ : state) {
      allocationCount.store(0);
      countingAllocations.store(true);
      stats = solveOn(c.compact, problem, out.data(), options);
      countingAllocations.store(false);
      allocations = allocationCount.load();
      benchmark::DoNotOptimize(out.data());
    }
  } catch (const std::exception& failure) {
    countingAllocations.store(false);
    state.SkipWithError(failure.what());
    return;
  }
  state.counters["threads"] = stats.threads;
  state.counters["prepare_ms"] = stats.prepareSeconds * 1e3;
  state.counters["solve_ms"] = stats.solveSeconds * 1e3;
  state.counters["pushes"] = static_cast<double>(stats.pushes);
  state.counters["relabels"] = static_cast<double>(stats.relabels);
  state.counters["gaps"] = static_cast<double>(stats.gaps);
  state.counters["gap_nodes"] = static_cast<double>(stats.gapNodes);
  state.counters["updates"] = stats.updates;
  state.counters["parallel_cuts"] = stats.parallelCuts;
  state.counters["allocs"] = static_cast<double>(allocations);
  const double records =
      c.compact ? static_cast<double>(larch::gridBytes(
                      static_cast<std::int64_t>(c.scene->count()),
                      static_cast<int>(problem.columns.size())))
                : recordBytes(*c.scene, c.connectivity);
  state.counters["records_MB"] = records / 1e6;
  if (c.memory.peakBytes > 0) {
    state.counters["peak_MB"] = c.memory.peakBytes / 1e6;
    state.counters["mem_ratio"] = c.memory.peakBytes / records;
  }
}

double medianOfThree(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <class Body>
double secondsOf(const Body& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runAuto(benchmark::State& state, const Scene& scene, int connectivity, int threads) {
  larch::Problem problem = makeProblem(scene, connectivity, 1.0);
  larch::Options options;
  options.threads = threads;
  larch::LambdaChoice choice;
  double chooseSeconds = 0;
  std::int64_t runs = 0;
  try {
    for (auto _ : state) {
      chooseSeconds += secondsOf([&] { choice = larch::chooseLambda<larch::U8Build>(problem, 0, options); });
      ++runs;
      // By address: given the double itself, the library's register
      // constraint may hand back another value than it was given.
      benchmark::DoNotOptimize(&choice);
    }
    problem.lambda = choice.lambda;
    problem.eps = larch::flowTolerance(problem);
    std::vector<std::uint8_t> out(scene.count());
    double solves[3], estimates[3];
    for (int k = 0; k < 3; ++k) {
      solves[k] =
          secondsOf([&] { larch::solveFast<larch::U8Build>(problem, out.data(), options); });
      estimates[k] = secondsOf([&] {
        benchmark::DoNotOptimize(
            larch::estimateNoise(scene.pixels.data(), scene.rows, scene.cols, scene.slices));
      });
    }
    const double solve = medianOfThree(solves[0], solves[1], solves[2]);
    // The progress line's share of the job for the choice (JobProgress's
    // cost model) against the share the times give.
    double lineShare = 0;
    larch::JobProgress job(problem, true, true, [&](const larch::JobStep& step) {
      if (std::strcmp(step.stage, "sure") == 0) lineShare = step.fraction;
    });
    larch::chooseLambda<larch::U8Build>(problem, 0, options, larch::kSurePixels, &job);
    const double choose = chooseSeconds / double(runs);
    state.counters["share_line"] = lineShare;
    state.counters["share_time"] = choose / (choose + solve);
    state.counters["sigma"] = choice.sigma;
    state.counters["lambda"] = choice.lambda;
    state.counters["estimate_ms"] = medianOfThree(estimates[0], estimates[1], estimates[2]) * 1e3;
    state.counters["solve_ms"] = solve * 1e3;
    state.counters["solves"] = chooseSeconds / double(runs) / solve;
    state.counters["threads"] = larch::threadsFor(options, scene.count());
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

std::string caseName(const Case& c) {
  char lambda[32];
  std::snprintf(lambda, sizeof lambda, "%g", c.lambda);
  return c.scene->name + "/n" + std::to_string(c.connectivity) + "/lambda:" + lambda +
         (c.compact ? "/engine:compact" : "/engine:network") + "/threads:" +
         std::to_string(c.threads);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string sceneDir;
  bool skipMemory = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--larch_scene_dir=", 0) == 0) {
      sceneDir = arg.substr(std::strlen("--larch_scene_dir="));
    } else if (arg == "--larch_skip_memory") {
      skipMemory = true;
    } else {
      std::fprintf(stderr,
                   "unknown argument %s\nusage: %s [benchmark flags] [--larch_scene_dir=DIR] "
                   "[--larch_skip_memory]\n",
                   argv[i], argv[0]);
      return 2;
    }
  }

  const Scene plane = makePlane();
  const Scene volume = makeVolume();
  const Scene large = makePlane("large", 2048);
  const Scene bigVolume = makeVolume("bigvolume", 2);
  try {
    if (!sceneDir.empty()) {
      writePgm(plane, sceneDir + "/plane.pgm");
      writePgm(volume, sceneDir + "/volume.pgm");
      writePgm(large, sceneDir + "/large.pgm");
      writePgm(bigVolume, sceneDir + "/bigvolume.pgm");
    }
    const int all = larch::threadsFor(larch::Options{}, std::int64_t{plane.rows} * plane.cols);
    std::vector<int> threadCounts = {1, 2, 4};
    if (all > 4) threadCounts.push_back(all);
    std::vector<Case> cases;
    for (bool compact : {false, true}) {
      for (int connectivity : {4, 8})
        for (double lambda : {0.05, 0.5, 5.0})
          for (int threads : threadCounts)
            cases.push_back({&plane, connectivity, lambda, threads, compact, {}});
      for (double lambda : {0.05, 0.5, 5.0})
        for (int threads : threadCounts)
          cases.push_back({&volume, 6, lambda, threads, compact, {}});
      // The large scenes at one thread and all cores only.
      for (const auto& [scene, connectivity] :
           {std::pair<const Scene*, int>{&large, 4}, std::pair<const Scene*, int>{&bigVolume, 6}})
        for (double lambda : {0.05, 0.5})
          for (int threads : {1, threadCounts.back()})
            cases.push_back({scene, connectivity, lambda, threads, compact, {}});
    }

    // Before any case is timed, so that every child starts from the same
    // untouched heap; at the largest thread count, whose scratch is largest.
    if (!skipMemory)
      for (Case& c : cases)
        if (c.threads == threadCounts.back())
          c.memory = measureInChild(*c.scene, c.connectivity, c.lambda, c.threads, c.compact);

    for (const Case& c : cases)
      benchmark::RegisterBenchmark(caseName(c).c_str(),
                                   [&c](benchmark::State& state) { runCase(state, c); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    // Small images too, where the estimate weighs more against a solve: the
    // plane's top left 100 x 120 (on SURE's 2 x 2 board) and 60 x 50 (whole),
    // at one thread, which is what the default gives them.
    const Scene medium = cropOf(plane, "plane100x120", 100, 120);
    const Scene small = cropOf(plane, "plane60x50", 60, 50);
    const std::pair<const Scene*, int> autoCases[] = {
        {&plane, 4}, {&plane, 8}, {&large, 4}, {&volume, 6}, {&medium, 4}, {&small, 4}};
    for (const auto& [scene, connectivity] : autoCases) {
      std::vector<int> autoThreads = {1};
      if (scene->count() >= 65536) autoThreads.push_back(threadCounts.back());
      for (int threads : autoThreads) {
        const std::string name = "auto/" + scene->name + "/n" + std::to_string(connectivity) +
                                 "/threads:" + std::to_string(threads);
        const Scene* s = scene;
        const int n = connectivity;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [s, n, threads](benchmark::State& state) {
                                       runAuto(state, *s, n, threads);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "larch_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
