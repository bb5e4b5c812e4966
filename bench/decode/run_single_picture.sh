#!/usr/bin/env bash
# The first picture of 200 files of mixed kinds (elementary MPEG-1 and MPEG-2
# video, system, program and transport streams), through the source filter's
# GetPicture, against `ffmpeg -frames:v 1` per file, in the same run; prints
# files per second for each and the ratio.
#
# Usage: bench/decode/run_single_picture.sh [BUILD_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_single_picture Quartzite Nerithon Ostrilane >/dev/null

media=$build/media
[ -f "$media/dvd_ac3.vob" ] || scripts/make-media.sh "$media" >/dev/null
files=$build/benchdata/single_picture
mkdir -p "$files"
kinds=(mpeg1.m1v mpeg2_progressive.m2v mpeg2_interlaced.m2v mpeg2_422.m2v mpeg2_ntsc.m2v vcd.mpg mpeg1_system.mpg
       svcd.mpg dvd_ac3.vob dvd_lpcm.vob ts_one_program.ts ts_ac3.ts)
list=()
for i in $(seq 0 199); do
  kind=${kinds[$((i % ${#kinds[@]}))]}
  f=$files/$(printf '%03d' "$i")_$kind
  # Links: 200 names, the bytes of a dozen fixtures (all in the page cache).
  [ -e "$f" ] || ln -f "$media/$kind" "$f" 2>/dev/null || cp "$media/$kind" "$f"
  list+=("$f")
done

export TRELLANT_REGISTRY_DIR=$(mktemp -d)
trap 'rm -rf "$TRELLANT_REGISTRY_DIR"' EXIT
export TRELLANT_LIB_DIR=$PWD/$build/lib

ours=$("$build/bin/bench_single_picture" "${list[@]}")
echo "GetPicture:       $ours"
best=
for _ in 1 2 3; do
  start=$(date +%s%N)
  for f in "${list[@]}"; do ffmpeg -v error -nostdin -i "$f" -frames:v 1 -f null - </dev/null; done
  ms=$((($(date +%s%N) - start) / 1000000))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
ours_s=$(echo "$ours" | awk '{print $5}')
awk -v n=${#list[@]} -v ms="$best" -v o="$ours_s" 'BEGIN {
  printf "ffmpeg -frames:v 1: %d files, %.3f s, %.1f files/s\n", n, ms / 1000, n / (ms / 1000);
  printf "ratio GetPicture/ffmpeg: %.1f (files per second; higher is faster)\n", (ms / 1000) / o }'
