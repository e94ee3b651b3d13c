#!/usr/bin/env bash
# Runs a whole classroom on this machine from a built tree. Every student computer is a network
# namespace of its own with an address of its own (10.77.0.11, .12, ... on a private bridge; nothing
# leaves these namespaces) running corlan-service over a stand-in session file with its logged-on
# user, whose server listens on the default ports. The teacher's computer is one more namespace
# (10.77.0.1, holding the bridge) running corlan-master with one location holding every student.
# The first students' servers serve the offscreen VNC server; the last ones (the X11 students) have
# a real X11 screen: a private Xvfb showing a moving test picture (corlan-moving-picture), served by
# the built-in VNC server, where the workers of the lock, the text message and the other features
# draw. With DISPLAY set the master shows there until its window is closed; without one it runs on
# an Xvfb started here, the screen is saved as classroom.png once every student's thumbnail is in,
# the master's own "Lock" is pressed (SIGUSR1, CORLAN_MASTER_SIGUSR1_FEATURE) and the screen is
# saved again as locked.png once the X11 students show the lock. Then the teacher unlocks, sends a
# "Text message" (typed into the master's dialog, which is answered with OK), saved as message.png
# and each X11 student's own screen as message-student<n>.png once the message window is on it
# (listed in messages.txt), and takes a "Screenshot" of every student into the screenshots folder,
# answering the master's "Screenshots taken" box with OK, opens a "Remote view" of the last X11
# student (its address typed into the master's dialog), saved as remoteview.png once it shows the
# student's picture, and closes it again, and starts a full screen "Demo" of the teacher's screen
# (the teacher's computer runs a service and server of its own for it), saved as each X11 student's
# demo-student<n>.png once it shows there, and stops it; then everything is stopped and the
# namespaces are removed, and a run that went through every step fails when any of its logs holds a
# warning, an error or standard error output that is not a program's own log line. Making the
# namespaces needs root.
# Everything lives in the run folder; the machine's own Corlan configuration is never read or changed.
#
# Environment (all optional):
#   CORLAN_BUILD_DIR               the build folder (default: build)
#   CORLAN_RUN_DIR                 the run folder (default: <build>/run; emptied first)
#   CORLAN_CLASSROOM_COMPUTERS     the number of student computers (default 6, at most 99)
#   CORLAN_CLASSROOM_X11_STUDENTS  how many of them (the last ones) serve an X11 screen (default 2)
#   CORLAN_CLASSROOM_TIMEOUT       seconds to wait for the servers, then for the thumbnails, then for
#                                  the lock (default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${CORLAN_BUILD_DIR:-build}")
run_dir=${CORLAN_RUN_DIR:-$build_dir/run}
computers=${CORLAN_CLASSROOM_COMPUTERS:-6}
x11_students=${CORLAN_CLASSROOM_X11_STUDENTS:-2}
timeout=${CORLAN_CLASSROOM_TIMEOUT:-180}
tiles_program=$(realpath scripts/classroom-tiles.py)

for number in "$computers" "$timeout" "$x11_students"; do
    if ! [[ $number =~ ^[0-9]+$ ]]; then
        echo "not a number: $number" >&2
        exit 2
    fi
done
if [ "$computers" -lt 1 ] || [ "$computers" -gt 99 ] || [ "$x11_students" -gt "$computers" ]; then
    echo "the computer count (1..99) or the X11 student count (at most the computers) is out of range" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "the classroom gives each student computer a network namespace of its own, which needs root:" \
        "run it as root (sudo ./scripts/run.sh)" >&2
    exit 2
fi
for program in ip nsenter Xvfb xauth xdpyinfo convert import python3 xdotool xwininfo; do
    if ! command -v "$program" >/dev/null; then
        echo "the classroom needs $program (./scripts/deps.sh installs it)" >&2
        exit 2
    fi
done
# Students served by the offscreen VNC server (1..offscreen_students); the X11 students follow.
offscreen_students=$((computers - x11_students))
# What each student's thumbnail shows, in the master's order: "o" the offscreen screen, "x" the picture.
kinds=''
for n in $(seq "$computers"); do
    if [ "$n" -le "$offscreen_students" ]; then kinds+=o; else kinds+=x; fi
done
user=$(id -un)

