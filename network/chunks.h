// Work split by node ranges over a few threads, for the passes of a run that
// treat every node alike (building the network, seeding, writing the output).
#pragma once

#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace larch {

// The k-th of `chunks` nearly equal ranges of 0 .. n - 1.
inline std::int64_t chunkBegin(std::int64_t n, int chunks, int k) {
  return n * k / chunks;
}

// Calls body(k, begin, end) for each of `chunks` ranges of 0 .. n - 1, every
// range on a thread of its own where one can be started, else on the calling
// thread; returns when all are done. The ranges depend on `chunks` alone, so a
// body whose writes stay inside its range (or are its own slot of a shared
// array) gives the same result however the ranges are run.
template <class Body>
void forChunks(int chunks, std::int64_t n, const Body& body) {
  std::vector<std::thread> threads;
  int started = 1;
  try {
    threads.reserve(static_cast<std::size_t>(chunks > 1 ? chunks - 1 : 0));
    for (; started < chunks; ++started) {
      const int k = started;
      threads.emplace_back(
          [&body, n, chunks, k] { body(k, chunkBegin(n, chunks, k), chunkBegin(n, chunks, k + 1)); });
    }
  } catch (const std::exception&) {
    // No thread for the remaining ranges: the calling thread does them.
  }
  body(0, chunkBegin(n, chunks, 0), chunkBegin(n, chunks, 1));
  for (int k = started; k < chunks; ++k) body(k, chunkBegin(n, chunks, k), chunkBegin(n, chunks, k + 1));
  for (std::thread& t : threads) t.join();
}

}  // namespace larch
