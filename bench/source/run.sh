#!/usr/bin/env bash
# Delivering every stream of a 1 GB program stream through the source filter
# to null renderers, against `cat` of the same file and ffmpeg's stream copy
# to its null muxer, in the same run; prints each as MB/s and the ratios.
#
# Usage: bench/source/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the 1 GB file stays there for later runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target bench_source_deliver Quartzite Nerithon >/dev/null

media=$build/media
[ -f "$media/dvd_ac3.vob" ] || scripts/make-media.sh "$media" >/dev/null
mkdir -p "$data"
ps=$data/big_program_stream.vob
# dvd_ac3.vob is about 1.8 MB: about 1 GB.
[ -f "$ps" ] || ffmpeg -v error -y -stream_loop 560 -i "$media/dvd_ac3.vob" -c copy -f dvd "$ps"
size=$(stat -c %s "$ps")

# A registry of its own, so the run leaves no registrations behind.
export TRELLANT_REGISTRY_DIR=$(mktemp -d)
trap 'rm -rf "$TRELLANT_REGISTRY_DIR"' EXIT
export TRELLANT_LIB_DIR=$PWD/$build/lib

best_ms() {  # best of 3 wall-clock runs of a command, in ms
  local best= start ms
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    ms=$((($(date +%s%N) - start) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

cat_ms=$(best_ms cat "$ps")
ffmpeg_ms=$(best_ms ffmpeg -v error -nostdin -i "$ps" -map 0 -c copy -f null -)
ours=$("$build/bin/bench_source_deliver" "$ps")
ours_ms=$(echo "$ours" | awk '{print $2}')

mbps() { awk -v b="$size" -v ms="$1" 'BEGIN { printf "%.1f", b / (ms / 1000) / 1e6 }'; }
printf '%-34s %8s ms %10s MB/s\n' "file: $(basename "$ps") ($((size / 1000000)) MB)" "" ""
printf '%-34s %8s ms %10s MB/s\n' "cat" "$cat_ms" "$(mbps "$cat_ms")"
printf '%-34s %8s ms %10s MB/s\n' "ffmpeg -map 0 -c copy -f null" "$ffmpeg_ms" "$(mbps "$ffmpeg_ms")"
printf '%-34s %8s ms %10s MB/s\n' "source filter -> null renderers" "$ours_ms" "$(mbps "$ours_ms")"
awk -v o="$ours_ms" -v c="$cat_ms" -v f="$ffmpeg_ms" \
  'BEGIN { printf "ratio source/cat: %.2f   source/ffmpeg: %.2f (throughput; higher is faster)\n", c / o, f / o }'
