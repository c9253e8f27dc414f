#!/usr/bin/env bash
# scripts/test.sh runs the suites and, beside them, the rest of the build, the unit tests and the
# fuzz targets: a failure on either side fails the command, and the side's log is shown. Run on a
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
# The suites' run selects by -L, the run beside them leaves labels out with -LE.
cat >"$WORK/bin/ctest" <<'EOF'
#!/bin/bash
case " $* " in
  *" -LE "*) echo "tests beside the suites"; exit "${BESIDE_RC:-0}" ;;
  *) echo "suites"; exit "${SUITES_RC:-0}" ;;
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
  grep -q '^rest of the build$' "$WORK/out" || problems+=" the log beside the suites not shown;"
  if [ "$build" = 0 ]; then
    grep -q '^tests beside the suites$' "$WORK/out" || problems+=" the tests beside never ran;"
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
CASES
exit $FAILED
