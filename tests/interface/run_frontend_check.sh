#!/usr/bin/env bash
# Runs a check of the bindings with the front end's pinned packages.
#   run_frontend_check.sh <node> <frontend folder> typecheck <tsconfig>...
#   run_frontend_check.sh <node> <frontend folder> runtime <script>
# <node> is the pinned Node.js the build uses.
set -euo pipefail
node="$1"
frontend="$2"
kind="$3"
shift 3
tsc="$frontend/node_modules/typescript/bin/tsc"
if [ ! -f "$tsc" ]; then
  echo "The front end's packages are not installed ($tsc is missing): run scripts/setup.sh." >&2
  exit 1
fi
[ -x "$node" ] || { echo "The pinned Node.js ($node) is not installed: run scripts/setup.sh." >&2; exit 1; }
case "$kind" in
  typecheck)
    for project in "$@"; do
      "$node" "$tsc" --noEmit -p "$project"
    done ;;
  runtime)
    "$node" "$1" "$frontend" ;;
  *)
    echo "unknown check $kind" >&2
    exit 2 ;;
esac
