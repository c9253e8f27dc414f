#!/usr/bin/env bash
# needs: sandbox
# The systemctl shim on the sandbox PATH: unit enable/disable as wants/requires symlinks, real
# restarts of the sandbox daemons, and the switch that makes a chosen call fail.
set -uo pipefail
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

expect_eq "shim first on PATH" "$SANDBOX_BIN/systemctl" "$(command -v systemctl)"

# Unit files in a private directory: enable links the unit into each [Install] target, is-enabled
# follows the links, disable removes them; a unit that does not exist is refused.
case_begin enable_and_disable
export KIV_SANDBOX_UNIT_DIR=$CASE_DIR/units
mkdir -p "$KIV_SANDBOX_UNIT_DIR"
printf '[Unit]\nDescription=t\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target default.target\nRequiredBy=kiv.target\n' \
  >"$KIV_SANDBOX_UNIT_DIR/kiv-tovo.service"
printf '[Service]\nExecStart=/bin/true\n' >"$KIV_SANDBOX_UNIT_DIR/no-install.service"
expect_ok "enable" systemctl enable kiv-tovo.service
for link in multi-user.target.wants default.target.wants kiv.target.requires; do
  expect_eq "link in $link" "$KIV_SANDBOX_UNIT_DIR/kiv-tovo.service" \
    "$(readlink "$KIV_SANDBOX_UNIT_DIR/$link/kiv-tovo.service")"
done
expect_ok "enable again" systemctl enable kiv-tovo.service
expect_eq "is-enabled after enable" "enabled" "$(systemctl is-enabled kiv-tovo.service)"
expect_ok "disable" systemctl disable kiv-tovo
expect_none "links after disable" find "$KIV_SANDBOX_UNIT_DIR" -type l
expect_eq "is-enabled after disable" "disabled" "$(systemctl is-enabled kiv-tovo.service)"
expect_fails "is-enabled exit status after disable" systemctl is-enabled kiv-tovo.service
expect_ok "enable without [Install]" systemctl enable no-install.service
expect_none "links of a unit without [Install]" find "$KIV_SANDBOX_UNIT_DIR" -type l
for verb in enable disable; do
  out=$(systemctl "$verb" missing.service 2>&1) && flunk "$verb of a missing unit succeeded"
  expect_contains "$verb of a missing unit" "$out" "Unit file missing.service does not exist."
done
unset KIV_SANDBOX_UNIT_DIR
case_end

# A unit with a file but no sandbox daemon (a timer): start and stop only record its state, which
# show and is-active report as Ansible's systemd module reads them.
case_begin file_units_start_stop_and_show
export KIV_SANDBOX_UNIT_DIR=$CASE_DIR/units
mkdir -p "$KIV_SANDBOX_UNIT_DIR"
printf '[Timer]\nOnBootSec=1min\n[Install]\nWantedBy=timers.target\n' \
  >"$KIV_SANDBOX_UNIT_DIR/kiv-tovo.timer"
show_state() { systemctl show "$1" | grep -E '^(LoadState|ActiveState|UnitFileState)=' | tr '\n' ' '; }
expect_eq "show before" "LoadState=loaded ActiveState=inactive UnitFileState=disabled " \
  "$(show_state kiv-tovo.timer)"
expect_fails "is-active before the start" systemctl is-active kiv-tovo.timer
expect_ok "enable" systemctl enable kiv-tovo.timer
expect_ok "start" systemctl start kiv-tovo.timer
expect_eq "show after enable and start" "LoadState=loaded ActiveState=active UnitFileState=enabled " \
  "$(show_state kiv-tovo.timer)"
expect_eq "is-active after the start" active "$(systemctl is-active kiv-tovo.timer)"
expect_ok "stop" systemctl stop kiv-tovo.timer
expect_eq "is-active after the stop" inactive "$(systemctl is-active kiv-tovo.timer)"
expect_ok "disable" systemctl disable kiv-tovo.timer
expect_eq "show of a missing unit" "LoadState=not-found ActiveState=inactive UnitFileState=not-found " \
  "$(show_state missing.timer)"
systemctl start missing.timer 2>/dev/null
expect_eq "start of a missing unit" 5 "$?"
unset KIV_SANDBOX_UNIT_DIR
case_end

