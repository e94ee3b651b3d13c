#!/usr/bin/env bash
# Prints a checksum listing of the machine's and the user's own Corlan settings: the machine-wide
# folder, the user's configuration, data and state folders of the product, and the names directly
# in the folders that hold them (a new folder of ours would show there), and the names of the
# stand-in's named events and mappings in /dev/shm. Caches are left out.
# scripts/test.sh compares the listing before and after the tests under CI: tests use folders of
# their own and must leave these alone.
set -euo pipefail
home=${HOME:-/root}
folders=(/etc/xdg/Labrix "$home/.config/Labrix" "$home/.local/share/Labrix" "$home/.local/state/Labrix")
for folder in "${folders[@]}"; do
    if [ -d "$folder" ]; then
        find "$folder" -type f -print0 | sort -z | xargs -0 -r sha256sum
        find "$folder" -mindepth 1 ! -type f -printf '%y %p\n' | sort
    fi
done
for parent in /etc/xdg "$home/.config" "$home/.local/share" "$home/.local/state"; do
    if [ -d "$parent" ]; then
        find "$parent" -mindepth 1 -maxdepth 1 -iname '*labrix*' -o -mindepth 1 -maxdepth 1 -iname '*corlan*' | sort
    fi
done
# Named events and mappings outlive their processes on Linux; a test run removes its own. The one
# counter every process of the user shares (corlan.setnotices) stays by design.
find /dev/shm -maxdepth 1 \( -name 'corlan.*' -o -name 'sem.corlan.*' \) ! -name corlan.setnotices -printf '%f\n' | sort
