#!/usr/bin/env bash
# The toolbox's figures in the README: larch_build's time on a fresh copy of
# the sources (all cores, 'jobs' 4 and 'jobs' 1), and scikit-image's astronaut
# with Gaussian noise of 20 grey levels through larch_denoise and through the
# tool: times (median, least and most of 5), PSNR, and whether the two outputs
# are equal.
#   bench/octave.sh [BUILD_DIR]   (default build/, with the toolbox and the tool built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
astronaut=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
octave() { octave-cli --no-history --no-init-file --quiet "$@"; }

echo "Machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for jobs in 0 4 1; do
  tree="$work/tree$jobs"
  mkdir -p "$tree/toolbox"
  for folder in plugins gateway levels network solver lambda host tools; do
    ln -s "$root/$folder" "$tree/$folder"
  done
  cp "$root"/toolbox/*.m "$tree/toolbox/"
  args=""
  [ "$jobs" -gt 0 ] && args="'jobs', $jobs"
  start=$(date +%s.%N)
  (cd "$tree/toolbox" && octave --eval "larch_build($args)" >"$tree/log" 2>&1)
  end=$(date +%s.%N)
  printf 'larch_build(%s): %.1f s\n' "$args" "$(echo "$end - $start" | bc)"
done

cat >"$work/astronaut.m" <<OCTAVE
addpath('$build/toolbox');
clean = imread('$astronaut');
randn('state', 0);
noisy = uint8(double(clean) + 20 * randn(size(clean)));
imwrite(noisy, '$work/noisy.png');
psnr = @(u) 10 * log10(255 ^ 2 / mean((double(u(:)) - double(clean(:))) .^ 2));
t = zeros(1, 5);
for r = 1:5
  tic; u = larch_denoise(noisy); t(r) = toc;
end
save('-binary', '$work/u.bin', 'u');
printf('larch_denoise, %d x %d x %d: %.2f s (%.2f - %.2f), PSNR %.2f dB -> %.2f dB\n', ...
       size(noisy), median(t), min(t), max(t), psnr(noisy), psnr(u));
OCTAVE
octave "$work/astronaut.m" 2>/dev/null
times=()
for r in 1 2 3 4 5; do
  start=$(date +%s.%N)
  "$build/tools/larch" denoise "$work/noisy.png" -o "$work/tool.png" >/dev/null 2>&1
  end=$(date +%s.%N)
  times+=("$(echo "$end - $start" | bc)")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "larch denoise (the tool): %.2f s (%.2f - %.2f)\n", t[3], t[1], t[5] }'
octave --eval "load('$work/u.bin'); printf('the same output: %d\n', isequal(imread('$work/tool.png'), u));" 2>/dev/null
