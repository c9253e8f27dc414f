# shellcheck shell=bash
# The process that starts, stops and restarts the sandbox daemons for the systemctl stand-in,
# outside the caller's process tree (sandbox/unit_manager.sh says why).

start() {
  unit_manager_pid >/dev/null && return 0
  rm -rf "$SANDBOX_RUN/units"
  spawn unit-manager bash "$SANDBOX_DIR/unit_manager.sh"
  own unit-manager
  wait_until 10 unit_manager_pid ||
    fail "the unit manager did not start (see $SANDBOX_LOG/unit-manager.log)"
}

stop() {
  owns unit-manager || return 0
  stop_pid "$SANDBOX_RUN/unit-manager.pid" 10
  rm -rf "$SANDBOX_RUN/units"
  disown_service unit-manager
}
