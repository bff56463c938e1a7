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
  # The unlocking daemon names its control socket; without it (no XDG_RUNTIME_DIR) the start below
  # would find no daemon and start a second one, whose keyring stays locked, and the two would
  # race for the Secret Service's name.
  control="$(printf 'korvid-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null |
    sed -n 's/^GNOME_KEYRING_CONTROL=//p' || true)"
  [ -z "$control" ] || export GNOME_KEYRING_CONTROL="$control"
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
  # In a new home the daemon creates and unlocks the keyring after it has answered: wait until the
  # default collection takes items, or a first test meets it still locked.
  secrets=(--session --dest org.freedesktop.secrets)
  for _ in $(seq 300); do
    collection="$(gdbus call "${secrets[@]}" --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | sed -n "s/^(objectpath '\(.*\)',)$/\1/p")"
    if [ -n "$collection" ] && [ "$collection" != / ] &&
      gdbus call "${secrets[@]}" --object-path "$collection" --method org.freedesktop.DBus.Properties.Get \
        org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false; then
      break
    fi
    sleep 0.1
  done
  [ -n "${collection:-}" ] && [ "$collection" != / ] ||
    echo "with-test-services: the test keyring's default collection did not appear within 30 s" >&2
fi

exec "$@"
