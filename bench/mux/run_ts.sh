#!/usr/bin/env bash
# Transport-stream input, all in one run on the same files:
#  1. remultiplexing a ~450 MB transport stream (720x576 MPEG-2 at 8 Mbit/s
#     and AC-3 at 384 kbit/s, made by ffmpeg: 60 s encoded, then looped with
#     -stream_loop) with Nerithon -> Bendimar -> File Writer into DVD format,
#     a program stream, a transport stream and the video elementary stream,
#     each against `ffmpeg -c copy` to the same kind;
#  2. joining three ~190 MB transport streams (recordings) with the quick
#     joiner's save graph (readers -> Calvadex -> Bendimar -> File Writer)
#     into a new file against `ffmpeg -f concat -safe 0 -c copy -f mpegts`,
#     and once more over an existing file, where the save flushes the new
#     file to the disk before it takes the name (the disk's speed counts).
# Each command runs three times; the best time counts. Peak memory is the
# largest resident size `/usr/bin/time -v` reports over the runs. Prints
# MB/s (input bytes per second), the ratios and the peak memory.
#
# Usage: bench/mux/run_ts.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the generated inputs stay there).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_mux bench_joiner Quartzite Nerithon Calvadex Bendimar >/dev/null

mkdir -p "$data"
clip=$data/ts_60s.ts big=$data/ts_bench.ts
if [ ! -f "$clip" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -map 0:v -map 1:a -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 \
    -c:a ac3 -b:a 384k -ac 2 -f mpegts "$clip.tmp" && mv "$clip.tmp" "$clip"
fi
# 65 MB a loop: 7 loops give about 450 MB.
[ -f "$big" ] || ffmpeg -nostdin -v error -y -stream_loop 6 -i "$clip" -map 0 -c copy -f mpegts "$big"
one=$data/ts_join_a.ts
[ -f "$one" ] || ffmpeg -nostdin -v error -y -stream_loop 2 -i "$clip" -map 0 -c copy -f mpegts "$one"
for n in b c; do [ -f "$data/ts_join_$n.ts" ] || cp "$one" "$data/ts_join_$n.ts"; done
inputs=("$data/ts_join_a.ts" "$data/ts_join_b.ts" "$data/ts_join_c.ts")
list=$data/ts_join_list.txt
absolute=$(cd "$data" && pwd)
printf "file '$absolute/%s'\n" ts_join_a.ts ts_join_b.ts ts_join_c.ts >"$list"

registry=$(mktemp -d) home=$(mktemp -d)
out=$data/bench_out
trap 'rm -rf "$registry" "$home" "$out".*' EXIT
# The replaced files go to a private trash.
export XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib QT_QPA_PLATFORM=offscreen

. bench/common/bench.sh

cat "$big" "${inputs[@]}" >/dev/null  # into the page cache
size=$(stat -c %s "$big")
join_size=$(($(stat -c %s "$one") * 3))

printf 'Remultiplexing a %d MB transport stream (best of %d; load %s):\n' $((size / 1048576)) "$runs" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
for kind in dvd ps ts video; do
  case $kind in
    dvd) ff=(-map 0 -f dvd) ;;
    ps) ff=(-map 0 -f vob) ;;
    ts) ff=(-map 0 -f mpegts) ;;
    video) ff=(-map 0:v:0 -f mpeg2video) ;;
  esac
  best_of "ffmpeg-$kind" ffmpeg -nostdin -v error -y -i "$big" -c copy "${ff[@]}" "$out.ffmpeg"
  ff_ms=$BEST_MS ff_kb=$PEAK_KB
  best_of "bendimar-$kind" "$build/bin/bench_mux" remux "$big" "$out.ours" "$kind"
  printf '  %-6s ffmpeg %6d ms %7s MB/s peak %7d KB | Nerithon->Bendimar %6d ms %7s MB/s peak %7d KB | %sx\n' \
    "$kind" "$ff_ms" "$(mbps "$size" "$ff_ms")" "$ff_kb" "$BEST_MS" "$(mbps "$size" "$BEST_MS")" "$PEAK_KB" \
    "$(ratio "$ff_ms" "$BEST_MS")"
done

best_of ffmpeg-concat ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -f mpegts "$out.ffmpeg.ts"
ff_ms=$BEST_MS ff_kb=$PEAK_KB
best_of joiner "$build/bin/bench_joiner" "$out.joiner.ts" "${inputs[@]}"
printf 'Joining three %d MB transport streams (best of %d):\n' $((join_size / 3 / 1048576)) "$runs"
printf '  ffmpeg -f concat %6d ms %7s MB/s peak %7d KB | joiner save graph %6d ms %7s MB/s peak %7d KB | %sx\n' \
  "$ff_ms" "$(mbps "$join_size" "$ff_ms")" "$ff_kb" "$BEST_MS" "$(mbps "$join_size" "$BEST_MS")" "$PEAK_KB" \
  "$(ratio "$ff_ms" "$BEST_MS")"
best_of joiner-replacing sh -c 'echo old >"$1" && exec "$0" "$@"' "$build/bin/bench_joiner" "$out.joiner.ts" "${inputs[@]}"
printf '  over an existing file (flushed before it takes the name): %6d ms %7s MB/s | %sx\n' \
  "$BEST_MS" "$(mbps "$join_size" "$BEST_MS")" "$(ratio "$ff_ms" "$BEST_MS")"
