#!/usr/bin/env bash
# Quick joiner benchmark: joining three ~300 MB MPEG-2 program streams (a
# DVD fixture looped with ffmpeg -stream_loop, three copies) through the
# joiner's save graph (readers -> Calvadex -> Bendimar -> File Writer, via a
# temporary file renamed over the target) against
# `ffmpeg -f concat -safe 0 -i LIST -c copy` on the same files in the same run.
# Each command runs three times; the best time counts; peak memory is the
# largest resident size `/usr/bin/time -v` reports. Then each output's
# lossless check: its decoded pictures (ffmpeg -f framemd5) against the
# inputs' pictures one after another, and `ffmpeg -v error -f null`.
#
# Usage: bench/joiner/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-joiner-bench (configured here with
#   TRELLANT_BENCH=ON), DATA_DIR to BUILD_DIR/benchdata.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-joiner-bench}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_joiner Quartzite Calvadex Bendimar >/dev/null
[ -f "$build/media/dvd_ac3.vob" ] || scripts/make-media.sh "$build/media" >/dev/null

mkdir -p "$data"
one=$data/join_a.vob
if [ ! -f "$one" ]; then
  # 1.8 MB a loop: 167 loops give about 300 MB.
  ffmpeg -nostdin -v error -y -stream_loop 166 -i "$build/media/dvd_ac3.vob" -map 0:v -map 0:a -c copy -f vob "$one"
fi
for n in b c; do [ -f "$data/join_$n.vob" ] || cp "$one" "$data/join_$n.vob"; done
inputs=("$data/join_a.vob" "$data/join_b.vob" "$data/join_c.vob")
list=$data/join_list.txt
absolute=$(cd "$data" && pwd)
printf "file '$absolute/%s'\n" join_a.vob join_b.vob join_c.vob >"$list"

registry=$(mktemp -d)
out=$data/bench_out
trap 'rm -rf "$registry" "$out".* "$out"-*' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib QT_QPA_PLATFORM=offscreen

. bench/common/bench.sh
pictures() { ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -f framemd5 - 2>/dev/null | grep -v '^#' | awk -F', *' '{print $6}'; }

cat "${inputs[@]}" >/dev/null  # into the page cache
size=$(($(stat -c %s "$one") * 3))

best_of ffmpeg-concat ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -f vob "$out.ffmpeg.vob"
ff_ms=$BEST_MS ff_kb=$PEAK_KB
best_of joiner "$build/bin/bench_joiner" "$out.joiner.vob" "${inputs[@]}"
jo_ms=$BEST_MS jo_kb=$PEAK_KB

printf 'Joining three %d MB program streams (%d MB; best of %d):\n' $((size / 3 / 1048576)) $((size / 1048576)) "$runs"
printf '  %-28s %7d ms %8s MB/s  peak %7d KB\n' "ffmpeg -f concat -c copy" "$ff_ms" "$(mbps "$size" "$ff_ms")" "$ff_kb"
printf '  %-28s %7d ms %8s MB/s  peak %7d KB\n' "joiner save graph" "$jo_ms" "$(mbps "$size" "$jo_ms")" "$jo_kb"
printf '  speed vs ffmpeg: %sx\n' "$(ratio "$ff_ms" "$jo_ms")"

# The last run's outputs, checked.
rm -f "$out".*
"$build/bin/bench_joiner" "$out.joiner.vob" "${inputs[@]}" >/dev/null
# (ffmpeg's own muxer complains about its buffers here; its check follows)
ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -f vob "$out.ffmpeg.vob" 2>/dev/null
pictures "$one" >"$out-one.txt"
cat "$out-one.txt" "$out-one.txt" "$out-one.txt" >"$out-expected.txt"
for name in joiner ffmpeg; do
  pictures "$out.$name.vob" >"$out-$name.txt"
  same=no
  cmp -s "$out-expected.txt" "$out-$name.txt" && same=yes
  errors=$(ffmpeg -nostdin -v error -i "$out.$name.vob" -f null - 2>&1 | wc -l)
  printf '  %-8s pictures %d of %d, identical to the inputs: %s; ffmpeg -v error lines: %d\n' "$name" \
    "$(wc -l <"$out-$name.txt")" "$(wc -l <"$out-expected.txt")" "$same" "$errors"
done
