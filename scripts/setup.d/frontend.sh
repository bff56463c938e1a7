#!/usr/bin/env bash
# Installs the front end's npm packages exactly as frontend/package-lock.json pins them, into
# frontend/node_modules (kept out of git), with the pinned Node.js and npm. No package script runs. A rerun with an unchanged lock
# file does nothing.
set -euo pipefail

deps_step=frontend.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/deps.sh"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
frontend="$root/frontend"
[ -f "$frontend/package-lock.json" ] || deps_fail "$frontend/package-lock.json is missing; the front end's packages cannot be installed."
npm="$deps_node_dir/bin/npm"
[ -x "$npm" ] ||
  deps_fail "the pinned Node.js $deps_node_version is not installed in $deps_node_dir; run scripts/setup.sh (its step node.sh)."

stamp="$frontend/node_modules/.korvid-lock-sha256"
# Packages with native parts depend on the Node.js they were installed with.
want="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1) node $deps_node_version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "front-end packages already installed in $frontend/node_modules"
  exit 0
fi

log="$(mktemp)"
if ! (cd "$frontend" && "$npm" ci --ignore-scripts --no-audit --no-fund --loglevel=error >"$log" 2>&1); then
  npm_error="$(grep -E '^npm (error|ERR!) [A-Za-z]' "$log" | grep -v 'complete log' | head -n 8 || true)"
  [ -n "$npm_error" ] || npm_error="$(head -n 8 "$log")"
  rm -f "$log"
  deps_fail "npm ci in $frontend failed:" "$npm_error" \
    "Check the network connection and the registry setting (npm config get registry), then run scripts/setup.sh again."
fi
rm -f "$log"
echo "$want" >"$stamp"
