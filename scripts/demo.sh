#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the
# plug-ins and the larch tool, makes a noisy sample image and denoises it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target larch

demo="$PWD/build/demo"
mkdir -p "$demo"
# A 192 x 144 8-bit scene with Gaussian noise of deviation 25 grey levels.
build/tools/larch make-sample "$demo/noisy.png" --clean "$demo/clean.png"
build/tools/larch denoise "$demo/noisy.png" "$demo/denoised.png" --lambda 0.02

echo
echo "Noisy input:     $demo/noisy.png"
echo "Denoised result: $demo/denoised.png"
echo "(the scene without noise, for comparison: $demo/clean.png)"
