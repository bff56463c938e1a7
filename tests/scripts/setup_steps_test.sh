#!/usr/bin/env bash
# The dependency steps against an npm registry that cannot be reached: each must fail, say what
# failed with npm's own reason, and what to do. Nothing is fetched or built.
set -uo pipefail

root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failed=0
# step | the line that names what could not be fetched
while IFS='|' read -r step fetch_line; do
  rm -rf "$work/deps"
  KORVID_DEPS_DIR="$work/deps" \
    npm_config_registry="http://127.0.0.1:1/" \
    npm_config_cache="$work/npm-cache" \
    npm_config_fetch_retries=0 \
    npm_config_userconfig="$work/npmrc" \
    bash "$root/scripts/setup.d/$step" >"$work/out" 2>"$work/err"
  status=$?
  step_failed=0
  if [ "$status" -eq 0 ]; then
    echo "$step succeeded without a registry" >&2
    step_failed=1
  fi
  for expected in "$fetch_line" "ECONNREFUSED" "Check the network connection" "run scripts/setup.sh again"; do
    if ! grep -qF -- "$expected" "$work/err"; then
      echo "$step: standard error lacks: $expected" >&2
      step_failed=1
    fi
  done
  if [ "$step_failed" -ne 0 ]; then
    echo "--- $step: status $status; standard error was:" >&2
    cat "$work/err" >&2
    failed=1
  fi
done <<'CASES'
llama.sh|llama.sh: could not fetch node-llama-cpp 3.21.1 (the llama.cpp source) from the npm registry:
whisper.sh|whisper.sh: could not fetch nodejs-whisper 0.3.1 (the whisper.cpp source) from the npm registry:
node.sh|node.sh: could not fetch node-linux-
CASES
exit "$failed"
