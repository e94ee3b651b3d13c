#!/usr/bin/env bash
# Runs a whole classroom on this machine from a built tree: corlan-service in mode Multi over a
# stand-in session file with the console and the student sessions, whose servers serve the offscreen
# VNC server, and corlan-master showing the students' screens. The last student has a real X11
# screen instead: a private Xvfb showing a moving test picture (corlan-moving-picture), served by
# the built-in VNC server of a corlan-server of its own. With DISPLAY set the master shows there
# until its window is closed; without one it runs on an Xvfb started here, the screen is saved as
# classroom.png once every student's thumbnail is in, and everything is stopped.
# Everything lives in the run folder; the machine's own Corlan configuration is never read or changed.
#
# Environment (all optional):
#   CORLAN_BUILD_DIR              the build folder (default: build)
#   CORLAN_RUN_DIR                the run folder (default: <build>/run; emptied first)
#   CORLAN_CLASSROOM_COMPUTERS    the number of student sessions (default 6)
#   CORLAN_CLASSROOM_PORT_BASE    the console server's port: student n is served on base + n, the
#                                 VNC servers from base + 100, the worker managers from base + 200
#                                 (default: 21100 when all these ports are free, else a base whose
#                                 ports are all free)
#   CORLAN_CLASSROOM_TIMEOUT      seconds to wait for the servers, and then for the thumbnails
#                                 (default 180)
#   CORLAN_CLASSROOM_X11_STUDENT  1: the last student serves its own Xvfb through the built-in VNC
#                                 server (default); 0: every student serves the offscreen one
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${CORLAN_BUILD_DIR:-build}")
run_dir=${CORLAN_RUN_DIR:-$build_dir/run}
computers=${CORLAN_CLASSROOM_COMPUTERS:-6}
base=${CORLAN_CLASSROOM_PORT_BASE:-}
timeout=${CORLAN_CLASSROOM_TIMEOUT:-180}
x11_student=${CORLAN_CLASSROOM_X11_STUDENT:-1}
tile_colour='#198cb3'
# The top left quarter of the moving test picture: its thumbnail's mark.
picture_colour='#d2691e'

for number in "$computers" "${base:-21100}" "$timeout" "$x11_student"; do
    if ! [[ $number =~ ^[0-9]+$ ]]; then
        echo "not a number: $number" >&2
        exit 2
    fi
done
if [ "$computers" -lt 1 ] || [ "${base:-21100}" -lt 1024 ] || [ $((${base:-21100} + 200 + computers)) -gt 65535 ] ||
    [ "$x11_student" -gt 1 ] || [ "$computers" -gt 99 ]; then
    echo "the computer count, the port base or the X11 student switch is out of range" >&2
    exit 2
