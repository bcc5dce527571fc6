#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the
# plug-ins and the larch tool (and the Octave toolbox when GNU Octave is
# there), makes a noisy sample image and denoises it.
#   JOBS=N   parallel build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build
jobs=${JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs" --target larch
toolbox=""
if command -v octave-cli >/dev/null && command -v mkoctfile >/dev/null; then
  cmake --build build -j"$jobs" --target larch_toolbox
  toolbox="$PWD/build/toolbox"
fi

demo="$PWD/build/demo"
mkdir -p "$demo"
# A 192 x 144 8-bit scene with Gaussian noise of deviation 25 grey levels.
build/tools/larch make-sample "$demo/noisy.png" --clean "$demo/clean.png"
build/tools/larch denoise "$demo/noisy.png" -o "$demo/denoised.png" --lambda 0.02

echo
echo "Noisy input:     $demo/noisy.png"
echo "Denoised result: $demo/denoised.png"
echo "(the scene without noise, for comparison: $demo/clean.png)"
if [ -n "$toolbox" ]; then
  echo "Octave toolbox:  $toolbox (addpath it in Octave)"
else
  echo "(GNU Octave not found: the Octave toolbox was not built; scripts/install-deps.sh installs it)"
fi
