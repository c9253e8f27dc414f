#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, sandbox and end-to-end).
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
step "building everything"
scripts/build.sh "$@"
step "removing a station the main job or an earlier run left"
# The main command leaves its station running on the sandbox, and a run that never took the
# sandbox down leaves its own; the tests bring up stations with the same container names, so
# those go first.
if command -v docker >/dev/null && docker info >/dev/null 2>&1; then
  (. sandbox/lib.sh && docker_remove_station && podman_remove_station)
fi
step "running the tests"
status=0
build=${KIV_BUILD_DIR:-build}
# The fuzz runs (a clang build, then each target for a bounded time) keep one core busy each:
# two at a time. Then the rest, two at a time as well: every test that uses the sandbox or the
# host's engine, /opt or /etc holds the resource lock "host" (sandbox and end-to-end tests), so
# those still run one after the other, and the unit tests and script checks run beside them.
(cd "$build" && ctest --output-on-failure -L fuzz -j2) || status=1
(cd "$build" && ctest --output-on-failure -LE fuzz -j2) || status=1
# KIV_SANITIZE=1: also the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the concurrent pulls and probes under ThreadSanitizer, each in a build directory of its own.
if [ "${KIV_SANITIZE:-0}" != 0 ]; then
  scripts/sanitize.sh || status=1
fi
exit $status