fi
# Without a base given, one whose every port is free: another Corlan (an installed service, a
# second classroom) may hold the default ones, and a server that cannot listen would be reported
# as not answering, or another program's answer taken for it. A port is free when no socket of this
# machine uses it (/proc/net/tcp*, any state).
if [ -z "$base" ]; then
    used_ports=" $(for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] || continue
        while read -r _ local _; do
            [ "$local" = local_address ] || echo $((16#${local##*:}))
        done <"$table"
    done | sort -un | tr '\n' ' ') "
    base_is_free() {
        local offset n
        for offset in 0 100 200; do
            for n in $(seq 0 "$computers"); do
                [[ $used_ports == *" $(($1 + offset + n)) "* ]] && return 1
            done
        done
        return 0
    }
    # Below the range the kernel hands out for outgoing connections (32768 and up by default).
    candidate=21100
    for _ in $(seq 200); do
        if base_is_free "$candidate"; then
            base=$candidate
            break
        fi
        candidate=$((20000 + RANDOM % (32768 - 20000 - 300)))
    done
    if [ -z "$base" ]; then
        echo "found no free ports for the classroom; set CORLAN_CLASSROOM_PORT_BASE" >&2
        exit 1
    fi
    if [ "$base" -ne 21100 ]; then
        echo "ports from 21100 are in use: the classroom takes the ports from $base"
    fi
fi
# Students served by corlan-service (1..service_students); the X11 student, when there is one, is the last.
service_students=$((computers - x11_student))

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
master_pid='' service_pid='' xvfb_pid='' x11_server_pid='' x11_picture_pid='' x11_xvfb_pid=''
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
    stop_process "$x11_server_pid" 30
    stop_process "$x11_picture_pid" 10
    stop_process "$x11_xvfb_pid" 10
    # A server the service could not end is not left behind.
    local pid
    for pid in $(cat "$run_dir/servers.pids" 2>/dev/null) $x11_server_pid; do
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

# start_xvfb SIZE AUTHORITY_FILE LOG_BASE: a private Xvfb (display number of its own choosing,
# its own cookie); sets started_pid and started_display.
start_xvfb() {
    local size=$1 authority=$2 log=$3
    : >"$authority"
    Xvfb -displayfd 3 -screen 0 "${size}x24" -auth "$authority" -nolisten tcp 3>"$log.display" \
        </dev/null >"$log.log" 2>&1 &
    started_pid=$!
    for _ in $(seq 100); do
        grep -q . "$log.display" 2>/dev/null && break
        kill -0 "$started_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q . "$log.display" 2>/dev/null; then
        echo "Xvfb did not start; see $log.log" >&2
        return 1
    fi
    started_display=:$(head -n1 "$log.display")
    xauth -f "$authority" add "$started_display" . "$(openssl rand -hex 16)"
}

# The screen the master shows on.
if [ -z "${DISPLAY:-}" ]; then
    headless=1
    export XAUTHORITY=$run_dir/xauthority
    : >"$XAUTHORITY"
    start_xvfb 1600x900 "$XAUTHORITY" "$run_dir/xvfb" || exit 1
    xvfb_pid=$started_pid
    export DISPLAY=$started_display
else
    headless=0
fi

# The sessions: the console (where the teacher works) and the students, each remote.
{
    printf '[2]\nUSER=teacher\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nSEAT=seat0\nDISPLAY=%s\n' "$DISPLAY"
    for n in $(seq "$service_students"); do
        printf '\n[%d]\nUSER=student%d\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nREMOTE=1\nREMOTE_HOST=10.0.0.%d\n' \
            $((100 + n)) "$n" "$n"
    done
} >"$run_dir/sessions.new"
mv "$run_dir/sessions.new" "$run_dir/sessions"

CORLAN_STANDIN_SERVICE=CorlanService QT_QPA_PLATFORM=offscreen "$build_dir/bin/corlan-service" \
    </dev/null >"$run_dir/service.log" 2>&1 &
service_pid=$!
echo "$service_pid" >"$run_dir/service.pid"

# The X11 student: its screen, the moving picture on it, and its corlan-server with the default VNC
# server (the built-in one) under a configuration of its own: the shared one without the offscreen
# server, with the ports of student n.
if [ "$x11_student" -eq 1 ]; then
    x11_dir=$run_dir/x11-student
    mkdir -p "$x11_dir/etc/Labrix"
    start_xvfb 1024x768 "$x11_dir/xauthority" "$x11_dir/xvfb" || exit 1
    x11_xvfb_pid=$started_pid
    x11_display=$started_display
    DISPLAY=$x11_display XAUTHORITY=$x11_dir/xauthority "$build_dir/bin/corlan-moving-picture" --fps 10 \
        </dev/null >"$x11_dir/picture.log" 2>&1 &
    x11_picture_pid=$!
    grep -v '^Plugin=' "$run_dir/etc/Labrix/Labrix.ini" >"$x11_dir/etc/Labrix/Labrix.ini"
    cat >"$x11_dir/ports.json" <<JSON
{"Network": {"CorlanServerPort": $((base + computers)), "VncServerPort": $((base + 100 + computers)),
             "FeatureWorkerManagerPort": $((base + 200 + computers))}}
JSON
    if ! CORLAN_SYSTEM_CONFIG_DIR=$x11_dir/etc QT_QPA_PLATFORM=offscreen "$build_dir/bin/corlan-cli" config import \
        "$x11_dir/ports.json" >"$x11_dir/config.log" 2>&1; then
        echo "could not store the X11 student's configuration; see $x11_dir/config.log" >&2
        exit 1
    fi
    # Outside the service's sessions: the server runs as a session of its display.
    env -u CORLAN_STANDIN_SESSION_FILE CORLAN_SYSTEM_CONFIG_DIR="$x11_dir/etc" DISPLAY="$x11_display" \
        XAUTHORITY="$x11_dir/xauthority" QT_QPA_PLATFORM=offscreen "$build_dir/bin/corlan-server" \
        </dev/null >"$x11_dir/server.log" 2>&1 &
    x11_server_pid=$!
    echo "$x11_server_pid" >"$x11_dir/server.pid"
fi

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
        if [ -n "$x11_server_pid" ] && ! kill -0 "$x11_server_pid" 2>/dev/null; then
            echo "the X11 student's corlan-server ended; see $x11_dir/server.log" >&2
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
if [ "$x11_student" -eq 1 ]; then
    echo "student $computers: corlan-server (pid $x11_server_pid) serves the moving picture on Xvfb $x11_display"
fi

CORLAN_SESSION_ID=0 QT_QPA_PLATFORM=xcb "$build_dir/bin/corlan-master" </dev/null >"$run_dir/master.log" 2>&1 &
master_pid=$!
echo "$master_pid" >"$run_dir/master.pid"

if [ "$headless" -eq 0 ]; then
    echo "corlan-master shows the classroom on $DISPLAY; close its window to stop everything"
    wait "$master_pid" || true
    master_pid=''
    exit 0
fi

# The thumbnails are in when the screen holds a region of the offscreen servers' colour per student
# they serve, and one of the moving picture's mark for the X11 student.
count_tiles() {
    convert "$1" -fuzz 10% -fill '#ff00ff' -opaque "$2" -fuzz 0 -fill black +opaque '#ff00ff' \
        -define connected-components:verbose=true -connected-components 4 null: 2>/dev/null |
        awk '$NF == "srgb(255,0,255)" && $(NF-1) >= 1000 { count++ } END { print count + 0 }'
}
tiles=0 pictures=0
deadline=$((SECONDS + timeout))
while [ "$SECONDS" -lt "$deadline" ]; do
    if ! kill -0 "$master_pid" 2>/dev/null; then
        echo "corlan-master ended; see $run_dir/master.log" >&2
        exit 1
    fi
    if import -window root "$run_dir/screen.png" 2>/dev/null; then
        tiles=$(count_tiles "$run_dir/screen.png" "$tile_colour")
        pictures=0
        if [ "$x11_student" -eq 1 ]; then
            pictures=$(count_tiles "$run_dir/screen.png" "$picture_colour")
        fi
        if [ "$tiles" -ge "$service_students" ] && [ "$pictures" -ge "$x11_student" ]; then
            mv "$run_dir/screen.png" "$run_dir/classroom.png"
            echo "saved $run_dir/classroom.png with $tiles offscreen and $pictures X11 thumbnails"
            exit 0
        fi
    fi
    sleep 1
done
echo "only $tiles of $service_students offscreen and $pictures of $x11_student X11 thumbnails appeared within $timeout s;" \
    "see $run_dir/master.log" >&2
exit 1
