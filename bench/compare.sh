#!/usr/bin/env bash
# Builds the tool and the Python package (optimised, in build/; the package
# into build/python/venv as python/run_tests.sh installs it), then runs
# bench/compare.py with the venv's interpreter. Arguments go to compare.py:
#   bash bench/compare.sh [--quick] [--json FILE] ...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LARCH_BUILD_DIR:-$root/build}"
jobs="${JOBS:-3}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target larch >/dev/null
venv="$build/python/venv"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
LARCH_PYTHON_BUILD_DIR="$build/python/extension" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  "$venv/bin/python" -m pip install --no-build-isolation --no-deps --no-index --quiet \
  --force-reinstall "$root/python"
cd "$build"
exec "$venv/bin/python" "$root/bench/compare.py" --tool "$build/tools/larch" "$@"
