#!/usr/bin/env bash
# Takes the station sandbox down: stops what up started, removes the station's leftovers and puts
# back the host paths that up and the tests changed. Safe to run again, or without a prior up.
# KIV_SANDBOX_KEEP=1 leaves everything running (for several test runs against one sandbox).
# While another session that ran up.sh still holds the sandbox, only this session's hold is
# released; --force tears down regardless.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
[ "$(id -u)" = 0 ] || fail "must run as root"
if [ "${KIV_SANDBOX_KEEP:-}" = 1 ]; then
  say "kept up (KIV_SANDBOX_KEEP=1)"
  exit 0
fi

exec 9>/run/kiv-sandbox.lock
flock 9
lease_release "${KIV_SANDBOX_SESSION:-$PPID}"
if [ "${1:-}" != --force ] && leases_held_by_others; then
  say "left up: still used by session(s) $(lease_owners | xargs)"
  exit 0
fi
if [ "${1:-}" = --force ]; then
  for owner in $(lease_owners); do lease_release "$owner"; done
fi
status=0
rm -f "$SANDBOX_RUN/ready"
run_services stop reverse || status=1
snapshot_restore || status=1
rm -rf "$SANDBOX_RUN"
say "down"
exit $status
