#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, sandbox and end-to-end).
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
build=${KIV_BUILD_DIR:-build}
# The tests that hold the host (the sandbox's and the end-to-end suites, one after the other)
# take most of the run, so they start as soon as what they run is built; the rest of the build,
# the unit tests, the script checks and the fuzz targets (a clang build, then each target for a
# bounded time) go beside them at a lower priority, which keeps the suites' own pace.
step "building what the suites run"
scripts/build.sh --suites "$@"
step "removing a station the main job or an earlier run left"
# The main command leaves its station running on the sandbox, and a run that never took the
# sandbox down leaves its own; the tests bring up stations with the same container names, so
# those go first.
if command -v docker >/dev/null && docker info >/dev/null 2>&1; then
  (. sandbox/lib.sh && docker_remove_station && podman_remove_station)
fi
step "running the tests"
beside_log=$build/Testing/beside.log
mkdir -p "$build/Testing"
# Two CTest runs at once: a program's tests are listed when CTest starts, so the unit tests need
# a run of their own that starts after their programs are built. Every build of the tree takes
# the build directory's lock, the release build among the suites included.
(
  set +e
  nice -n 10 flock "$build/build.lock" cmake --build "$build" &&
    (cd "$build" && nice -n 10 ctest --output-on-failure -LE 'sandbox|e2e|release' -j2)
) >"$beside_log" 2>&1 &
beside=$!
status=0
# -j2: the release build runs beside the suites (it waits for the lock while the rest is built).
(cd "$build" && ctest --output-on-failure -L 'sandbox|e2e' -j2) || status=1
step "waiting for the build, unit tests and fuzz targets beside the suites"
wait "$beside" || status=1
echo
echo "== the build, unit tests, script checks and fuzz targets beside the suites ($beside_log) =="
cat "$beside_log"
# KIV_SANITIZE=1: also the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the concurrent pulls and probes under ThreadSanitizer, each in a build directory of its own.
if [ "${KIV_SANITIZE:-0}" != 0 ]; then
  scripts/sanitize.sh || status=1
fi
exit $status
