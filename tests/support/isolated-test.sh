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
exec "$@"
