#!/usr/bin/env bash
# Brings the station sandbox up: engines, registry with stand-in images, control-plane stand-ins,
# host tools. Safe to run again: whatever already runs is kept, images are built only once per
# machine.
#   up.sh            Docker, registry, proxy, system log, control-plane stand-ins
#   up.sh --podman   the same and the Podman service (its root file system is set up first)
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/scripts/lib/steps.sh"
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
[ "$(id -u)" = 0 ] || fail "must run as root"
export SANDBOX_PODMAN=0
for arg in "$@"; do
  case "$arg" in
    --podman) SANDBOX_PODMAN=1 ;;
    *) fail "unknown option $arg (up.sh [--podman])" ;;
  esac
done
if [ $SANDBOX_PODMAN = 1 ]; then
  step "setting up the Podman root file system"
  "$SANDBOX_ROOT/scripts/setup.sh" --podman
fi

step "waiting for the sandbox lock"
exec 9>/run/kiv-sandbox.lock
flock 9
step "bringing the services up"
mkdir -p "$SANDBOX_RUN" "$SANDBOX_BIN" "$SANDBOX_LOG" "$SANDBOX_VAR"
echo "$SANDBOX_DIR" >"$SANDBOX_RUN/home"
# The session that runs up.sh (CTest, a shell) holds the sandbox until its down.sh or its end.
lease_take "${KIV_SANDBOX_SESSION:-$PPID}"
snapshot_take
if ! run_services start forward; then
  # The logs go with the next down: a test run's output is the only place they are kept.
  for log in "$SANDBOX_LOG"/*.log; do
    [ -s "$log" ] || continue
    printf '\n--- last lines of %s\n' "$log" >&2
    tail -n 15 "$log" >&2
  done
  fail "bring-up failed (logs in $SANDBOX_LOG)"
fi
: >"$SANDBOX_RUN/ready"
say "ready (source $SANDBOX_DIR/env.sh for the sandbox PATH)"
