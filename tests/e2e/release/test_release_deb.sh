#!/usr/bin/env bash
# The Debian package of the release binary: it holds the binary and nothing else, carries the
# build's version and the C library floor as its only dependency, and installs and removes
# cleanly with dpkg. dpkg runs in a private mount namespace where what it writes (its database,
# /usr/bin, /var/log) lies on throwaway file systems, so the host never sees the package.
set -uo pipefail

: "${KIV_RELEASE_INSTALLER:?path of the release kiv-installer}"
: "${KIV_RELEASE_DEB:?path of the release package}"
: "${KIV_RELEASE_GLIBC_FLOOR:?newest C library version the release binary may need}"
: "${KIV_SOURCE_DIR:?source directory}"
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

if [ "$(id -u)" != 0 ]; then
  echo "test_release_deb.sh must run as root (it uses unshare -m and mounts)" >&2
  exit 1
fi

# The version the packaged program reports at start-up, from its build information.
reported_version() {
  e2e_isolated '"$1" 2>&1 | sed -n "s/.*starting installer version \([^(]*\)(.*/\1/p"' \
    "$(e2e_visible_program "$1")"
}

case_begin package_holds_the_binary_and_its_documents
expect_eq "files" "./usr/bin/kiv-installer
./usr/lib/systemd/system/kiv-installer-textfile.service
./usr/lib/systemd/system/kiv-installer-textfile.timer
./usr/share/bash-completion/completions/kiv-installer
./usr/share/doc/kiv-installer/changelog.gz
./usr/share/doc/kiv-installer/copyright
./usr/share/lintian/overrides/kiv-installer
./usr/share/man/man8/kiv-installer.8.gz" \
  "$(dpkg -c "$KIV_RELEASE_DEB" | awk '$1 !~ /^d/ {print $6}' | sort)"
expect_eq "mode of the binary" "-rwxr-xr-x root/root" \
  "$(dpkg -c "$KIV_RELEASE_DEB" | awk '$6 == "./usr/bin/kiv-installer" {print $1, $2}')"
expect_eq "package name" kiv-installer "$(dpkg-deb -f "$KIV_RELEASE_DEB" Package)"
expect_eq "version is the build's" "$(reported_version "$KIV_RELEASE_INSTALLER")" \
  "$(dpkg-deb -f "$KIV_RELEASE_DEB" Version)"
expect_eq "dependencies" "libc6 (>= $KIV_RELEASE_GLIBC_FLOOR)" "$(dpkg-deb -f "$KIV_RELEASE_DEB" Depends)"
mkdir unpacked
dpkg-deb -x "$KIV_RELEASE_DEB" unpacked
expect_ok "packaged binary is the release binary" cmp unpacked/usr/bin/kiv-installer \
  "$KIV_RELEASE_INSTALLER"
case_end

# Debian's own checks: lintian with the package's overrides (each with its reason), man's
# warnings on the manual page, systemd's on the timer and its service.
case_begin package_passes_debians_checks
lintian_out=$(lintian --tag-display-limit 0 "$KIV_RELEASE_DEB" 2>&1 | grep -v '^running with root privileges')
expect_eq "lintian's findings" "" "$lintian_out"
mkdir -p docs
dpkg-deb -x "$KIV_RELEASE_DEB" docs
expect_eq "man's warnings" "" \
  "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l docs/usr/share/man/man8/kiv-installer.8.gz 2>&1 >/dev/null)"
expect_contains "the page names the status command" \
  "$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l docs/usr/share/man/man8/kiv-installer.8.gz 2>/dev/null)" \
  "kiv-installer status [flags]"
units=docs/usr/lib/systemd/system
# verify resolves ExecStart: the packaged binary stands at its place on an overlay of /usr/bin
# in a private mount namespace, whose changes go to a throwaway file system.
mkdir -p units-stage
verified=$(unshare -m --propagation private -- sh -c '
  mount -t tmpfs kiv-units "$1/units-stage" && mkdir "$1/units-stage/upper" "$1/units-stage/work" &&
    mount -t overlay kiv-usr-bin \
      -o "lowerdir=/usr/bin,upperdir=$1/units-stage/upper,workdir=$1/units-stage/work" /usr/bin &&
    cp "$1/docs/usr/bin/kiv-installer" /usr/bin/kiv-installer || exit 125
  MANPATH=$1/docs/usr/share/man SYSTEMD_LOG_LEVEL=warning \
    systemd-analyze verify "$2/kiv-installer-textfile.timer" \
    "$2/kiv-installer-textfile.service" 2>&1
' _ "$CASE_DIR" "$units")
expect_eq "systemd-analyze verify" "" "$verified"
case_end

case_begin installs_and_removes_cleanly
host_before=$(dpkg-query -W -f='${Status}' kiv-installer 2>/dev/null)
mkdir -p stage
# Inside: dpkg's database is a copy on a tmpfs, /usr/bin an overlay whose changes go to that
# tmpfs, /var/log a tmpfs. Each step's findings are written to files in the case directory.
unshare -m --propagation private -- bash -c '
  deb=$1 out=$2 stage=$3
  mount -t tmpfs kiv-deb "$stage" &&
    mkdir "$stage/dpkg" "$stage/upper" "$stage/work" &&
    cp -a /var/lib/dpkg/. "$stage/dpkg/" &&
    mount --bind "$stage/dpkg" /var/lib/dpkg &&
    mount -t overlay kiv-usr-bin -o "lowerdir=/usr/bin,upperdir=$stage/upper,workdir=$stage/work" /usr/bin &&
    mount -t tmpfs kiv-log /var/log || exit 125
  dpkg -i "$deb" >"$out/install.out" 2>&1
  echo $? >"$out/install.rc"
  dpkg-query -W -f="\${Status}" kiv-installer >"$out/installed.status" 2>&1
  dpkg -L kiv-installer >"$out/installed.files" 2>&1
  command -v kiv-installer >"$out/installed.path"
  kiv-installer --help >"$out/help.out" 2>&1
  echo $? >"$out/help.rc"
  dpkg -r kiv-installer >"$out/remove.out" 2>&1
  echo $? >"$out/remove.rc"
  dpkg-query -W -f="\${Status}" kiv-installer >"$out/removed.status" 2>/dev/null
  ls /var/lib/dpkg/info | grep "^kiv-installer\." >"$out/removed.info"
  [ -e /usr/bin/kiv-installer ] && echo present >"$out/removed.binary"
  exit 0
' _ "$KIV_RELEASE_DEB" "$CASE_DIR" "$CASE_DIR/stage"
expect_eq "namespace set up" 0 "$?"
expect_eq "dpkg -i exit status" 0 "$(cat install.rc 2>/dev/null)"
expect_eq "status after install" "install ok installed" "$(cat installed.status)"
expect_contains "dpkg -L after install" "$(cat installed.files)" "/usr/bin/kiv-installer"
expect_eq "installed on PATH" /usr/bin/kiv-installer "$(cat installed.path)"
expect_eq "installed program runs" 0 "$(cat help.rc)"
expect_contains "installed program's help" "$(cat help.out)" "Usage:"
expect_eq "dpkg -r exit status" 0 "$(cat remove.rc)"
# A package without configuration files leaves nothing behind, not even its name.
expect_eq "status after removal" "" "$(cat removed.status)"
expect_eq "dpkg's files of the package after removal" "" "$(cat removed.info)"
[ ! -e removed.binary ] || flunk "the binary is still in /usr/bin after removal"
expect_eq "host's dpkg database untouched" "$host_before" \
  "$(dpkg-query -W -f='${Status}' kiv-installer 2>/dev/null)"
case_end

finish
