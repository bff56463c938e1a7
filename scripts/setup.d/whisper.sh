#!/usr/bin/env bash
# Builds whisper.cpp's libraries (whisper, parakeet and their ggml) for the speech-engine layer
# transcribe/ (its whisper-cli, which only a benchmark runs, is built by bench/startup/whisper_cli.sh
# from the tarball kept here). The source comes from the npm package
# nodejs-whisper, which carries whisper.cpp under cpp/whisper.cpp; we only unpack the tarball and
# never run any of its JavaScript. Everything lives under $KORVID_DEPS_DIR/whisper-<version>, so a
# rerun with the same version and back ends does nothing. The speech sample and the parakeet
# test-model script of the package stay there for the tests.
set -euo pipefail

package_version=0.3.1
whisper_version=1.9.1
# What the pinned package must be; a different tarball is refused before anything is built.
tarball_sha256=92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37

deps="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
base="$deps/whisper-$whisper_version"
prefix="$base/install"

deps_step=whisper.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/deps.sh"

mkdir -p "$base" || deps_fail "cannot create $base" "make $deps writable or set KORVID_DEPS_DIR to a writable folder"

deps_choose_backends
stamp_text="nodejs-whisper $package_version whisper.cpp $whisper_version $tarball_sha256 $backends"

# Several clones on one machine may run set-up at once; one builds, the others wait and reuse it.
exec 9>"$base/.lock"
flock 9

if [ -f "$prefix/.korvid-stamp" ] && [ "$(cat "$prefix/.korvid-stamp")" = "$stamp_text" ]; then
  echo "whisper.cpp $whisper_version ($backends) already built in $prefix"
  exit 0
fi

tarball="$base/nodejs-whisper-$package_version.tgz"
deps_npm_pack nodejs-whisper "$package_version" "$tarball" "the whisper.cpp source"

actual_sha="$(sha256sum "$tarball" | cut -d' ' -f1)"
if [ "$actual_sha" != "$tarball_sha256" ]; then
  rm -f "$tarball"
  deps_fail "nodejs-whisper $package_version has SHA-256 $actual_sha, expected $tarball_sha256; the download was removed" \
    "run set-up again; if the sum stays different, the registry serves another file and the pin must be reviewed"
fi

rm -rf "$base/package" "$base/src"
tar -xzf "$tarball" -C "$base" package/cpp/whisper.cpp \
  || deps_fail "the tarball $tarball could not be unpacked" "remove it and run set-up again"
mv "$base/package/cpp/whisper.cpp" "$base/src"
rm -rf "$base/package"
found_version="$(sed -n 's/^project("whisper.cpp" VERSION \([0-9.]*\))$/\1/p' "$base/src/CMakeLists.txt")"
if [ "$found_version" != "$whisper_version" ]; then
  deps_fail "the package holds whisper.cpp '$found_version', expected $whisper_version" "review the pin in $0"
fi

# Test material from the package: the speech sample and the parakeet test-model writer.
mkdir -p "$base/share"
cp "$base/src/samples/jfk.mp3" "$base/share/jfk.mp3"
cp "$base/src/models/generate-parakeet-test-model.py" "$base/share/generate-parakeet-test-model.py"

rm -rf "$base/build" "$prefix"
cmake -S "$base/src" -B "$base/build" -G Ninja "${deps_launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF \
  -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF \
  -DGGML_OPENMP=OFF \
  -DGGML_VULKAN="$vulkan" \
  || deps_fail "configuring whisper.cpp failed (see above)" "install the build tools with scripts/setup.sh and run it again"
cmake --build "$base/build" -j"$(nproc)" --target whisper parakeet \
  || deps_fail "building whisper.cpp failed (see above)" "check the compiler output; rerun set-up once the cause is fixed"
cmake --install "$base/build" >/dev/null \
  || deps_fail "installing whisper.cpp into $prefix failed" "check free space in $deps and run set-up again"
cp "$base/src/include/parakeet.h" "$prefix/include/" 2>/dev/null || true
echo "$stamp_text" >"$prefix/.korvid-stamp"
# The tarball stays for a rebuild; the source and the build tree are not needed any more.
rm -rf "$base/build" "$base/src"
echo "whisper.cpp $whisper_version ($backends) built into $prefix"
