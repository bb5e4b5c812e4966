#!/usr/bin/env bash
# Installs what the build needs (only when something is missing), then
# configures and builds. Usage: scripts/setup.sh [BUILD_DIR] [extra cmake args...]
# TRELLANT_BUILD_TARGETS names the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config clang lld libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-regex-dev liba52-0.7.4-dev libdca-dev
  libjpeg-dev qt6-base-dev libmpg123-dev libsoxr-dev libasound2-dev
  ffmpeg dvdauthor mjpegtools python3 xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
[ -n "${TRELLANT_BUILD_TARGETS:-}" ] && targets=(--target ${TRELLANT_BUILD_TARGETS})
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
