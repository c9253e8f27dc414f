#!/usr/bin/env bash
# The kiv_station Ansible role and the example playbook, run by Debian's ansible-core against
# this host (connection local): install with the status timer turned on, a second run that
# changes nothing, check mode, a registry that refuses the login, and no secret on any command
# line or in Ansible's output.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/moving_tags.sh"

command -v ansible-playbook >/dev/null || { echo "ansible-playbook missing (scripts/setup.sh --tests)"; exit 1; }

TIMER_UNITS=(/etc/systemd/system/kiv-installer-textfile.service
  /etc/systemd/system/kiv-installer-textfile.timer)
station_suite_begin
# The suite's end puts /etc/systemd/system back; the stand-in systemctl's note that the timer
# was started goes first, while the timer's unit is still there to stop.
trap 'variants_delete; systemctl stop kiv-installer-textfile.timer >/dev/null 2>&1; station_suite_end' EXIT
WORK=$(mktemp -d /var/tmp/kiv-e2e-ansible.XXXXXX)
PLAYBOOK=$KIV_SOURCE_DIR/deploy/ansible/playbook.yml
REG_PASSWORD=$(registry_password)
WRONG_PASSWORD=kiv-wrong-registry-password-4411
HOST_INSTALLER=$WORK/bin/kiv-installer
mkdir -p "$WORK/bin"

# The example playbook's group with this host in it; the installer goes to a path of its own.
# Root needs no become, and this host has no sudo.
cat >"$WORK/inventory.yml" <<EOF
kiv_stations:
  hosts:
    localhost:
      ansible_connection: local
      ansible_python_interpreter: /usr/bin/python3
      ansible_become: false
      kiv_installer_binary: $KIV_INSTALLER
      kiv_installer_path: $HOST_INSTALLER
      kiv_station_engine: docker
      kiv_station_activate: true
      kiv_station_textfile_timer: true
      kiv_station_values:
        - ccagent.configuration.maxWorkers=7
EOF

# The secrets in every form they travel in: the token, the registry password and the wrong one
# (as written, Base64 in a login, the engines' login header).
station_secrets
mapfile -t -O "${#SECRETS[@]}" SECRETS < <(registry_secret_forms "$WRONG_PASSWORD")

# play [ARGS...]: the example playbook with the suite's inventory; output in $CASE_DIR/out (kept
# for the secrets check in $WORK/all-out), exit status in RC, the recap's changed count in
# CHANGED. The controller's environment carries the secrets, as an operator's would. Every
# program the play starts is recorded with its whole command line (traced_run) in
# $WORK/command-lines.
play() {
  (
    export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_LOCAL_TEMP="$WORK/tmp" \
      ANSIBLE_REMOTE_TEMP="$WORK/tmp" ANSIBLE_RETRY_FILES_ENABLED=0 \
      KIV_TOKEN="$STATION_TOKEN" KIV_REGISTRY_PASSWORD="${PLAY_REGISTRY_PASSWORD:-$REG_PASSWORD}"
    traced_run "$CASE_DIR/execve.trace" ansible-playbook -v -i "$WORK/inventory.yml" "$PLAYBOOK" "$@"
    exit "$RC"
  )
  RC=$?
  trace_execs "$CASE_DIR/execve.trace" >>"$WORK/command-lines"
  cat "$CASE_DIR/out" >>"$WORK/all-out"
  CHANGED=$(sed -n 's/^localhost *: .*changed=\([0-9]*\).*/\1/p' "$CASE_DIR/out")
}

