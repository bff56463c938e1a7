#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the rest against the optimised build that users run.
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
# the time went; a failed stage's time too. Gives the stage's exit status.
stage() {
  local name=$1 started=$SECONDS shell=$BASHPID cpu_before status=0
  shift
  cpu_before=$(cpu_seconds "$shell")
  "$@" || status=$?
  printf 'test.sh: %s took %d s, %d processor-s%s\n' "$name" $((SECONDS - started)) \
    $(($(cpu_seconds "$shell") - cpu_before)) "$([ "$status" = 0 ] || echo ", failed ($status)")"
  return "$status"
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
# The suite's build keeps the line tables of its debug information only (-g1), as the sanitizer
# build does: a backtrace still names each file and line, and without tracking where each variable
# lives GCC compiles the project in two thirds of the processor time.
optimised="-O2 -g1 -DNDEBUG"
# The unit tests are compiled and run once, in the sanitizer build below; this build makes the
# programs and every other test. The benchmarks are compiled there too, and only there.
stage configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_REQUIRE_LLAMA=ON \
  -DKORVID_TESTS=other -DKORVID_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimised" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimised" -DKORVID_COMPILER_HEAP_MIB="$heap"

# The sanitizer build is Clang's: at -O0 with both sanitizers it compiles these files in about
# half of GCC's processor time. A build folder that another compiler configured starts anew.
sanitize_cc=clang-14 sanitize_cxx=clang++-14
if [ -f build-sanitize/CMakeCache.txt ] &&
  ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$sanitize_cxx\$" build-sanitize/CMakeCache.txt; then
  rm -rf build-sanitize
fi
# llama.cpp's package asks its users for OpenMP. Clang's own choice is LLVM's runtime; korvid-llm
# runs with GCC's, which llama.cpp was built with, and so it does here too.
gomp="$(gcc -print-file-name=libgomp.so)"
stage "sanitizer configure" cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=ON \
  -DCMAKE_C_COMPILER="$sanitize_cc" -DCMAKE_CXX_COMPILER="$sanitize_cxx" -DKORVID_TESTS=unit -DKORVID_BUILD_BENCH=ON \
  -DOpenMP_C_FLAGS=-fopenmp=libgomp -DOpenMP_CXX_FLAGS=-fopenmp=libgomp -DOpenMP_C_LIB_NAMES=gomp \
  -DOpenMP_CXX_LIB_NAMES=gomp -DOpenMP_gomp_LIBRARY="$gomp" \
  -DKORVID_REQUIRE_LLAMA=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# The sanitizer build runs beside the main build and the suite, and the benchmarks' build beside
# the sanitizer tests. Each runs in the idle scheduling class (and I/O class), so it gets a
# processor only when the stage in front does not want it, and in a process group of its own,
# which ends with this script.
idle=()
command -v chrt >/dev/null && idle+=(chrt --idle 0)
command -v ionice >/dev/null && idle+=(ionice -c 3)
# background_stage <name> <log> <command...>: starts the stage so; its process is $background.
background_stage() {
  local name=$1 log=$2
  shift 2
  set -m
  (stage "$name" "${idle[@]}" "$@") </dev/null >"$log" 2>&1 &
  background=$!
  set +m
  trap 'kill -- -"$background" 2>/dev/null || true' EXIT
  trap 'exit 130' INT TERM
}
# finish_background <name> <log>: waits for it; a failure shows the end of its log.
finish_background() {
  local status=0
  wait "$background" || status=$?
  trap - EXIT INT TERM
  if [ "$status" != 0 ]; then
    tail -n 200 "$2"
    echo "test.sh: the $1 failed (its whole log: $2)" >&2
    return 1
  fi
  grep '^test.sh: ' "$2" || true
}

sanitize_log=build-sanitize/build.log
background_stage "sanitizer build" "$sanitize_log" cmake --build build-sanitize -j "$jobs" --target korvid_unit_tests

stage build cmake --build build -j "$jobs"

# A failed suite does not stop the sanitizer stages: the log then shows every failure of the
# run, and the script still ends with a failure.
# The cases spend most of their time waiting on their desktops, windows and audio: one per
# processor left a two-core machine three-quarters idle for the suite's half hour. Four at once
# keep it busy there, beside the sanitizer build; a larger machine runs one per processor, as it
# always has. The test's hands and microphone keep their pace in the real-time class, so a
# crowded machine does not turn a tap into a hold or cut a spoken word.
suite_jobs=$((jobs < 4 ? 4 : jobs))
failed=()
stage tests bash scripts/with-test-services.sh ctest --test-dir build --output-on-failure -j "$suite_jobs" -LE unit || failed+=(tests)

suite_ended=$SECONDS
finish_background "sanitizer build" "$sanitize_log" || exit 1
echo "test.sh: the sanitizer build ended $((SECONDS - suite_ended)) s after the suite"
# The benchmarks are compiled beside the unit tests, which wait on their child processes, sockets
# and timers much of the time, as the suite's cases do; so the tests run several at once too.
bench_log=build-sanitize/bench-build.log
background_stage "benchmark build" "$bench_log" cmake --build build-sanitize -j "$jobs" --target korvid_benches
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage "sanitizer tests" bash scripts/with-test-services.sh ctest --test-dir build-sanitize --output-on-failure -j "$suite_jobs" -L unit ||
  failed+=("sanitizer tests")
finish_background "benchmark build" "$bench_log" || failed+=("benchmark build")

echo "test.sh: all stages took $SECONDS s"
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'test.sh: failed: %s\n' "${failed[*]}" >&2
  exit 1
fi
