#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and runs the system's main job on this machine:
# a whole classroom (scripts/classroom.sh, as root): every student computer a network namespace with
# its own address running corlan-service and its server, and corlan-master in the teacher's namespace
# showing them, on DISPLAY or, without one, on an Xvfb with screenshots saved before and after "Lock".
# The programs run with their configuration, data and temporary folders inside the build folder, so
# running this never reads or changes the machine's own Corlan configuration.
# Arguments, when given, are passed to corlan-cli, run against a corlan-server of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# The programs and plug-ins only: the tests are built by ./scripts/test.sh.
./scripts/build.sh corlan-programs
if [ $# -eq 0 ]; then
    exec ./scripts/classroom.sh
fi
build_dir=$(realpath "${CORLAN_BUILD_DIR:-build}")
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# corlan-server for this session, serving the offscreen VNC server, with a configuration, folders
# and a key pair of its own under the build folder; it is stopped when this script ends.
run_dir=$build_dir/run
source ./scripts/run-folder.sh
prepare_run_folder "$run_dir" "$build_dir" || exit 2
# Ports of its own: the defaults may be taken by an installed Corlan or another instance. A port is
# free when no socket of this machine uses it (/proc/net/tcp*, any state); the worker manager port of
# a session is its base plus the session number, so it is checked for the few sessions above it.
used_ports=$(for table in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$table" ] || continue
    while read -r _ local _; do
        [ "$local" = local_address ] || echo $((16#${local##*:}))
    done <"$table"
done | sort -un)
# Sets the variable named by $1 to a free port (and the ports above it for sessions), which no later
# call hands out again.
free_port() {
    local port offset taken
    while true; do
        port=$((20000 + RANDOM % 40000))
        taken=0
        for offset in 0 1 2 3 4 5 6 7 8; do
            if grep -qx "$((port + offset))" <<<"$used_ports"; then
                taken=1
                break
            fi
        done
        if [ "$taken" -eq 0 ]; then
            used_ports=$(printf '%s\n' "$used_ports" $(seq "$port" $((port + 8))))
            printf -v "$1" '%s' "$port"
            return
        fi
    done
}
free_port server_port
free_port vnc_server_port
free_port worker_manager_port

# The ports go in through the program itself: a file it has not written yet counts as one of an older
# version, whose upgrade would put the old port key's default over a server port written by hand.
cat >"$run_dir/ports.json" <<EOF
{"Network": {"CorlanServerPort": $server_port, "VncServerPort": $vnc_server_port, "FeatureWorkerManagerPort": $worker_manager_port}}
EOF
if ! "$build_dir/bin/corlan-cli" config import "$run_dir/ports.json" >"$run_dir/config.log" 2>&1; then
    echo "could not configure the ports; see $run_dir/config.log" >&2
    exit 1
fi

"$build_dir/bin/corlan-server" >"$run_dir/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "corlan-server ended; see $run_dir/server.log" >&2
        exit 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; then
        break
    fi
    sleep 0.2
done
echo "corlan-server (offscreen VNC server) listens on 127.0.0.1:$server_port (VNC server port $vnc_server_port," \
    "worker manager port $worker_manager_port); log: $run_dir/server.log"

"$build_dir/bin/corlan-cli" "$@"
