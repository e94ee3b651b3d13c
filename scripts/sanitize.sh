#!/usr/bin/env bash
# The sanitizer job: builds the project with a sanitizer into its own folder and runs tests there.
#   scripts/sanitize.sh address|thread [ctest arguments, e.g. -R 'plugins-httpapi-(hostileload|runserver)']
#   CORLAN_SANITIZE_TARGETS="target ..." builds only those targets; CORLAN_JOBS bounds the jobs.
# Not part of the default run: a sanitized build and its tests take several times as long.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=${1:?usage: $0 address|thread [ctest arguments]}
shift
build_dir=${CORLAN_BUILD_DIR:-build-$sanitizer}
jobs=${CORLAN_JOBS:-$(nproc)}
if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} \
        -DCORLAN_SANITIZE="$sanitizer" >/dev/null
fi
# Only the named targets (space-separated) when CORLAN_SANITIZE_TARGETS is set: a whole sanitized tree
# takes long on a shared machine.
targets=()
for target in ${CORLAN_SANITIZE_TARGETS:-}; do
    targets+=(--target "$target")
done
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
export QT_QPA_PLATFORM=offscreen
# Every report ends the process with this code, so that a report fails the test even when the
# program would have carried on. Leaks at exit are not what this job looks for.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:exitcode=86:abort_on_error=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-exitcode=86:halt_on_error=1:second_deadlock_stack=1}
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" --timeout 1200 "$@"
