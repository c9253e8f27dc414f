#!/usr/bin/env bash
# Takes the station sandbox down: stops what up started, removes the station's leftovers and puts
# back the host paths that up and the tests changed. Safe to run again, or without a prior up.
# KIV_SANDBOX_KEEP=1 leaves everything running (for several test runs against one sandbox).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
[ "$(id -u)" = 0 ] || fail "must run as root"
if [ "${KIV_SANDBOX_KEEP:-}" = 1 ]; then
  say "kept up (KIV_SANDBOX_KEEP=1)"
  exit 0
fi

exec 9>/run/kiv-sandbox.lock
flock 9
status=0
rm -f "$SANDBOX_RUN/ready"
run_services stop reverse || status=1
snapshot_restore || status=1
rm -rf "$SANDBOX_RUN"
say "down"
exit $status
