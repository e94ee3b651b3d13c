#!/usr/bin/env bash
# Runs a whole classroom on this machine from a built tree: corlan-service in mode Multi over a
# stand-in session file with the console and N student sessions, whose servers serve the offscreen
# VNC server, and corlan-master showing the students' screens. With DISPLAY set the master shows
# there until its window is closed; without one it runs on an Xvfb started here, the screen is
# saved as classroom.png once every student's thumbnail is in, and everything is stopped.
# Everything lives in the run folder; the machine's own Corlan configuration is never read or changed.
#
# Environment (all optional):
#   CORLAN_BUILD_DIR              the build folder (default: build)
#   CORLAN_RUN_DIR                the run folder (default: <build>/run; emptied first)
#   CORLAN_CLASSROOM_COMPUTERS    the number of student sessions (default 6)
#   CORLAN_CLASSROOM_PORT_BASE    the console server's port (default 21100): student n is served on
#                                 base + n, the VNC servers from base + 100, the worker managers
#                                 from base + 200
#   CORLAN_CLASSROOM_TIMEOUT      seconds to wait for the servers, and then for the thumbnails
#                                 (default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${CORLAN_BUILD_DIR:-build}")
run_dir=${CORLAN_RUN_DIR:-$build_dir/run}
computers=${CORLAN_CLASSROOM_COMPUTERS:-6}
base=${CORLAN_CLASSROOM_PORT_BASE:-21100}
timeout=${CORLAN_CLASSROOM_TIMEOUT:-180}
tile_colour='#198cb3'

for number in "$computers" "$base" "$timeout"; do
    if ! [[ $number =~ ^[0-9]+$ ]]; then
        echo "not a number: $number" >&2
        exit 2
    fi
done
if [ "$computers" -lt 1 ] || [ "$base" -lt 1024 ] || [ $((base + 200 + computers)) -gt 65535 ]; then
    echo "the computer count or the port base is out of range" >&2
    exit 2
fi

# The run moves HOME: a display reached through the default authority file must still be reached.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY=$HOME/.Xauthority
fi

mkdir -p "$run_dir"
run_dir=$(realpath "$run_dir")
source ./scripts/run-folder.sh
prepare_run_folder "$run_dir" "$build_dir" || exit 2
mkdir -p "$run_dir/master"
export CORLAN_STANDIN_SESSION_FILE=$run_dir/sessions CORLAN_STANDIN_EVENT_NAMESPACE=classroom$$
unset CORLAN_SESSION_ID CORLAN_STANDIN_SERVICE

