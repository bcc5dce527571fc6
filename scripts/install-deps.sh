#!/usr/bin/env bash
# Installs what building and testing Larch needs, from Debian's packages.
# Installs only what is missing, so it is quick on a prepared machine.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  valgrind
  octave liboctave-dev
  libpng-dev libtiff-dev
  clang libclang-rt-14-dev
  python3-numpy python3-skimage
)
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
