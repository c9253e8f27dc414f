#!/usr/bin/env bash
# Installs that fail on the sandbox, each from a real fault outside the program, and what they
# leave behind: files, containers, the saved installation and the control plane's reports. The
# last case shows that a plain rerun after the fault converges to a running station.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin

# A host without any station: no installation directory, nothing in the engine.
fresh_host() {
  station_engine_clean
  rm -rf /opt/kiv
  cp_reset
}

case_begin sanity_failure_creates_nothing
fresh_host
# A tovo build refuses a public station in its sanity checks.
installer install -t "$STATION_TOKEN" -e docker --public
expect_eq "exit status" 1 "$RC"
expect_contains "the refusal" "$(last_line)" "this installer is intended for TOVO installations only"
expect_missing "installation directory" /opt/kiv
expect_eq "no control-plane call" "" "$(cp_requests)"
expect_eq "no station container" 0 "$(station_count)"
case_end

case_begin station_api_refusal_leaves_only_directories
fresh_host
installer install -t no-such-token -e docker
expect_eq "exit status" 1 "$RC"
# The token's form is logged as wrong first (the run goes on, and the station API refuses it).
expect_eq "final line" "✘ invalid token structure" "$(last_line)"
expect_contains "the refusal" "$(cat "$CASE_DIR/log")" \
  "cannot get the installation data: invalid or expired token"
for d in /opt/kiv /opt/kiv/identity /opt/kiv/seleniumProxy /opt/kiv/var/log /opt/kiv/var/www/assets; do
  expect_exists "directory" "$d"
done
expect_missing "saved installation" "$SAVED"
expect_missing "compose file" /opt/kiv/docker-compose.yaml
requests=$(cp_requests)
expect_contains "installation data asked" "$requests" "station GET /v3/stations/get-install"
expect_not_contains "no start report" "$requests" "start-install"
expect_not_contains "no end report" "$requests" "end-install"
expect_eq "no station container" 0 "$(station_count)"
case_end

case_begin identity_failure_saves_silently
fresh_host
# The token entrance refuses a one-time token it does not know.
installer install -t "$STATION_TOKEN" -e docker --synthetics -o no-such-ott
expect_eq "exit status" 1 "$RC"
expect_eq "final line" "✘ cannot request the identity certificate: synthetics API rejected request with code 403" "$(last_line)"
expect_exists "saved installation" "$SAVED"
expect_file_mode "saved installation" "$SAVED" 600
expect_not_contains "no saving line" "$(console)" "saving configuration"
expect_not_contains "no start report" "$(cp_requests)" "start-install"
expect_not_contains "no end report" "$(cp_requests)" "end-install"
expect_missing "compose file" /opt/kiv/docker-compose.yaml
expect_eq "no station container" 0 "$(station_count)"
case_end

case_begin engine_restart_failure_stops_and_reports
fresh_host
# Without a daemon configuration the install must write one and restart the engine, which the
# systemctl shim refuses here.
rm -f /etc/docker/daemon.json
: >"$SANDBOX_RUN/systemctl.log"
KIV_SANDBOX_SYSTEMCTL_FAIL='restart docker' installer install -t "$STATION_TOKEN" -e docker
expect_eq "exit status" 1 "$RC"
expect_contains "restart was asked" "$(cat "$SANDBOX_RUN/systemctl.log")" "restart docker"
expect_contains "reconfiguring line failed" "$(console)" "✘ reconfiguring engine"
expect_not_contains "no pulls" "$(console)" "Pulling images"
expect_not_contains "no saving line" "$(console)" "saving configuration"
expect_exists "saved installation" "$SAVED"
expect_contains "start reported" "$(cp_requests)" "/v3/stations/start-install"
expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
expect_missing "compose file" /opt/kiv/docker-compose.yaml
expect_eq "no station container" 0 "$(station_count)"
# The engine kept running its old configuration, so the files on disk must say the same.
expect_missing "no daemon configuration left behind" /etc/docker/daemon.json
expect_eq "restarted again after putting it back" 2 "$(grep -cx 'restart docker' "$SANDBOX_RUN/systemctl.log")"
expect_ok "engine answers" docker version
case_end

case_begin engine_refusing_new_configuration_gets_the_previous_one
fresh_host
# A host whose docker.service passes --log-driver to dockerd: dockerd refuses a daemon.json that
# sets the same directive, which the switch to syslog adds.
mkdir -p /etc/docker
printf '{\n  "debug": false\n}\n' >/etc/docker/daemon.json
chmod 600 /etc/docker/daemon.json
before=$(cat /etc/docker/daemon.json)
: >"$SANDBOX_RUN/systemctl.log"
KIV_SANDBOX_DOCKERD_FLAGS=--log-driver=json-file installer install -t "$STATION_TOKEN" -e docker
expect_eq "exit status" 1 "$RC"
expect_contains "reconfiguring line failed" "$(console)" "✘ reconfiguring engine"
expect_contains "final line says what failed" "$(last_line)" "dockerd does not answer"
expect_contains "log says the files went back" "$(cat "$CASE_DIR/log")" "/etc/docker/daemon.json put back as it was before this run"
expect_contains "log says the engine is back" "$(cat "$CASE_DIR/log")" "the docker engine runs with its previous configuration"
expect_eq "daemon configuration put back" "$before" "$(cat /etc/docker/daemon.json)"
expect_file_mode "daemon configuration mode kept" /etc/docker/daemon.json 600
expect_eq "restarted twice" 2 "$(grep -cx 'restart docker' "$SANDBOX_RUN/systemctl.log")"
expect_ok "engine answers" docker version
expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
expect_eq "no station container" 0 "$(station_count)"
rm -f /etc/docker/daemon.json
case_end

case_begin rerun_after_failures_converges
cp_reset
installer install -t "$STATION_TOKEN" -e docker
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
expect_contains "success reported" "$(cp_bodies end-install)" '"success":true'
expect_exists "daemon configuration" /etc/docker/daemon.json
expect_ok "engine answers" docker version
installer uninstall
expect_eq "uninstall exit status" 0 "$RC"
case_end

finish
