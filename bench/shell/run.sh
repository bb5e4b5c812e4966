#!/usr/bin/env bash
# Change notification without inotify: the watched folders are looked at
# again by the notifier, as it does when the system gives no inotify
# instance. Two shapes, 200 folders of 200 files and 20 folders of 5,000
# (made in a temporary folder): for each, the longest stall of the
# user-interface thread's event loop over the looks, how long a look takes,
# and what was told (nothing while nothing changed; a creation per folder
# once a file is made in each).
#
# Usage: bench/shell/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLANT_BENCH=ON -DTRELLANT_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target bench_notify_look >/dev/null

export QT_QPA_PLATFORM=offscreen
"$build/bin/bench_notify_look" 200 200
"$build/bin/bench_notify_look" 20 5000
