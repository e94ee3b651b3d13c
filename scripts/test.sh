#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
build_dir=${CORLAN_BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
ctest --output-on-failure --parallel "${CORLAN_JOBS:-$(nproc)}" --timeout 300 "$@"
