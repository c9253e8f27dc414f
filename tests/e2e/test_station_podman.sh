#!/usr/bin/env bash
# A classic station on the sandbox's Podman (5.4 with podman-compose 1.3): installed, stopped,
# started and uninstalled with -e podman, its containers checked through the Podman API.
# The installer of these cases is the sandbox build (KIV_SANDBOX_INSTALLER), whose only default
# of its own is the podman-compose minimum 1.3; the operator's build refuses that podman-compose.
# The Podman container sees the host's real /opt, so the station lives in the real /opt/kiv,
# which the suite keeps and puts back like the Docker station suites.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_SANDBOX_INSTALLER:?path of the built kiv-installer-sandbox}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/moving_tags.sh"

podman_station_volumes() {
  local json
  json=$(podman_api /volumes/json "filters={\"label\":[\"$STATION_LABEL\"]}") || return 1
  python3 -c 'import json, sys; print(" ".join(v["Name"] for v in json.load(sys.stdin)))' <<<"$json"
}

# shellcheck disable=SC2034 # read by expect_station_running
STATION_PS=podman_station_ps
station_secrets

# A restart of the sandbox's dockerd (another suite may just have made one) restarts the Podman
# container: its service answers again within seconds.
wait_until 60 curl -sf --max-time 2 --unix-socket "$PODMAN_SOCK" http://d/_ping >/dev/null ||
  { echo "the podman service does not answer"; exit 1; }
CONTAINERS_CONF_BEFORE=$(cat /etc/containers/containers.conf 2>/dev/null)
station_suite_begin
podman_station_clean
podman_suite_end() {
  podman_station_clean
  variants_delete
  station_suite_end
  # The service reads containers.conf when it starts: restart it when the file was not put back
  # as it was.
  if [ "$(cat /etc/containers/containers.conf 2>/dev/null)" != "$CONTAINERS_CONF_BEFORE" ]; then
    systemctl restart podman >/dev/null 2>&1 || echo "warning: podman did not restart"
  fi
}
trap podman_suite_end EXIT

case_begin operator_build_refuses_podman_compose_1_3
# The program's default minimums, on the real service: its API and release pass, podman-compose
# 1.3 is refused before anything is touched.
rm -f "$SAVED"
installer sanity -e podman
expect_eq "exit status" 1 "$RC"
expect_eq "last line" "✘ unsupported podman compose version, have 1.3.0, expected 1.5 or newer" \
  "$(last_line)"
expect_contains "api compared" "$(cat "$CASE_DIR/log")" \
  "comparing podman api versions, have 5.4.2, expected 5.2.1 or newer"
run_kiv "$KIV_SANDBOX_INSTALLER" sanity -e podman
expect_eq "sandbox build sanity" 0 "$RC"
expect_eq "sandbox build last line" "✓ sanity checks passed" "$(last_line)"
case_end

case_begin install_brings_the_station_up
cp_reset
: >"$SANDBOX_RUN/systemctl.log"
run_kiv "$KIV_SANDBOX_INSTALLER" install -t "$STATION_TOKEN" -e podman
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
services=$(podman_station_ps | awk '{print $1}' | sort -u | tr '\n' ' ')
for s in redis api nginx ccagent fpm jmeter5 optunnel resultbroker webdriver tls; do
  expect_contains "services" " $services" " $s "
done
# The station API's agents (tls 2 in the stand-in) reached the replicas, named as podman-compose
# names them.
expect_eq "tls replicas" "kiv_tls_1 kiv_tls_2" \
  "$(podman_station_ps | awk '$1 == "tls" {print $2}' | tr '\n' ' ' | sed 's/ $//')"
expect_eq "saved engine" podman "$(json_get "$SAVED" type.engine)"
expect_file_mode "compose file" /opt/kiv/docker-compose.yaml 640
# The engine's configuration: labelling off, what the sandbox set kept.
conf=$(cat /etc/containers/containers.conf)
expect_contains "selinux off" "$conf" "selinux_enabled=false"
expect_contains "labels off" "$conf" "label = false"
expect_contains "limits kept" "$conf" "default_ulimits"
expect_eq "service restarted once" 1 "$(grep -c '^restart podman' "$SANDBOX_RUN/systemctl.log")"
# A boot unit starts the station again after a reboot on Podman.
expect_exists "boot unit" /etc/systemd/system/kiv-tovo.service
expect_contains "end-install success" "$(cp_bodies end-install)" '"success":true'
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
expect_run_log "run log"
expect_no_secret_in "run log" "$(cat "$CASE_DIR/log")"
case_end

case_begin status_reads_the_station_through_the_podman_api
# The first probe of a health check comes one interval after the start (redis's: 60 s); run
# each pending one now, as its timer would.
for id in $(podman ps -q --filter "label=$STATION_LABEL" --filter health=starting); do
  podman healthcheck run "$id" >/dev/null 2>&1
