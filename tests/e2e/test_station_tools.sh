#!/usr/bin/env bash
# The operator's tools around one classic station on the sandbox: what install and update would
# write, shown without changing anything.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin
RENDER=$(mktemp -d /var/tmp/kiv-e2e-render.XXXXXX)
STATION_FILES=(docker-compose.yaml .env seleniumProxy/browsers.json)
SET=ccagent.configuration.maxWorkers=7
station_secrets

# What a run may change outside the station's files, as one text to compare before and after.
host_fingerprint() {
  # When each container last started, not its uptime, which moves by itself.
  docker ps -aq | xargs -r docker inspect --format '{{.Id}} {{.State.Status}} {{.State.StartedAt}}' | sort
  docker images -q | sort
  docker volume ls -q | sort
  tar -C / -cf - etc/docker etc/rsyslog.d etc/logrotate.d etc/systemd/system 2>/dev/null | md5sum
  [ ! -e "$SAVED" ] || md5sum "$SAVED"
  cat "$SANDBOX_RUN/systemctl.log" 2>/dev/null
}

# The station API calls that change the control plane's view of the station.
station_reports() { cp_requests | grep '^station' | grep -E 'start-install|end-install|uninstall'; }

# The images the engine itself says it pulled between the times $1 and $2 (seconds since the
# epoch), one per line: an image pulled again unchanged leaves the image list as it was.
engine_pulls() {
  docker events --since "$1" --until "$2" --filter type=image --filter event=pull \
    --format '{{.Actor.ID}}' || flunk "the engine's events cannot be read"
}

# status --plugin: its one line in PLUGIN, the exit status in RC.
status_plugin() {
  "$KIV_INSTALLER" status --plugin >"$CASE_DIR/plugin.out" 2>"$CASE_DIR/plugin.err"
  RC=$?
  PLUGIN=$(cat "$CASE_DIR/plugin.out")
  [ "$(wc -l <"$CASE_DIR/plugin.out")" = 1 ] || flunk "status --plugin printed not one line: $PLUGIN"
}
case_begin render_only_on_a_fresh_host_changes_nothing
rm -rf /opt/kiv /opt/kiv-nginx
cp_reset
before=$(host_fingerprint)
run_start=$(date +%s.%N)
installer install --render-only "$RENDER/fresh" -t "$STATION_TOKEN" -e docker --set "$SET"
run_end=$(date +%s.%N)
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ station files written to $RENDER/fresh" "$(last_line)"
for f in "${STATION_FILES[@]}"; do
  expect_exists "rendered $f" "$RENDER/fresh/$f"
done
expect_file_mode "rendered compose file" "$RENDER/fresh/docker-compose.yaml" 640
expect_file_mode "rendered env file" "$RENDER/fresh/.env" 640
expect_missing "installation directory" /opt/kiv
expect_eq "engine, host files and units untouched" "$before" "$(host_fingerprint)"
expect_eq "no report to the station API" "" "$(station_reports)"
expect_eq "no image pulled" "" "$(engine_pulls "$run_start" "$run_end")"
case_end

case_begin real_install_writes_the_rendered_files
run_start=$(date +%s.%N)
installer install -t "$STATION_TOKEN" -e docker --set "$SET"
run_end=$(date +%s.%N)
expect_eq "exit status" 0 "$RC"
expect_station_running "containers"
# The engine's events tell a pull: the render-only run above showed none.
expect_contains "images pulled" "$(engine_pulls "$run_start" "$run_end")" "$REGISTRY/redis"
for f in "${STATION_FILES[@]}"; do
  expect_ok "$f byte for byte" cmp "$RENDER/fresh/$f" "/opt/kiv/$f"
done
# Redis's health check first judges a minute after its start: a monitoring plugin warns.
status_plugin
expect_eq "plugin status while redis's health check starts" 1 "$RC"
expect_contains "plugin line while redis's health check starts" "$PLUGIN" \
  "KIV STATION WARNING - 1 of $(station_count) station containers not judged by their health check yet | "
case_end

case_begin update_render_only_leaves_the_installed_station
cp_reset
before=$(host_fingerprint)
installer update --render-only "$RENDER/same"
expect_eq "exit status" 0 "$RC"
for f in "${STATION_FILES[@]}"; do
  expect_ok "$f as installed" cmp "$RENDER/same/$f" "/opt/kiv/$f"
