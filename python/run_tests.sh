#!/usr/bin/env bash
# The Python package's tests: a venv in the given build folder (made with
# Debian's python3 and its site packages), the package installed into it from
# this checkout with pip, offline, then pytest on python/tests.
#   run_tests.sh BUILD_DIR PLUGIN_RUNNER PLUGIN_DIR [pytest arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1" runner="$2" plugin_dir="$3"
shift 3
venv="$build/venv"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
LARCH_PYTHON_BUILD_DIR="$build/extension" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-6}" \
  "$venv/bin/python" -m pip install --no-build-isolation --no-deps --no-index --quiet \
  --force-reinstall "$here" 
# From outside the checkout's python/, so that the installed package is the
# one imported, not the source folder.
cd "$build"
status=0
LARCH_PLUGIN_RUNNER="$runner" LARCH_PLUGIN_DIR="$plugin_dir" LARCH_REQUIRE_REFERENCE=1 \
  "$venv/bin/python" -m pytest -p no:cacheprovider -rs -q "$here/tests" "$@" || status=$?
# pytest: 0 all passed; 1 some failed; 2 interrupted; 3 internal error;
# 4 usage error; 5 no tests collected. Only 0 is a pass.
if [ "$status" -ne 0 ]; then
  echo "pytest failed with exit status $status" >&2
  exit "$status"
fi
