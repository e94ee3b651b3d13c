#!/usr/bin/env bash
# Checks the install tree and the README's commands, from a built tree (ctest runs it as
# "install-tree"): `cmake --install <build> --prefix /usr --component runtime` and `--component master`
# into a DESTDIR each give the expected files and nothing in the wrong place; the installed corlan-cli
# finds its libraries and plug-ins there; and the README's non-destructive commands (keyring,
# configuration, directory help, update status) run, against a temporary configuration.
# Usage: scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-${CORLAN_BUILD_DIR:-build}}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

install_component() {
    local component=$1
    if ! DESTDIR=$work/$component cmake --install "$build_dir" --prefix /usr --component "$component" \
        >"$work/$component.log" 2>&1; then
        cat "$work/$component.log" >&2
        fail "cmake --install --component $component failed"
    fi
}
install_component runtime
install_component master

# expect_files COMPONENT FILE...: each is in the component's tree.
expect_files() {
    local root=$work/$1 file
    shift
    for file in "$@"; do
        [ -e "$root/$file" ] || fail "$1: $file is missing"
    done
}
runtime=$work/runtime
expect_files runtime usr/bin/corlan-service usr/bin/corlan-server usr/bin/corlan-worker usr/bin/corlan-cli \
    usr/bin/corlan-wcli usr/bin/corlan-configurator usr/lib/corlan/corlan-ddengine.so \
    usr/lib/systemd/system/corlan-service.service etc/pam.d/corlan \
    usr/share/applications/corlan-configurator.desktop usr/share/icons/hicolor/22x22/apps/corlan-configurator.png
expect_files master usr/bin/corlan-master usr/share/applications/corlan-master.desktop
for size in 16 22 32 64; do
    expect_files master "usr/share/icons/hicolor/${size}x${size}/apps/corlan-master.png"
    [ "$(identify -format '%wx%h' "$work/master/usr/share/icons/hicolor/${size}x${size}/apps/corlan-master.png" 2>/dev/null)" = \
        "${size}x${size}" ] || fail "the ${size}x${size} icon of the master is not that size"
