#!/usr/bin/env bash
# Multiplexer benchmarks, all in one run on the same files:
#  1. remultiplexing a ~500 MB DVD program stream (a fixture looped with
#     ffmpeg -stream_loop): Nerithon -> Bendimar (DVD packing) -> File Writer,
#     against `ffmpeg -i X -c copy -f vob` and `cat`;
#  2. multiplexing its elementary streams (MPEG-2 video, AC-3) into DVD
#     format: Nerithon per file -> Bendimar -> File Writer, against `mplex -f 8`.
# Each command runs three times; the best time counts. Peak memory is the
# largest resident size `/usr/bin/time -v` reports over the runs. Prints
# MB/s (input bytes per second), the ratios and the peak memory.
#
# Usage: bench/mux/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the generated inputs stay there).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target bench_mux Quartzite Nerithon Bendimar >/dev/null
scripts/make-media.sh "$build/media" >/dev/null

mkdir -p "$data"
big=$data/dvd_500m.vob
if [ ! -f "$big" ]; then
  # 1.8 MB a loop: 280 loops give about 500 MB.
  ffmpeg -nostdin -v error -y -stream_loop 279 -i "$build/media/dvd_ac3.vob" -map 0:v -map 0:a -c copy -f vob "$big"
fi
video=$data/dvd_500m.m2v audio=$data/dvd_500m.ac3
[ -f "$video" ] || ffmpeg -nostdin -v error -y -i "$big" -map 0:v:0 -c copy -f mpeg2video "$video"
# (the looped time stamps make ffmpeg warn about the audio; the bytes are whole frames)
[ -f "$audio" ] || ffmpeg -nostdin -v fatal -y -i "$big" -map 0:a:0 -c copy -f ac3 "$audio"

registry=$(mktemp -d)
out=$data/bench_out
trap 'rm -rf "$registry" "$out".*' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib

. bench/common/bench.sh

cat "$big" "$video" "$audio" >/dev/null  # into the page cache
size=$(stat -c %s "$big")
es_size=$(($(stat -c %s "$video") + $(stat -c %s "$audio")))

best_of cat sh -c 'cat "$0" >"$1"' "$big" "$out.cat"
cat_ms=$BEST_MS cat_kb=$PEAK_KB
best_of ffmpeg ffmpeg -nostdin -v error -y -i "$big" -map 0 -c copy -f vob "$out.ffmpeg.vob"
ff_ms=$BEST_MS ff_kb=$PEAK_KB
best_of bendimar-remux "$build/bin/bench_mux" remux "$big" "$out.remux.vob"
remux_ms=$BEST_MS remux_kb=$PEAK_KB
best_of mplex mplex -v 0 -f 8 -o "$out.mplex.vob" "$video" "$audio"
mplex_ms=$BEST_MS mplex_kb=$PEAK_KB
best_of bendimar-mux "$build/bin/bench_mux" mux "$out.mux.vob" "$video" "$audio"
mux_ms=$BEST_MS mux_kb=$PEAK_KB

printf 'Remultiplexing a %d MB DVD program stream (best of %d):\n' $((size / 1048576)) "$runs"
printf '  %-22s %7d ms %8s MB/s  peak %7d KB\n' cat "$cat_ms" "$(mbps "$size" "$cat_ms")" "$cat_kb"
printf '  %-22s %7d ms %8s MB/s  peak %7d KB\n' "ffmpeg -c copy -f vob" "$ff_ms" "$(mbps "$size" "$ff_ms")" "$ff_kb"
printf '  %-22s %7d ms %8s MB/s  peak %7d KB\n' "Nerithon->Bendimar" "$remux_ms" "$(mbps "$size" "$remux_ms")" "$remux_kb"
printf '  speed vs ffmpeg: %sx, vs cat: %sx\n' "$(ratio "$ff_ms" "$remux_ms")" "$(ratio "$cat_ms" "$remux_ms")"
printf 'Multiplexing its elementary streams (%d MB) into DVD format:\n' $((es_size / 1048576))
printf '  %-22s %7d ms %8s MB/s  peak %7d KB\n' "mplex -f 8" "$mplex_ms" "$(mbps "$es_size" "$mplex_ms")" "$mplex_kb"
printf '  %-22s %7d ms %8s MB/s  peak %7d KB\n' "Nerithon->Bendimar" "$mux_ms" "$(mbps "$es_size" "$mux_ms")" "$mux_kb"
printf '  speed vs mplex: %sx\n' "$(ratio "$mplex_ms" "$mux_ms")"