# restart really replaces the daemon, which answers again afterwards. As under systemd, the new
# daemon is not the caller's child: it has neither the caller's environment nor the filter of a
# tracer that records the caller's execs (the suites run the installer so), which would break its
# own execs once the tracer is gone. Podman's service runs inside its container in any case.
case_begin restart_daemons
docker_up() { curl -sf --unix-socket /var/run/docker.sock http://d/_ping >/dev/null; }
podman_up() { curl -sf --unix-socket /run/podman/podman.sock http://d/_ping >/dev/null; }
rsyslog_up() { [ -S /dev/log ]; }
while read -r unit pidfile probe host_child; do
  before=$(pid_of_file "$pidfile")
  expect_ok "daemon-reload" systemctl daemon-reload
  # The tracer waits for every process it follows: a daemon that is the caller's child would
  # hold it for ever, hence the time limit.
  expect_ok "restart $unit" env KIV_CALLER_MARK=1 timeout -k 5 90 strace -f --seccomp-bpf -q \
    -e trace=execve -o "$CASE_DIR/$unit.trace" systemctl restart "$unit"
  after=$(pid_of_file "$pidfile")
  [ -n "$after" ] && [ "$after" != "$before" ] || flunk "$unit: pid '$before' before, '$after' after restart"
  pid_alive "$after" || flunk "$unit: new pid $after is not running"
  "$probe" || flunk "$unit does not answer after restart"
  [ "$host_child" = yes ] || continue
  environment=$(tr '\0' '\n' <"/proc/$after/environ") || flunk "$unit: environment unreadable"
  expect_contains "$unit: started with an environment" "$environment" "PATH="
  expect_not_contains "$unit: not the caller's environment" "$environment" "KIV_CALLER_MARK="
  expect_eq "$unit: no filter of the caller's tracer" 0 \
    "$(sed -n -E 's/^Seccomp_filters:[[:space:]]*//p' "/proc/$after/status")"
done <<TABLE
docker /var/run/docker.pid docker_up yes
podman $SANDBOX_RUN/podman.pid podman_up no
rsyslog /run/rsyslogd.pid rsyslog_up yes
TABLE
out=$(systemctl restart nosuchunit 2>&1)
expect_eq "restart of an unknown unit: status" "5" "$?"
expect_contains "restart of an unknown unit" "$out" "Unit nosuchunit.service not found."
case_end

# The fault switch, by environment and by file: the matching call fails and does nothing; other
# calls are unaffected. Every call is logged.
case_begin fault_switch
export KIV_SANDBOX_UNIT_DIR=$CASE_DIR/units
mkdir -p "$KIV_SANDBOX_UNIT_DIR"
printf '[Install]\nWantedBy=multi-user.target\n' >"$KIV_SANDBOX_UNIT_DIR/kiv-tovo.service"
rsyslog_pid=$(pid_of_file /run/rsyslogd.pid)
out=$(KIV_SANDBOX_SYSTEMCTL_FAIL='daemon-reload;restart rsys*' systemctl restart rsyslog 2>&1) &&
  flunk "restart rsyslog succeeded despite the switch"
expect_contains "injected failure message" "$out" "injected failure"
expect_eq "rsyslogd untouched" "$rsyslog_pid" "$(pid_of_file /run/rsyslogd.pid)"
expect_fails "daemon-reload switched off" env KIV_SANDBOX_SYSTEMCTL_FAIL='daemon-reload;restart rsys*' systemctl daemon-reload
expect_ok "other call with the switch set" env KIV_SANDBOX_SYSTEMCTL_FAIL='daemon-reload' systemctl enable kiv-tovo.service
printf 'disable kiv-tovo.service\n' >"$SANDBOX_RUN/systemctl-fail"
expect_fails "disable switched off by file" systemctl disable kiv-tovo.service
expect_eq "still enabled" "enabled" "$(systemctl is-enabled kiv-tovo.service)"
rm -f "$SANDBOX_RUN/systemctl-fail"
expect_ok "disable after the switch is gone" systemctl disable kiv-tovo.service
expect_contains "call log" "$(tail -n 3 "$SANDBOX_RUN/systemctl.log")" "disable kiv-tovo.service"
unset KIV_SANDBOX_UNIT_DIR
case_end

finish
