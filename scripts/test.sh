#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# JOBS=N sets the parallel build and test jobs (default: every core).
jobs=${JOBS:-$(nproc)}

# Runs a GoogleTest program as $jobs shards side by side (the slow serial
# stages are the sanitizer builds' single test processes). Each shard's brief
# output is shown in order; the stage fails when any shard fails.
sharded() {
  local logs pids=() i failed=0
  logs=$(mktemp -d)
  for ((i = 0; i < jobs; ++i)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$@" --gtest_brief=1 >"$logs/$i" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed=1
  done
  for ((i = 0; i < jobs; ++i)); do cat "$logs/$i"; done
  rm -rf "$logs"
  return "$failed"
}

# Sanitizer build (AddressSanitizer with its leak check, UndefinedBehaviorSanitizer):
# the unit tests, the image files' and the command-line tool's tests, and the
# reliability tests. GNU Octave cannot load instrumented
# plug-ins, so its tests are left to the optimised build.
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-asan -DLARCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-asan -j"$jobs" --target larch_sanitizer_suite
sharded build-asan/tests/larch_unit_tests
# Random problems up to 64 x 64 and 16 x 16 x 8 against one minimum cut per
# grey level, for a minute, from a new seed each run (a breach prints its own).
build-asan/tests/larch_mincut_check --seconds 60 --seed "$(date +%s)"
build-asan/tools/tests/larch_image_io_tests
# The command-line tool run as a program on every road, instrumented too.
sharded build-asan/tools/tests/larch_tool_tests
build-asan/tools/tests/larch_options_tests --gtest_brief=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L reliability

# Debug build with the same sanitizers: the unit tests with the invariant
# checks that debug builds run at the end of every solve (NDEBUG off).
cmake -S . -B build-debug -DLARCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-debug -j"$jobs" --target larch_unit_tests
sharded build-debug/tests/larch_unit_tests

# ThreadSanitizer build: the unit tests, whose thread table runs the parallel
# descent at 2 to 16 threads on every build.
cmake -S . -B build-tsan -DLARCH_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j"$jobs" --target larch_unit_tests
TSAN_OPTIONS=halt_on_error=1 sharded build-tsan/tests/larch_unit_tests

# Fuzzing with clang's libFuzzer: replay every kept input, then a bounded run
# that writes what it finds to a scratch corpus, not into the tree.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DLARCH_FUZZ=ON -DLARCH_SANITIZE=ON \
  -DLARCH_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$jobs" --target fuzz_plugins fuzz_readers
build-fuzz/fuzz/fuzz_plugins -runs=0 fuzz/regressions fuzz/corpus
build-fuzz/fuzz/fuzz_readers -runs=0 fuzz/reader_regressions fuzz/reader_corpus
scratch=$(mktemp -d)
build-fuzz/fuzz/fuzz_plugins -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/ "$scratch" fuzz/corpus fuzz/regressions
rm -rf "$scratch"
# The image readers: a header that makes them allocate what it claims shows
# as a malloc beyond the limit.
scratch=$(mktemp -d)
build-fuzz/fuzz/fuzz_readers -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -artifact_prefix=build-fuzz/ "$scratch" fuzz/reader_corpus fuzz/reader_regressions
rm -rf "$scratch"

# The optimised build with every test: plug-ins, embedded host, tool, Octave
# toolbox, unit and reliability tests. Last, so that its summary closes the run.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
# The unit tests once more on the serial road (LARCH_THREADS=1); ctest runs them
# with the default thread count.
LARCH_THREADS=1 sharded build/tests/larch_unit_tests
ctest --test-dir build --output-on-failure -j"$jobs"
