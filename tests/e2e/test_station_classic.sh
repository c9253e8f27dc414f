#!/usr/bin/env bash
# A classic station's life on the sandbox, as an operator runs it: install, update, stop, start
# and the three ways of uninstalling, checked through the engine, the host's files and what the
# station API stand-in received.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin
station_secrets

case_begin start_and_stop_need_an_installation
rm -f "$SAVED"
for cmd in start stop; do
  installer "$cmd"
  expect_eq "$cmd exit status" 1 "$RC"
  # After the start-up lines every run prints, the one error line is all the flow shows.
  expect_eq "$cmd console" "✘ installation not found, please run either install or update command" \
    "$(console | sed -n '/config loaded/,$p' | sed 1d | grep -v '^[[:space:]]*$' | sed 's/^ *//')"
done
case_end

case_begin install_brings_the_station_up
cp_reset
: >"$SANDBOX_RUN/systemctl.log"
installer install -t "$STATION_TOKEN" -e docker --set ccagent.configuration.maxWorkers=7
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
services=$(station_ps | awk '{print $1}' | sort -u | tr '\n' ' ')
for s in redis api nginx ccagent fpm jmeter5 optunnel resultbroker webdriver tls; do
  expect_contains "services" " $services" " $s "
done
# The station API's agents (tls 2 in the stand-in) reached the replicas.
expect_eq "tls replicas" 2 "$(station_ps | grep -c '^tls ')"
expect_file_mode "saved installation" "$SAVED" 600
expect_eq "saved token" "$STATION_TOKEN" "$(json_get "$SAVED" station.token)"
expect_eq "saved engine" docker "$(json_get "$SAVED" type.engine)"
expect_file_mode "compose file" /opt/kiv/docker-compose.yaml 640
expect_compose_schema "compose file" false
expect_file_mode "env file" /opt/kiv/.env 640
expect_exists "browsers file" /opt/kiv/seleniumProxy/browsers.json
expect_missing "identity directory of a classic station" /opt/kiv/identity
# Docker sends the containers' logs to the host's syslog, where the rsyslog rule picks them up.
expect_eq "engine logs to syslog" syslog "$(json_get /etc/docker/daemon.json log-driver)"
expect_eq "syslog tag is the container's name" "{{.Name}}" \
  "$(json_get /etc/docker/daemon.json log-opts.tag)"
expect_exists "rsyslog rule" /etc/rsyslog.d/kiv_containers.conf
expect_ok "rsyslog rule parses" rsyslogd -N1 -f /etc/rsyslog.d/kiv_containers.conf
for rule in kiv_tovo kiv-installer; do
  expect_exists "logrotate rule $rule" "/etc/logrotate.d/$rule"
  expect_ok "logrotate rule $rule parses" logrotate -d "/etc/logrotate.d/$rule"
done
expect_contains "the installer's own log rotates" "$(logrotate -d /etc/logrotate.d/kiv-installer 2>&1)" \
  "/var/log/kiv-installer.log"