# The run moves HOME: a display reached through the default authority file must still be reached.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY=$HOME/.Xauthority
fi

mkdir -p "$run_dir"
run_dir=$(realpath "$run_dir")
source ./scripts/run-folder.sh
prepare_run_folder "$run_dir" "$build_dir" || exit 2
mkdir -p "$run_dir/master"
unset CORLAN_SESSION_ID CORLAN_STANDIN_SERVICE CORLAN_STANDIN_SESSION_FILE QT_QPA_PLATFORM

# The namespaces: named after this script's process, so that two classrooms never meet.
namespace=corlan$$
teacher_ns=$namespace-t
namespaces=()
finished=''
master_pid='' xvfb_pid=''
service_pids=() x11_pids=() x11_displays=()
# Asks the processes to end and waits for them, bounded: after the grace time they are killed.
stop_processes() {
    local grace=$1 pid
    shift
    local pids=()
    for pid in "$@"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null && pids+=("$pid")
    done
    [ "${#pids[@]}" -gt 0 ] || return 0
    for _ in $(seq $((grace * 10))); do
        local running=0
        for pid in "${pids[@]}"; do
            kill -0 "$pid" 2>/dev/null && running=1
        done
        [ "$running" -eq 1 ] || break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            echo "process $pid did not end within $grace s; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
}
# A healthy classroom leaves no warning or error in any log of the run: no "[WARN]", "[ERR]" or
# "[CRIT]" line in the programs' log files (Corlan*.log), and nothing on the standard error of the
# master and the services (and so of the servers and workers they start) but the programs' own log
# lines below those levels. Prints each offending line as FILE:LINE: TEXT; fails when there is one.
check_logs() {
    local log_line='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+: \[(DEBUG|INFO)\] '
    local found
    found=$({
        find "$run_dir" -name 'Corlan*.log*' -type f -print0 | xargs -0 -r grep -HnE '^[^ ]* \[(WARN|ERR|CRIT)\] ' ||
            true
        grep -HnvE "$log_line" "$run_dir/master.log" "$run_dir"/student*/service.log "$run_dir/teacher/service.log" \
            2>/dev/null || true
    } | sed "s|^$run_dir/||")
    if [ -z "$found" ]; then
        echo "the logs of the run hold no warning, error or other standard error output"
        return 0
    fi
    echo "the logs of a healthy classroom hold warnings, errors or other standard error output" \
        "($(wc -l <<<"$found") lines, in $run_dir):" >&2
    head -n 60 <<<"$found" >&2
    return 1
}
# The stopping order matters: the master first (it says goodbye to the servers), then the services,
# which end their servers, then the X servers and the namespaces.
stop_all() {
    local status=$?
    trap - INT TERM
    stop_processes 10 "$master_pid"
    # A service gives its servers 5 s and then terminates them.
    stop_processes 30 "${service_pids[@]}"
    stop_processes 10 "${x11_pids[@]}" "$xvfb_pid"
    # A server the service could not end is not left behind, nor anything else in the namespaces.
    local ns pid
    for pid in $(cat "$run_dir/servers.pids" 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = corlan-server ]; then
            echo "corlan-server $pid outlived its service; killing it" >&2
            status=1
        fi
    done
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) was left in $ns; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns del "$ns" 2>/dev/null || true
    done
    # The programs' named events and mappings are files in /dev/shm that outlive them (Windows
    # drops such objects with their last handle): they go with the classroom.
    rm -f -- /dev/shm/corlan."$namespace"-* /dev/shm/sem.corlan."$namespace"-*
    # Only a run that went through every step counts as healthy; the logs are complete now.
    if [ "$status" -eq 0 ] && [ -n "$finished" ] && ! check_logs; then
        status=1
    fi
    exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The namespace's file for nsenter: `nsenter --net="$(netns NS)" -- COMMAND...` runs the command in
