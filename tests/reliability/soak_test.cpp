// Thousands of calls in a row into one loaded plug-in, the way a long session
// uses it: solved, constant and failing calls, 2-D and 3-D, interleaved. Every
// call must give exactly what the same call gave the first time, and the
// resident memory after the calls must not have grown beyond a small slack
// over what it was after a warm-up round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/embedded_host.h"
#include "network/neighborhoods.h"

namespace {

using larch::host::Array;
using larch::host::CallResult;

long long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// One input of the mix and what its first call gave.
struct SoakInput {
  std::string what;
  int nlhs = 1;
  std::vector<Array> arrays;
  bool raisedError = false;
  std::string error;
  bool hasOutput = false;
  std::vector<unsigned char> output;
};

Array description(int connectivity) {
  const larch::Neighborhood n = larch::neighborhood(connectivity);
  return larch::host::makeDoubleMatrix(n.rows, n.columns, n.values);
}

Array image(std::vector<int> dims, unsigned seed, unsigned levels) {
  Array a = larch::host::makeArray(mxUINT16_CLASS, std::move(dims));
  std::uint16_t* px = larch::host::dataOf<std::uint16_t>(a);
  unsigned state = seed;
  for (std::size_t k = 0; k < a->elementCount(); ++k) {
    state = state * 1103515245u + 12345u;
    px[k] = static_cast<std::uint16_t>((state >> 16) % levels);
  }
  return a;
}

std::vector<SoakInput> makeMix() {
  std::vector<SoakInput> mix;
  auto add = [&](std::string what, Array img, Array lambda, Array nbhd, int nlhs = 1) {
    SoakInput in;
    in.what = std::move(what);
    in.nlhs = nlhs;
    in.arrays.push_back(std::move(img));
    in.arrays.push_back(std::move(lambda));
    in.arrays.push_back(std::move(nbhd));
    mix.push_back(std::move(in));
  };
  using larch::host::makeScalar;
  add("2-D, 4-neighbourhood", image({24, 20}, 1, 40), makeScalar(0.3), description(4));
  add("2-D, 8-neighbourhood, full range", image({16, 16}, 2, 65536), makeScalar(0.05),
      description(8));
  add("3-D, 6-neighbourhood", image({8, 7, 6}, 3, 200), makeScalar(1.0), description(6));
  add("3-D, 26-neighbourhood", image({6, 6, 5}, 4, 9), makeScalar(0.2), description(26));
  add("constant 3-D", image({5, 4, 3}, 5, 1), makeScalar(1.0), description(6));
  add("Lambda 0", image({6, 6}, 6, 10), makeScalar(0.0), description(4));
  add("4 rows for 3-D", image({4, 4, 2}, 7, 10), makeScalar(1.0), description(4));
  add("no output", image({6, 6}, 8, 10), makeScalar(1.0), description(4), 0);
  Array fractional = description(4);
  larch::host::dataOf<double>(fractional)[2] = 0.5;  // after out_edges exists
  add("fractional offset", image({6, 6}, 9, 10), makeScalar(1.0), std::move(fractional));
  add("wrong class", larch::host::makeArray(mxUINT8_CLASS, {6, 6}), makeScalar(1.0),
      description(4));
  return mix;
}

TEST(Soak, ThousandsOfMixedCallsGiveStableResultsWithoutGrowth) {
  larch::host::Plugin plugin(LARCH_PLUGIN_DIR "/larch_u16.so");
  std::vector<SoakInput> mix = makeMix();
  auto callOf = [&](const SoakInput& in) {
    return plugin.call(in.nlhs, {in.arrays[0].get(), in.arrays[1].get(), in.arrays[2].get()});
  };

  // Warm-up round: the first result of every input, and the allocator's and
  // the host's steady state.
  for (SoakInput& in : mix) {
    const CallResult r = callOf(in);
    in.raisedError = r.raisedError;
    in.error = r.error;
    in.hasOutput = !r.outputs.empty() && r.outputs[0];
    if (in.hasOutput) in.output = r.outputs[0]->storage;
  }
  int solved = 0;
  for (const SoakInput& in : mix) solved += in.hasOutput;
  ASSERT_GE(solved, 5) << "the mix must hold solved calls";
  for (int round = 0; round < 20; ++round)
    for (const SoakInput& in : mix) callOf(in);

  const long long before = residentBytes();
  const int calls = 20000;
  for (int k = 0; k < calls; ++k) {
    const SoakInput& in = mix[(k * 7) % mix.size()];  // 7 is coprime to the mix size
    const CallResult r = callOf(in);
    ASSERT_EQ(r.raisedError, in.raisedError) << in.what << ", call " << k;
    ASSERT_EQ(r.error, in.error) << in.what << ", call " << k;
    const bool hasOutput = !r.outputs.empty() && r.outputs[0];
    ASSERT_EQ(hasOutput, in.hasOutput) << in.what << ", call " << k;
    if (hasOutput) {
      ASSERT_EQ(r.outputs[0]->storage, in.output) << in.what << ", call " << k;
    }
  }
  const long long after = residentBytes();
  std::printf("[ soak ] %d calls: resident %lld KiB before, %lld KiB after\n", calls,
              before >> 10, after >> 10);
#ifndef LARCH_SANITIZED
  // The sanitizers hold freed blocks in quarantine, so there the growth says
  // nothing; LeakSanitizer checks the leaks at exit instead.
  EXPECT_LE(after - before, 512 << 10) << "resident memory grew";
#endif
}

}  // namespace
