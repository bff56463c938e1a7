#!/usr/bin/env bash
# Runs a check of the bindings with the front end's pinned packages.
#   run_frontend_check.sh <frontend folder> typecheck <tsconfig>...
#   run_frontend_check.sh <frontend folder> runtime <script>
set -euo pipefail
frontend="$1"
kind="$2"
shift 2
tsc="$frontend/node_modules/.bin/tsc"
if [ ! -x "$tsc" ]; then
  echo "The front end's packages are not installed ($tsc is missing): run scripts/setup.sh." >&2
  exit 1
fi
command -v node >/dev/null 2>&1 || { echo "node is not installed: run scripts/setup.sh." >&2; exit 1; }
case "$kind" in
  typecheck)
    for project in "$@"; do
      "$tsc" --noEmit -p "$project"
    done ;;
  runtime)
    node "$1" "$frontend" ;;
  *)
    echo "unknown check $kind" >&2
    exit 2 ;;
esac
