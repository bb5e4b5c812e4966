#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for
# a short fixed time, seeded from the test media when they exist. Exits
# non-zero when a fuzzer finds a crash, a leak or a sanitizer report.
#
# Usage: scripts/fuzz-smoke.sh [SECONDS_PER_FUZZER]   (default 20)
# A long run of one fuzzer:
#   build-fuzz/bin/fuzz_analyser -max_total_time=3600 -max_len=262144 -timeout=30 \
#     build-fuzz/corpus/fuzz_analyser build-test/media
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build-fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz-smoke: clang++ not found; install clang (scripts/setup.sh does)" >&2
  exit 2
fi

mapfile -t sources < <(find tests -path '*/fuzz/fuzz_*.cpp' | sort)
if ((${#sources[@]} == 0)); then
  echo "fuzz-smoke: no fuzzers"
  exit 0
fi
targets=()
for s in "${sources[@]}"; do targets+=("$(basename "$s" .cpp)"); done

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRELLANT_FUZZ=ON -DTRELLANT_SANITIZE=ON -DTRELLANT_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(($(nproc) < 4 ? $(nproc) : 4))" --target "${targets[@]}"

# Seeds: the generated media of a test build, when there is one.
seeds=()
for dir in build-test/media build/media "${TRELLANT_MEDIA_DIR:-}"; do
  [ -n "$dir" ] && [ -d "$dir" ] && seeds+=("$dir")
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One fuzzer a core at once: each runs single-threaded for its fixed time.
parallel=$(nproc)
run_one() {
  local t=$1 corpus="$build/corpus/$1" own=()
  mkdir -p "$corpus" "$build/crashes"
  # A fuzzer's own structured seeds (tests/.../fuzz/seeds/<target>), when it has them.
  while IFS= read -r dir; do own+=("$dir"); done < <(find tests -type d -path "*/fuzz/seeds/$t" | sort)
  echo "fuzz-smoke: $t for ${seconds}s"
  "$build/bin/$t" -max_total_time="$seconds" -max_len=262144 -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$build/crashes/$t-" -print_final_stats=0 "$corpus" "${own[@]}" "${seeds[@]}" \
    >"$build/$t.log" 2>&1
}
failed=()
declare -A running=()
# Waits for one running fuzzer and reports it when it failed.
reap() {
  local pid status=0 t
  wait -n -p pid || status=$?
  t=${running[$pid]}
  unset "running[$pid]"
  if ((status != 0)); then
    echo "fuzz-smoke: $t FAILED (see $build/$t.log and $build/crashes/)" >&2
    tail -30 "$build/$t.log" >&2
    failed+=("$t")
  fi
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= parallel)); do reap; done
  run_one "$t" &
  running[$!]=$t
done
while ((${#running[@]})); do reap; done
if ((${#failed[@]})); then
  echo "fuzz-smoke: failures: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-smoke: ${#targets[@]} fuzzers ran clean"
