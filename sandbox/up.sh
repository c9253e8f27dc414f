#!/usr/bin/env bash
# Brings the station sandbox up: engines, registry with stand-in images, control-plane stand-ins,
# host tools. Safe to run again: whatever already runs is kept, images are built only once per
# machine.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
[ "$(id -u)" = 0 ] || fail "must run as root"

exec 9>/run/kiv-sandbox.lock
flock 9
mkdir -p "$SANDBOX_RUN" "$SANDBOX_BIN" "$SANDBOX_LOG" "$SANDBOX_VAR"
echo "$SANDBOX_DIR" >"$SANDBOX_RUN/home"
# The session that runs up.sh (CTest, a shell) holds the sandbox until its down.sh or its end.
lease_take "${KIV_SANDBOX_SESSION:-$PPID}"
snapshot_take
run_services start forward || fail "bring-up failed (logs in $SANDBOX_LOG)"
: >"$SANDBOX_RUN/ready"
say "ready (source $SANDBOX_DIR/env.sh for the sandbox PATH)"
