#!/usr/bin/env bash
# Installs what is needed, builds, and runs korvid. Without a display it runs the headless
# model listing; extra arguments are passed to korvid.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-${KORVID_DEPS_DIR:-/var/cache/korvid-deps}/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_REQUIRE_LLAMA=ON
# korvid-llm lies beside korvid: the local clean-up model runs in it.
cmake --build build -j "$(nproc)" --target korvid korvid-llm

if [ "$#" -gt 0 ]; then
  exec ./build/korvid "$@"
elif [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/korvid --list-models
else
  exec ./build/korvid
fi
