#!/usr/bin/env bash
# Installs everything Korvid needs to build and test on Debian 12. Safe to run again:
# apt skips what is there, heavy dependency builds are cached by version outside the clone.
set -euo pipefail

fail() {
  printf 'setup.sh: %s\n' "$@" >&2
  exit 1
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
export KORVID_DEPS_DIR="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
mkdir -p "$KORVID_DEPS_DIR" || fail "cannot create the dependency cache $KORVID_DEPS_DIR; set KORVID_DEPS_DIR to a writable folder."

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl xz-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libcpp-httplib-dev libasio-dev
  libre2-dev libicu-dev libssl-dev libsoxr-dev libkissfft-dev libfftw3-dev libsndfile1-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libopus-dev
  libwebrtc-audio-processing-dev libcld2-dev libopencc-dev opencc
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-dev libglib2.0-bin
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxi-dev libxfixes-dev xvfb xauth openbox imagemagick x11-utils x11-xserver-utils
  xterm lxterminal python3-pyqt5
  xfce4-terminal qterminal mousepad featherpad firefox-esr
  libwayland-dev wayland-protocols libxkbcommon-dev libgtk-layer-shell-dev sway xwayland grim wl-clipboard foot
  xdg-desktop-portal xdg-desktop-portal-dev kwin-wayland qtwayland5 xdg-desktop-portal-kde mutter xdg-desktop-portal-gnome at-spi2-core
  iso-codes
  libpulse-dev pulseaudio pulseaudio-utils
  espeak-ng sox ffmpeg
  nginx-light
  chromium
  python3 python3-numpy
  file debootstrap appstream
)
# Any npm fetches the pinned Node.js (setup.d/node.sh), which then builds and tests the front
# end; Debian's is taken only when the machine has none.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)

# Each step's wall time goes to the log, so a slow machine's set-up shows where its time went.
started=$SECONDS
took() {
  printf 'setup.sh: %s took %d s\n' "$1" $((SECONDS - started))
  started=$SECONDS
}

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q ||
    fail "apt-get update failed (its message above); check the network connection and /etc/apt/sources.list," \
      "and run set-up as root (or with sudo)."
  apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    fail "apt-get could not install: ${missing[*]} (its message above)." \
      "Run set-up as root (or with sudo) on Debian 12, or install these packages yourself."
fi
took "Debian's packages"

# Further dependency steps (each idempotent, each caching under $KORVID_DEPS_DIR). The pinned
# Node.js comes first: the front end's packages are installed with it.
run_step() {
  bash "$1" || fail "$(basename "$1") did not finish (its message above); set-up stopped there."
  took "$(basename "$1")"
}
run_step "$here/setup.d/node.sh"
for step in "$here"/setup.d/*.sh; do
  [ "$(basename "$step")" = node.sh ] || run_step "$step"
done
