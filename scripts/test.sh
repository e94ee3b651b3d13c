#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and runs every test.
# Under CI (CI=true, as .ci/run sets): warnings are errors, and the run fails when the tests
# changed the machine's or the user's own Corlan settings.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=false
if [ "${CI:-}" = true ]; then
    ci=true
    export CORLAN_WERROR=${CORLAN_WERROR:-ON}
fi
./scripts/deps.sh
./scripts/build.sh
build_dir=${CORLAN_BUILD_DIR:-build}
settings_before=$(./scripts/machine-settings.sh)
status=0
(
    export QT_QPA_PLATFORM=offscreen
    cd "$build_dir"
    ctest --output-on-failure --parallel "${CORLAN_JOBS:-$(nproc)}" --timeout 300 "$@"
) || status=$?
if [ "$ci" = true ]; then
    settings_after=$(./scripts/machine-settings.sh)
    if [ "$settings_before" != "$settings_after" ]; then
        echo "The tests changed the machine's or the user's own settings:" >&2
        diff <(printf '%s\n' "$settings_before") <(printf '%s\n' "$settings_after") >&2 || true
        status=1
    fi
fi
exit "$status"