done
ls "$runtime"/usr/lib/libcorlan-core.so.* >/dev/null 2>&1 || fail "runtime: libcorlan-core is missing from usr/lib"
ls "$runtime"/usr/lib/libcorlan-standin.so.* >/dev/null 2>&1 || fail "runtime: libcorlan-standin is missing from usr/lib"
# Every plug-in of the build, and only plug-ins, in lib/corlan/plugins.
for plugin in "$build_dir"/plugins/*.so; do
    [ -e "$runtime/usr/lib/corlan/plugins/$(basename "$plugin")" ] || fail "runtime: plug-in $(basename "$plugin") is missing"
done
# Programs only in bin; no library or plug-in anywhere but its folder; master only in its component.
for component in runtime master; do
    stray=$(find "$work/$component/usr/bin" -type f ! -perm -u+x -o -name '*.so*' 2>/dev/null)
    [ -z "$stray" ] || fail "$component: not a program in usr/bin: $stray"
done
[ ! -e "$runtime/usr/bin/corlan-master" ] || fail "runtime holds corlan-master"
[ -z "$(find "$work/master" -name '*.so*')" ] || fail "master holds libraries"
grep -qx 'ExecStart=/usr/bin/corlan-service' "$runtime/usr/lib/systemd/system/corlan-service.service" ||
    fail "the installed unit does not start /usr/bin/corlan-service"
for entry in "$runtime/usr/share/applications/corlan-configurator.desktop" "$work/master/usr/share/applications/corlan-master.desktop"; do
    grep -q '^\[Desktop Entry\]$' "$entry" && grep -q '^Exec=corlan-' "$entry" && grep -q '^Icon=corlan-' "$entry" ||
        fail "$entry is no desktop entry"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$entry" || fail "$entry does not validate"
    fi
done

# The installed programs in one tree, as on the teacher's computer, run from there: libraries through
# their run path, plug-ins from ../lib/corlan/plugins. Configuration, keys and logs in a folder of
# this check's own.
tree=$work/teacher
mkdir -p "$tree"
cp -a "$runtime/." "$tree/"
cp -a "$work/master/." "$tree/"
# grep -q leaves at the first match: ldd writing on into the closed pipe would then fail the pipeline
# (pipefail), so its output is taken whole first.
grep -q "$tree/usr/bin/../lib/libcorlan-core" <<<"$(ldd "$tree/usr/bin/corlan-cli")" ||
    fail "the installed corlan-cli does not take libcorlan-core from the installation"
if grep -q 'not found' <<<"$(ldd "$tree/usr/lib/corlan/corlan-ddengine.so")"; then
    fail "corlan-ddengine.so misses a library"
fi
# cli COMPUTER ARGUMENTS...: the installed corlan-cli with the configuration, home and temporary
# folders of one computer (teacher or student) under the check's folder.
cli() {
    local computer=$work/$1
    shift
    mkdir -p "$computer/home" "$computer/etc" "$computer/tmp"
    mkdir -p -m 700 "$computer/runtime"
    env -u CORLAN_PLUGIN_DIR -u CORLAN_STANDIN_SESSION_FILE HOME="$computer/home" \
        XDG_CONFIG_HOME="$computer/home/.config" XDG_DATA_HOME="$computer/home/.local/share" XDG_RUNTIME_DIR="$computer/runtime" TMPDIR="$computer/tmp" \
        CORLAN_SYSTEM_CONFIG_DIR="$computer/etc" QT_QPA_PLATFORM=offscreen CORLAN_LOG_LEVEL=err \
        "$tree/usr/bin/corlan-cli" "$@"
}
# on COMPUTER EXPECTED_TEXT COMMAND...: the README's command succeeds there and prints the text.
on() {
    local computer=$1 expected=$2 output
    shift 2
    if ! output=$(cd "$work" && cli "$computer" "$@" 2>&1); then
        fail "corlan-cli $* failed on the $computer's computer: $output"
    elif [ -n "$expected" ] && ! grep -qF -- "$expected" <<<"$output"; then
        fail "corlan-cli $* did not print \"$expected\" on the $computer's computer: $output"
    fi
}
on teacher "Keyring" plugin list
on teacher "%location%" networkobjects help import
# A module's help answers for each of its commands; help for a command it lacks is an error.
on teacher "Available commands:" networkobjects help
on teacher "list - " networkobjects help list
on teacher "dump - " networkobjects help dump
on teacher "feature start" feature help start
if output=$(cli teacher networkobjects help bogus 2>&1); then
    fail "corlan-cli networkobjects help bogus succeeded: $output"
fi
# The modules ldap, power and remotedesk have help for their commands only: help alone, or for a
# word that is no command, is an invalid command (exit 255) followed by the command list.
on teacher "power on <MAC ADDRESS>" power help on
for module in ldap power remotedesk; do
    status=0
    output=$(cli teacher "$module" help 2>&1) || status=$?
    if [ "$status" -ne 255 ] || ! grep -qF "Invalid command given" <<<"$output" ||
        ! grep -qF "Available commands:" <<<"$output"; then
        fail "corlan-cli $module help exited with $status: $output"
    fi
done
# A setting never set reads as its default, the value the programs use (the README's ports).
on teacher "21100" config get Network/CorlanServerPort
on teacher "21400" config get Network/DemoServerPort
# The private key in the machine's folder (here the temporary configuration's), readable by a group.
on teacher "" config set Authentication/PrivateKeyBaseDir "$work/teacher/etc/Labrix/keys/private"
on teacher "" keyring create teacher
[ -f "$work/teacher/etc/Labrix/keys/private/teacher/key" ] || fail "the private key is not in the configured folder"
on teacher "" keyring setaccessgroup teacher/private users
on teacher "group users" keyring list details
on teacher "teacher/private" keyring list
on teacher "All computers (public)" keyring list details
on teacher "" keyring export teacher/public teacher_public_key.pem
grep -q 'BEGIN PUBLIC KEY' "$work/teacher_public_key.pem" 2>/dev/null || fail "keyring export wrote no public key file"
on teacher "" config set Authentication/Method 1
on teacher "" keyring help create
rm -r "$work/teacher/etc/Labrix/keys/public/teacher"
on teacher "" keyring extract teacher
cmp -s <(openssl pkey -in "$work/teacher/etc/Labrix/keys/private/teacher/key" -pubout 2>/dev/null) \
    "$work/teacher/etc/Labrix/keys/public/teacher/key" || fail "keyring extract did not rebuild the public key"
[ -f "$work/teacher/etc/Labrix/Labrix.ini" ] || fail "the settings are not in <system configuration folder>/Labrix/Labrix.ini"
# The student's computer imports the teacher's public key.
on student "" keyring import teacher/public teacher_public_key.pem
[ "$(cli student keyring list 2>/dev/null)" = teacher/public ] || fail "the student's keys are not the imported key alone"
cmp -s "$work/teacher/etc/Labrix/keys/public/teacher/key" "$work/student/etc/Labrix/keys/public/teacher/key" ||
    fail "the student's imported key is not the teacher's public key"
on student "" config set Authentication/Method 1
on student "1" config get Authentication/Method
on student "Update" config list
on student "" update status
on student "0" config get Update/Mode
on student "" config set Update/Mode 2
on student "2" config get Update/Mode

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) of the install tree and the README's commands failed" >&2
    exit 1
fi
echo "install tree and README commands: all checks passed"
