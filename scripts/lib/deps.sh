# Shared by the dependency steps in scripts/setup.d (sourced, not run). The caller sets
# `deps_step` to its own name for the messages, and `set -euo pipefail` itself.

# The one Node.js the front end is built and tested with (setup.d/node.sh installs it; CMake
# reads this line to find it).
deps_node_version=22.24.0
deps_node_dir="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}/node-$deps_node_version"

# Every failure says what failed; the specific ones also say why and what to do.
trap 'echo "$deps_step: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
deps_fail() {
  trap - ERR
  local line
  for line in "$@"; do
    printf '%s: %s\n' "$deps_step" "$line" >&2
  done
  exit 1
}

# Vulkan only where its headers and the shader compiler are there; sets `backends` and `vulkan`.
deps_choose_backends() {
  backends=cpu
  vulkan=OFF
  if pkg-config --exists vulkan 2>/dev/null && command -v glslc >/dev/null 2>&1; then
    backends=cpu+vulkan
    vulkan=ON
  fi
}

# deps_npm_pack PACKAGE VERSION TARBALL WHAT: fetches the package's tarball once (never running
# any of its scripts); a failure quotes npm's own error.
deps_npm_pack() {
  local package="$1" version="$2" tarball="$3" what="$4"
  [ -f "$tarball" ] && return 0
  command -v npm >/dev/null 2>&1 ||
    deps_fail "npm is needed to fetch $what (package $package $version) but is not installed." \
      "Install Node.js with npm (Debian: apt-get install npm) and run scripts/setup.sh again."
  local tmp npm_error
  tmp="$(mktemp -d "$(dirname "$tarball")/pack.XXXXXX")"
  if ! (cd "$tmp" && npm pack --ignore-scripts --loglevel=error "$package@$version" >/dev/null 2>"$tmp/npm.log"); then
    npm_error="$(grep -E '^npm (error|ERR!) [A-Za-z]' "$tmp/npm.log" | grep -v 'complete log' | head -n 8 || true)"
    [ -n "$npm_error" ] || npm_error="$(head -n 8 "$tmp/npm.log")"
    rm -rf "$tmp"
    deps_fail "could not fetch $package $version ($what) from the npm registry:" \
      "$npm_error" \
      "Check the network connection and the registry setting (npm config get registry; a proxy needs npm's proxy setting)," \
      "then run scripts/setup.sh again; or place a copy of $package-$version.tgz at $tarball."
  fi
  mv "$tmp/$package-$version.tgz" "$tarball"
  rm -rf "$tmp"
}

# The compiler launcher for dependency builds, so a rebuild of one version is cheap. In its depend
# mode ccache hashes the files the compiler names in its dependency output instead of running the
# preprocessor first: a build that misses the cache, as every first one does, costs no more than
# one without ccache.
deps_launcher=()
if command -v ccache >/dev/null 2>&1; then
  deps_launcher=("-DCMAKE_C_COMPILER_LAUNCHER=env;CCACHE_DEPEND=true;ccache"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_DEPEND=true;ccache")
fi
