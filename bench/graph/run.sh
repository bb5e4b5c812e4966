#!/usr/bin/env bash
# Copying a 1 GB file: file reader -> pass-through filter -> File Writer,
# against `cat` on the same file in the same run. Both copy from the page
# cache to a new file in the same folder; each is timed three times and the
# best run counts. Prints both times and the ratio (cat time / graph time:
# 1.0 means as fast as cat).
#
# Usage: bench/graph/run.sh [BUILD_DIR] [DATA_DIR]
#   BUILD_DIR defaults to build-bench (configured here with TRELLANT_BENCH=ON),
#   DATA_DIR to BUILD_DIR/benchdata (the 1 GB input stays there for later runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
data=${2:-$build/benchdata}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target bench_graph_copy Quartzite >/dev/null

mkdir -p "$data"
input=$data/copy_1g.bin
[ -f "$input" ] || head -c 1073741824 /dev/urandom >"$input"
out=$data/copy_out.bin
registry=$(mktemp -d)
trap 'rm -rf "$registry" "$out"' EXIT
export TRELLANT_REGISTRY_DIR=$registry TRELLANT_LIB_DIR=$PWD/$build/lib

cat "$input" >/dev/null  # into the page cache
best_cat= best_graph=
for _ in 1 2 3; do
  rm -f "$out"
  sync
  start=$(date +%s%N)
  cat "$input" >"$out"
  ms=$((($(date +%s%N) - start) / 1000000))
  [ -n "$best_cat" ] && [ "$ms" -ge "$best_cat" ] || best_cat=$ms

  rm -f "$out"
  sync
  ms=$("$build/bin/bench_graph_copy" "$input" "$out")
  cmp -s "$input" "$out" || { echo "bench_graph_copy: the copy differs from the input" >&2; exit 1; }
  [ -n "$best_graph" ] && [ "$ms" -ge "$best_graph" ] || best_graph=$ms
done
printf 'cat                              %8d ms\n' "$best_cat"
printf 'reader -> pass-through -> writer %8d ms\n' "$best_graph"
awk -v c="$best_cat" -v g="$best_graph" 'BEGIN { printf "ratio (cat / graph)              %8.2f\n", (g > 0 ? c / g : 0) }'
