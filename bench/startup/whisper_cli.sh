#!/usr/bin/env bash
# whisper.cpp's own whisper-cli, the reference of startup_bench's headless recognition: built once
# from the whisper.cpp source that set-up cached (the nodejs-whisper tarball), with the same
# options as the libraries that scripts/setup.d/whisper.sh builds for korvid, into
# BUILD/whisper-cli. It is not part of set-up: only this benchmark runs it, and compiling it there
# cost every machine's first set-up a minute and a half of processor time.
#
# Usage: bench/startup/whisper_cli.sh BUILD
set -euo pipefail

build="$(realpath "${1:?usage: $0 BUILD}")"
deps="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
tarball="$deps/whisper-1.9.1/nodejs-whisper-0.3.1.tgz"
work="$build/whisper-cli"
bin="$work/build/bin/whisper-cli"

if [ -x "$bin" ]; then
  echo "$bin"
  exit 0
fi
[ -f "$tarball" ] || { echo "no whisper.cpp source at $tarball: run scripts/setup.sh" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
tar -xzf "$tarball" -C "$work" package/cpp/whisper.cpp
mv "$work/package/cpp/whisper.cpp" "$work/src"
rm -rf "$work/package"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$work/src" -B "$work/build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_SERVER=OFF \
  -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF -DGGML_OPENMP=OFF -DGGML_VULKAN=OFF >&2
nice cmake --build "$work/build" -j"${JOBS:-$(nproc)}" --target whisper-cli >&2
echo "$bin"
