#!/usr/bin/env bash
# Registers the COM servers of a build into the registry ($TRELLANT_REGISTRY_DIR,
# default ~/.config/trellant/registry). The graph runtime goes first: the
# filter libraries register themselves with its filter mapper.
set -euo pipefail
build=${1:-build}
libs=()
for name in Quartzite Nerithon Calvadex Ostrilane Bendimar; do
  [ -f "$build/lib/$name.so" ] && libs+=("$build/lib/$name.so")
done
if ((${#libs[@]})); then
  "$build/bin/regsvr" "${libs[@]}" >/dev/null
fi
