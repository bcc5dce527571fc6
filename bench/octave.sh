#!/usr/bin/env bash
# The toolbox's build figures in the README: larch_build's time on a fresh
# copy of the sources (all cores, 'jobs' 4 and 'jobs' 1). The astronaut
# through larch_denoise, the tool and Python is bench/astronaut_roads.py.
#   bench/octave.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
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
  ln -s "$root/CMakeLists.txt" "$tree/CMakeLists.txt"  # larch_build reads the core's sources there
  cp "$root"/toolbox/*.m "$tree/toolbox/"
  args=""
  [ "$jobs" -gt 0 ] && args="'jobs', $jobs"
  start=$(date +%s.%N)
  (cd "$tree/toolbox" && octave --eval "larch_build($args)" >"$tree/log" 2>&1)
  end=$(date +%s.%N)
  printf 'larch_build(%s): %.1f s\n' "$args" "$(echo "$end - $start" | bc)"
done