# The stopping order matters: the master first (it says goodbye to the servers), then the service,
# which ends its servers, then the X server.
master_pid='' service_pid='' xvfb_pid=''
# Asks the process to end and waits for it, bounded: after the grace time it is killed.
stop_process() {
    local pid=$1 grace=$2
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq $((grace * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "process $pid did not end within $grace s; killing it" >&2
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}
stop_all() {
    local status=$?
    trap - INT TERM
    stop_process "$master_pid" 10
    # The service gives its servers 5 s and then terminates them.
    stop_process "$service_pid" 30
    # A server the service could not end is not left behind.
    local pid
    for pid in $(cat "$run_dir/servers.pids" 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = corlan-server ]; then
            echo "corlan-server $pid outlived the service; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
            status=1
        fi
    done
    stop_process "$xvfb_pid" 10
    exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The rest of the configuration: a server per session, and one location holding the students'
# servers. The ports and the directory go in through the program itself: a file it has not written
# yet counts as one of an older version, whose upgrade would put old defaults over values written by
# hand.
uid() {
    cat /proc/sys/kernel/random/uuid
}
location_uid=$(uid)
objects="{\"Type\": 2, \"Uid\": \"{$location_uid}\", \"Name\": \"Classroom\"}"
checked="\"{$location_uid}\""
for n in $(seq "$computers"); do
    computer_uid=$(uid)
    objects+=", {\"Type\": 3, \"Uid\": \"{$computer_uid}\", \"Name\": \"Student $n\","
    objects+=" \"HostAddress\": \"127.0.0.1:$((base + n))\", \"ParentUid\": \"{$location_uid}\"}"
    checked+=", \"{$computer_uid}\""
done
cat >"$run_dir/classroom.json" <<JSON
{
    "Network": {"CorlanServerPort": $base, "VncServerPort": $((base + 100)),
                "FeatureWorkerManagerPort": $((base + 200))},
    "Service": {"MultiSession": true, "ActiveSession": false},
    "Directories": {"UserConfiguration": "$run_dir/master", "Screenshots": "$run_dir/screenshots"},
    "InternalDirectory": {"NetworkObjects": {"JsonStoreArray": [$objects]}}
}
JSON
if ! QT_QPA_PLATFORM=offscreen "$build_dir/bin/corlan-cli" config import "$run_dir/classroom.json" >"$run_dir/config.log" 2>&1; then
    echo "could not store the configuration; see $run_dir/config.log" >&2
    exit 1
fi
# The teacher's own settings: every student checked.
cat >"$run_dir/master/CorlanMaster.json" <<JSON
{"UI": {"CheckedNetworkObjects": {"JsonStoreArray": [$checked]}}}
JSON

# The screen the master shows on.
if [ -z "${DISPLAY:-}" ]; then
    headless=1
    export XAUTHORITY=$run_dir/xauthority
    : >"$XAUTHORITY"
    Xvfb -displayfd 3 -screen 0 1600x900x24 -auth "$XAUTHORITY" -nolisten tcp 3>"$run_dir/xvfb.display" \
        </dev/null >"$run_dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        grep -q . "$run_dir/xvfb.display" 2>/dev/null && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q . "$run_dir/xvfb.display" 2>/dev/null; then
        echo "Xvfb did not start; see $run_dir/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=:$(head -n1 "$run_dir/xvfb.display")
    xauth -f "$XAUTHORITY" add "$DISPLAY" . "$(openssl rand -hex 16)"
else
    headless=0
fi

# The sessions: the console (where the teacher works) and the students, each remote.
{
    printf '[2]\nUSER=teacher\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nSEAT=seat0\nDISPLAY=%s\n' "$DISPLAY"
    for n in $(seq "$computers"); do
        printf '\n[%d]\nUSER=student%d\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nREMOTE=1\nREMOTE_HOST=10.0.0.%d\n' \
            $((100 + n)) "$n" "$n"
    done
} >"$run_dir/sessions.new"
mv "$run_dir/sessions.new" "$run_dir/sessions"

CORLAN_STANDIN_SERVICE=CorlanService QT_QPA_PLATFORM=offscreen "$build_dir/bin/corlan-service" \
    </dev/null >"$run_dir/service.log" 2>&1 &
service_pid=$!
echo "$service_pid" >"$run_dir/service.pid"

answers_rfb() {
    local reply=''
    { exec {socket}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
    read -r -t 3 -N 12 reply <&"$socket" || true
    exec {socket}>&-
    [[ $reply == RFB* ]]
}
deadline=$((SECONDS + timeout))
for n in $(seq 0 "$computers"); do
    until answers_rfb $((base + n)); do
        if ! kill -0 "$service_pid" 2>/dev/null; then
            echo "corlan-service ended; see $run_dir/service.log" >&2
            exit 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "the server on port $((base + n)) did not answer; see $run_dir/service.log" >&2
            exit 1
        fi
        sleep 0.5
    done
done
# The servers by pid, so that their end can be checked.
for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = corlan-server ] || continue
    if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "CORLAN_STANDIN_SESSION_FILE=$run_dir/sessions"; then
        echo "${proc#/proc/}"
    fi
done >"$run_dir/servers.pids"
echo "corlan-service (pid $service_pid) runs $(wc -l <"$run_dir/servers.pids") servers, students on 127.0.0.1:$((base + 1))..$((base + computers))"

CORLAN_SESSION_ID=0 QT_QPA_PLATFORM=xcb "$build_dir/bin/corlan-master" </dev/null >"$run_dir/master.log" 2>&1 &
master_pid=$!
echo "$master_pid" >"$run_dir/master.pid"

if [ "$headless" -eq 0 ]; then
    echo "corlan-master shows the classroom on $DISPLAY; close its window to stop everything"
    wait "$master_pid" || true
    master_pid=''
    exit 0
fi

# The thumbnails are in when the screen holds a region of the offscreen servers' colour per student.
count_tiles() {
    convert "$1" -fuzz 10% -fill '#ff00ff' -opaque "$tile_colour" -fuzz 0 -fill black +opaque '#ff00ff' \
        -define connected-components:verbose=true -connected-components 4 null: 2>/dev/null |
        awk '$NF == "srgb(255,0,255)" && $(NF-1) >= 1000 { count++ } END { print count + 0 }'
}
tiles=0
deadline=$((SECONDS + timeout))
while [ "$SECONDS" -lt "$deadline" ]; do
    if ! kill -0 "$master_pid" 2>/dev/null; then
        echo "corlan-master ended; see $run_dir/master.log" >&2
        exit 1
    fi
    if import -window root "$run_dir/screen.png" 2>/dev/null; then
        tiles=$(count_tiles "$run_dir/screen.png")
        if [ "$tiles" -ge "$computers" ]; then
            mv "$run_dir/screen.png" "$run_dir/classroom.png"
            echo "saved $run_dir/classroom.png with $tiles thumbnails"
            exit 0
        fi
    fi
    sleep 1
done
echo "only $tiles of $computers thumbnails appeared within $timeout s; see $run_dir/master.log" >&2
exit 1
