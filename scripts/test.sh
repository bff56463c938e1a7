#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then runs the unit tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Processor seconds of a shell's finished child processes (their user and system time).
cpu_seconds() {
  local fields
  read -ra fields <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  echo $(((fields[13] + fields[14]) / $(getconf CLK_TCK)))
}
# Runs one stage and logs its wall time and processor time, so a slow machine's log shows where
# the time went.
stage() {
  local name=$1 started=$SECONDS shell=$BASHPID cpu_before
  shift
  cpu_before=$(cpu_seconds "$shell")
  "$@"
  printf 'test.sh: %s took %d s, %d processor-s\n' "$name" $((SECONDS - started)) $(($(cpu_seconds "$shell") - cpu_before))
}

stage set-up bash scripts/setup.sh

export KORVID_DEPS_DIR="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
export CCACHE_DIR="${CCACHE_DIR:-$KORVID_DEPS_DIR/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths inside the clone, and the build folder, do not enter the hash: another clone of the same
# sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
jobs="$(nproc)"
# Where each compiler may take 2 GiB, GCC collects its garbage less often (see CMakeLists.txt).
heap=0
[ $(($(awk '/^MemTotal:/ { print $2 }' /proc/meminfo) / jobs)) -lt $((2 * 1024 * 1024)) ] || heap=1024

# A run without korvid-llm and its tests would not be the whole suite: a missing llama.cpp fails here.
stage configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_REQUIRE_LLAMA=ON \
  -DKORVID_COMPILER_HEAP_MIB="$heap"
stage build cmake --build build -j "$jobs"
stage tests bash scripts/with-test-services.sh ctest --test-dir build --output-on-failure -j "$jobs"

stage "sanitizer configure" cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=ON -DKORVID_BUILD_BENCH=OFF \
  -DKORVID_REQUIRE_LLAMA=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORVID_COMPILER_HEAP_MIB="$heap"
# Only the unit tests run under the sanitizers, so only they (and the programs they start) are built.
stage "sanitizer build" cmake --build build-sanitize -j "$jobs" --target korvid_unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage "sanitizer tests" bash scripts/with-test-services.sh ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L unit
