#!/usr/bin/env bash
# Installs what Larch needs from Debian's packages, only what is missing, so
# it is quick on a prepared machine.
#   install-deps.sh           what building and testing needs (the default)
#   install-deps.sh --build   only what building the plug-ins and the tool needs
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libtiff-dev libjpeg62-turbo-dev
)
if [ "${1:-}" != "--build" ]; then
  packages+=(
    valgrind strace libboost-graph-dev
    octave liboctave-dev
    clang libclang-rt-14-dev
    python3-numpy python3-skimage
    python3-dev python3-pybind11 pybind11-dev python3-pytest python3-venv python3-pip
    python3-setuptools python3-wheel python3-dask python3-distributed python3-pil
    python3-tifffile python3-zarr
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
