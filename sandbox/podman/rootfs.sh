#!/usr/bin/env bash
# The Debian 13 root file system of the sandbox's Podman (Podman 5 needs Debian 13's libc), made
# with debootstrap from the host's Debian mirror. Built once per machine: a stamp of the package
# list says whether the one in place will do.
#   rootfs.sh MIRROR   builds it unless the one in place is current (scripts/setup.sh runs this)
# Sourced by the Podman service for podman_rootfs_current and the paths.

. "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/lib.sh"

PODMAN_ROOTFS=$SANDBOX_VAR/podman-rootfs
PODMAN_ROOTFS_STAMP=$PODMAN_ROOTFS/.kiv-sandbox-stamp
# runc: crun refuses the hybrid cgroups v1 of these machines. nftables, iptables: netavark's
# firewall. catatonit: the container's init and Podman's for "init: true".
PODMAN_ROOTFS_PACKAGES=(
  podman podman-compose runc conmon netavark aardvark-dns catatonit iptables nftables
  ca-certificates util-linux
)

podman_rootfs_stamp() {
  printf '%s\n' trixie minbase "${PODMAN_ROOTFS_PACKAGES[@]}" | sha256sum | cut -c1-16
}

podman_rootfs_current() {
  [ "$(cat "$PODMAN_ROOTFS_STAMP" 2>/dev/null)" = "$(podman_rootfs_stamp)" ]
}

podman_rootfs_build() {
  local mirror=$1 new=$PODMAN_ROOTFS.new started=$SECONDS
  command -v debootstrap >/dev/null || fail "debootstrap is not installed: run scripts/setup.sh"
  say "building the Debian 13 root file system of Podman (once per machine)"
  rm -rf "$new"
  mkdir -p "$new"
  local packages
  packages=$(IFS=,; echo "${PODMAN_ROOTFS_PACKAGES[*]}")
  if ! debootstrap --variant=minbase --include="$packages" trixie "$new" "$mirror" \
    >"$SANDBOX_VAR/podman-rootfs.log" 2>&1; then
    tail -n 20 "$SANDBOX_VAR/podman-rootfs.log" >&2
    fail "debootstrap failed (log in $SANDBOX_VAR/podman-rootfs.log)"
  fi
  # Downloaded packages and lists are of no use in the image.
  rm -rf "$new"/var/cache/apt/archives/*.deb "$new"/var/lib/apt/lists/*
  podman_rootfs_stamp >"$new/.kiv-sandbox-stamp"
  rm -rf "$PODMAN_ROOTFS"
  mv "$new" "$PODMAN_ROOTFS"
  say "Podman root file system built in $((SECONDS - started)) s"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  [ $# = 1 ] || fail "usage: $0 MIRROR"
  mkdir -p "$SANDBOX_VAR"
  podman_rootfs_current || podman_rootfs_build "$1"
fi
