// Work split by node ranges over a few threads, for the passes of a run that
// treat every node alike (building the network, seeding, writing the output).
#pragma once

#include <cstdint>
#include <exception>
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
// array) gives the same result however the ranges are run. An exception of a
// body reaches the caller once all ranges are done: the lowest range's, as
// one pass over the ranges in order would meet it first.
template <class Body>
void forChunks(int chunks, std::int64_t n, const Body& body) {
  if (chunks <= 1) {
    body(0, 0, n);
    return;
  }
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(chunks));
  auto run = [&](int k) {
    try {
      body(k, chunkBegin(n, chunks, k), chunkBegin(n, chunks, k + 1));
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  int started = 1;
  try {
    threads.reserve(static_cast<std::size_t>(chunks - 1));
    for (; started < chunks; ++started) threads.emplace_back(run, started);
  } catch (const std::exception&) {
    // No thread for the remaining ranges: the calling thread does them.
  }
  run(0);
  for (int k = started; k < chunks; ++k) run(k);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace larch
