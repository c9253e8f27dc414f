#!/usr/bin/env bash
# scripts/test.sh runs the suites and, beside them, the rest of the build, the unit tests and the
# fuzz targets: a failure on either side fails the command, and the run's last lines show what
# failed and its output. Run on a
# copy of the script whose build, CMake, CTest and engine are stand-ins that fail on demand.
set -uo pipefail

: "${KIV_SOURCE_DIR:?source directory}"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tree/scripts/lib" "$WORK/bin"
cp "$KIV_SOURCE_DIR/scripts/test.sh" "$WORK/tree/scripts/"
cp "$KIV_SOURCE_DIR/scripts/lib/steps.sh" "$WORK/tree/scripts/lib/"
printf '#!/bin/sh\nmkdir -p build\n' >"$WORK/tree/scripts/build.sh"
# No engine answers, so no station is removed from the host.
printf '#!/bin/sh\nexit 1\n' >"$WORK/bin/docker"
cat >"$WORK/bin/cmake" <<'EOF'
#!/bin/sh
echo "rest of the build"
exit "${BUILD_RC:-0}"
EOF
# The suites' run selects by -L, the run beside them leaves labels out with -LE. A failing run
# prints what CTest prints: the failed test's own output after its line, then the list.
cat >"$WORK/bin/ctest" <<'EOF'
#!/bin/bash
ctest_run() {
  local test=$1 rc=$2
  echo "      Start 1: ${test}_first"
  echo "1/2 Test #1: ${test}_first .......   Passed    1.00 sec"
  echo "      Start 2: ${test}_second"
  if [ "$rc" = 0 ]; then
    echo "2/2 Test #2: ${test}_second ......   Passed    1.00 sec"
    echo "100% tests passed, 0 tests failed out of 2"
  else
    echo "2/2 Test #2: ${test}_second ......***Failed    1.00 sec"
    # A suite names its failure first; a test that timed out names none, only its end tells.
    if [ "$test" = e2e ]; then
      echo "  FAIL [a case] line 3: the cause in ${test}_second"
      for i in $(seq 1 60); do echo "filler line $i"; done
    else
      for i in $(seq 1 60); do echo "filler line $i"; done
      echo "timed out: the cause in ${test}_second"
    fi
    echo "50% tests passed, 1 tests failed out of 2"
    echo
    echo "The following tests FAILED:"
    echo "	  2 - ${test}_second (Failed)"
    echo "Errors while running CTest"
  fi
  exit "$rc"
}
case " $* " in
  *" -LE "*) echo "tests beside the suites"; ctest_run unit "${BESIDE_RC:-0}" ;;
  *) ctest_run e2e "${SUITES_RC:-0}" ;;
esac
EOF
chmod 0755 "$WORK/tree/scripts/"*.sh "$WORK/bin/"*

FAILED=0
# suites' status | build beside | tests beside | test.sh's exit status
while read -r suites build beside want; do
  name="suites=$suites build=$build beside=$beside"
  PATH=$WORK/bin:$PATH SUITES_RC=$suites BUILD_RC=$build BESIDE_RC=$beside \
    bash "$WORK/tree/scripts/test.sh" >"$WORK/out" 2>&1
  rc=$?
  problems=""
  [ "$rc" = "$want" ] || problems+=" exit status $rc, want $want;"
  # What a reader of the run's last lines (CI keeps only those) sees.
  tail -n 45 "$WORK/out" >"$WORK/end"
  if [ "$want" = 0 ]; then
    [ "$(tail -n 1 "$WORK/end")" = "test.sh: every test passed" ] ||
      problems+=" the last line does not say every test passed;"
  else
    [ "$(tail -n 1 "$WORK/end")" = "test.sh: FAILED (see above)" ] ||
      problems+=" the last line does not say it failed;"
  fi
  for side in suites:e2e beside:unit; do
    rc_var=${side%%:*} test=${side#*:}
    if [ "${!rc_var}" != 0 ]; then
      grep -q "the cause in ${test}_second" "$WORK/end" ||
        problems+=" the failed ${test} test's output is not at the end;"
      grep -q "${test}_second (Failed)" "$WORK/end" ||
        problems+=" the failed ${test} test is not named at the end;"
    fi
  done
  if [ "$build" != 0 ]; then
    grep -q '^rest of the build$' "$WORK/end" || problems+=" the failed build's log is not shown;"
  else
    grep -q '^tests beside the suites$' "$WORK/tree/build/Testing/beside.log" ||
      problems+=" the tests beside never ran;"
  fi
  if [ -n "$problems" ]; then
    echo "FAIL $name:$problems"
    sed 's/^/    /' "$WORK/out"
    FAILED=1
  else
    echo "ok   $name"
  fi
done <<'CASES'
0 0 0 0
8 0 0 1
0 0 8 1
0 1 0 1
8 0 8 1
CASES
exit $FAILED