# the network namespace as the same process (nsenter executes it), so that a process started in the
# background is the one whose id $! gives. Every X client runs in the namespace of its X server: a
# client looks for the server's abstract socket first, which is the namespace's own, and outside it
# may find another X server of the same display number (one whose /tmp is another).
netns() {
    echo "/run/netns/$1"
}
address_of() {
    echo "10.77.0.$((10 + $1))"
}
ip netns add "$teacher_ns"
namespaces+=("$teacher_ns")
ip -n "$teacher_ns" link set lo up
ip -n "$teacher_ns" link add br0 type bridge
ip -n "$teacher_ns" address add 10.77.0.1/24 dev br0
ip -n "$teacher_ns" link set br0 up
for n in $(seq "$computers"); do
    ns=$namespace-s$n
    ip netns add "$ns"
    namespaces+=("$ns")
    ip -n "$ns" link set lo up
    ip -n "$teacher_ns" link add "s$n" type veth peer name eth0 netns "$ns"
    ip -n "$teacher_ns" link set "s$n" master br0 up
    ip -n "$ns" address add "$(address_of "$n")/24" dev eth0
    ip -n "$ns" link set eth0 up
done

# The teacher's configuration: one location holding the students, every one checked, and the terms
# notice answered (it would cover a thumbnail of the saved screen). The directory goes in through the
# program itself: a file it has not written yet counts as one of an older version, whose upgrade would
# put old defaults over values written by hand.
uid() {
    cat /proc/sys/kernel/random/uuid
}
location_uid=$(uid)
objects="{\"Type\": 2, \"Uid\": \"{$location_uid}\", \"Name\": \"Classroom\"}"
checked="\"{$location_uid}\""
for n in $(seq "$computers"); do
    computer_uid=$(uid)
    objects+=", {\"Type\": 3, \"Uid\": \"{$computer_uid}\", \"Name\": \"$(printf 'Student %0*d' ${#computers} "$n")\","
    objects+=" \"HostAddress\": \"$(address_of "$n")\", \"ParentUid\": \"{$location_uid}\"}"
    checked+=", \"{$computer_uid}\""
done
terms_version=$(sed -n '/^QString LbxUpdate::termsVersion()/,/^}/s/.*QStringLiteral("\([0-9-]*\)").*/\1/p' \
    core/src/lbx/LbxUpdate.cpp)
cat >"$run_dir/classroom.json" <<JSON
{
    "Directories": {"UserConfiguration": "$run_dir/master", "Screenshots": "$run_dir/screenshots"},
    "UI": {"TermsNoticeVersion": "$terms_version"},
    "InternalDirectory": {"NetworkObjects": {"JsonStoreArray": [$objects]}}
}
JSON
if ! QT_QPA_PLATFORM=offscreen "$build_dir/bin/corlan-cli" config import "$run_dir/classroom.json" >"$run_dir/config.log" 2>&1; then
    echo "could not store the configuration; see $run_dir/config.log" >&2
    exit 1
fi
cat >"$run_dir/master/CorlanMaster.json" <<JSON
{"UI": {"CheckedNetworkObjects": {"JsonStoreArray": [$checked]}}}
JSON

# start_xvfb NAMESPACE SIZE AUTHORITY_FILE LOG_BASE: a private Xvfb in the namespace (display number
# of its own choosing, its own cookie); sets started_pid and started_display once the display
# answers a client holding the cookie. Every Xvfb of the classroom (and of any other classroom on this
# machine) picks the same number in its own namespace, so the cookie is what tells them apart: it is
# in the authority file before the server starts, for any display number (a wildcard entry), so the
# server never runs a moment without it, and a client that reached another server of that number
# would be refused rather than shown there. -noreset: the server is not reset, sockets and all,
# each time its last client (a screenshot) leaves.
start_xvfb() {
    local ns=$1 size=$2 authority=$3 log=$4
    rm -f "$authority"
    (umask 077 && : >"$authority")
    # Family 0xffff (any address), no display number, the name MIT-MAGIC-COOKIE-1 and 16 bytes.
    echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $(openssl rand -hex 16)" |
        xauth -q -f "$authority" nmerge -
    nsenter --net="$(netns "$ns")" -- Xvfb -displayfd 3 -screen 0 "${size}x24" -auth "$authority" -nolisten tcp \
        -noreset 3>"$log.display" </dev/null >"$log.log" 2>&1 &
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
    for _ in $(seq 100); do
        if nsenter --net="$(netns "$ns")" -- env DISPLAY="$started_display" XAUTHORITY="$authority" \
            xdpyinfo >/dev/null 2>&1; then
            return 0
        fi
        kill -0 "$started_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the Xvfb of $ns ($started_display) does not answer; see $log.log" >&2
    return 1
}

