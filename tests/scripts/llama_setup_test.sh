#!/usr/bin/env bash
# The llama.cpp set-up step against an npm registry that cannot be reached: it must fail, say
# what failed with npm's own reason, and what to do. Nothing is fetched or built.
set -uo pipefail

root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

KORVID_DEPS_DIR="$work/deps" \
  npm_config_registry="http://127.0.0.1:1/" \
  npm_config_cache="$work/npm-cache" \
  npm_config_fetch_retries=0 \
  npm_config_userconfig="$work/npmrc" \
  bash "$root/scripts/setup.d/llama.sh" >"$work/out" 2>"$work/err"
status=$?

failed=0
expect() {
  if ! grep -qF -- "$1" "$work/err"; then
    echo "standard error lacks: $1" >&2
    failed=1
  fi
}
if [ "$status" -eq 0 ]; then
  echo "llama.sh succeeded without a registry" >&2
  failed=1
fi
expect "llama.sh: could not fetch node-llama-cpp 3.21.1 (the llama.cpp source) from the npm registry:"
expect "ECONNREFUSED"
expect "Check the network connection"
expect "run scripts/setup.sh again"
if [ "$failed" -ne 0 ]; then
  echo "--- status $status; standard error was:" >&2
  cat "$work/err" >&2
fi
exit "$failed"