ccagent=$(docker ps -q --filter "label=$STATION_LABEL" --filter label=com.docker.compose.service=ccagent)
ccagent_env=$(docker inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$ccagent")
expect_eq "--set value in the container" KIV_CCAGENT_MAX_WORKERS=7 \
  "$(grep '^KIV_CCAGENT_MAX_WORKERS=' <<<"$ccagent_env")"
requests=$(cp_requests | grep '^station' | awk '{print $3}' | tr '\n' ' ')
expect_contains "station API calls" "$requests" \
  "/v3/stations/get-install /v3/stations/start-install /v3/stations/end-install"
expect_contains "end-install success" "$(cp_bodies end-install)" '"success":true'
# The run's own console: all-out also holds the command lines this suite typed.
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
expect_run_log "run log"
expect_no_secret_in "run log" "$(cat "$CASE_DIR/log")"
case_end

case_begin update_repeats_from_the_saved_state
cp_reset
: >"$SANDBOX_RUN/systemctl.log"
before=$(json_get "$SAVED" station)
installer update
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
expect_eq "saved station unchanged" "$before" "$(json_get "$SAVED" station)"
expect_eq "saved engine" docker "$(json_get "$SAVED" type.engine)"
expect_contains "saved --set value kept" "$(json_get "$SAVED" values)" \
  "ccagent.configuration.maxWorkers=7"
# Nothing in the engine's configuration changed, so the engine was not restarted.
# An update that restarts nothing calls systemctl for nothing: the empty call log is expected.
expect_not_contains --empty-ok "engine not restarted" "$(cat "$SANDBOX_RUN/systemctl.log")" \
  "restart docker"
expect_contains "station API saw the update" "$(cp_requests)" "/v3/stations/end-install"
case_end

case_begin stop_and_start
installer stop
expect_eq "stop exit status" 0 "$RC"
expect_eq "stop last line" "✓ station stopped" "$(last_line)"
expect_eq "nothing runs" 0 "$(running_count)"
installer start
expect_eq "start exit status" 0 "$RC"
expect_eq "start last line" "✓ station started" "$(last_line)"
expect_station_running "containers after start"
case_end

case_begin uninstall_keeps_everything_when_a_volume_cannot_go
# A container outside the station holds one of the station's volumes, so the engine refuses to
# remove it: the uninstall must stop before it removes what a second attempt needs.
volume=$(docker volume ls -q --filter "label=$STATION_LABEL" | head -n 1)
[ -n "$volume" ] || flunk "the station has no volume to hold"
docker run -d --name kiv-e2e-holder -v "$volume:/held" "$REGISTRY/redis:8" >/dev/null
installer uninstall
expect_eq "exit status" 1 "$RC"
expect_contains "warning" "$(console)" "⚠️ could not uninstall all components"
# The run ends by repeating its error: the engine's refusal.
expect_contains "last line" "$(last_line)" "✘ cannot delete volume $volume"
expect_exists "saved installation kept" "$SAVED"
expect_exists "compose file kept" /opt/kiv/docker-compose.yaml
expect_exists "rsyslog rule kept" /etc/rsyslog.d/kiv_containers.conf
expect_contains "volume kept" "$(docker volume ls -q)" "$volume"
docker rm -f kiv-e2e-holder >/dev/null
installer start
expect_eq "station starts again" 0 "$RC"
case_end

case_begin uninstall_removes_all_but_images
cp_reset
installer uninstall
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ uninstallation finished" "$(uninstall_result_line)"
expect_eq "no station container" 0 "$(station_count)"
expect_none "no station volume" docker volume ls -q --filter "label=$STATION_LABEL"
expect_missing "saved installation" "$SAVED"
expect_missing "boot unit" /etc/systemd/system/kiv-tovo.service
expect_missing "rsyslog rule" /etc/rsyslog.d/kiv_containers.conf
expect_missing "logrotate rule" /etc/logrotate.d/kiv_tovo
expect_missing "the installer's own logrotate rule" /etc/logrotate.d/kiv-installer
expect_contains "images kept" "$(docker images --format '{{.Repository}}')" "$REGISTRY/redis"
expect_contains "uninstall reported" "$(cp_requests)" "/v3/stations/uninstall"
case_end

case_begin uninstall_offline_tells_no_one
installer install -t "$STATION_TOKEN" -e docker
expect_eq "install exit status" 0 "$RC"
cp_reset
installer uninstall --offline
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "⚠️ will not report status to the KIV core, please delete the station manually from the UI" "$(last_line)"
expect_eq "no station API call" "" "$(cp_requests | grep '^station')"
expect_eq "no station container" 0 "$(station_count)"
expect_missing "saved installation" "$SAVED"
case_end

case_begin uninstall_purge_removes_images_and_state
installer install -t "$STATION_TOKEN" -e docker
expect_eq "install exit status" 0 "$RC"
installer uninstall --purge
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ uninstallation finished" "$(uninstall_result_line)"
# Untagged images are left out: the sandbox leaves them when it rebuilds its stand-ins.
expect_eq "no image of the registry" "" \
  "$(docker images --format '{{.Repository}}:{{.Tag}}' | grep "^$REGISTRY/" | grep -v ':<none>$')"
expect_missing "saved installation" "$SAVED"
expect_missing "assets" /opt/kiv/var/www/assets
expect_missing "logs" /opt/kiv/var/log
case_end

case_begin install_again_after_purge
# The images come back from the registry with the login.
installer install -t "$STATION_TOKEN" -e docker
expect_eq "exit status" 0 "$RC"
expect_station_running "containers"
installer uninstall --purge
expect_eq "uninstall exit status" 0 "$RC"
case_end

finish