# The screen the master shows on.
if [ -z "${DISPLAY:-}" ]; then
    headless=1
    export XAUTHORITY=$run_dir/xauthority
    start_xvfb "$teacher_ns" 1600x900 "$XAUTHORITY" "$run_dir/xvfb" || exit 1
    xvfb_pid=$started_pid
    export DISPLAY=$started_display
else
    headless=0
fi

# The students: each with folders and a configuration of its own (a lock records what it changes in
# the configuration folder), connections from the network allowed, and one session, the console
# with the logged-on user. The X11 students' sessions name their display and, as leader, the
# program on it, whose environment (display, authority) the session's programs get; the others
# have no display, and their programs run on the offscreen platform.
for n in $(seq "$computers"); do
    ns=$namespace-s$n
    dir=$run_dir/student$n
    mkdir -p "$dir/etc/Labrix" "$dir/home" "$dir/tmp"
    mkdir -p -m 700 "$dir/runtime"
    if [ "$n" -le "$offscreen_students" ]; then
        grep -v '^LocalConnectOnly=' "$run_dir/etc/Labrix/Labrix.ini" >"$dir/etc/Labrix/Labrix.ini"
    else
        grep -v '^LocalConnectOnly=\|^Plugin=' "$run_dir/etc/Labrix/Labrix.ini" >"$dir/etc/Labrix/Labrix.ini"
    fi
    session="[1]\nUSER=$user\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nSEAT=seat0\n"
    if [ "$n" -gt "$offscreen_students" ]; then
        start_xvfb "$ns" 1024x768 "$dir/xauthority" "$dir/xvfb" || exit 1
        x11_pids+=("$started_pid")
        x11_displays[$n]=$started_display
        nsenter --net="$(netns "$ns")" -- env DISPLAY="$started_display" XAUTHORITY="$dir/xauthority" HOME="$dir/home" \
            XDG_RUNTIME_DIR="$dir/runtime" "$build_dir/bin/corlan-moving-picture" --fps 10 \
            </dev/null >"$dir/picture.log" 2>&1 &
        x11_pids+=("$!")
        session+="DISPLAY=$started_display\nLEADER=$!\n"
    fi
    printf "$session" >"$dir/sessions.new"
    mv "$dir/sessions.new" "$dir/sessions"
    nsenter --net="$(netns "$ns")" -- env -u DISPLAY -u XAUTHORITY HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
        XDG_DATA_HOME="$dir/home/.local/share" XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/runtime" \
        TMPDIR="$dir/tmp" CORLAN_SYSTEM_CONFIG_DIR="$dir/etc" CORLAN_STANDIN_SESSION_FILE="$dir/sessions" \
        CORLAN_STANDIN_EVENT_NAMESPACE="$namespace-s$n" CORLAN_STANDIN_SERVICE=CorlanService \
        "$build_dir/bin/corlan-service" </dev/null >"$dir/service.log" 2>&1 &
    service_pids+=("$!")
done
printf '%s\n' "${service_pids[@]}" >"$run_dir/services.pids"

answers_rfb() {
    nsenter --net="$(netns "$teacher_ns")" -- bash -c '
        exec {socket}<>"/dev/tcp/$1/21100" || exit 1
        read -r -t 3 -N 12 reply <&"$socket" || true
        [[ $reply == RFB* ]]' answers_rfb "$1" 2>/dev/null
}
deadline=$((SECONDS + timeout))
for n in $(seq "$computers"); do
    until answers_rfb "$(address_of "$n")"; do
        if ! kill -0 "${service_pids[$((n - 1))]}" 2>/dev/null; then
            echo "the corlan-service of student $n ended; see $run_dir/student$n/service.log" >&2
            exit 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "student $n ($(address_of "$n"):21100) did not answer; see $run_dir/student$n" >&2
            exit 1
        fi
        sleep 0.5
    done
