// libFuzzer target for the tool's image readers (PNG, TIFF, JPEG, recognised
// by content as for any file): every input is read from memory with a small
// pixel limit and checked by fuzz/reader_check.h. A breach ends the run like a
// crash, so that libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>

#include "fuzz/reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string breach =
      larch::fuzz::checkReaderInput(std::string(reinterpret_cast<const char*>(data), size));
  if (!breach.empty()) {
    std::fprintf(stderr, "breach: %s\n", breach.c_str());
    __builtin_trap();
  }
  return 0;
}
