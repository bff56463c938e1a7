#!/usr/bin/env bash
# Installs the one Node.js (with its npm) that builds and tests the front end on every machine,
# whatever Node.js the machine has: Debian 12's own is too old for the pinned Vite and
# playwright-core. Node.js comes as the official binary inside the npm package node-linux-<arch>,
# npm as its own package; both are checked against pinned digests before use. Everything lives
# under $KORVID_DEPS_DIR/node-<version>, so a rerun with the same versions does nothing.
# The machine's npm is used only to fetch the two tarballs.
set -euo pipefail

deps_step=node.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/deps.sh"

version="$deps_node_version"
npm_version=10.9.4
npm_sha256=4bfba8a0c823024d1926ec9d97a37a00eb60fd2adf44b3d34a686fc32e8f51e4
case "$(uname -m)" in
  x86_64) arch=x64 node_sha256=07ebc87361493759de7fe96cffa882d47ac62570085e912c6e6bda3ac66a7411 ;;
  aarch64) arch=arm64 node_sha256=8958ec916c5bdc12d604382e044aaae76c174ce5bf4daf7774f09790f211dcca ;;
  *) deps_fail "no pinned Node.js for the processor $(uname -m); the front end is built on x86_64 and aarch64 only." ;;
esac

base="$deps_node_dir"
mkdir -p "$base" || deps_fail "cannot create $base" "make its parent writable or set KORVID_DEPS_DIR to a writable folder"
stamp_text="node $version $arch $node_sha256 npm $npm_version $npm_sha256 wrapper 2"

exec 9>"$base/.lock"
flock 9

if [ -f "$base/.korvid-stamp" ] && [ "$(cat "$base/.korvid-stamp")" = "$stamp_text" ]; then
  echo "Node.js $version with npm $npm_version already installed in $base"
  exit 0
fi

# check_digest TARBALL EXPECTED WHAT
check_digest() {
  local actual
  actual="$(sha256sum "$1" | cut -d' ' -f1)"
  if [ "$actual" != "$2" ]; then
    rm -f "$1"
    deps_fail "$3 has SHA-256 $actual, expected $2." \
      "The package is not the one this set-up was written for; it was removed, run scripts/setup.sh again to fetch it anew."
  fi
}

node_tarball="$base/node-linux-$arch-$version.tgz"
npm_tarball="$base/npm-$npm_version.tgz"
deps_npm_pack "node-linux-$arch" "$version" "$node_tarball" "Node.js for the front end"
check_digest "$node_tarball" "$node_sha256" "node-linux-$arch $version"
deps_npm_pack npm "$npm_version" "$npm_tarball" "npm for the front end"
check_digest "$npm_tarball" "$npm_sha256" "npm $npm_version"

rm -rf "$base/bin" "$base/lib" "$base/unpack"
mkdir -p "$base/unpack/node" "$base/unpack/npm" "$base/bin" "$base/lib/node_modules"
tar -xzf "$node_tarball" -C "$base/unpack/node" package/bin/node ||
  deps_fail "$node_tarball cannot be unpacked; remove it and run scripts/setup.sh again."
tar -xzf "$npm_tarball" -C "$base/unpack/npm" ||
  deps_fail "$npm_tarball cannot be unpacked; remove it and run scripts/setup.sh again."
mv "$base/unpack/node/package/bin/node" "$base/bin/node"
mv "$base/unpack/npm/package" "$base/lib/node_modules/npm"
rm -rf "$base/unpack"
# npm's own scripts find node through PATH; the wrapper puts this node first. The official binary
# trusts only its built-in authorities and this npm reads its settings beside itself; Debian's
# node and npm use the system's authorities and /etc/npmrc, where a network's own authority,
# registry and proxy are set, so the wrapper keeps both in force.
cat >"$base/bin/npm" <<EOF
#!/bin/sh
if [ -z "\${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
if [ -z "\${npm_config_globalconfig:-}" ] && [ -r /etc/npmrc ]; then
  export npm_config_globalconfig=/etc/npmrc
fi
PATH="$base/bin:\$PATH" exec "$base/bin/node" "$base/lib/node_modules/npm/bin/npm-cli.js" "\$@"
EOF
chmod 0755 "$base/bin/node" "$base/bin/npm"

got="$("$base/bin/node" --version)" || deps_fail "the pinned Node.js $version does not run on this machine."
[ "$got" = "v$version" ] || deps_fail "the pinned Node.js reports $got, expected v$version."
"$base/bin/npm" --version >/dev/null || deps_fail "the pinned npm $npm_version does not run with Node.js $version."
echo "$stamp_text" >"$base/.korvid-stamp"
echo "Node.js $version with npm $npm_version installed in $base (used by the front end's build and tests)"
