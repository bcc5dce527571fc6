// Replays every kept fuzz input (fuzz/regressions: inputs that once found a
// fault; fuzz/corpus: a minimised corpus covering the roads the fuzzer found)
// through the same checks the fuzz target makes, so that a fault once found
// stays found in every build, with or without clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, EveryKeptInputPassesTheChecksOfTheFuzzTarget) {
  std::size_t replayed = 0;
  for (const char* folder : {LARCH_FUZZ_DIR "/regressions", LARCH_FUZZ_DIR "/corpus"}) {
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
      EXPECT_EQ(larch::fuzz::checkInput(bytes.data(), bytes.size()), "") << entry.path();
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u) << "no kept fuzz inputs found under " LARCH_FUZZ_DIR;
}

}  // namespace
