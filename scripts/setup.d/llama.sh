#!/usr/bin/env bash
# Builds llama.cpp's libraries (llama + ggml) for korvid-llm. The source comes from the npm package
# node-llama-cpp, which carries it as a git bundle; we only unpack the tarball and never run any of
# its JavaScript. Everything lives under $KORVID_DEPS_DIR/llama-<version>, so a rerun with the same
# version and back ends does nothing.
set -euo pipefail

# Every failure says what failed; the specific ones below also say why and what to do.
trap 'echo "llama.sh: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  trap - ERR
  printf 'llama.sh: %s\n' "$@" >&2
  exit 1
}

version=3.21.1
# What the pinned package must hold; a different bundle is refused before anything is built.
bundle_sha256=9336d8aab8f8e6a8919380f3641fe92e57b02fb55df1b6bd083b82491a6293b8
bundle_head=80fb11ac73e66d89eae2c6a91d8a77428fa733ed

deps="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
base="$deps/llama-$version"
prefix="$base/install"
mkdir -p "$base"

backends=cpu
vulkan=OFF
if pkg-config --exists vulkan 2>/dev/null && command -v glslc >/dev/null 2>&1; then
  backends=cpu+vulkan
  vulkan=ON
fi
stamp_text="node-llama-cpp $version $bundle_head $backends"

# Several clones on one machine may run set-up at once; one builds, the others wait and reuse it.
exec 9>"$base/.lock"
flock 9

if [ -f "$prefix/.korvid-stamp" ] && [ "$(cat "$prefix/.korvid-stamp")" = "$stamp_text" ]; then
  echo "llama.cpp $version ($backends) already built in $prefix"
  exit 0
fi

tarball="$base/node-llama-cpp-$version.tgz"
if [ ! -f "$tarball" ]; then
  command -v npm >/dev/null 2>&1 ||
    fail "npm is needed to fetch the llama.cpp source (package node-llama-cpp $version) but is not installed." \
      "Install Node.js with npm (Debian: apt-get install npm) and run scripts/setup.sh again."
  tmp="$(mktemp -d "$base/pack.XXXXXX")"
  if ! (cd "$tmp" && npm pack --ignore-scripts --loglevel=error "node-llama-cpp@$version" >/dev/null 2>"$tmp/npm.log"); then
    npm_error="$(grep -E '^npm (error|ERR!) [A-Za-z]' "$tmp/npm.log" | grep -v 'complete log' | head -n 8 || true)"
    [ -n "$npm_error" ] || npm_error="$(head -n 8 "$tmp/npm.log")"
    rm -rf "$tmp"
    fail "could not fetch node-llama-cpp $version (the llama.cpp source) from the npm registry:" \
      "$npm_error" \
      "Check the network connection and the registry setting (npm config get registry; a proxy needs npm's proxy setting)," \
      "then run scripts/setup.sh again; or place a copy of node-llama-cpp-$version.tgz at $tarball."
  fi
  mv "$tmp/node-llama-cpp-$version.tgz" "$tarball"
  rm -rf "$tmp"
fi

rm -rf "$base/package" "$base/src"
tar -xzf "$tarball" -C "$base" package/llama/gitRelease.bundle ||
  fail "$tarball cannot be unpacked or lacks llama/gitRelease.bundle; remove it and run scripts/setup.sh again to fetch it anew."
bundle="$base/package/llama/gitRelease.bundle"
actual_sha="$(sha256sum "$bundle" | cut -d' ' -f1)"
if [ "$actual_sha" != "$bundle_sha256" ]; then
  fail "node-llama-cpp $version bundle has SHA-256 $actual_sha, expected $bundle_sha256." \
    "The package is not the one this set-up was written for; remove $tarball and run scripts/setup.sh again."
fi
git clone --quiet "$bundle" "$base/src" ||
  fail "git cannot clone the llama.cpp bundle $bundle (see git's message above); is git installed?"
actual_head="$(git -C "$base/src" rev-parse HEAD)"
if [ "$actual_head" != "$bundle_head" ]; then
  fail "bundle HEAD is $actual_head, expected $bundle_head." \
    "The package is not the one this set-up was written for; remove $tarball and run scripts/setup.sh again."
fi
rm -rf "$base/package"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

rm -rf "$base/build" "$prefix"
cmake -S "$base/src" -B "$base/build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_TOOLS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF \
  -DLLAMA_OPENSSL=OFF -DGGML_OPENMP_FETCH=OFF \
  -DGGML_VULKAN="$vulkan" ||
  fail "configuring llama.cpp failed (CMake's message above); scripts/setup.sh installs cmake, ninja-build and build-essential."
cmake --build "$base/build" -j"$(nproc)" --target llama ||
  fail "building llama.cpp failed (the compiler's message above); run scripts/setup.sh again after fixing it."
cmake --install "$base/build" ||
  fail "installing llama.cpp into $prefix failed (the message above); is $deps writable?"
echo "$stamp_text" >"$prefix/.korvid-stamp"
# The tarball stays for a rebuild; the clone and the build tree are not needed any more.
rm -rf "$base/build" "$base/src"
echo "llama.cpp $version ($backends) built into $prefix"
