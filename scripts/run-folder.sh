# Sourced by run.sh and classroom.sh: a run folder that holds everything the programs of a run read
# and write, so that a run never reads or changes the machine's own Corlan configuration.

# prepare_run_folder RUN_DIR BUILD_DIR: empties the folder, makes a key pair "teacher" for key-file
# authentication, stores the configuration every program of the run shares (those keys, the
# offscreen VNC server, connections from this machine only) and points this shell's home, temporary,
# configuration and plug-in folders into it.
prepare_run_folder() {
    local run_dir=$1 build_dir=$2
    # The folder is emptied: never a folder that holds other things by nature.
    case "$(realpath -m "$run_dir")" in
    / | "$(realpath -m "$HOME")" | "$(realpath -m "$build_dir")")
        echo "refusing to use $run_dir as the run folder" >&2
        return 1
        ;;
    esac
    # An operator's "I agree" to the terms notice outlives the run folder, as it would the
    # installation: the notice is not shown again on every run.
    local terms=''
    if [ -f "$run_dir/etc/Labrix/Labrix.ini" ]; then
        terms=$(sed -n 's/^TermsNoticeVersion=\([0-9-]*\)$/\1/p' "$run_dir/etc/Labrix/Labrix.ini" | head -n1)
    fi
    rm -rf "$run_dir"
    mkdir -p "$run_dir/home" "$run_dir/tmp" "$run_dir/etc/Labrix" "$run_dir/keys/private/teacher" \
        "$run_dir/keys/public/teacher"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$run_dir/keys/private/teacher/key" 2>/dev/null
    chmod 600 "$run_dir/keys/private/teacher/key"
    openssl pkey -in "$run_dir/keys/private/teacher/key" -pubout -out "$run_dir/keys/public/teacher/key"

    cat >"$run_dir/etc/Labrix/Labrix.ini" <<INI
[Authentication]
Method=1
PrivateKeyBaseDir=$run_dir/keys/private
PublicKeyBaseDir=$run_dir/keys/public

[VncServer]
Plugin={f626f759-7691-45c0-bd4a-37171d98d219}

[Network]
LocalConnectOnly=true
INI
    if [ -n "$terms" ]; then
        printf '\n[UI]\nTermsNoticeVersion=%s\n' "$terms" >>"$run_dir/etc/Labrix/Labrix.ini"
    fi

    export HOME=$run_dir/home XDG_CONFIG_HOME=$run_dir/home/.config XDG_DATA_HOME=$run_dir/home/.local/share \
        XDG_CACHE_HOME=$run_dir/home/.cache XDG_RUNTIME_DIR=$run_dir/runtime TMPDIR=$run_dir/tmp \
        CORLAN_SYSTEM_CONFIG_DIR=$run_dir/etc CORLAN_PLUGIN_DIR=$build_dir/plugins
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
}
