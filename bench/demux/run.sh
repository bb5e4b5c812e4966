#!/usr/bin/env bash
# Demultiplexer benchmark: joining three ~300 MB MPEG-2 program streams (a
# fixture looped with ffmpeg -stream_loop, then copied) into one, in the same
# run:
#   file readers -> Calvadex -> Bendimar (program stream) -> File Writer,
#   `ffmpeg -f concat -c copy -f vob` on the same three files, and `cat`.
# Each command runs three times; the best time counts. Peak memory is the
# largest resident size `/usr/bin/time -v` reports over the runs. Prints
# MB/s (input bytes per second) and the ratios. The inputs live in a
# temporary folder that is removed at the end.
#
# Usage: bench/demux/run.sh [BUILD_DIR]
#   BUILD_DIR defaults to build-demux-rel (configured here, no sanitizers,
#   with TRELLANT_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-demux-rel}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_demux Quartzite Calvadex Bendimar >/dev/null
scripts/make-media.sh "$build/media" >/dev/null

data=$(mktemp -d)
registry=$(mktemp -d)
trap 'rm -rf "$data" "$registry"' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib

# 0.98 MB a loop: 320 loops give about 300 MB.
ffmpeg -nostdin -v error -y -stream_loop 319 -i "$build/media/svcd.mpg" -map 0:v -map 0:a -c copy -f vob "$data/a.mpg"
cp "$data/a.mpg" "$data/b.mpg"
cp "$data/a.mpg" "$data/c.mpg"
printf "file '%s'\n" "$data/a.mpg" "$data/b.mpg" "$data/c.mpg" >"$data/list.txt"
out=$data/out

. bench/common/bench.sh

cat "$data"/[abc].mpg >/dev/null  # into the page cache
size=$(($(stat -c %s "$data/a.mpg") * 3))

best_of cat sh -c 'cat "$0" "$1" "$2" >"$3"' "$data/a.mpg" "$data/b.mpg" "$data/c.mpg" "$out.cat"
cat_ms=$BEST_MS cat_kb=$PEAK_KB
best_of ffmpeg ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$data/list.txt" -map 0 -c copy -f vob "$out.ffmpeg.mpg"
ff_ms=$BEST_MS ff_kb=$PEAK_KB
best_of calvadex "$build/bin/bench_demux" "$out.join.mpg" "$data/a.mpg" "$data/b.mpg" "$data/c.mpg"
join_ms=$BEST_MS join_kb=$PEAK_KB
# The joined output holds all three inputs' pictures.
frames_in=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$data/a.mpg")
frames_out=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$out.join.mpg")

printf 'Joining three %d MB program streams (%d MB, best of %d):\n' $((size / 3 / 1048576)) $((size / 1048576)) "$runs"
printf '  %-28s %7d ms %8s MB/s  peak %7d KB\n' cat "$cat_ms" "$(mbps "$size" "$cat_ms")" "$cat_kb"
printf '  %-28s %7d ms %8s MB/s  peak %7d KB\n' "ffmpeg -f concat -c copy" "$ff_ms" "$(mbps "$size" "$ff_ms")" "$ff_kb"
printf '  %-28s %7d ms %8s MB/s  peak %7d KB\n' "Calvadex->Bendimar" "$join_ms" "$(mbps "$size" "$join_ms")" "$join_kb"
printf '  speed vs ffmpeg: %sx, vs cat: %sx\n' "$(ratio "$ff_ms" "$join_ms")" "$(ratio "$cat_ms" "$join_ms")"
printf '  video packets: %d in each input, %d out (3 x %d = %d)\n' "$frames_in" "$frames_out" "$frames_in" $((3 * frames_in))
