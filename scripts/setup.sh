#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the sandbox need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format ccache
  libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # tools the tests run against generated files
  openssl rsyslog logrotate nginx-light systemd util-linux python3 curl ca-certificates
  # sandbox: engines (catatonit: Podman's init for "init: true"), registry, proxy
  docker.io docker-compose docker-registry apache2-utils busybox-static
  podman podman-compose catatonit tinyproxy iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