done
# servers_of SESSION_FILE_PATTERN: the servers over the session files the pattern matches, by pid,
# so that their end can be checked.
servers_of() {
    local proc
    for proc in /proc/[0-9]*; do
        [ "$(cat "$proc/comm" 2>/dev/null)" = corlan-server ] || continue
        # Not a pipe into grep -q: with pipefail, tr writing on after the match would fail the test.
        if grep -q "^CORLAN_STANDIN_SESSION_FILE=$1$" < <(tr '\0' '\n' 2>/dev/null <"$proc/environ"); then
            echo "${proc#/proc/}"
        fi
    done
}
servers_of "$run_dir/student[0-9]*/sessions" >"$run_dir/servers.pids"
echo "$computers students answer on $(address_of 1)..$(address_of "$computers") (port 21100)," \
    "each its own corlan-service and corlan-server ($(wc -l <"$run_dir/servers.pids") servers);" \
    "students $((offscreen_students + 1))..$computers serve the moving picture on an Xvfb of their own"

# The teacher's own session, on the screen the master shows on. The teacher's computer runs the
# service too, whose server serves that screen (the built-in VNC server) and runs the broadcast's
# server of "Demo"; the session's leader is a program on the screen whose environment (display,
# authority) the session's programs get. Its configuration is the master's but for the VNC server.
teacher_dir=$run_dir/teacher
mkdir -p "$teacher_dir/etc/Labrix"
grep -v '^Plugin=' "$run_dir/etc/Labrix/Labrix.ini" >"$teacher_dir/etc/Labrix/Labrix.ini"
nsenter --net="$(netns "$teacher_ns")" -- sleep infinity </dev/null >/dev/null 2>&1 &
x11_pids+=("$!")
printf '[2]\nUSER=%s\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nSEAT=seat0\nDISPLAY=%s\nLEADER=%s\n' "$user" \
    "$DISPLAY" "$!" >"$run_dir/sessions"
nsenter --net="$(netns "$teacher_ns")" -- env -u DISPLAY -u XAUTHORITY CORLAN_SYSTEM_CONFIG_DIR="$teacher_dir/etc" \
    CORLAN_STANDIN_SESSION_FILE="$run_dir/sessions" CORLAN_STANDIN_EVENT_NAMESPACE="$teacher_ns" \
    CORLAN_STANDIN_SERVICE=CorlanService "$build_dir/bin/corlan-service" </dev/null >"$teacher_dir/service.log" 2>&1 &
service_pids+=("$!")
printf '%s\n' "${service_pids[@]}" >"$run_dir/services.pids"
deadline=$((SECONDS + timeout))
until answers_rfb 127.0.0.1; do
    if ! kill -0 "${service_pids[-1]}" 2>/dev/null; then
        echo "the teacher's corlan-service ended; see $teacher_dir/service.log" >&2
        exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "the teacher's server (127.0.0.1:21100) did not answer; see $teacher_dir and $run_dir/tmp" >&2
        exit 1
    fi
    sleep 0.5
done
servers_of "$run_dir/sessions" >>"$run_dir/servers.pids"
echo "the teacher's own corlan-service and corlan-server serve the teacher's screen ($DISPLAY)"

# The master's own buttons, one per SIGUSR1 (see the steps below).
CORLAN_SESSION_ID=0 CORLAN_STANDIN_SESSION_FILE=$run_dir/sessions CORLAN_STANDIN_EVENT_NAMESPACE=$teacher_ns \
    CORLAN_MASTER_SIGUSR1_FEATURE=ScreenBlock,ScreenBlock,TextNotice,Screenshot,RemoteView,ShareOwnScreenFullScreen,Demo \
    QT_QPA_PLATFORM=xcb nsenter --net="$(netns "$teacher_ns")" -- \
    "$build_dir/bin/corlan-master" </dev/null >"$run_dir/master.log" 2>&1 &
master_pid=$!
echo "$master_pid" >"$run_dir/master.pid"

if [ "$headless" -eq 0 ]; then
    echo "corlan-master shows the classroom on $DISPLAY; close its window to stop everything"
    wait "$master_pid" || true
    master_pid=''
    exit 0
fi

