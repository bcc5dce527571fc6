#!/usr/bin/env bash
# Builds the benchmark (optimised, in build-bench), times a full 8-bit solve at
# 1, 2, 4 and all threads and scikit-image's denoise_tv_chambolle on the same
# scenes, and prints the comparison table. Extra arguments go to the benchmark
# binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build-bench
out=$build/bench-results
mkdir -p "$out"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DLARCH_BENCHMARKS=ON -DLARCH_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target larch_bench

"$build"/bench/larch_bench --larch_scene_dir="$out" \
  --benchmark_repetitions="${LARCH_BENCH_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/larch.json" --benchmark_out_format=json "$@"
/usr/bin/python3 bench/skimage_tv.py "$out" \
  --repetitions "${LARCH_SKIMAGE_REPETITIONS:-7}" >"$out/skimage.json"

echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
/usr/bin/python3 bench/report.py "$out/larch.json" "$out/skimage.json"
