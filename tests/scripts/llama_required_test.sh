#!/usr/bin/env bash
# With KORVID_REQUIRE_LLAMA (as scripts/test.sh configures), a missing llama.cpp build fails the
# configure and names the folder it looked in, instead of leaving korvid-llm out with a warning.
set -uo pipefail

root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" -G Ninja -DKORVID_REQUIRE_LLAMA=ON \
  -DKORVID_LLAMA_PREFIX="$work/no-llama" -DKORVID_BUILD_BENCH=OFF >"$work/out" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
  echo "the configure succeeded without llama.cpp:" >&2
  cat "$work/out" >&2
  exit 1
fi
# CMake wraps its messages: compare with the white space run together.
if ! tr -s ' \n' '  ' <"$work/out" | grep -qF "korvid-llm cannot be built: no llama.cpp build found in $work/no-llama "; then
  echo "the configure failed without naming the missing llama.cpp:" >&2
  cat "$work/out" >&2
  exit 1
fi
