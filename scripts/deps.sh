#!/usr/bin/env bash
# Installs every Debian package Corlan needs to build, run and test. Idempotent: only what is
# missing is installed. Without root it prints the apt-get line instead.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-multimedia-dev qt6-httpserver-dev qt6-websockets-dev
    qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev
    libssl-dev openssl zlib1g-dev libjpeg-dev liblzo2-dev
    libvncserver-dev
    libavcodec-dev libavutil-dev libswscale-dev
    libsrtp2-dev libldap-dev libomniorb4-dev libpam0g-dev
    libx11-dev libx11-xcb-dev libxcb-shm0-dev libxext-dev libxi-dev libxtst-dev libxfixes-dev libxrandr-dev
    libxss-dev libsystemd-dev xclip dbus-daemon
    xvfb xauth x11-utils x11-xserver-utils slapd ldap-utils iputils-ping procps iproute2 curl wrk xdotool libxdamage-dev imagemagick
    tigervnc-viewer tigervnc-tools tigervnc-scraping-server x11vnc
    pulseaudio
    openbox
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages; run as root:"
    echo "  apt-get install -y --no-install-recommends ${missing[*]}"
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# slapd asks questions at install time; a test starts its own instance, so defaults are fine.
echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# The LDAP tests start private slapd instances on free loopback ports; a system slapd the package
# may have started (port 389) is stopped and kept from starting at boot.
if grep -qx slapd < <(printf '%s\n' "${missing[@]}"); then
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet slapd 2>/dev/null; then
        systemctl disable --now slapd >/dev/null 2>&1 || true
    fi
    if [ -x /etc/init.d/slapd ]; then
        /etc/init.d/slapd stop >/dev/null 2>&1 || true
        update-rc.d slapd disable >/dev/null 2>&1 || true
    fi
fi
