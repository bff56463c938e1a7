#!/usr/bin/env bash
# The Debian package as a user meets it: made from the build with cpack, installed by apt into a
# clean Debian 12 root (debootstrap minbase, made once and kept in the dependency cache), where an
# ordinary user's korvid lists its models and starts windowed under Xvfb from the installed files
# and quits when asked; then the package is purged and none of its files may be left.
# Usage: package_test.sh BUILD_DIR WORK_DIR (as root: it mounts and chroots).
set -euo pipefail

build="$1"
work="$(realpath -m "$2")"
deps="${KORVID_DEPS_DIR:-/var/cache/korvid-deps}"
# A new value makes a new root; change it with the recipe below.
root_version=bookworm-1
cache="$deps/debian-root-$root_version"
root="$work/root"

fail() {
  printf 'package test: %s\n' "$@" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "must run as root: it mounts the root's file systems and chroots into it."
for tool in cpack dpkg-deb debootstrap appstreamcli Xvfb xwininfo import convert flock findmnt; do
  command -v "$tool" >/dev/null || fail "$tool is missing; scripts/setup.sh installs it."
done

# Processes whose root is the test's root: only what this test started there.
root_pids() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid="${link#/proc/}"
    pid="${pid%/root}"
    if [ "$(readlink "$link" 2>/dev/null)" = "$root" ]; then echo "$pid"; fi
  done
  return 0
}

