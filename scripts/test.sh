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
# For each test CTest lists as failed: the lines of its output that name a failure (the suites'
# FAIL lines, GoogleTest's), then the end of its output; then CTest's list. A log without that
# list (a build that failed) shows its last lines.
show_failures() {
  local log=$1 name output failed
  failed=$(sed -n '/^The following tests FAILED:/,/^$/p' "$log")
  if [ -z "$failed" ]; then
    tail -n 40 "$log"
    return
  fi
  sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' <<<"$failed" |
    while read -r name; do
      output=$(awk -v name="$name" '
        $0 ~ ("Test +#[0-9]+: " name " ") { on = 1; next }
        on && (/^ *Start +[0-9]+: / || / Test +#[0-9]+: / || /% tests passed/) { on = 0 }
        on' "$log")
      echo "-- $name: its failures, then the end of its output --"
      # A time-out or a crash names no failure of its own.
      grep -E 'FAIL|Failure|[Ee]rror' <<<"$output" | head -n 20 || true
      echo "  ..."
      tail -n 12 <<<"$output"
    done
  echo "$failed"
}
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
suites_log=$build/Testing/suites.log
suites_status=0
# -FS release: the release binary and package were built with the suites' targets, so their
# suites do not wait for release_build, which would wait for the lock of the whole build beside.
# Testing/suites.xml keeps every suite's whole output, the passed ones' too, and with it each
# case's length (`ok  NAME (N s)`): where the minutes went can be read after the run.
(cd "$build" && ctest --output-on-failure -L 'sandbox|e2e' -FS release \
  --output-junit Testing/suites.xml --test-output-size-passed 1048576) 2>&1 |
  tee "$suites_log" || suites_status=1
step "waiting for the build, unit tests and fuzz targets beside the suites"
beside_status=0
wait "$beside" || beside_status=1
# CI and most terminals keep only the end of a long run, so the end says what failed and shows
# each failure's own output; the whole logs stay in the build directory.
echo
echo "== the build, unit tests, script checks and fuzz targets beside the suites ($beside_log) =="
if [ "$beside_status" = 0 ]; then
  tail -n 8 "$beside_log"
else
  status=1
  show_failures "$beside_log"
fi
if [ "$suites_status" != 0 ]; then
  status=1
  echo
  echo "== the sandbox and end-to-end suites ($suites_log) =="
  show_failures "$suites_log"
fi
# KIV_SANITIZE=1: also the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the concurrent pulls and probes under ThreadSanitizer, each in a build directory of its own.
if [ "${KIV_SANITIZE:-0}" != 0 ]; then
  scripts/sanitize.sh || status=1
fi
echo
if [ "$status" = 0 ]; then
  echo "test.sh: every test passed"
else
  echo "test.sh: FAILED (see above)"
fi
exit $status
