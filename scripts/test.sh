#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, makes the
# test media and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-test
scripts/setup.sh "$build" -DTRELLANT_SANITIZE=ON -DTRELLANT_TESTS=ON
scripts/make-media.sh "$build/media"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
if [ -x scripts/fuzz-smoke.sh ]; then scripts/fuzz-smoke.sh; fi
