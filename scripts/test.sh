#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer (clang), makes the
# test media and runs every test; then builds the threaded tests (ctest label
# `threaded`, see trellant_test in cmake/Trellant.cmake) with ThreadSanitizer and
# runs them; then the fuzz smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# A compiler cache, when the machine has one, serves both builds.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so clones in other folders share the cache.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

# Every test program runs its tests in a random order (the seed is printed
# first in each program's output), so no test leans on another's leftovers.
export GTEST_SHUFFLE=1

# The five longest test programs of the last ctest run in build folder $1, from
# ctest's own log; after a failed run too, and never failing the run itself.
slowest() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  echo "Slowest test programs ($1):"
  awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Test time = /{printf "  %8.1f s  %s\n", $4, name}' "$log" |
    sort -rn | head -5 || true
}

# clang: gcc takes markedly longer over the same sources with these sanitizers.
build=build-test
CC=clang CXX=clang++ scripts/setup.sh "$build" -DTRELLANT_SANITIZE=ON -DTRELLANT_TESTS=ON "${launcher[@]}"
scripts/make-media.sh "$build/media"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=$?
slowest "$build"
((status == 0)) || exit "$status"

# ThreadSanitizer (clang; a build of its own, only the threaded tests and what
# they load). A report fails the test.
tsan=build-tsan
CC=clang CXX=clang++ cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRELLANT_TSAN=ON -DTRELLANT_TESTS=ON "${launcher[@]}" >/dev/null
# Test names are their executables' target names (trellant_test), a shard's with
# its number after a dash.
mapfile -t threaded < <(ctest --test-dir "$tsan" -N -L threaded 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p' |
  sed 's/-[0-9]*$//' | sort -u)
if ((${#threaded[@]})); then
  cmake --build "$tsan" -j "$jobs" --target "${threaded[@]}"
  ln -sfn "../$build/media" "$tsan/media"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir "$tsan" -L threaded --output-on-failure -j "$jobs" --timeout 900 || status=$?
  slowest "$tsan"
  ((status == 0)) || exit "$status"
fi

# Ten seconds a fuzzer: a smoke run; long runs are fuzz-smoke.sh's own (see the README).
if [ -x scripts/fuzz-smoke.sh ]; then scripts/fuzz-smoke.sh 10; fi