# wait_until FAILURE COMMAND...: runs the command every half second until it succeeds; fails with
# the failure text when the master ends or the time is up.
wait_until() {
    local failure=$1
    shift
    local deadline=$((SECONDS + timeout))
    until "$@"; do
        if ! kill -0 "$master_pid" 2>/dev/null; then
            echo "corlan-master ended; see $run_dir/master.log" >&2
            exit 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "$failure within $timeout s; see $run_dir/master.log" >&2
            exit 1
        fi
        sleep 0.5
    done
}
# screen_passes CHECK...: takes the master's screen and runs the check with the screenshot's path last.
screen_passes() {
    nsenter --net="$(netns "$teacher_ns")" -- import -window root "$run_dir/screen.png" 2>/dev/null &&
        "$@" "$run_dir/screen.png"
}
# save_screen_when NAME FAILURE CHECK...: waits until the master's screen passes the check, then
# saves it as NAME in the run folder.
save_screen_when() {
    local name=$1 failure=$2
    shift 2
    wait_until "$failure (the last screen: $run_dir/screen.png)" screen_passes "$@"
    mv "$run_dir/screen.png" "$run_dir/$name"
}
# The thumbnails are in when every student's tile is there, in the master's order, each showing what
# its student serves (scripts/classroom-tiles.py), and in the same place a second later: the master
# fits their size to its window a moment after they come (and again when it is resized), and the
# checks after this one look where they were found.
tiles_found() {
    if ! python3 "$tiles_program" find "$1" "$kinds" >"$run_dir/tiles.new"; then
        rm -f "$run_dir/tiles.new"
        return 1
    fi
    if [ -f "$run_dir/tiles.txt" ] && cmp -s "$run_dir/tiles.new" "$run_dir/tiles.txt"; then
        rm -f "$run_dir/tiles.new"
        return 0
    fi
    mv "$run_dir/tiles.new" "$run_dir/tiles.txt"
    sleep 1
    return 1
}
rm -f "$run_dir/tiles.txt"
lock_shown() {
    python3 "$tiles_program" locked "$1" "$run_dir/tiles.txt"
}
save_screen_when classroom.png "not every student's thumbnail appeared" tiles_found
echo "saved $run_dir/classroom.png with the $computers students' thumbnails ($offscreen_students offscreen, $x11_students X11)"
[ "$x11_students" -gt 0 ] || exit 0

# The teacher presses "Lock": the master's own action, on every computer shown.
kill -USR1 "$master_pid"
save_screen_when locked.png "the X11 students did not show the lock" lock_shown
echo "saved $run_dir/locked.png: after \"Lock\" the $x11_students X11 students show the lock screen"

# Runs an X client on the display of student n (0: the teacher's).
on_display() {
    local n=$1
    shift
    if [ "$n" -eq 0 ]; then
        nsenter --net="$(netns "$teacher_ns")" -- "$@"
    else
        nsenter --net="$(netns "$namespace-s$n")" -- env DISPLAY="${x11_displays[$n]}" \
            XAUTHORITY="$run_dir/student$n/xauthority" "$@"
    fi
}
# window_shown N NAME: whether a shown window whose name matches NAME is on the display of student
# n (0: the teacher's); sets found_window to its id.
window_shown() {
    found_window=$(on_display "$1" xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n1)
    [ -n "$found_window" ]
}
find_window() {
    wait_until "$3" window_shown "$1" "$2"
}
# "Lock" again is "Unlock": the X11 students show their pictures again.
pictures_shown() {
    python3 "$tiles_program" find "$1" "$kinds" >/dev/null
}
kill -USR1 "$master_pid"
save_screen_when unlocked.png "the X11 students did not show their screens again after \"Unlock\"" pictures_shown

# "Text message": the master asks for the text in its dialog, where the teacher types it (the
# keyboard of the teacher's screen) and presses OK (the next SIGUSR1).
kill -USR1 "$master_pid"
find_window 0 '^Send text message$' "the master did not open its text message dialog"
on_display 0 xdotool windowfocus "$found_window"
sleep 0.5
on_display 0 xdotool type --delay 30 "Please save your work now"
kill -USR1 "$master_pid"
: >"$run_dir/messages.txt"
for n in $(seq $((offscreen_students + 1)) "$computers"); do
    find_window "$n" '^Message from' "student $n did not show the text message"
    geometry=$(on_display "$n" xwininfo -id "$found_window" |
        awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF}
             END {print w "x" h "+" x "+" y}')
    echo "$n $found_window $geometry $(on_display "$n" xdotool getwindowname "$found_window")" >>"$run_dir/messages.txt"
    on_display "$n" import -window root "$run_dir/message-student$n.png"
