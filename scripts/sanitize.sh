#!/usr/bin/env bash
# Usage: scripts/sanitize.sh address|thread [ctest arguments]
#
# The sanitizer job: builds the project with AddressSanitizer or ThreadSanitizer into a folder of its
# own (build-address, build-thread) and runs tests there; any report fails the test it came from.
# Not part of the default test run or of CI: a sanitized build and its tests take several times as long.
#
#   CORLAN_SANITIZE_TARGETS="target ..."  builds only those targets (with what they depend on) instead of
#                                         the whole tree
#   CORLAN_JOBS=n                         compile jobs and parallel tests (default: all cores)
#   CORLAN_BUILD_DIR=dir                  another build folder
#
# The HTTP API under hostile load, one job after the other:
#   CORLAN_JOBS=3 CORLAN_SANITIZE_TARGETS="test-plugins-httpapi-hostileload test-plugins-httpapi-serviceflood" \
#       scripts/sanitize.sh address -R 'plugins-httpapi-(hostileload|serviceflood)'
#   CORLAN_JOBS=3 CORLAN_SANITIZE_TARGETS="test-plugins-httpapi-hostileload test-plugins-httpapi-serviceflood" \
#       scripts/sanitize.sh thread -R 'plugins-httpapi-(hostileload|serviceflood)'
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=${1:-}
case "$sanitizer" in
address | thread) ;;
*)
    echo "usage: $0 address|thread [ctest arguments]" >&2
    exit 2
    ;;
esac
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
# The libraries beside ours (Qt, GLib, OpenSSL, libvncserver) are not built with the sanitizer; the
# suppressions name what they do that it cannot follow, and only that.
# A process that forks while it runs threads makes the sanitizer end the child if that starts a thread
# before it runs the new program; the child is not what this job looks at.
export TSAN_OPTIONS=${TSAN_OPTIONS:-exitcode=86:halt_on_error=1:die_after_fork=0:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" --timeout 1200 "$@"
