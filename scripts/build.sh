#!/usr/bin/env bash
# Configures and builds the project into ${CORLAN_BUILD_DIR:-build}: everything, or the targets
# given as arguments (scripts/run.sh builds only the programs and plug-ins, "corlan-programs").
# CORLAN_WERROR=ON|OFF, when set, turns warnings into errors or back (CI sets ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${CORLAN_BUILD_DIR:-build}
jobs=${CORLAN_JOBS:-$(nproc)}
options=()
if [ -n "${CORLAN_WERROR:-}" ]; then
    options+=(-DCORLAN_WERROR="$CORLAN_WERROR")
fi
if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "${options[@]}" >/dev/null
elif [ ${#options[@]} -gt 0 ]; then
    cmake -S . -B "$build_dir" "${options[@]}" >/dev/null
fi
targets=()
for target in "$@"; do
    targets+=(--target "$target")
done
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
