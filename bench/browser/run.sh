#!/usr/bin/env bash
# Thumbnail strip benchmark: a folder of 200 MPEG files of mixed kinds (the
# fixtures copied round-robin, plus BENCH_BIG files of about 1 GB each made by
# looping a DVD fixture), filled by the strip's worker thread, against
# `ffmpegthumbnailer -s 94` run on each file (Debian package ffmpegthumbnailer;
# skipped when it is not installed). Prints the time from selecting the
# folder to the last thumbnail shown, the longest event-loop stall while the
# strip filled, and the peak memory of both.
#
# Usage: bench/browser/run.sh [BUILD_DIR] [DATA_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata/browser}
big=${BENCH_BIG:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_browser regsvr Quartzite Nerithon Ostrilane >/dev/null
scripts/make-media.sh "$build/media" >/dev/null

mkdir -p "$data"
count=$(find "$data" -maxdepth 1 -type f | wc -l)
if [ "$count" -ne 200 ]; then
  rm -f "$data"/*
  for i in $(seq 1 "$big"); do
    # 1.8 MB a loop: 570 loops give about 1 GB.
    ffmpeg -nostdin -v error -y -stream_loop 569 -i "$build/media/dvd_ac3.vob" -map 0:v -map 0:a -c copy -f vob \
      "$data/big_$i.vob"
  done
  kinds=(vcd.mpg svcd.mpg dvd_ac3.vob dvd_lpcm.vob mpeg1.m1v mpeg2_progressive.m2v mpeg2_interlaced.m2v
         ts_one_program.ts mpeg1_system.mpg mp2_48000.mp2 pcm_44100.wav ps_cut.mpg)
  n=$((200 - big))
  for i in $(seq 1 "$n"); do
    k=${kinds[$(( (i - 1) % ${#kinds[@]} ))]}
    cp "$build/media/$k" "$data/$(printf 'clip_%03d' "$i")_$k"
  done
fi

registry=$(mktemp -d)
trap 'rm -rf "$registry" "$thumbs"' EXIT
thumbs=$(mktemp -d)
export TRELLANT_REGISTRY_DIR=$registry QT_QPA_PLATFORM=offscreen
"$build/bin/regsvr" "$build/lib/Quartzite.so" "$build/lib/Nerithon.so" "$build/lib/Ostrilane.so" >/dev/null
cat "$data"/* >/dev/null  # page cache, for both

log=$(mktemp)
/usr/bin/time -v "$build/bin/bench_browser" "$data" >"$log.out" 2>"$log"
result=$(grep '^shown=' "$log.out")
peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
echo "strip: $result (time -v peak ${peak} KB)"

if command -v ffmpegthumbnailer >/dev/null; then
  start=$(date +%s%N)
  peak_ft=0
  for f in "$data"/*; do
    /usr/bin/time -v ffmpegthumbnailer -s 94 -i "$f" -o "$thumbs/$(basename "$f").png" >/dev/null 2>"$log" || true
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    [ "${kb:-0}" -gt "$peak_ft" ] && peak_ft=$kb
  done
  ms=$((($(date +%s%N) - start) / 1000000))
  made=$(find "$thumbs" -name '*.png' | wc -l)
  echo "ffmpegthumbnailer -s 94: made=$made total_ms=$ms peak_kb=$peak_ft"
else
  echo "ffmpegthumbnailer not installed: comparison skipped"
fi
rm -f "$log" "$log.out"