station_mode() { curl -sf "$CP_URL/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["modes"].get(sys.argv[1], ""))' "$STATION_TOKEN"; }

case_begin refused_registry_login_fails_the_play
rm -rf /opt/kiv /opt/kiv-nginx
cp_reset
PLAY_REGISTRY_PASSWORD=$WRONG_PASSWORD play
expect_eq "play fails" 2 "$RC"
expect_contains "the installer's final line is the task's message" "$(cat "$CASE_DIR/out")" \
  '"msg": "cannot download image '
expect_contains "the registry's refusal in it" "$(grep '"msg": "cannot download image' "$CASE_DIR/out")" "unauthorized"
expect_eq "failed task" 1 "$(grep -c '^fatal: \[localhost\]' "$CASE_DIR/out")"
expect_contains "the failing task" "$(grep -B2 '^fatal:' "$CASE_DIR/out")" "Install or update the station"
# The failed first installation saved its wrong password; the next case starts afresh.
station_engine_clean
rm -rf /opt/kiv
case_end

case_begin first_run_installs_the_station
cp_reset
play
expect_eq "play succeeds" 0 "$RC"
[ "${CHANGED:-0}" -ge 1 ] || flunk "recap changed: want at least 1, got '${CHANGED:-}'"
expect_station_running "containers"
expect_ok "installer copied" test -x "$HOST_INSTALLER"
expect_eq "installer root's alone" "0:0 700" "$(stat -c '%u:%g %a' "$HOST_INSTALLER")"
expect_contains "value applied" "$(cat /opt/kiv/docker-compose.yaml)" "KIV_CCAGENT_MAX_WORKERS=7"
expect_eq "--activate from the inventory" active "$(station_mode)"
# The assert on the status facts ran and passed: its result line is "ok:", not "skipping:".
expect_contains "status facts passed the check" \
  "$(grep -A1 '^TASK \[.*Check that the station is installed' "$CASE_DIR/out" | tail -n 1)" "ok: [localhost]"
# The status timer the inventory turns on, with units that name where the installer went.
expect_contains "the status service runs the copied installer" \
  "$(cat /etc/systemd/system/kiv-installer-textfile.service 2>&1)" \
  "ExecStart=$HOST_INSTALLER status --textfile /var/lib/prometheus/node-exporter/"
expect_eq "the status timer enabled and started" "enabled active" \
  "$(systemctl is-enabled kiv-installer-textfile.timer) $(systemctl is-active kiv-installer-textfile.timer)"
mkdir -p "$WORK/man/man8"
ln -sf "$KIV_BINARY_DIR/docs/kiv-installer.8" "$WORK/man/man8/kiv-installer.8"
expect_eq "systemd-analyze verify" "" "$(MANPATH=$WORK/man SYSTEMD_LOG_LEVEL=warning \
  systemd-analyze verify "${TIMER_UNITS[@]}" 2>&1)"
case_end

case_begin second_run_changes_nothing
before=$(station_instances)
cp_reset
play
expect_eq "play succeeds" 0 "$RC"
expect_eq "recap changed" 0 "$CHANGED"
expect_same_instances "containers kept running" "$before"
expect_eq "no report to the station API" "" "$(cp_requests | grep -E 'start-install|end-install')"
case_end

case_begin check_mode_with_a_new_value_changes_nothing
before=$(station_instances)
compose_before=$(md5sum /opt/kiv/docker-compose.yaml)
play --check --diff -e '{"kiv_station_values": ["ccagent.configuration.maxWorkers=9"]}'
expect_eq "play succeeds" 0 "$RC"
expect_eq "recap changed" 1 "$CHANGED"
expect_contains "the plan names the compose file" "$(cat "$CASE_DIR/out")" "change file /opt/kiv/docker-compose.yaml"
expect_contains "diff shows the new value" "$(grep '^+' "$CASE_DIR/out")" "KIV_CCAGENT_MAX_WORKERS=9"
expect_contains "diff shows the old value" "$(grep '^-' "$CASE_DIR/out")" "KIV_CCAGENT_MAX_WORKERS=7"
expect_eq "compose file untouched" "$compose_before" "$(md5sum /opt/kiv/docker-compose.yaml)"
expect_same_instances "containers untouched" "$before"
expect_not_contains "value not saved" "$(json_get /opt/kiv/kiv.json values)" "maxWorkers=9"
case_end

case_begin update_whose_station_does_not_come_up_fails_the_host
# A batch of a rollout must stop here: the host fails, and says that its previous station runs.
variant_push rocky9/kiv-pop-api 26.8.1-prod 26.9.0-exits \
  'ENTRYPOINT ["/bin/sh", "-c", "exit 3"]' || flunk "cannot push the image"
before=$(docker ps --filter "label=$STATION_LABEL" --format '{{.Names}} {{.Image}}' | sort)
cp_reset
play -e '{"kiv_station_values": ["ccagent.configuration.maxWorkers=7", "api.image.tag=26.9.0-exits"]}'
expect_eq "play fails" 2 "$RC"
expect_eq "failed task" 1 "$(grep -c '^fatal: \[localhost\]' "$CASE_DIR/out")"
expect_contains "the message says the previous station runs" \
  "$(grep '"msg":' "$CASE_DIR/out")" "the update failed and the previous station runs again"
expect_contains "the result says it was rolled back" "$(cat "$CASE_DIR/out")" '"rolled_back": true'
expect_eq "the previous station runs" "$before" \
  "$(docker ps --filter "label=$STATION_LABEL" --format '{{.Names}} {{.Image}}' | sort)"
case_end

case_begin no_secret_on_a_command_line_or_in_the_output
# The record holds the installer's own runs, so it saw what the role starts.
expect_contains "the installer's runs recorded" "$(cut -f1 "$WORK/command-lines" 2>/dev/null)" \
  "$HOST_INSTALLER"
expect_no_secret_in "command lines" "$(cat "$WORK/command-lines" 2>/dev/null)"
# The --set values travel in a root-only file, so no process listing shows them either.
expect_contains "the values handed over in a file" \
  "$(grep -F "$HOST_INSTALLER" "$WORK/command-lines" 2>/dev/null)" "--set-file"
# The operator's own ansible-playbook -e shows them, as the operator wrote it.
expect_not_contains "no value on a command line the play starts" \
  "$(grep -v -F ansible-playbook "$WORK/command-lines" 2>/dev/null)" "maxWorkers="
expect_no_secret_in "Ansible's output" "$(cat "$WORK/all-out")"
case_end

installer uninstall
rm -rf "$WORK"
finish
