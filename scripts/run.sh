#!/usr/bin/env bash
# Sets up, builds, registers the filter libraries and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
TRELLANT_BUILD_TARGETS=program scripts/setup.sh build
scripts/register.sh build
if [ -x build/bin/Orvex ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec xvfb-run -a build/bin/Orvex "$@"
  fi
  exec build/bin/Orvex "$@"
fi
echo "The program is not built yet. Registered classes:"
build/bin/regsvr -l
