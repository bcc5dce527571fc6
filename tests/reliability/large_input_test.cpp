// An image too large for the memory a process may use: the call must report
// the array it could not allocate with the exact texts, return normally
// without an output, and give back everything it did allocate, so that the
// same process can go on working. Each case runs in a forked child whose
// address space is capped with RLIMIT_AS just above what it already uses; the
// child reports through a pipe. Sanitizer builds reserve far more address
// space than any cap leaves room for, so there the test is skipped.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "host/embedded_host.h"
#include "network/neighborhoods.h"

namespace {

using larch::host::Array;
using larch::host::CallResult;

struct ChildReport {
  bool loaded = false;
  bool raisedError = false;
  bool outputAssigned = false;
  bool laterCallSolved = false;
  long long heapBefore = 0, heapAfter = 0;      // bytes in use in the heap proper
  long long mappedBefore = 0, mappedAfter = 0;  // bytes in separately mapped blocks
  char console[4096] = {};
};

long long addressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

// Runs in the child: one call on a rows x cols uint8 image under a cap of the
// current address space plus headroom bytes, then a small call.
ChildReport runCapped(int rows, int cols, long long headroom) {
  ChildReport report;
  try {
    larch::host::Plugin plugin(LARCH_PLUGIN_DIR "/larch_u8.so");
    report.loaded = true;
    const larch::Neighborhood four = larch::neighborhood(4);
    Array description = larch::host::makeDoubleMatrix(four.rows, four.columns, four.values);
    Array lambda = larch::host::makeScalar(1.0);
    Array big = larch::host::makeArray(mxUINT8_CLASS, {rows, cols});
    for (std::size_t k = 0; k < big->storage.size(); ++k) big->storage[k] = k % 3 == 0;
    Array small = larch::host::makeArray(mxUINT8_CLASS, {4, 4});
    for (std::size_t k = 0; k < small->storage.size(); ++k) small->storage[k] = (k * 7) % 5;
    // Warm up the host and the allocator on a call of the small image.
    plugin.call(1, {small.get(), lambda.get(), description.get()});

    const struct mallinfo2 before = mallinfo2();
    report.heapBefore = static_cast<long long>(before.uordblks);
    report.mappedBefore = static_cast<long long>(before.hblkhd);
    const rlim_t cap = static_cast<rlim_t>(addressSpaceBytes() + headroom);
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);

    {
      const CallResult r = plugin.call(1, {big.get(), lambda.get(), description.get()});
      report.raisedError = r.raisedError;
      report.outputAssigned = static_cast<bool>(r.outputs[0]);
      std::snprintf(report.console, sizeof report.console, "%s", r.console.c_str());
    }
    const CallResult later = plugin.call(1, {small.get(), lambda.get(), description.get()});
    report.laterCallSolved = !later.raisedError && later.outputs[0];

    const struct mallinfo2 after = mallinfo2();
    report.heapAfter = static_cast<long long>(after.uordblks);
    report.mappedAfter = static_cast<long long>(after.hblkhd);
  } catch (...) {
    // Reported through the flags left false.
  }
  return report;
}

// Forks, runs runCapped in the child and returns its report; exitedNormally
// tells whether the child got to its own exit.
ChildReport inChild(int rows, int cols, long long headroom, bool& exitedNormally) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const ChildReport report = runCapped(rows, cols, headroom);
    const char* bytes = reinterpret_cast<const char*>(&report);
    std::size_t left = sizeof report;
    while (left > 0) {
      const ssize_t n = write(fds[1], bytes, left);
      if (n <= 0) break;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  ChildReport report;
  char* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(fds[0], bytes + got, sizeof report - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  exitedNormally = got == sizeof report && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return report;
}

std::string expectedTail(const char* name, int size, long long count, long long nodeCount,
                         long long arcCount) {
  const long long graphBytes = (nodeCount + 1) * 72 + (arcCount + 1) * 24 + arcCount * 8;
  char text[300];
  std::snprintf(text, sizeof text,
                "Run-time ERROR: Cannot allocate %s (%d units * %d bytes) = %d bytes.\n"
                "Graph has %d nodes and %d arcs, and needs %d bytes of memory.\n",
                name, size, static_cast<int>(count),
                static_cast<int>(static_cast<unsigned>(size * count)),
                static_cast<int>(nodeCount), static_cast<int>(arcCount),
                static_cast<int>(static_cast<unsigned long long>(graphBytes)));
  return text;
}

struct LargeCase {
  const char* what;
  int rows, cols;
  long long headroomMb;
  const char* failing;  // the array that does not fit
};

TEST(LargeInput, ArrayBeyondTheMemoryCapIsReportedAndEverythingReleased) {
#ifdef LARCH_SANITIZED
  GTEST_SKIP() << "address space caps do not work with the sanitizers' reservations";
#endif
  // 2e6 pixels: nodes alone (112 MB) exceed 64 MB of headroom. 1e6 pixels:
  // nodes and buckets (72 MB) fit into 128 MB, the arcs (96 MB) no longer.
  const LargeCase cases[] = {{"nodes do not fit", 2000, 1000, 64, "nodes"},
                             {"arcs do not fit", 1000, 1000, 128, "arcs"}};
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const long long pixels = static_cast<long long>(c.rows) * c.cols;
    const long long nodeCount = pixels + 2;
    // 4-neighbourhood: two arcs per vertical and per horizontal neighbour pair.
    const long long arcCount = 2LL * (c.rows - 1) * c.cols + 2LL * c.rows * (c.cols - 1);
    const std::string expected =
        std::strcmp(c.failing, "nodes") == 0
            ? expectedTail("nodes", 56, nodeCount + 1, nodeCount, 0)
            : expectedTail("arcs", 24, arcCount + 1, nodeCount, arcCount);

    bool exitedNormally = false;
    const ChildReport report = inChild(c.rows, c.cols, c.headroomMb << 20, exitedNormally);
    ASSERT_TRUE(exitedNormally) << "the child did not return normally";
    ASSERT_TRUE(report.loaded);
    const std::string console = report.console;
    EXPECT_FALSE(report.raisedError);
    EXPECT_FALSE(report.outputAssigned);
    ASSERT_GE(console.size(), expected.size()) << console;
    EXPECT_EQ(console.substr(console.size() - expected.size()), expected);
    EXPECT_TRUE(report.laterCallSolved);
    // Large blocks are mapped on their own: every one must be unmapped again.
    // The heap proper may keep a little for the console text.
    EXPECT_EQ(report.mappedAfter, report.mappedBefore);
    EXPECT_LE(report.heapAfter - report.heapBefore, 64 << 10);
    std::printf("[ %s ] heap in use %lld -> %lld bytes, mapped %lld -> %lld bytes\n", c.what,
                report.heapBefore, report.heapAfter, report.mappedBefore, report.mappedAfter);
  }
}

}  // namespace
