#!/usr/bin/env bash
# The tree as a subproject of an outer CMake project: it configures, and the targets whose
# commands name the project's own folders (the pages built from the sources, the resources and
# pages copied beside the program) build and land in the subproject's folder, so no path in the
# build assumes that the tree is the top of the build. The programs' own sources know no folder;
# the main build compiles them.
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
    >"$work/configure.log" 2>&1; then
  echo "configuring the tree as a subproject failed:" >&2
  cat "$work/configure.log" >&2
  exit 1
fi
targets=(korvid)
grep -q "korvid-llm links llama.cpp" "$work/configure.log" && targets+=(korvid-llm)
cmake --build "$work/build" --target help >"$work/targets.txt"
for target in "${targets[@]}"; do
  if ! grep -q "^$target: " "$work/targets.txt"; then
    echo "the subproject's build has no target $target" >&2
    exit 1
  fi
done
if ! cmake --build "$work/build" -j 2 --target korvid_resources >"$work/build.log" 2>&1; then
  echo "building korvid_resources as a subproject failed:" >&2
  tail -n 60 "$work/build.log" >&2
  exit 1
fi
for file in frontend/index.html resources; do
  if [ ! -e "$work/build/korvid/$file" ]; then
    echo "$file is not beside korvid in the subproject's build folder ($work/build/korvid)" >&2
    exit 1
  fi
done