# Undoes what a run mounted and started, also after a run that was killed half-way.
xvfb_pid=
clean_up() {
  local pid target
  for pid in $(root_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  for _ in $(seq 300); do
    if [ -z "$(root_pids)" ]; then break; fi
    sleep 0.1
  done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # Deepest mounts first.
  findmnt -rn -o TARGET | { grep -F "$work/" || true; } | sort -r | while read -r target; do
    umount "$target" || umount -l "$target"
  done
  # The run's layer of the root holds the installed dependencies: hundreds of megabytes.
  rm -rf --one-file-system "$work/upper" "$work/layer" "$work/contents"
  return 0
}
trap clean_up EXIT
clean_up
if findmnt -rn -o TARGET | grep -qF "$work/"; then
  fail "file systems under $work are still mounted; unmount them first."
fi
rm -rf --one-file-system "$work"
mkdir -p "$work" "$deps"

# One root per machine: runs on other builds wait here rather than share apt's caches.
exec 8>"$deps/debian-root.lock"
flock -w 3000 8 || fail "another run held $deps/debian-root.lock for 50 minutes."

# The package from this build.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack did not make the package (its output above)."
fi
debs=("$work"/out/korvid_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single korvid_*.deb in $work/out."
deb="${debs[0]}"
dpkg-deb -x "$deb" "$work/contents"
# The component's id is the program's name, as the menu entry's and the autostart entry's file
# names are; a reverse domain name would need a domain of the project's own.
if ! appstreamcli validate-tree --no-net --override=cid-desktopapp-is-not-rdns=info "$work/contents" \
    >"$work/appstream.log" 2>&1; then
  cat "$work/appstream.log" >&2
  fail "the package's metainfo and desktop entry do not validate (above)."
fi

# The clean root, made once, from the mirror this machine's apt uses (through its proxy, if any).
if [ ! -e "$cache/ready" ]; then
  rm -rf --one-file-system "$cache/root.new"
  mkdir -p "$cache"
  mirror=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' || true)
  [ -n "$mirror" ] || mirror=$(grep -h -m1 -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' || true)
  [ -n "$mirror" ] || fail "this machine's apt names no mirror (/etc/apt/sources.list, sources.list.d/*.sources)."
  proxy=
  eval "$(apt-config shell proxy Acquire::http::Proxy)"
  echo "package test: making a Debian 12 root in $cache from $mirror (once per machine)"
  if ! http_proxy="${proxy:-${http_proxy:-}}" debootstrap --variant=minbase bookworm "$cache/root.new" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
    tail -n 30 "$cache/debootstrap.log" >&2
    fail "debootstrap did not make the root (the end of $cache/debootstrap.log above)."
  fi
  mv "$cache/root.new" "$cache/root"
  touch "$cache/ready"
fi

# This run's root: the clean one under a writable layer that goes with the run.
mkdir -p "$work/upper" "$work/layer" "$root" "$cache/archives/partial"
if ! mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=$work/upper,workdir=$work/layer" "$root" 2>"$work/overlay.err"; then
  # A build folder on a file system that cannot carry the layer (an overlay itself, as in a
  # container): the layer goes to memory.
  mkdir -p "$work/memory"
  mount -t tmpfs -o size=4G tmpfs "$work/memory"
  mkdir -p "$work/memory/upper" "$work/memory/layer"
  mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=$work/memory/upper,workdir=$work/memory/layer" "$root" ||
    fail "cannot mount an overlay on $root:" "$(cat "$work/overlay.err")"
fi
# Private binds: nothing mounted inside the root reaches the machine's own folders.
bind_private() {
  mount --bind "$1" "$2" && mount --make-private "$2"
}
for m in proc sys dev dev/pts; do
  bind_private "/$m" "$root/$m"
done
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
# Downloaded packages are kept for the next run.
bind_private "$cache/archives" "$root/var/cache/apt/archives"
# The X server the test starts puts its socket here; on a new machine no X server has made the
# folder yet, and it is made as an X server makes it.
[ -d /tmp/.X11-unix ] || install -d -m 1777 /tmp/.X11-unix
mkdir -p "$root/tmp/.X11-unix"
bind_private /tmp/.X11-unix "$root/tmp/.X11-unix"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# This machine's apt: its sources (with the updates and security suites a user's machine has
# too), its proxy and its checks of the archive's dates.
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$root/etc/apt/"; fi
cp /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$root/etc/apt/sources.list.d/" 2>/dev/null || true
apt-config dump | { grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date)' || true; } \
  >"$root/etc/apt/apt.conf.d/90machine"
cp "$deb" "$root/tmp/"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
step() {
  local log="$work/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$* failed (the end of $log above)."
  fi
}

# apt resolves the declared dependencies, and only those.
step apt-update in_root apt-get update
step apt-install in_root apt-get install -y --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "/tmp/$(basename "$deb")"
# Packages no mirror has any more leave the kept downloads.
step apt-autoclean in_root apt-get autoclean
in_root dpkg-query -L korvid | sort >"$work/package-files.txt"
: >"$work/package-plain-files.txt"
while read -r path; do
  [ -d "$root$path" ] || echo "$path" >>"$work/package-plain-files.txt"
done <"$work/package-files.txt"
missing=$(in_root ldd /usr/bin/korvid /usr/bin/korvid-llm /usr/lib/korvid/libtranscribe.so /usr/lib/korvid/libkorvid-desktop.so /usr/lib/korvid/libkorvid-headless.so |
  grep "not found" || true)
[ -z "$missing" ] || fail "libraries the package does not depend on:" "$missing"
grep -qx "Exec=/usr/bin/korvid" "$root/usr/share/applications/korvid.desktop" ||
  fail "the menu entry does not start /usr/bin/korvid:" "$(cat "$root/usr/share/applications/korvid.desktop")"

# An ordinary user with the folders a desktop session gives.
in_root useradd --create-home --shell /bin/bash user
uid=$(in_root id -u user)
gid=$(in_root id -g user)
install -d -m 700 -o "$uid" -g "$gid" "$root/run/user/$uid"
install -d -m 700 -o "$uid" -g "$gid" "$root/home/user/hooks"
user_session=(chroot --userspec="$uid:$gid" "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/user USER=user
  LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid")
as_user() {
  "${user_session[@]}" "$@"
}

as_user /usr/bin/korvid --list-models >"$work/list-models.out" 2>"$work/list-models.err" ||
  fail "korvid --list-models ended with $?:" "$(tail -n 20 "$work/list-models.err")"
grep -Eq '^ +small +Whisper Small$' "$work/list-models.out" ||
  fail "korvid --list-models does not list Whisper Small:" "$(head -n 20 "$work/list-models.out")"

# A display of this machine; its socket is bound into the root.
exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 8>&- &
xvfb_pid=$!
exec 9>&-
for _ in $(seq 600); do
  if [ -s "$work/display" ]; then break; fi
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb ended at start:" "$(cat "$work/xvfb.log")"
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb named no display within a minute."
display=":$(head -n1 "$work/display")"

# Started as a simple command, so that chroot and env exec and the job's id is korvid's.
"${user_session[@]}" DISPLAY="$display" NO_AT_BRIDGE=1 KORVID_TEST_HOOKS_DIR=/home/user/hooks /usr/bin/korvid \
  >"$work/korvid.log" 2>&1 8>&- &
korvid_pid=$!
# The main window is on the screen once its page has drawn: the onboarding, far from one colour.
shown=
for _ in $(seq 1200); do
  kill -0 "$korvid_pid" 2>/dev/null || break
  if [ -e "$root/home/user/hooks/shell.json" ] &&
    xwininfo -display "$display" -name Korvid 2>/dev/null | grep -q "Map State: IsViewable"; then
    geometry=$(xwininfo -display "$display" -name Korvid | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
      /Width:/ {w=$NF} /Height:/ {h=$NF} END {printf "%dx%d+%d+%d", w, h, x, y}')
    if import -display "$display" -window root -crop "$geometry" +repage "$work/window.png" 2>/dev/null &&
      [ "$(convert "$work/window.png" -format %k info:)" -ge 100 ]; then
      shown=yes
      break
    fi
  fi
  sleep 0.1
done
if [ -z "$shown" ]; then
  xwininfo -display "$display" -root -tree >&2 || true
  fail "the installed korvid showed no drawn main window within two minutes; its output:" "$(tail -n 40 "$work/korvid.log")"
fi
grep -q '"icon": "/usr/share/korvid/resources/' "$root/home/user/hooks/shell.json" ||
  fail "the tray's icon is not the installed one:" "$(cat "$root/home/user/hooks/shell.json")"

# Asked to quit through the tray's menu, it ends by itself with status 0, and nothing it started stays.
echo quit >"$root/home/user/hooks/tray-click"
kill -USR2 "$korvid_pid"
for _ in $(seq 600); do
  kill -0 "$korvid_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$korvid_pid" 2>/dev/null; then
  fail "korvid did not end within a minute of the tray's quit:" "$(tail -n 40 "$work/korvid.log")"
fi
status=0
wait "$korvid_pid" || status=$?
[ "$status" = 0 ] || fail "korvid ended with $status after the tray's quit:" "$(tail -n 40 "$work/korvid.log")"
for _ in $(seq 300); do
  if [ -z "$(root_pids)" ]; then break; fi
  sleep 0.1
done
left=$(root_pids)
[ -z "$left" ] || fail "processes korvid started are still running after it ended:" "$(ps -o pid,args -p "${left//$'\n'/,}")"

# Purged, the package leaves none of its files or folders.
step apt-purge in_root apt-get purge -y korvid
state=$(in_root dpkg-query -W -f='${db:Status-Status}' korvid 2>/dev/null || true)
if [ -n "$state" ] && [ "$state" != not-installed ]; then
  fail "korvid is in the state \"$state\" after apt-get purge, not gone."
fi
while read -r path; do
  if [ -e "$root$path" ] || [ -L "$root$path" ]; then fail "$path is left after apt-get purge."; fi
done <"$work/package-plain-files.txt"
for folder in /usr/share/korvid /usr/lib/korvid; do
  if [ -e "$root$folder" ]; then fail "$folder is left after apt-get purge."; fi
done
echo "package test: $(basename "$deb") ($(stat -c %s "$deb") bytes) installed, ran and was purged in a clean Debian 12 root"
