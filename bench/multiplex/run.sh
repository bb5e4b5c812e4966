#!/usr/bin/env bash
# Multiplex front end and stream property view benchmarks, in one run on the
# same files:
#  1. a 30-minute MPEG-2 video elementary stream with two audio streams
#     (AC-3, MPEG audio) written to DVD format through the front end's graph
#     (bench_multiplex frontend), through the bare multiplexer graph
#     (bench_mux mux) and by `mplex -f 8`;
#  2. one audio stream written out of a 1 GB DVD file through the property
#     view's graph (bench_multiplex stream) against
#     `ffmpeg -map 0:a:0 -c copy`.
# Each command runs three times (BENCH_RUNS); the best time counts. Prints the
# times, MB/s and the ratios.
#
# Usage: bench/multiplex/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the generated inputs stay there).
#   BENCH_MINUTES (default 30) and BENCH_DVD_MB (default 1024) size the inputs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}
minutes=${BENCH_MINUTES:-30}
dvd_mb=${BENCH_DVD_MB:-1024}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_multiplex bench_mux Quartzite Nerithon Bendimar Ostrilane >/dev/null
scripts/make-media.sh "$build/media" >/dev/null

mkdir -p "$data"
# Elementary streams loop by concatenation (3 s a fixture).
loops=$((minutes * 20))
repeat() {  # repeat FILE COUNT OUT
  [ -f "$3" ] && return
  for _ in $(seq "$2"); do cat "$1"; done >"$3.part" && mv "$3.part" "$3"
}
video=$data/video_${minutes}m.m2v ac3=$data/audio_${minutes}m.ac3 mpa=$data/audio_${minutes}m.mp2
repeat "$build/media/mpeg2_progressive.m2v" "$loops" "$video"
repeat "$build/media/ac3_stereo.ac3" "$loops" "$ac3"
repeat "$build/media/mp2_48000.mp2" "$loops" "$mpa"
big=$data/dvd_${dvd_mb}m.vob
if [ ! -f "$big" ]; then
  # dvd_ac3.vob is about 1.8 MB.
  n=$((dvd_mb * 1048576 / $(stat -c %s "$build/media/dvd_ac3.vob")))
  ffmpeg -nostdin -v error -y -stream_loop $((n - 1)) -i "$build/media/dvd_ac3.vob" -map 0:v -map 0:a -c copy \
    -f vob "$big.part"
  mv "$big.part" "$big"
fi

registry=$(mktemp -d)
out=$data/bench_out
trap 'rm -rf "$registry" "$out".*' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib

. bench/common/bench.sh

cat "$video" "$ac3" "$mpa" "$big" >/dev/null  # into the page cache
es_size=$(($(stat -c %s "$video") + $(stat -c %s "$ac3") + $(stat -c %s "$mpa")))
size=$(stat -c %s "$big")

best_of mplex mplex -v 0 -f 8 -o "$out.mplex.vob" "$video" "$ac3" "$mpa"
mplex_ms=$BEST_MS
best_of bare "$build/bin/bench_mux" mux "$out.bare.vob" "$video" "$ac3" "$mpa"
bare_ms=$BEST_MS
best_of frontend "$build/bin/bench_multiplex" frontend "$out.front.vob" "$video" "$ac3" "$mpa"
front_ms=$BEST_MS
best_of ffmpeg ffmpeg -nostdin -v error -y -i "$big" -map 0:a:0 -c copy -f ac3 "$out.ffmpeg.ac3"
ff_ms=$BEST_MS
best_of stream "$build/bin/bench_multiplex" stream "$big" 1 "$out.stream.ac3"
stream_ms=$BEST_MS

printf 'Multiplexing %d minutes of video with two audio streams (%d MB) into DVD format (best of %d):\n' \
  "$minutes" $((es_size / 1048576)) "$runs"
printf '  %-26s %7d ms %8s MB/s\n' "mplex -f 8" "$mplex_ms" "$(mbps "$es_size" "$mplex_ms")"
printf '  %-26s %7d ms %8s MB/s\n' "multiplexer graph" "$bare_ms" "$(mbps "$es_size" "$bare_ms")"
printf '  %-26s %7d ms %8s MB/s\n' "front end" "$front_ms" "$(mbps "$es_size" "$front_ms")"
printf '  time vs mplex: front end %sx, multiplexer graph %sx; front end vs graph %sx\n' \
  "$(ratio "$front_ms" "$mplex_ms")" "$(ratio "$bare_ms" "$mplex_ms")" "$(ratio "$front_ms" "$bare_ms")"
printf 'One audio stream out of a %d MB DVD file:\n' $((size / 1048576))
printf '  %-26s %7d ms %8s MB/s\n' "ffmpeg -map 0:a:0 -c copy" "$ff_ms" "$(mbps "$size" "$ff_ms")"
printf '  %-26s %7d ms %8s MB/s\n' "property view graph" "$stream_ms" "$(mbps "$size" "$stream_ms")"
printf '  time vs ffmpeg: %sx\n' "$(ratio "$stream_ms" "$ff_ms")"
