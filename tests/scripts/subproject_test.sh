#!/usr/bin/env bash
# The tree as a subproject of an outer CMake project: it configures and both programs build,
# so no path in the build assumes that the tree is the top of the build.
set -euo pipefail

# The work folder stays between runs, so a rerun builds only what changed.
root="$1"
work="$2"
mkdir -p "$work/outer"
cat >"$work/outer/CMakeLists.txt.new" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES C CXX)
add_subdirectory("$root" korvid)
CMAKE
cmp -s "$work/outer/CMakeLists.txt.new" "$work/outer/CMakeLists.txt" ||
  mv "$work/outer/CMakeLists.txt.new" "$work/outer/CMakeLists.txt"
rm -f "$work/outer/CMakeLists.txt.new"

if ! cmake -S "$work/outer" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVID_BUILD_TESTS=OFF -DKORVID_BUILD_BENCH=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    >"$work/configure.log" 2>&1; then
  echo "configuring the tree as a subproject failed:" >&2
  cat "$work/configure.log" >&2
  exit 1
fi
targets=(korvid)
grep -q "korvid-llm links llama.cpp" "$work/configure.log" && targets+=(korvid-llm)
if ! cmake --build "$work/build" -j 2 --target "${targets[@]}" >"$work/build.log" 2>&1; then
  echo "building ${targets[*]} as a subproject failed:" >&2
  tail -n 60 "$work/build.log" >&2
  exit 1
fi
for program in "${targets[@]}"; do
  if [ ! -x "$work/build/korvid/$program" ]; then
    echo "$program is not in the subproject's build folder ($work/build/korvid)" >&2
    exit 1
  fi
done
