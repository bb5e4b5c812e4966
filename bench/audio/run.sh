#!/usr/bin/env bash
# DVD audio decoder benchmark: a 30-minute 5.1 AC-3 stream (448 kbit/s) and a
# 30-minute 5.1 DTS stream (1,536 kbit/s), each decoded to 16-bit stereo PCM
# through the decoder in a real graph (Nerithon -> decoder -> null renderer),
# against `ffmpeg -i X -ac 2 -f s16le -` on the same file in the same run.
# For scale, the same streams decoded by liba52 / libdca alone from memory
# (what the graph costs on top of the library). Each command runs three
# times; the best time counts. One more run writes the graph's PCM to a WAV
# file, whose data size must equal ffmpeg's output.
#
# Usage: bench/audio/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-audio-rel (configured here, no sanitizers,
#   TRELLANT_BENCH=ON), DATA_DIR to BUILD_DIR/benchdata (inputs stay there).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-audio-rel}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_audio_decode Quartzite Nerithon Ostrilane >/dev/null

mkdir -p "$data"
# One minute of six tones, looped 30 times by stream copy.
tone="aevalsrc=0.4*sin(2*PI*600*t)|0.4*sin(2*PI*710*t)|0.4*sin(2*PI*820*t)|0.2*sin(2*PI*60*t)|0.3*sin(2*PI*1040*t)|0.3*sin(2*PI*1150*t):s=48000:c=5.1:d=60"
ac3=$data/ac3_51_30min.ac3 dts=$data/dts_51_30min.dts
if [ ! -f "$ac3" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "$tone" -c:a ac3 -b:a 448k -f ac3 "$data/ac3_51_1min.ac3"
  ffmpeg -nostdin -v error -y -stream_loop 29 -i "$data/ac3_51_1min.ac3" -c copy -f ac3 "$ac3"
fi
if [ ! -f "$dts" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "$tone" -strict -2 -c:a dca -b:a 1536k -f dts "$data/dts_51_1min.dts"
  ffmpeg -nostdin -v error -y -stream_loop 29 -i "$data/dts_51_1min.dts" -c copy -f dts "$dts"
fi

registry=$(mktemp -d)
wav=$(mktemp --suffix=.wav)
trap 'rm -rf "$registry" "$wav"' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib

best_of() {  # best wall-clock ms of $runs runs of a command
  local best= start ms
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    ms=$((($(date +%s%N) - start) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for f in "$ac3" "$dts"; do
  kind=${f##*.}
  [ "$kind" = dts ] || kind=ac3
  cat "$f" >/dev/null  # into the page cache
  ff_ms=$(best_of ffmpeg -nostdin -v error -i "$f" -ac 2 -f s16le -)
  graph_ms=$(best_of "$build/bin/bench_audio_decode" "$f")
  lib_ms=
  for _ in $(seq "$runs"); do
    ms=$("$build/bin/bench_audio_decode" --library "$kind" "$f" | cut -d' ' -f1)
    if [ -z "$lib_ms" ] || [ "$ms" -lt "$lib_ms" ]; then lib_ms=$ms; fi
  done
  ff_bytes=$(ffmpeg -nostdin -v error -i "$f" -ac 2 -f s16le - | wc -c)
  "$build/bin/bench_audio_decode" "$f" "$wav" >/dev/null
  wav_bytes=$(python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print(w.getnframes() * w.getsampwidth() * w.getnchannels())' "$wav")
  printf '%s (%d MB, 30 min 5.1; best of %d):\n' "$(basename "$f")" $(($(stat -c %s "$f") / 1048576)) "$runs"
  printf '  %-34s %7d ms\n' "ffmpeg -ac 2 -f s16le" "$ff_ms"
  printf '  %-34s %7d ms\n' "Nerithon -> decoder -> null" "$graph_ms"
  printf '  %-34s %7d ms\n' "$( [ "$kind" = dts ] && echo libdca || echo liba52) alone (in memory)" "$lib_ms"
  printf '  speed vs ffmpeg: %sx, vs the library alone: %sx   PCM bytes: graph %d, ffmpeg %d\n' \
    "$(ratio "$ff_ms" "$graph_ms")" "$(ratio "$lib_ms" "$graph_ms")" "$wav_bytes" "$ff_bytes"
done
