#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and runs the system's main job on this machine.
# The programs run with their configuration, data and temporary folders inside the build folder, so
# running this never reads or changes the machine's own Corlan configuration.
# Arguments, when given, are passed to corlan-cli instead of the default job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
build_dir=$(cd "${CORLAN_BUILD_DIR:-build}" && pwd)

run_dir=$build_dir/run
export HOME=$run_dir/home
export XDG_CONFIG_HOME=$HOME/.config
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$run_dir/runtime
export TMPDIR=$run_dir/tmp
export CORLAN_SYSTEM_CONFIG_DIR=$run_dir/etc
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$CORLAN_SYSTEM_CONFIG_DIR"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

cli=$build_dir/bin/corlan-cli
if [ $# -gt 0 ]; then
    exec "$cli" "$@"
fi

echo "== corlan-cli about"
"$cli" about
echo "== corlan-cli plugin list"
"$cli" plugin list
echo "== corlan-cli feature list"
"$cli" feature list
echo "== corlan-cli config list"
"$cli" config list
