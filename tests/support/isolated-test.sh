#!/bin/sh
# Runs one test program with folders of its own, made fresh for every run: the home folder, the
# XDG folders and the machine-wide configuration folder. A test, and every program it starts, then
# never reads or writes the machine's settings (/etc/xdg/Labrix) or the user's own.
# Usage: isolated-test.sh <folder> <program> [<argument>...]
set -eu
root=$1
shift
rm -rf -- "$root"
mkdir -p -- "$root/home/.config" "$root/home/.local/share" "$root/home/.local/state" "$root/home/.cache" "$root/etc"
HOME=$root/home
XDG_CONFIG_HOME=$HOME/.config
XDG_DATA_HOME=$HOME/.local/share
XDG_STATE_HOME=$HOME/.local/state
XDG_CACHE_HOME=$HOME/.cache
CORLAN_SYSTEM_CONFIG_DIR=$root/etc
export HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME CORLAN_SYSTEM_CONFIG_DIR
status=0
"$@" || status=$?
# The stand-in's named events and mappings are files in /dev/shm, named after the run's namespace
# or one the test made from it for programs it started (derivedEventNamespace, EventNamespace.h).
# Windows drops such objects with their last handle; here they outlive the processes (a killed
# program never closes them), so they go with the run.
if [ -n "${CORLAN_STANDIN_EVENT_NAMESPACE:-}" ]; then
    for kind in corlan sem.corlan; do
        rm -f -- "/dev/shm/$kind.$CORLAN_STANDIN_EVENT_NAMESPACE".* "/dev/shm/$kind.$CORLAN_STANDIN_EVENT_NAMESPACE"-*
    done
fi
exit "$status"
