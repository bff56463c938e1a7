#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then runs the unit tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

export KORVID_DEPS_DIR="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
export CCACHE_DIR="${CCACHE_DIR:-$KORVID_DEPS_DIR/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths inside the clone, and the build folder, do not enter the hash: another clone of the same
# sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
jobs="$(nproc)"

# A run without korvid-llm and its tests would not be the whole suite: a missing llama.cpp fails here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_REQUIRE_LLAMA=ON
cmake --build build -j "$jobs"
bash scripts/with-test-services.sh ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=ON -DKORVID_BUILD_BENCH=OFF \
  -DKORVID_REQUIRE_LLAMA=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# Only the unit tests run under the sanitizers, so only they (and the programs they start) are built.
cmake --build build-sanitize -j "$jobs" --target korvid_unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  bash scripts/with-test-services.sh ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L unit
