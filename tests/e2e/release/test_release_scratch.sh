#!/usr/bin/env bash
# The release binary needs nothing from a host but the C library: it links only libc, libm and
# the loader, asks for no newer C library than the stated floor, and runs in an image that holds
# nothing but itself and the host's libc6 files, printing what the development build prints.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the development kiv-installer}"
: "${KIV_RELEASE_INSTALLER:?path of the release kiv-installer}"
: "${KIV_RELEASE_GLIBC_FLOOR:?newest C library version the release binary may need}"
: "${KIV_SOURCE_DIR:?source directory}"
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

IMAGE=kiv-e2e/release-scratch:latest
KIV_INSTALLER=$(e2e_visible_program "$KIV_INSTALLER") || exit 1
export KIV_INSTALLER

case_begin links_only_the_c_library
libs=$(ldd "$KIV_RELEASE_INSTALLER" | awk '{print $1}' | sed 's|.*/||' | sort | tr '\n' ' ')
expect_eq "shared libraries" "ld-linux-x86-64.so.2 libc.so.6 libm.so.6 linux-vdso.so.1 " "$libs"
newest=$(objdump -T "$KIV_RELEASE_INSTALLER" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -V | tail -n 1)
[ -n "$newest" ] || flunk "objdump -T names no C library version"
highest=$(printf '%s\n%s\n' "$newest" "$KIV_RELEASE_GLIBC_FLOOR" | sort -V | tail -n 1)
expect_eq "newest C library version needed (at most the floor)" "$KIV_RELEASE_GLIBC_FLOOR" "$highest"
case_end

case_begin runs_where_only_the_c_library_is
# The image: the release binary and the files of the host's libc6 package, nothing else.
mkdir -p ctx/rootfs
cp "$KIV_RELEASE_INSTALLER" ctx/rootfs/kiv-installer
# The package lists parents first; a merged /usr's directory links (/lib -> usr/lib) are copied
# as links, so the files below them land where they do on the host.
dpkg -L libc6 | while read -r f; do
  dest=ctx/rootfs$f
  if [ -L "$f" ] && [ -d "$f" ]; then
    [ -L "$dest" ] || { mkdir -p "${dest%/*}/$(readlink "$f")" && cp -P "$f" "$dest"; }
  elif [ -L "$f" ]; then
    mkdir -p "${dest%/*}" && cp -P "$f" "$dest"
  elif [ -d "$f" ]; then
    mkdir -p "$dest"
  elif [ -f "$f" ]; then
    mkdir -p "${dest%/*}" && cp -p "$f" "$dest"
  fi
done
printf 'FROM scratch\nCOPY rootfs/ /\nENTRYPOINT ["/kiv-installer"]\n' >ctx/Dockerfile
if ! DOCKER_BUILDKIT=0 $DOCKER build -q -t "$IMAGE" ctx >build.log 2>&1; then
  flunk "image build failed: $(cat build.log)"
fi
# The development build on the host, as alike as can be: no saved installation (isolated /opt),
# no engine on PATH, the same host name and variables.
mkdir -p empty-path
export EMPTY=$PWD/empty-path
for args in "--help" "list" "install --help"; do
  name=${args// /_}
  mkdir -p "dev/$name" "release/$name"
  # shellcheck disable=SC2086 # the arguments are split on purpose
  e2e_isolated 'out=$1; shift
    env -i HOME=/root TERM=dumb PATH="$EMPTY" "$KIV_INSTALLER" "$@" >"$out/stdout" 2>"$out/stderr"
    echo $? >"$out/rc"' "$PWD/dev/$name" $args
  # shellcheck disable=SC2086
  $DOCKER run --rm --hostname "$(hostname)" -e TERM=dumb "$IMAGE" $args \
    >"release/$name/stdout" 2>"release/$name/stderr"
  echo $? >"release/$name/rc"
  for stream in rc stdout stderr; do
    if ! diff -u "dev/$name/$stream" "release/$name/$stream" >"$name.$stream.diff"; then
      flunk "$args: $stream differs from the development build: $(head -n 20 "$name.$stream.diff")"
    fi
  done
  [ -s "release/$name/stdout" ] || flunk "$args: the release binary printed nothing"
done
expect_eq "list exit status" 0 "$(cat release/list/rc)"
expect_contains "list names value paths" "$(cat release/list/stdout)" "global.caDirectory"
$DOCKER rmi -f "$IMAGE" >/dev/null 2>&1
case_end

finish
