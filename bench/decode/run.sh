#!/usr/bin/env bash
# Video decoding speed, single-threaded, all on the same stream (720 x 576,
# 6 Mbit/s, 30 s of MPEG-2, made here with ffmpeg once):
#  - the decoding core to YUY2 (and without packing, and the packing alone),
#    on the SSE2 path and on the plain path;
#  - libmpeg2: `mpeg2dec -o null` (skipped when mpeg2dec is not installed);
#  - ffmpeg: `ffmpeg -threads 1 -i X -f null -`.
# Each command runs three times; the best time counts. Prints pictures per
# second and the ratios.
#
# Usage: bench/decode/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_video_decode >/dev/null

mkdir -p "$data"
stream=$data/mpeg2_720x576_6M_30s.m2v
if [ ! -f "$stream" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=720x576:r=25,noise=alls=6:allf=t" -t 30 \
    -c:v mpeg2video -b:v 6M -maxrate 6M -bufsize 1835k -g 12 -bf 2 -flags +ilme+ildct -top 1 \
    -f mpeg2video "$stream"
fi
pictures=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$stream" | tr -dc '0-9')

best() {  # best wall time in seconds of "$@" over $runs runs (environment passed on)
  local b=
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    b=$(echo "$e - $s" | bc -l | awk -v b="$b" '{ if (b == "" || $1 < b) print $1; else print b }')
  done
  echo "$b"
}

echo "stream: $stream ($pictures pictures)"
"$build/bin/bench_video_decode" "$stream" "$runs" | tee "$data/core_sse2.txt"
"$build/bin/bench_video_decode" "$stream" "$runs" plain | tee "$data/core_plain.txt"
# The core as a process of its own, timed like the others (start-up and
# reading the file included).
t=$(BENCH_ONCE=yuy2 best "$build/bin/bench_video_decode" "$stream")
core=$(echo "$pictures / $t" | bc -l)
printf 'core -> YUY2       %8.0f pictures/s (%.3f s, whole process)\n' "$core" "$t"

if command -v mpeg2dec >/dev/null; then
  t=$(best mpeg2dec -o null "$stream")
  m2d=$(echo "$pictures / $t" | bc -l)
  printf 'mpeg2dec -o null   %8.0f pictures/s (%.3f s); core + YUY2 is %.2f x\n' "$m2d" "$t" "$(echo "$core / $m2d" | bc -l)"
else
  echo "mpeg2dec not installed: libmpeg2 comparison skipped"
fi
t=$(best ffmpeg -nostdin -threads 1 -i "$stream" -f null -)
ff=$(echo "$pictures / $t" | bc -l)
printf 'ffmpeg -threads 1  %8.0f pictures/s (%.3f s); core + YUY2 is %.2f x\n' "$ff" "$t" "$(echo "$core / $ff" | bc -l)"
