#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and runs the system's main job on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
build_dir=${CORLAN_BUILD_DIR:-build}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

if [ -x "$build_dir/bin/corlan-cli" ]; then
    "$build_dir/bin/corlan-cli" "$@"
else
    echo "Corlan $(sed -n 's/^project(Corlan VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) built in $build_dir"
fi
