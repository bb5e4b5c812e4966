#!/usr/bin/env bash
# Opening large files: the stream library against `ffprobe -show_streams`.
# Makes (once) a program stream and a transport stream of about 1 GB each by
# looping the small fixtures with ffmpeg, then times recognising the file and
# listing its streams, and finding every stream's start and end.
#
# Usage: bench/stream/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the 1 GB files stay there for later runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target bench_stream_open >/dev/null

media=$build/media
[ -f "$media/dvd_ac3.vob" ] && [ -f "$media/ts_one_program.ts" ] || scripts/make-media.sh "$media" >/dev/null
mkdir -p "$data"
ps=$data/big_program_stream.vob
ts=$data/big_transport_stream.ts
# dvd_ac3.vob is about 1.8 MB, ts_one_program.ts about 0.8 MB: about 1 GB each.
[ -f "$ps" ] || ffmpeg -v error -y -stream_loop 560 -i "$media/dvd_ac3.vob" -c copy -f dvd "$ps"
[ -f "$ts" ] || ffmpeg -v error -y -stream_loop 1300 -i "$media/ts_one_program.ts" -c copy -f mpegts "$ts"

echo "== stream library: recognise and list streams"
"$build/bin/bench_stream_open" "$ps" "$ts"
echo "== stream library: recognise, list, and find every stream's start and end"
"$build/bin/bench_stream_open" --extents "$ps" "$ts"
echo "== ffprobe -show_streams (best of 3)"
for f in "$ps" "$ts"; do
  best=
  for _ in 1 2 3; do
    start=$(date +%s%N)
    ffprobe -v error -show_streams "$f" >/dev/null
    ms=$((($(date +%s%N) - start) / 1000000))
    [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
  done
  printf '%-40s %10s ms\n' "$f" "$best"
done
