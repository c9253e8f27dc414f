#!/usr/bin/env bash
# `kiv-installer sanity` against the sandbox: the host checks with the real engine and the
# station API stand-in, then the station's components with the --set values as typed.
# Each run is isolated (lib/isolation.sh: empty tmpfs over /opt, /var/log and /tmp); the logs it
# wrote are copied into the case's directory.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_SOURCE_DIR:?source directory}"
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"
KIV_INSTALLER=$(e2e_visible_program "$KIV_INSTALLER") || exit 1

# Runs the installer isolated; leaves stdout in $CASE_DIR/out, the logs in $CASE_DIR/logs and
# the exit status in RC.
run_installer() {
  mkdir -p "$CASE_DIR/logs"
  e2e_isolated '
    logs=$1; shift
    "$@"
    rc=$?
    cat /tmp/kiv-installer-*.log /var/log/kiv-installer.log >"$logs/all.log" 2>/dev/null
    exit $rc
  ' "$CASE_DIR/logs" "$KIV_INSTALLER" "$@" >"$CASE_DIR/out" 2>&1
  RC=$?
}

# The console here is a file, as in a CI log or behind `| tee`: no line is drawn over, each
# step's start and end are whole lines.
case_begin passes_on_the_sandbox
run_installer sanity -e docker
expect_eq "exit status" 0 "$RC"
expect_contains "console" "$(cat "$CASE_DIR/out")" "sanity checks passed"
expect_not_contains "log" "$(cat "$CASE_DIR/logs/all.log")" "ERROR"
expect_eq "no carriage return on the console" 0 "$(tr -cd '\r' <"$CASE_DIR/out" | wc -c)"
expect_eq "the step's start and end, each a line" " ➔ running sanity checks| ✓ running sanity checks" \
  "$(grep -E '^ (➔|✓|✘) running sanity checks$' "$CASE_DIR/out" | paste -sd '|')"
case_end

# A value the station cannot take fails the checks with the component's own message.
while IFS='|' read -r name value message; do
  case_begin "refuses_$name"
  run_installer sanity -e docker --set "$value"
  expect_eq "exit status" 1 "$RC"
  out=$(cat "$CASE_DIR/out")
  expect_contains "console" "$out" "sanity checks failed"
  expect_contains "summary line" "$(tail -n 1 "$CASE_DIR/out")" "$message"
  case_end
done <<'CASES'
unknown_path|nosuch.value=1|value nosuch.value cannot be used
no_equals_sign|redis|invalid flag: redis
webdriver_scaling|webdriver.replicas=2|webdriver cannot scale, replicas can only be 0 or 1
ipv6_without_engine_pool|networks.ipv6=true|the engine has no IPv6 address pool for the station network, which enables IPv6 without a subnet: use --set networks.ipv6=false, or add an IPv6 pool to default-address-pools in /etc/docker/daemon.json (docker 27.0 and newer have one)
CASES

case_begin secret_values_stay_out_of_logs
run_installer sanity -e docker --set popstats.token=TOPSECRET-4711
expect_eq "exit status" 0 "$RC"
expect_not_contains "console" "$(cat "$CASE_DIR/out")" "TOPSECRET-4711"
expect_not_contains "log" "$(cat "$CASE_DIR/logs/all.log")" "TOPSECRET-4711"
case_end

case_begin missing_engine
run_installer sanity -e nosuchengine
expect_eq "exit status" 1 "$RC"
expect_contains "console" "$(cat "$CASE_DIR/out")" "sanity checks failed"
case_end

# A host whose / is private, as in a mount namespace made without propagation: without the
# tmpfs over /opt the installation lies on that /.
case_begin refuses_a_private_root_mount
mkdir -p "$CASE_DIR/logs"
e2e_isolated 'umount /opt && "$@"' "$KIV_INSTALLER" sanity -e docker >"$CASE_DIR/out" 2>&1
RC=$?
expect_eq "exit status" 1 "$RC"
expect_contains "console" "$(cat "$CASE_DIR/out")" "sanity checks failed"
expect_eq "summary line" \
  " ✘ the mount / holding /opt/kiv is not shared, so the engine would refuse the station's bind mounts; make it shared with: mount --make-rshared /" \
  "$(tail -n 1 "$CASE_DIR/out")"
case_end

exit "$E2E_FAILED"
