#!/usr/bin/env bash
# Two README tables from larch_bench, on the binary bench/run.sh builds:
#   bench/tables.sh engines [benchmark flags]  the compact engine against the
#       network (1 thread and all cores; 5 repetitions, cases interleaved)
#   bench/tables.sh auto [benchmark flags]     the automatic Lambda's cost
# A later --benchmark_filter or --benchmark_repetitions overrides this one's.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
if [ "$mode" != engines ] && [ "$mode" != auto ]; then
  echo "usage: $0 engines|auto [flags]" >&2
  exit 2
fi
shift
# LARCH_BENCH_BUILD: another build directory configured with -DLARCH_BENCHMARKS=ON
build="${LARCH_BENCH_BUILD:-build-bench}"
out=$build/bench-results
mkdir -p "$out"
if [ ! -x "$build/bench/larch_bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DLARCH_BENCHMARKS=ON -DLARCH_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target larch_bench
fi
cores=$(nproc)
if [ "$mode" = engines ]; then
  filter="^((plane/n4|large/n4|volume/n6)/lambda:(0\.5|0\.05)|bigvolume/n6/lambda:0\.5)/"
  filter+="engine:[a-z]+/threads:(1|$cores)/"
  "$build"/bench/larch_bench --larch_skip_memory --benchmark_filter="$filter" \
    --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 \
    --benchmark_out="$out/engines.json" --benchmark_out_format=json "$@" >&2
else
  "$build"/bench/larch_bench --larch_skip_memory --benchmark_filter='^auto/' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/auto.json" --benchmark_out_format=json "$@" >&2
fi
echo "Machine: $cores CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/report.py "--$mode" "$out/$mode.json"