done
nsenter --net="$(netns "$teacher_ns")" -- import -window root "$run_dir/message.png"
echo "saved $run_dir/message.png: after \"Text message\" the $x11_students X11 students show the message" \
    "(their own screens: message-student<n>.png)"

# "Screenshot": the master saves one of each student, then says so in a box the teacher closes
# with OK (the next SIGUSR1).
kill -USR1 "$master_pid"
find_window 0 '^Screenshots taken$' "the master did not finish taking screenshots"
box=$found_window
kill -USR1 "$master_pid"
box_closed() {
    ! grep -qx "$box" < <(on_display 0 xdotool search --onlyvisible --name '^Screenshots taken$' 2>/dev/null)
}
wait_until "the master's \"Screenshots taken\" box did not close" box_closed
for n in $(seq $((offscreen_students + 1)) "$computers"); do
    if ! compgen -G "$run_dir/screenshots/*_$(address_of "$n")_*.png" >/dev/null; then
        echo "the master saved no screenshot of student $n in $run_dir/screenshots" >&2
        exit 1
    fi
done
echo "\"Screenshot\" saved $(ls "$run_dir/screenshots" | wc -l) screenshots in $run_dir/screenshots"

# "Remote view" with no computer selected: the master asks for the computer's address in its
# dialog, where the teacher types that of the last X11 student and presses OK (the next SIGUSR1).
# Its window shows the student's moving picture on the teacher's screen; the teacher closes it as a
# window manager's close button would.
viewed=$computers
kill -USR1 "$master_pid"
find_window 0 '^Remote access$' "the master did not ask for the computer of its remote view"
on_display 0 xdotool windowfocus "$found_window"
sleep 0.5
on_display 0 xdotool type --delay 30 "$(address_of "$viewed")"
kill -USR1 "$master_pid"
find_window 0 "$(address_of "$viewed") - Labrix Remote Access\$" "the master did not open the remote view of student $viewed"
view=$found_window
view_shows_picture() {
    on_display 0 import -window "$view" "$run_dir/remoteview.png" 2>/dev/null &&
        python3 "$tiles_program" shows "$run_dir/remoteview.png" x
}
wait_until "the remote view did not show student $viewed's picture (the last one: $run_dir/remoteview.png)" \
    view_shows_picture
on_display 0 "$build_dir/bin/corlan-close-window" "$view"
view_closed() {
    ! grep -qx "$view" < <(on_display 0 xdotool search --onlyvisible --name 'Labrix Remote Access$' 2>/dev/null)
}
wait_until "the remote view's window did not close" view_closed
echo "saved $run_dir/remoteview.png: \"Remote view\" showed student $viewed's screen; its window is closed again"

# "Demo": the teacher chooses "Share your own screen in fullscreen mode" from the button's menu; every
# X11 student shows the teacher's screen (the master with its offscreen students' tiles) in a full
# screen window, saved as demo-student<n>.png. Then "Stop demo" (the button again) takes it away.
kill -USR1 "$master_pid"
for n in $(seq $((offscreen_students + 1)) "$computers"); do
    find_window "$n" '^Labrix Demo$' "student $n did not show the demo"
    demo_window=$found_window
    demo_shows_teacher() {
        on_display "$n" import -window "$demo_window" "$run_dir/demo-student$n.png" 2>/dev/null &&
            python3 "$tiles_program" shows "$run_dir/demo-student$n.png" o
    }
    wait_until "student $n's demo did not show the teacher's screen (the last one: $run_dir/demo-student$n.png)" \
        demo_shows_teacher
done
echo "saved $run_dir/demo-student<n>.png: during \"Demo\" the $x11_students X11 students show the teacher's screen"
kill -USR1 "$master_pid"
demo_gone() {
    [ -z "$(on_display "$1" xdotool search --onlyvisible --name '^Labrix Demo$' 2>/dev/null)" ]
}
for n in $(seq $((offscreen_students + 1)) "$computers"); do
    wait_until "student $n still shows the demo after \"Stop demo\"" demo_gone "$n"
done
echo "\"Stop demo\": the demo windows are gone"
finished=1
