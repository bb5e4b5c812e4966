#!/usr/bin/env bash
# Placing DVD LPCM cuts on the group grid in large files: the locate by time
# that a mark runs, at 10, 50 and 90 % of an 800 MB program stream. ffmpeg
# writes 24-bit LPCM packets on whole sample frames, not on whole groups, and
# its first access unit pointers say nothing: the grid is counted from the
# stream's start. Its 16-bit packets keep the pointers' grid: no count.
# Then the seeks of a player on one source, which keeps its grid: the first
# group boundary of the LPCM packet at 90, 10, 50, 80, 30 and 95 % of the file.
#
# Usage: bench/stream/run_lpcm.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the files stay there for later runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_lpcm_locate >/dev/null

mkdir -p "$data"
for bits in 16 24; do
  big=$data/big_lpcm$bits.vob
  [ -f "$big" ] && continue
  fmt=$([ "$bits" = 16 ] && echo s16 || echo s32)
  small=$data/lpcm$bits-10s.vob
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=720x576:r=25:d=10 \
    -f lavfi -i anoisesrc=r=48000:a=0.5:c=white:s=3:d=10 -threads 2 -target pal-dvd -aspect 4:3 -b:v 8M \
    -bf 2 -g 12 -c:a pcm_dvd -ar 48000 -ac 2 -sample_fmt "$fmt" "$small"
  ffmpeg -nostdin -v error -y -stream_loop 80 -i "$small" -c copy -f dvd "$big"
  rm -f "$small"
done

"$build/bin/bench_lpcm_locate" "$data/big_lpcm24.vob" "$data/big_lpcm16.vob"