done
# A new value shows in the rendered files only: it is neither saved nor applied.
installer update --render-only "$RENDER/changed" --set ccagent.configuration.maxWorkers=9
expect_eq "exit status with a new value" 0 "$RC"
expect_contains "new value rendered" "$(cat "$RENDER/changed/docker-compose.yaml")" \
  "KIV_CCAGENT_MAX_WORKERS=9"
expect_contains "installed value kept" "$(cat /opt/kiv/docker-compose.yaml)" \
  "KIV_CCAGENT_MAX_WORKERS=7"
expect_eq "station, saved installation and engine untouched" "$before" "$(host_fingerprint)"
expect_not_contains "new value not saved" "$(json_get "$SAVED" values)" "maxWorkers=9"
expect_eq "no report to the station API" "" "$(station_reports)"
case_end

# A health check's first probe runs one interval after the container starts (redis's: 60 s);
# until then the engine says "starting" and status rightly calls the station not healthy.
wait_health_settled() {
  local i
  for i in $(seq 120); do
    docker ps -q --filter "label=$STATION_LABEL" --filter health=starting | grep -q . || return 0
    sleep 1
  done
  flunk "health checks still starting after two minutes"
}

# status --json: standard output alone in status.json, the exit status in RC.
status_json() {
  "$KIV_INSTALLER" status --json >"$CASE_DIR/status.json" 2>"$CASE_DIR/status.err"
  RC=$?
}
json_check() {
  python3 - "$CASE_DIR/status.json" "$@" <<'PY' 2>&1
import json, sys
doc = json.load(open(sys.argv[1]))
for check in sys.argv[2:]:
    path, want = check.split("=", 1)
    v = doc
    for k in path.split("."):
        v = v[int(k)] if isinstance(v, list) else v[k]
    got = json.dumps(v) if not isinstance(v, str) else v
    if got != want:
        print(f"{path}: want {want}, got {got}")
PY
}

case_begin status_of_a_running_station
wait_health_settled
status_json
expect_eq "exit status" 0 "$RC"
expect_eq "fields" "" "$(json_check installed=true healthy=true installation.engine=docker \
  installation.kiv=true installation.synthetics=false engine.kind=docker engine.reachable=true)"
expect_eq "one entry per station container" "$(station_count)" \
  "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["containers"]))' "$CASE_DIR/status.json")"
expect_eq "every container running and healthy" "" "$(python3 -c '
import json, sys
for c in json.load(open(sys.argv[1]))["containers"]:
    if (c["state"] != "running" or c["health"] not in ("", "healthy") or not c["component"]
            or not c["image"].startswith(sys.argv[2] + "/")):
        print(c)' "$CASE_DIR/status.json" "$REGISTRY")"
expect_eq "values masked only where secret" "" "$(json_check installation.values.0="$SET")"
expect_eq "the compose file's count" "" "$(json_check expectedContainers="$(station_count)")"
status_plugin
expect_eq "plugin status" 0 "$RC"
expect_eq "plugin line" "KIV STATION OK - $(station_count) station containers running and healthy | containers=$(station_count);;;0 running=$(station_count);;;0 healthy=$(station_count);;;0" \
  "$PLUGIN"
installer status
expect_eq "text exit status" 0 "$RC"
expect_contains "text names the engine" "$(console)" "engine: docker, engine "
expect_no_secret_in "status JSON" "$(cat "$CASE_DIR/status.json")"
expect_no_secret_in "status text" "$(console)"
case_end

# The state for monitoring: a textfile that promtool accepts and Debian's node exporter serves.
textfile_status() {
  mkdir -p "$CASE_DIR/textfile"
  "$KIV_INSTALLER" status --textfile "$CASE_DIR/textfile/kiv.prom" >"$CASE_DIR/textfile.out" 2>&1
  RC=$?
}
EXPORTER_ADDRESS=127.0.0.1:9679
exporter_metrics() {
  prometheus-node-exporter --web.listen-address="$EXPORTER_ADDRESS" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$CASE_DIR/textfile" \
    >"$CASE_DIR/exporter.log" 2>&1 &
  local exporter=$!
  wait_until 30 curl -sf -o /dev/null "http://$EXPORTER_ADDRESS/metrics" ||
    flunk "node exporter does not answer (see $CASE_DIR/exporter.log)"
  curl -sf "http://$EXPORTER_ADDRESS/metrics" >"$CASE_DIR/exporter.metrics"
  kill "$exporter"
  wait "$exporter" 2>/dev/null
}

