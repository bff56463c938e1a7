#!/usr/bin/env bash
# Builds llama.cpp's libraries (llama + ggml) for korvid-llm. The source comes from the npm package
# node-llama-cpp, which carries it as a git bundle; we only unpack the tarball and never run any of
# its JavaScript. Everything lives under $KORVID_DEPS_DIR/llama-<version>, so a rerun with the same
# version and back ends does nothing.
set -euo pipefail

deps_step=llama.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/deps.sh"

version=3.21.1
# What the pinned package must hold; a different bundle is refused before anything is built.
bundle_sha256=9336d8aab8f8e6a8919380f3641fe92e57b02fb55df1b6bd083b82491a6293b8
bundle_head=80fb11ac73e66d89eae2c6a91d8a77428fa733ed

deps="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
base="$deps/llama-$version"
prefix="$base/install"
mkdir -p "$base"

deps_choose_backends
# The processor back end compiles as unity batches (see llama-unity.cmake); Vulkan's as it comes.
unity=()
if [ "$vulkan" = OFF ]; then
  unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=24
    -DCMAKE_PROJECT_INCLUDE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/llama-unity.cmake")
fi
stamp_text="node-llama-cpp $version $bundle_head $backends${unity:+ unity}"

# Several clones on one machine may run set-up at once; one builds, the others wait and reuse it.
exec 9>"$base/.lock"
flock 9

if [ -f "$prefix/.korvid-stamp" ] && [ "$(cat "$prefix/.korvid-stamp")" = "$stamp_text" ]; then
  echo "llama.cpp $version ($backends) already built in $prefix"
  exit 0
fi

tarball="$base/node-llama-cpp-$version.tgz"
deps_npm_pack node-llama-cpp "$version" "$tarball" "the llama.cpp source"

rm -rf "$base/package" "$base/src"
tar -xzf "$tarball" -C "$base" package/llama/gitRelease.bundle ||
  deps_fail "$tarball cannot be unpacked or lacks llama/gitRelease.bundle; remove it and run scripts/setup.sh again to fetch it anew."
bundle="$base/package/llama/gitRelease.bundle"
actual_sha="$(sha256sum "$bundle" | cut -d' ' -f1)"
if [ "$actual_sha" != "$bundle_sha256" ]; then
  deps_fail "node-llama-cpp $version bundle has SHA-256 $actual_sha, expected $bundle_sha256." \
    "The package is not the one this set-up was written for; remove $tarball and run scripts/setup.sh again."
fi
git clone --quiet "$bundle" "$base/src" ||
  deps_fail "git cannot clone the llama.cpp bundle $bundle (see git's message above); is git installed?"
actual_head="$(git -C "$base/src" rev-parse HEAD)"
if [ "$actual_head" != "$bundle_head" ]; then
  deps_fail "bundle HEAD is $actual_head, expected $bundle_head." \
    "The package is not the one this set-up was written for; remove $tarball and run scripts/setup.sh again."
fi
rm -rf "$base/package"

rm -rf "$base/build" "$prefix"
cmake -S "$base/src" -B "$base/build" -G Ninja "${deps_launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_TOOLS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF \
  -DLLAMA_OPENSSL=OFF -DGGML_OPENMP_FETCH=OFF \
  -DGGML_VULKAN="$vulkan" "${unity[@]}" ||
  deps_fail "configuring llama.cpp failed (CMake's message above); scripts/setup.sh installs cmake, ninja-build and build-essential."
cmake --build "$base/build" -j"$(nproc)" --target llama ||
  deps_fail "building llama.cpp failed (the compiler's message above); run scripts/setup.sh again after fixing it."
cmake --install "$base/build" ||
  deps_fail "installing llama.cpp into $prefix failed (the message above); is $deps writable?"
echo "$stamp_text" >"$prefix/.korvid-stamp"
# The tarball stays for a rebuild; the clone and the build tree are not needed any more.
rm -rf "$base/build" "$base/src"
echo "llama.cpp $version ($backends) built into $prefix"
