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

# What the dependency builds below need; the rest installs while they build.
build_tools=(build-essential cmake ninja-build ccache pkg-config git ca-certificates curl xz-utils)
apt_packages=(
  clang-14 libclang-rt-14-dev lld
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
command -v npm >/dev/null 2>&1 || build_tools+=(nodejs npm)

# Each step's wall time goes to the log, so a slow machine's set-up shows where its time went.
started=$SECONDS
took() {
  printf 'setup.sh: %s took %d s\n' "$1" $((SECONDS - started))
  started=$SECONDS
}

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing_tools < <(missing_of "${build_tools[@]}")
mapfile -t missing < <(missing_of "${apt_packages[@]}")
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  apt-get install -y -q --no-install-recommends "$@" ||
    fail "apt-get could not install: $* (its message above)." \
      "Run set-up as root (or with sudo) on Debian 12, or install these packages yourself."
}
if [ "${#missing_tools[@]}" -gt 0 ] || [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -q ||
    fail "apt-get update failed (its message above); check the network connection and /etc/apt/sources.list," \
      "and run set-up as root (or with sudo)."
fi
[ "${#missing_tools[@]}" -eq 0 ] || apt_install "${missing_tools[@]}"
took "Debian's build tools"
# The other packages (the libraries, the desktops and programs the tests drive) download and
# unpack while the steps below compile: the one waits on the network and the disk, the others on
# the processors. Its output is shown once it is done.
apt_log="$(mktemp)"
apt_rest=
if [ "${#missing[@]}" -gt 0 ]; then
  (
    apt_install "${missing[@]}"
    printf "setup.sh: the rest of Debian's packages took %d s, beside the steps above\n" $((SECONDS - started))
  ) </dev/null >"$apt_log" 2>&1 &
  apt_rest=$!
fi
# Waits for those packages, once; a step that fails waits for them too, so that apt is never
# cut off in the middle of an install.
wait_for_packages() {
  [ -n "$apt_rest" ] || { rm -f "$apt_log"; return 0; }
  local status=0
  wait "$apt_rest" || status=$?
  apt_rest=
  cat "$apt_log"
  rm -f "$apt_log"
  [ "$status" = 0 ] || exit "$status"
  took "waiting for them"
}
trap 'wait_for_packages' EXIT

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
wait_for_packages
