#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, sandbox and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
# The main command leaves its station running on the sandbox; the tests bring up stations of
# their own with the same container names, so that one goes first.
if command -v docker >/dev/null && docker info >/dev/null 2>&1; then
  (. sandbox/lib.sh && docker_remove_station)
fi
cd "${KIV_BUILD_DIR:-build}"
ctest --output-on-failure
