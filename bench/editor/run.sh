#!/usr/bin/env bash
# Cutting three segments out of a ~1 GB DVD program stream (a fixture looped
# with ffmpeg -stream_loop) and saving them as one file:
#  1. through the real-time editor's save graph (marks in a source filter,
#     edit script, Nerithon -> Bendimar (DVD packing) -> File Writer);
#  2. with `ffmpeg -ss A -to B -c copy` per segment, then `ffmpeg -f concat -c copy`.
# Both run in the same run, three times each; the best time counts. Then both
# outputs are checked side by side: pictures decoded against the pictures of
# the marked segments, audio frames, and ffmpeg's decoding errors.
#
# Usage: bench/editor/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the generated input stays there).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}
runs=${BENCH_RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target bench_editor Quartzite Nerithon Bendimar >/dev/null
scripts/make-media.sh "$build/media" >/dev/null

mkdir -p "$data"
big=$data/dvd_1g.vob
if [ ! -f "$big" ]; then
  # About 1.8 MB a loop: 570 loops give about 1 GB.
  ffmpeg -nostdin -v error -y -stream_loop 569 -i "$build/media/dvd_ac3.vob" -map 0:v -map 0:a -c copy -f vob "$big"
fi
# Three segments of 60 s (start, end in seconds of the file).
segments=(300 360 800 860 1300 1360)

registry=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$registry" "$work"' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib QT_QPA_PLATFORM=offscreen TMPDIR=$work

editor() { "$build/bin/bench_editor" "$big" "$work/editor.vob" "${segments[@]}" >"$work/editor.log"; }
ffmpeg_cut() {
  local list=$work/list.txt i=0
  : >"$list"
  while [ $i -lt ${#segments[@]} ]; do
    ffmpeg -nostdin -v error -y -ss "${segments[$i]}" -to "${segments[$((i + 1))]}" -i "$big" -map 0:v -map 0:a \
      -c copy -f vob "$work/seg$i.vob" 2>/dev/null
    echo "file '$work/seg$i.vob'" >>"$list"
    i=$((i + 2))
  done
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -c copy -f vob "$work/ffmpeg.vob" 2>/dev/null
}

# best_of FUNCTION: sets BEST_MS.
best_of() {
  local ms start
  BEST_MS=
  for _ in $(seq "$runs"); do
    sync
    start=$(date +%s%N)
    "$1"
    ms=$((($(date +%s%N) - start) / 1000000))
    [ -n "$BEST_MS" ] && [ "$ms" -ge "$BEST_MS" ] || BEST_MS=$ms
  done
}

cat "$big" >/dev/null  # into the page cache
best_of editor
editor_ms=$BEST_MS
best_of ffmpeg_cut
ffmpeg_ms=$BEST_MS

pictures() { ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1" | tr -d ',\n'; }
audio_frames() { ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | tr -d ',\n'; }
errors() { ffmpeg -nostdin -v error -i "$1" -map 0 -f null - 2>&1 | wc -l; }
# The pictures (25 a second) and AC-3 frames (32 ms) of the segments as marked.
marked_pictures=$(awk '/^segment/ { n += ($3 - $2) * 25 } END { printf "%d", n + 0.5 }' "$work/editor.log")
marked_audio=$(awk '/^segment/ { n += ($3 - $2) / 0.032 } END { printf "%d", n + 0.5 }' "$work/editor.log")
asked_pictures=$(awk -v s="${segments[*]}" 'BEGIN { n = split(s, a, " "); for (i = 1; i < n; i += 2) t += (a[i + 1] - a[i]) * 25; printf "%d", t }')
asked_audio=$(awk -v s="${segments[*]}" 'BEGIN { n = split(s, a, " "); for (i = 1; i < n; i += 2) t += (a[i + 1] - a[i]) / 0.032; printf "%d", t + 0.5 }')

printf 'Cutting 3 x 60 s out of a %d MB DVD program stream and saving them (best of %d):\n' \
  $(($(stat -c %s "$big") / 1048576)) "$runs"
printf '  %-34s %7d ms\n' "editor save graph" "$editor_ms" "ffmpeg -ss/-to -c copy + concat" "$ffmpeg_ms"
awk -v a="$ffmpeg_ms" -v b="$editor_ms" 'BEGIN { printf "  time ratio ffmpeg / editor: %.2f\n", a / b }'
printf '  %-34s %9s %9s %13s %13s %7s\n' output pictures expected "audio frames" expected errors
printf '  %-34s %9s %9s %13s %13s %7s\n' "editor (GOP-aligned marks)" "$(pictures "$work/editor.vob")" "$marked_pictures" \
  "$(audio_frames "$work/editor.vob")" "$marked_audio" "$(errors "$work/editor.vob")"
printf '  %-34s %9s %9s %13s %13s %7s\n' "ffmpeg (requested times)" "$(pictures "$work/ffmpeg.vob")" "$asked_pictures" \
  "$(audio_frames "$work/ffmpeg.vob")" "$asked_audio" "$(errors "$work/ffmpeg.vob")"