done
"$KIV_SANDBOX_INSTALLER" status --json >"$CASE_DIR/status.json" 2>"$CASE_DIR/status.err"
expect_eq "exit status" 0 "$?"
expect_eq "the station as status reads it" "" "$(python3 - "$CASE_DIR/status.json" \
  "$(podman_station_ps | wc -l)" "$REGISTRY" <<'PY' 2>&1
import json, sys
doc = json.load(open(sys.argv[1]))
want = {"installed": True, "healthy": True}
for k, v in want.items():
    if doc[k] != v:
        print(f"{k}: {doc[k]}")
engine = doc["engine"]
if engine["kind"] != "podman" or not engine["reachable"] or engine["versions"].get("engine") != "5.4.2":
    print(f"engine: {engine}")
if len(doc["containers"]) != int(sys.argv[2]):
    print(f"{len(doc['containers'])} containers, podman lists {sys.argv[2]}")
for c in doc["containers"]:
    if (c["state"] != "running" or c["health"] not in ("", "healthy") or not c["component"]
            or c["name"].startswith("/") or not c["image"].startswith(sys.argv[3] + "/")):
        print(c)
if not any(c["health"] == "healthy" for c in doc["containers"]):
    print("no health check read")
PY
)"
case_end

case_begin stop_and_start
run_kiv "$KIV_SANDBOX_INSTALLER" stop
expect_eq "stop exit status" 0 "$RC"
expect_eq "stop last line" "✓ station stopped" "$(last_line)"
# Stop brings the station down with the compose tool, which may remove the containers: what the
# API still lists has exited, and the API that says so answers (a silent one lists nothing).
expect_eq "the API answers" OK "$(podman_api /_ping)"
expect_eq "every listed container exited" "" "$(podman_station_ps | awk '$3 != "exited"')"
run_kiv "$KIV_SANDBOX_INSTALLER" start
expect_eq "start exit status" 0 "$RC"
expect_eq "start last line" "✓ station started" "$(last_line)"
expect_station_running "containers after start"
case_end

# Which image each station container runs, as "service image-id" lines, sorted.
podman_station_images() {
  local json
  json=$(podman_api /containers/json all=true "filters={\"label\":[\"$STATION_LABEL\"]}") ||
    return 1
  python3 -c '
import json, sys
for c in json.load(sys.stdin):
    print((c.get("Labels") or {}).get("com.docker.compose.service", "-"), c["ImageID"])' <<<"$json" | sort
}

case_begin update_to_an_image_that_exits_puts_the_previous_station_back
variant_push rocky9/kiv-pop-api 26.8.1-prod 26.9.0-exits \
  'ENTRYPOINT ["/bin/sh", "-c", "echo broken start; exit 3"]' || flunk "cannot push the image"
images_before=$(podman_station_images)
saved_before=$(cat "$SAVED")
compose_before=$(cat /opt/kiv/docker-compose.yaml)
cp_reset
run_kiv "$KIV_SANDBOX_INSTALLER" update --set api.image.tag=26.9.0-exits --wait-settle 8
expect_eq "exit status" 1 "$RC"
expect_contains "last line" "$(last_line)" "the update failed and the previous station runs again"
expect_contains "the start shows the cross" "$(console)" "✘ starting containers"
expect_contains "the api container is named" "$(console | grep '^ *✘ kiv')" "api"
expect_contains "the old station started" "$(console)" "✓ starting the previous station"
expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
expect_eq "the previous images run" "$images_before" "$(podman_station_images)"
expect_eq "every listed container runs" "" "$(podman_station_ps | awk '$3 != "running"')"
expect_eq "saved installation back" "$saved_before" "$(cat "$SAVED")"
expect_eq "compose file back" "$compose_before" "$(cat /opt/kiv/docker-compose.yaml)"
case_end

case_begin uninstall_removes_the_station
cp_reset
run_kiv "$KIV_SANDBOX_INSTALLER" uninstall
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ uninstallation finished" "$(uninstall_result_line)"
# The listings below are empty because the API says so, not because it is silent.
expect_eq "the API answers" OK "$(podman_api /_ping)"
expect_eq "no station container" "" "$(podman_station_ps)"
expect_eq "no station volume" "" "$(podman_station_volumes)"
# "network exists" answers 1 for no such network; any other status is an error of its own.
expect_fails --status 1 "no station network" podman network exists kiv-checkpoint
expect_missing "saved installation" "$SAVED"
expect_missing "boot unit" /etc/systemd/system/kiv-tovo.service
expect_contains "images kept" "$(podman_api /images/json | python3 -c '
import json, sys
print(" ".join(t for i in json.load(sys.stdin) for t in (i.get("RepoTags") or [])))')" \
  "$REGISTRY/redis"
expect_contains "uninstall reported" "$(cp_requests)" "/v3/stations/uninstall"
case_end

finish
