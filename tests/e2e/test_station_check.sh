#!/usr/bin/env bash
# What install and update would change, asked of one classic station on the sandbox: the exit
# status (0 nothing, 2 something, 1 error), the lines and the JSON document, and that asking
# changes nothing.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin
station_secrets

# What a run may change, as one text to compare before and after: containers with their start
# times, images with their tags, volumes, the host's engine, unit and log files, the station's
# files and the engine's restarts.
host_fingerprint() {
  docker ps -aq | xargs -r docker inspect --format '{{.Id}} {{.State.Status}} {{.State.StartedAt}}' | sort
  docker images --format '{{.Repository}}:{{.Tag}} {{.ID}}' | sort
  docker volume ls -q | sort
  tar -C / -cf - etc/docker etc/rsyslog.d etc/logrotate.d etc/systemd/system 2>/dev/null | md5sum
  [ ! -e /opt/kiv ] || tar -C / -cf - opt/kiv 2>/dev/null | md5sum
  cat "$SANDBOX_RUN/systemctl.log" 2>/dev/null
}
station_reports() { cp_requests | grep '^station' | grep -E 'start-install|end-install|uninstall'; }

# check ARGS...: `update --check` (or install with -i first) with standard output in
# $CASE_DIR/out, standard error in $CASE_DIR/err, the lines it added to the shared log (a check
# writes no log of its own, and only warnings and errors there) in $CASE_DIR/log and the exit
# status in RC. With CHECK_TRACE set, the run's directory calls are traced into that file.
SHARED_LOG=/var/log/kiv-installer.log
check() {
  local cmd=update before size trace=()
  if [ "${1:-}" = -i ]; then cmd=install; shift; fi
  [ -z "${CHECK_TRACE:-}" ] || trace=(strace -f -qq -e "trace=mkdir,mkdirat,rmdir,unlinkat" -o "$CHECK_TRACE")
  before=$(ls /tmp/kiv-installer-*.log 2>/dev/null)
  size=$(stat -c %s "$SHARED_LOG" 2>/dev/null || echo 0)
  "${trace[@]}" "$KIV_INSTALLER" "$cmd" --check "$@" >"$CASE_DIR/out" 2>"$CASE_DIR/err"
  RC=$?
  tail -c +$((size + 1)) "$SHARED_LOG" >"$CASE_DIR/log" 2>/dev/null
  expect_eq "no log file of the check's own" "$before" "$(ls /tmp/kiv-installer-*.log 2>/dev/null)"
  expect_eq "only warnings and errors in the shared log" "" "$(cut -f2 "$CASE_DIR/log" | grep -vxE "WARN|ERROR")"
}
# The "line" of each change in the JSON document on standard output, one per line.
plan_lines() {
  python3 -c '
import json, sys
for c in json.load(open(sys.argv[1]))["changes"]:
    print(c["line"])' "$CASE_DIR/out"
}
plan_member() { python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$CASE_DIR/out" "$1"; }

# Each case: a name, what is done to the host first, the check's arguments, the exit status and
# a line the output must hold ("-" for none). Cases run in order on one station.
case_begin check_on_a_fresh_host_plans_the_whole_install
rm -rf /opt/kiv /opt/kiv-nginx
cp_reset
before=$(host_fingerprint)
CHECK_TRACE=$CASE_DIR/trace check -i -t "$STATION_TOKEN" -e docker --json
expect_eq "exit status" 2 "$RC"
expect_eq "document says changed" true "$(plan_member changed)"
lines=$(plan_lines)
for want in "save installation /opt/kiv/kiv.json: not installed" "create file /opt/kiv/docker-compose.yaml" \
  "create file /opt/kiv/.env" "create file /opt/kiv/seleniumProxy/browsers.json" \
  "start station containers: no station container exists"; do
  expect_contains "plan" "$lines" "$want"
done
expect_eq "engine, files and units untouched" "$before" "$(host_fingerprint)"
expect_missing "installation directory" /opt/kiv
expect_eq "no report to the station API" "" "$(station_reports)"
expect_no_secret_in "the plan" "$(cat "$CASE_DIR/out")"
expect_no_secret_in "the console" "$(cat "$CASE_DIR/err")"
expect_contains "console lines on standard error" "$(cat "$CASE_DIR/err")" " would be made"
# The rendered files went to a private directory of the run's own below root's own base, made
# with mode 0700 and gone afterwards.
private=$(sed -nE 's|.*mkdir(at)?\((AT_FDCWD, )?"(/run/kiv-installer/kiv-installer-check\.[^"]+)", 0700\) = 0$|\3|p' \
  "$CASE_DIR/trace" | head -n 1)
[ -n "$private" ] || flunk "the check made no private directory (trace in $CASE_DIR/trace)"
expect_missing "private directory removed" "$private"
expect_none "no private directory left" find /tmp /run/kiv-installer -maxdepth 1 -name 'kiv-installer-check.*'
case_end

case_begin check_after_the_install_finds_nothing
installer install -t "$STATION_TOKEN" -e docker
expect_eq "install exit status" 0 "$RC"
before=$(host_fingerprint)
check
expect_eq "exit status" 0 "$RC"
expect_not_contains "no change listed" "$(cat "$CASE_DIR/out")" "== Changes =="
expect_contains "verdict" "$(cat "$CASE_DIR/out")" "nothing would change"
# The registry told its digests, and they are the pulled ones (an unknown digest is a warning).
expect_eq "registry asked for every image" "" "$(grep 'registry digest of' "$CASE_DIR/log")"
check --json
expect_eq "JSON exit status" 0 "$RC"
expect_eq "JSON document" '{"changed": false, "changes": []}' "$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))' "$CASE_DIR/out")"
expect_eq "station untouched" "$before" "$(host_fingerprint)"
case_end

# What the host holds is changed behind the installer's back, one thing per row; each row's
# check must name it and exit 2, and a check after putting it back exits 0.
case_begin check_names_each_difference
victim=$(docker ps --filter "label=$STATION_LABEL" --filter label=com.docker.compose.service=redis --format '{{.Names}}' | head -n 1)
redis_image=$(docker inspect --format '{{.Config.Image}}' "$victim")
other_image=$(docker ps --filter "label=$STATION_LABEL" --format '{{.Image}}' | grep -vxF "$redis_image" | head -n 1)
redis_id=$(docker image inspect --format '{{.Id}}' "$redis_image")
while IFS='|' read -r name break_it repair want; do
  eval "$break_it"
  check --json
  expect_eq "$name: exit status" 2 "$RC"
  expect_contains "$name: line" "$(plan_lines)" "$want"
  eval "$repair"
  check
  expect_eq "$name: exit status once repaired" 0 "$RC"
done <<ROWS
env file edited|echo 'EXTRA=1' >>/opt/kiv/.env|sed -i '\$d' /opt/kiv/.env|change file /opt/kiv/.env
browsers file removed|mv /opt/kiv/seleniumProxy/browsers.json $CASE_DIR/b.json|mv $CASE_DIR/b.json /opt/kiv/seleniumProxy/browsers.json|create file /opt/kiv/seleniumProxy/browsers.json
log rules edited|echo '# x' >>/etc/rsyslog.d/kiv_containers.conf|sed -i '\$d' /etc/rsyslog.d/kiv_containers.conf|change log rules /etc/rsyslog.d/kiv_containers.conf
engine configuration edited|cp /etc/docker/daemon.json $CASE_DIR/d.json; python3 -c 'import json; p="/etc/docker/daemon.json"; d=json.load(open(p)); d.pop("log-driver", None); json.dump(d, open(p, "w"))'|cp $CASE_DIR/d.json /etc/docker/daemon.json|rewrite engine docker daemon configuration: log-driver: (none) -> syslog; the engine restarts
image tag moved to another image|docker tag $other_image $redis_image|docker tag $redis_id $redis_image|pull image $redis_image: the registry has sha256:
ROWS
case_end

case_begin check_with_a_new_value_changes_nothing
before=$(host_fingerprint)
check --set ccagent.configuration.maxWorkers=9 --json
expect_eq "exit status" 2 "$RC"
expect_contains "compose file named" "$(plan_lines)" "change file /opt/kiv/docker-compose.yaml"
expect_contains "the new value in the file's text" "$(python3 -c '
import json, sys
for c in json.load(open(sys.argv[1]))["changes"]:
    if c["subject"] == "/opt/kiv/docker-compose.yaml":
        print(c["after"])' "$CASE_DIR/out")" "KIV_CCAGENT_MAX_WORKERS=9"
compose_diff=$(python3 -c '
import json, sys
for c in json.load(open(sys.argv[1]))["changes"]:
    if c["subject"] == "/opt/kiv/docker-compose.yaml":
        print(c["diff"])' "$CASE_DIR/out")
expect_contains "the JSON diff adds the new value" "$(grep -E '^\+ ' <<<"$compose_diff")" "KIV_CCAGENT_MAX_WORKERS=9"
expect_contains "the JSON diff removes the old value" "$(grep -E '^- ' <<<"$compose_diff")" "KIV_CCAGENT_MAX_WORKERS="
check --set ccagent.configuration.maxWorkers=9
expect_eq "text: exit status" 2 "$RC"
expect_contains "text: the changed line below the file's" "$(grep -A 4 '^change file /opt/kiv/docker-compose.yaml$' "$CASE_DIR/out")" "    --- /opt/kiv/docker-compose.yaml"
expect_contains "text: the new value" "$(grep -E '^    \+ ' "$CASE_DIR/out")" "KIV_CCAGENT_MAX_WORKERS=9"
expect_contains "text: the old value" "$(grep -E '^    - ' "$CASE_DIR/out")" "KIV_CCAGENT_MAX_WORKERS="
expect_eq "station, files and saved values untouched" "$before" "$(host_fingerprint)"
expect_not_contains "value not saved" "$(json_get "$SAVED" values)" "maxWorkers=9"
case_end

case_begin check_counts_the_station_state
asked=$(station_count)
docker update --restart=no "$victim" >/dev/null
docker kill "$victim" >/dev/null
check
expect_eq "killed container: exit status" 2 "$RC"
expect_contains "killed container: line" "$(cat "$CASE_DIR/out")" "restart station containers: 1 of $asked containers not running as the compose file asks"
docker rm -f "$victim" >/dev/null
check
expect_eq "removed container: exit status" 2 "$RC"
expect_contains "removed container: line" "$(cat "$CASE_DIR/out")" "restart station containers: 1 of $(($(station_count) + 1)) containers not running as the compose file asks"
# The update the check calls for repairs the station; the next check finds nothing.
installer update
expect_eq "update exit status" 0 "$RC"
check
expect_eq "after the update: exit status" 0 "$RC"
case_end

case_begin check_errors_exit_1
while IFS='|' read -r name args env want; do
  cp_reset
  [ -z "$env" ] || cp_set "$env"
  # shellcheck disable=SC2086 # the row's arguments are words
  check $args
  expect_eq "$name: exit status" 1 "$RC"
  expect_contains "$name: final line" "$(cat "$CASE_DIR/out" "$CASE_DIR/err")" "$want"
done <<'ROWS'
json without check|--check=false --json||--json is only given together with --check
with render-only|--render-only /tmp/kiv-never||--check and --render-only are not given together
station API refuses|--json|{"faults": {"station": {"status": 500}}}|cannot verify the installer version
ROWS
cp_reset
expect_missing "nothing rendered" /tmp/kiv-never
case_end

installer uninstall
finish