case_begin status_textfile_for_the_node_exporter
textfile_status
expect_eq "exit status" 0 "$RC"
expect_eq "mode" "644 regular file" "$(stat -c '%a %F' "$CASE_DIR/textfile/kiv.prom" 2>&1)"
expect_ok "promtool accepts it" sh -c "promtool check metrics <'$CASE_DIR/textfile/kiv.prom'"
expect_no_secret_in "textfile" "$(cat "$CASE_DIR/textfile/kiv.prom")"
expect_eq "only the metrics file in the directory" "kiv.prom" "$(ls -A "$CASE_DIR/textfile")"
exporter_metrics
metrics=$(cat "$CASE_DIR/exporter.metrics")
expect_contains "healthy, as the exporter serves it" "$metrics" $'\nkiv_station_healthy 1\n'
expect_contains "containers running" "$metrics" \
  $'\n'"kiv_station_containers_running $(station_count)"$'\n'
expect_eq "a container's series" 1 \
  "$(grep -cE '^kiv_station_container_up\{.*name="kiv-redis"\} 1$' "$CASE_DIR/exporter.metrics")"
expect_contains "the last run" "$metrics" 'kiv_station_last_run_success{command="install"} 1'
expect_contains "the textfile read without error" "$metrics" $'\nnode_textfile_scrape_error 0\n'
case_end

case_begin status_with_one_container_killed
victim=$(docker ps -q --filter "label=$STATION_LABEL" --filter label=com.docker.compose.service=redis | head -n 1)
docker update --restart=no "$victim" >/dev/null
docker kill "$victim" >/dev/null
status_json
expect_eq "exit status" 1 "$RC"
expect_eq "fields" "" "$(json_check installed=true healthy=false)"
expect_contains "the killed container's state" "$(cat "$CASE_DIR/status.json")" '"state": "exited"'
installer status
expect_eq "text exit status" 1 "$RC"
# The killed container is still listed, so the station's count holds it.
expect_contains "text error" "$(console)" \
  "1 of $(station_count) station containers not running or not healthy"
status_plugin
expect_eq "plugin status" 2 "$RC"
expect_contains "plugin line" "$PLUGIN" \
  "KIV STATION CRITICAL - 1 of $(station_count) station containers not running or not healthy | "
textfile_status
expect_eq "textfile exit status" 1 "$RC"
expect_contains "textfile: not healthy" "$(cat "$CASE_DIR/textfile/kiv.prom")" $'\nkiv_station_healthy 0\n'
expect_contains "textfile: the killed container is down" "$(cat "$CASE_DIR/textfile/kiv.prom")" \
  "kiv_station_container_up{name=\"$(docker inspect -f '{{.Name}}' "$victim" | sed 's|^/||')\""
case_end

# Gone from the engine's listing altogether: only the compose file's count tells.
case_begin status_with_one_container_removed
docker rm -f "$victim" >/dev/null
status_json
expect_eq "exit status" 1 "$RC"
expect_eq "fields" "" "$(json_check installed=true healthy=false \
  expectedContainers="$(($(station_count) + 1))")"
expect_not_contains "the removed container is not listed" "$(cat "$CASE_DIR/status.json")" '"state": "exited"'
installer status
expect_eq "text exit status" 1 "$RC"
expect_contains "text error" "$(console)" "1 of $(($(station_count) + 1)) station containers not running or not healthy"
case_end

case_begin status_of_a_stopped_station
installer stop
expect_eq "stop exit status" 0 "$RC"
status_json
expect_eq "exit status" 1 "$RC"
expect_eq "fields" "" "$(json_check installed=true healthy=false containers=[])"
case_end

case_begin status_without_installation
installer uninstall
expect_eq "uninstall exit status" 0 "$RC"
status_json
expect_eq "exit status" 1 "$RC"
expect_eq "fields" "" "$(json_check installed=false healthy=false)"
status_plugin
expect_eq "plugin status" 2 "$RC"
expect_eq "plugin line" "KIV STATION CRITICAL - no station installed" "$PLUGIN"
expect_eq "nothing but the document on stdout" "" "$(python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$CASE_DIR/status.json" 2>&1)"
case_end

rm -rf "$RENDER"
finish
