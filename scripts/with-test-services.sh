#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring (for the credential
# store tests). Without dbus-run-session the command runs as it is.
set -euo pipefail

if [ -z "${KORVID_IN_TEST_SESSION:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  export KORVID_IN_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

if [ -n "${KORVID_IN_TEST_SESSION:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  # A throw-away keyring for tests only; its password protects nothing real.
  export GNOME_KEYRING_CONTROL=
  printf 'korvid-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
fi

exec "$@"
