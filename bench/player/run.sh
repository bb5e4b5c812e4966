#!/usr/bin/env bash
# The player control on a ~1 GB program stream (MPEG-2 720x576 at ~8 Mbit/s
# + MP2, a 60 s testsrc encode looped with -c copy to ~17 min):
#  1. SetFileName to the first picture at the video renderer;
#  2. 20 seeks to random times, each to the first new picture shown, against
#     `ffmpeg -ss T -i FILE -frames:v 1 -f null -` for the same times;
#  3. 100 single steps forward and 100 back.
# The player runs twice: with every stream (as the program opens the file)
# and with the video stream alone (Options), which gives the figures when
# the paused audio/video graph shows no picture.
#
# Usage: bench/player/run.sh [BUILD_DIR]   (default build-pbench-rel)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-pbench-rel}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j 3 --target bench_player Quartzite Nerithon Ostrilane Calvadex >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{registry,config,data,cache,state,runtime,tmp}
chmod 700 "$work/runtime"
export QT_QPA_PLATFORM=offscreen TRELLANT_AUDIO_DEVICE=null TRELLANT_REGISTRY_DIR=$work/registry \
  TRELLANT_LIB_DIR=$PWD/$build/lib XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp

big=$work/program_1g.mpg
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 60 -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -c:a mp2 -b:a 224k -f vob \
  "$work/base.mpg"
# About 62 MB a minute: 17 loops give about 1 GB.
ffmpeg -nostdin -v error -y -stream_loop 16 -i "$work/base.mpg" -map 0:v -map 0:a -c copy -f vob "$big"
rm -f "$work/base.mpg"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$big")
# 20 random times (fixed seed), clear of the last 5 s.
mapfile -t times < <(awk -v d="$duration" 'BEGIN { srand(14); for (i = 0; i < 20; i++) printf "%.3f\n", rand() * (d - 5) }')
cat "$big" >/dev/null  # into the page cache

player() { "$build/bin/bench_player" "$@" "$big" "${times[@]}" 2>/dev/null | grep -v '^WaitVideoRenderToPause' || true; }
player >"$work/all.log"
player --video-only >"$work/video.log"

: >"$work/ffmpeg.log"
for t in "${times[@]}"; do
  start=$(date +%s%N)
  ffmpeg -nostdin -v error -ss "$t" -i "$big" -frames:v 1 -f null - 2>/dev/null
  echo "$t $((($(date +%s%N) - start) / 1000))" >>"$work/ffmpeg.log"
done

printf 'Player control on a %d MB program stream (%.0f s, MPEG-2 720x576 ~8 Mbit/s + MP2):\n' \
  $(($(stat -c %s "$big") / 1048576)) "$duration"
for pass in all video; do
  log=$work/$pass.log
  [ "$pass" = all ] && echo "  every stream rendered:" || echo "  video stream alone (Options = MPEG video):"
  if grep -q '^load none' "$log"; then
    awk '/^load none/ { printf "    no picture at the renderer %.0f ms after SetFileName (graph state %d); no seeks measured\n", $3, $5 }' "$log"
    continue
  fi
  awk '/^load / { printf "    load to first picture      %8.1f ms\n", $2 }' "$log"
  # seek T MS POSITION against the ffmpeg line of the same T (microseconds).
  awk 'NR == FNR { f[NR] = $2 / 1000; next }
       /^seek / && $3 != "failed" { n++; p += $3; q += f[n]; r = f[n] / $3; if (n == 1 || r < worst) worst = r; if ($3 < f[n]) faster++
                                    if ($3 > pmax) pmax = $3 }
       /^seek .* failed/ { failed++ }
       END { if (n) printf "    20 seeks: mean %.1f ms (max %.1f), ffmpeg accurate seek mean %.1f ms; ratio ffmpeg/player %.2f (worst single %.2f); player faster in %d of %d%s\n",
                           p / n, pmax, q / n, q / p, worst, faster, n, failed ? ", " failed " failed" : "" }' \
    "$work/ffmpeg.log" "$log"
  awk '/^step_/ { printf "    100 %-13s %8.1f ms: %.1f ms a step (worst %.1f, %d without a new picture), %.3f s a step; ratio step/40 ms %.2f\n",
                  $1 == "step_forward" ? "steps forward" : "steps back", $2, $2 / 100, $4, $6, ($8 < 0 ? -$8 : $8) / 100, $2 / 100 / 40 }' "$log"
done
