// libFuzzer target: every input becomes one call of each of the six builds,
// run in this process through the embedded host (fuzz/fuzz_input.h). A breach
// of what a call must leave behind is reported and ends the run like a crash,
// so that libFuzzer keeps the input; memory errors, leaks and undefined
// behaviour are found by the sanitizers this target is built with.
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string breach = larch::fuzz::checkInput(data, size);
  if (!breach.empty()) {
    std::fprintf(stderr, "breach: %s\n", breach.c_str());
    __builtin_trap();
  }
  return 0;
}
