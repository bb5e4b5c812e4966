# Timing helpers for the benchmarks' run scripts: source it after setting
# `runs` (how many times each command runs) and `out` (the prefix of the
# outputs, removed before every run).

# best_of NAME CMD...: runs CMD $runs times under /usr/bin/time -v; sets
# BEST_MS (the best wall-clock time) and PEAK_KB (the largest resident size
# over the runs). A failing run prints its errors and ends the script.
best_of() {
  local name=$1 ms start log kb
  shift
  BEST_MS= PEAK_KB=0
  log=$(mktemp)
  for _ in $(seq "$runs"); do
    rm -f "$out".*
    sync
    start=$(date +%s%N)
    /usr/bin/time -v "$@" >/dev/null 2>"$log" || { echo "$name failed:" >&2; cat "$log" >&2; rm -f "$log"; exit 1; }
    ms=$((($(date +%s%N) - start) / 1000000))
    [ -n "$BEST_MS" ] && [ "$ms" -ge "$BEST_MS" ] || BEST_MS=$ms
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    [ "$kb" -gt "$PEAK_KB" ] && PEAK_KB=$kb
  done
  rm -f "$log"
}

# mbps BYTES MS: mebibytes per second.
mbps() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.1f", b / 1048576 / (ms / 1000) }'; }
# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
