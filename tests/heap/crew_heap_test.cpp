// What the automatic Lambda's crews take from the heap: nothing. glibc gives
// every thread that allocates an arena of its own, and what the thread frees
// stays there, resident, after the thread is gone; the crews' solves once
// left several megabytes so, on top of the final solve's peak. This
// process's malloc counts the calls made on any thread but the one that
// armed it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "lambda/choose.h"
#include "network/description.h"
#include "network/neighborhoods.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> armed{false};
pthread_t armer;
std::atomic<long> elsewhere{0};  // calls on other threads while armed

void count() {
  if (armed.load(std::memory_order_relaxed) && !pthread_equal(pthread_self(), armer))
    elsewhere.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) {
  count();
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** p, std::size_t a, std::size_t n) {
  count();
  *p = __libc_memalign(a, n);
  return *p ? 0 : 12;  // ENOMEM
}
}

namespace larch {
namespace {

// Calls made on other threads while f runs on this one.
template <class F>
long callsElsewhere(const F& f) {
  armer = pthread_self();
  elsewhere = 0;
  armed = true;
  f();
  armed = false;
  return elsewhere.load();
}

// The count sees what a thread takes: the check below cannot pass for want
// of a counter.
TEST(CrewHeap, CountsWhatAnotherThreadTakes) {
  const long calls = callsElsewhere([] {
    std::thread other([] {
      std::vector<int> taken(1000, 1);
      EXPECT_EQ(taken.back(), 1);
    });
    other.join();
  });
  EXPECT_GE(calls, 1);
}

struct ChoiceCase {
  const char* name;
  std::int32_t rows, cols, slices;
  int connectivity;
  bool wide;   // 16-bit pixels
  int threads;
};

// The crews' solves, label passes and tiles on the compact engine, over the
// board of a middling image, the boxes of a large one, a volume, 16-bit
// pixels and more threads than tiles (a crew's solves on threads of their
// own).
TEST(CrewHeap, TheAutomaticLambdasCrewsTakeNothing) {
  const ChoiceCase cases[] = {
      {"board 4-nbhd", 200, 180, 1, 4, false, 4},
      {"boxes 8-nbhd", 800, 760, 1, 8, false, 6},
      {"volume 6-nbhd", 96, 90, 40, 6, false, 3},
      {"16-bit 4-nbhd", 160, 150, 1, 4, true, 4},
      // 8 tiles of 128 x 256, each worth two threads.
      {"threads beyond tiles", 512, 1024, 1, 4, false, 16},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = std::size_t(c.rows) * c.cols * c.slices;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 12);
    std::vector<std::uint8_t> u8(n);
    std::vector<std::uint16_t> u16(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double clean = (k / c.rows) % 97 < 40 ? 70 : 170;
      const double v = std::clamp(clean + noise(rng), 0.0, 255.0);
      u8[k] = std::uint8_t(v);
      u16[k] = std::uint16_t(v * 257);
    }
    Problem problem;
    problem.rows = c.rows, problem.cols = c.cols, problem.slices = c.slices;
    problem.pixels = c.wide ? static_cast<const void*>(u16.data()) : u8.data();
    const Neighborhood nbhd = neighborhood(c.connectivity);
    ASSERT_EQ(readDescription(nbhd.values.data(), nbhd.rows, nbhd.columns, problem), nullptr);
    Options options;
    options.threads = c.threads;
    LambdaChoice choice;
    const long calls = callsElsewhere([&] {
      choice = c.wide ? chooseLambda<U16Build>(problem, 0, options)
                      : chooseLambda<U8Build>(problem, 0, options);
    });
    EXPECT_STREQ(choice.method, "sure");
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace larch
