#!/usr/bin/env bash
# A run succeeds only when the station it started runs, and a failed update puts the previous
# station back, on the sandbox's Docker.
# - An install passes while Redis's health check, whose first probe is a minute away, still
#   starts.
# - An update of one setting recreates only that service's container: every other one keeps its
#   id and its start time.
# - An update to an image that exits at once, to one that turns unhealthy, and to a moved tag
#   whose new content crashes: the run fails, names the container with its last log lines, tells
#   the station API, and the previous containers run again on the previous image ids, with the
#   previous files and saved installation; status shows the rolled-back run.
# - A first install whose station does not come up leaves its containers for the operator.
# - Ctrl-C while the run watches the station: no restore that nobody asked for.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/moving_tags.sh"

API_REPO=rocky9/kiv-pop-api
API_TAG=26.8.1-prod
export MOVING_LAYER_MIB=1

suite_end() {
  station_engine_clean
  moving_tags_restore || echo "warning: the registry's original images were not all put back"
  variants_delete
  station_suite_end
}
station_suite_begin
trap suite_end EXIT

# Every station container as "name id start-time image-id", sorted by name.
station_identity() {
  local ids
  ids=$(station_docker_ps -aq) || return 1
  [ -n "$ids" ] || return 0
  # shellcheck disable=SC2086 # one id per word
  docker inspect -f '{{.Name}} {{.Id}} {{.State.StartedAt}} {{.Image}}' $ids | sed 's|^/||' | sort
}
# The same without the start times and container ids: which image each container runs.
station_images() { station_identity | awk '{print $1, $4}'; }

# An update that fails because its station does not come up, and the previous one back as it was.
expect_rolled_back() {
  local what=$1 container=$2 fault=$3 images_before=$4 saved_before=$5 compose_before=$6
  expect_eq "$what: exit status" 1 "$RC"
  expect_contains "$what: last line" "$(last_line)" \
    "the update failed and the previous station runs again"
  expect_contains "$what: the start shows the cross" "$(console)" "✘ starting containers"
  expect_contains "$what: the container is named" "$(console)" "✘ $container $fault"
  expect_contains "$what: the old station started" "$(console)" "✓ starting the previous station"
  expect_run_log "$what"
  expect_contains "$what: its last log lines are in the log" "$(cat "$CASE_DIR/log")" \
    "last log lines of $container"
  expect_contains "$what: failure reported" "$(cp_bodies end-install)" '"success":false'
  expect_not_contains "$what: no success reported" "$(cp_bodies end-install)" '"success":true'
  expect_eq "$what: the previous images run" "$images_before" "$(station_images)"
  expect_eq "$what: every container runs" "$(station_count)" "$(running_count)"
  expect_eq "$what: saved installation back" "$saved_before" "$(cat "$SAVED")"
  expect_eq "$what: compose file back" "$compose_before" "$(cat /opt/kiv/docker-compose.yaml)"
  expect_files_sound "$what: files"
  installer status --json
  expect_eq "$what: status records the rollback" "true false" \
    "$(python3 -c 'import json,sys; r=json.load(sys.stdin)["lastRun"]; print(str(r["rolledBack"]).lower(), str(r["success"]).lower())' <"$CASE_DIR/out")"
}

case_begin install_passes_while_health_checks_start
rm -rf /opt/kiv
cp_reset
installer install -t "$STATION_TOKEN" -e docker
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
# Redis probes its health a minute after its start: the run did not wait for it, nor fail on it.
expect_contains "the station came up" "$(console)" "✓ station up: 13 containers running"
expect_contains "redis had not been judged" "$(console)" "not judged yet)"
expect_eq "redis still starting" starting \
  "$(docker inspect -f '{{.State.Health.Status}}' kiv-redis)"
expect_station_running "installed station"
expect_contains "success reported" "$(cp_bodies end-install)" '"success":true'
installer status --json
expect_eq "status records the install" "install true false" \
  "$(python3 -c 'import json,sys; r=json.load(sys.stdin)["lastRun"]; print(r["command"], str(r["success"]).lower(), str(r["rolledBack"]).lower())' <"$CASE_DIR/out")"
case_end

case_begin update_of_one_setting_recreates_only_its_service
before=$(station_identity)
cp_reset
installer update --set ccagent.configuration.maxWorkers=5
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_not_contains "nothing stopped as a whole" "$(console)" "stopping old containers"
after=$(station_identity)
# Every container but ccagent's keeps its id and its start time.
expect_eq "unchanged containers untouched" "$(grep -v '^kiv-ccagent-' <<<"$before")" \
  "$(grep -v '^kiv-ccagent-' <<<"$after")"
old_ccagent=$(grep '^kiv-ccagent-1 ' <<<"$before" | awk '{print $2}')
new_ccagent=$(grep '^kiv-ccagent-1 ' <<<"$after" | awk '{print $2}')
[ -n "$new_ccagent" ] && [ "$old_ccagent" != "$new_ccagent" ] ||
  flunk "ccagent was not recreated ($old_ccagent -> $new_ccagent)"
expect_contains "the setting reached it" \
  "$(docker inspect -f '{{range .Config.Env}}{{println .}}{{end}}' kiv-ccagent-1)" "=5"
case_end

# tag | what the Dockerfile adds | the failing container's fault
while IFS='|' read -r tag extra fault; do
  case_begin "update_to_${tag}_puts_the_previous_station_back"
  variant_push "$API_REPO" "$API_TAG" "$tag" "$extra" || { flunk "cannot push $tag"; case_end; continue; }
  images_before=$(station_images)
  saved_before=$(cat "$SAVED")
  compose_before=$(cat /opt/kiv/docker-compose.yaml)
  cp_reset
  installer update --set "api.image.tag=$tag" --wait-settle 8
  expect_rolled_back "$tag" kiv-api "$fault" "$images_before" "$saved_before" "$compose_before"
  case_end
done <<'CASES'
26.9.0-exits|ENTRYPOINT ["/bin/sh", "-c", "echo broken start; exit 3"]|restart
26.9.0-unhealthy|HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD ["/bin/false"]|unhealthy
CASES

case_begin moved_tag_that_crashes_gets_its_previous_image_back
# The running api's own tag gets new content that crashes: the pull moves the tag, and only the
# image id the station ran before can bring it back.
images_before=$(station_images)
saved_before=$(cat "$SAVED")
compose_before=$(cat /opt/kiv/docker-compose.yaml)
old_id=$(docker image inspect -f '{{.Id}}' "$REGISTRY/$API_REPO:$API_TAG")
MOVING_DOCKERFILE_EXTRA='ENTRYPOINT ["/bin/sh", "-c", "echo broken start; exit 3"]' \
  moving_tags_push "$API_REPO:$API_TAG" || flunk "cannot move the api's tag"
cp_reset
installer update --wait-settle 8
expect_rolled_back "moved tag" kiv-api restart "$images_before" "$saved_before" "$compose_before"
expect_eq "the tag names the previous image again" "$old_id" \
  "$(docker image inspect -f '{{.Id}}' "$REGISTRY/$API_REPO:$API_TAG")"
case_end

case_begin interrupt_while_watching_restores_nothing
cp_reset
bg_begin
python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp(sys.argv[1], sys.argv[1:])' "$KIV_INSTALLER" update --set ccagent.configuration.maxWorkers=6 \
  --wait-settle 600 >>"$CASE_DIR/bg-out" 2>&1 &
BG=$!
deadline=$((SECONDS + 300))
until sed 's/\r/\n/g' "$CASE_DIR/bg-out" | grep -qF "waiting for"; do
  kill -0 "$BG" 2>/dev/null && [ $SECONDS -lt $deadline ] || break
  sleep 0.2
done
sed 's/\r/\n/g' "$CASE_DIR/bg-out" | grep -qF "waiting for" || flunk "the run never watched the station"
kill -INT -- "-$BG"
bg_wait
expect_eq "exit status" 130 "$RC"
expect_eq "last line" "✘ interrupted during waiting for the station: the station is started but not yet checked; run \`kiv-installer update\` to finish" "$(last_line)"
expect_not_contains "nothing restored" "$(console)" "Restoring the previous station"
expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
case_end

case_begin first_install_that_does_not_come_up_is_left_as_it_is
station_engine_clean
rm -rf /opt/kiv
cp_reset
installer install -t "$STATION_TOKEN" -e docker --set api.image.tag=26.9.0-exits --wait-settle 8
expect_eq "exit status" 1 "$RC"
expect_contains "the container is named" "$(console)" "✘ kiv-api restart"
expect_contains "last line" "$(last_line)" "the station did not come up: kiv-api"
expect_not_contains "nothing restored" "$(console)" "Restoring the previous station"
expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
# The operator finds the failed container to look at.
expect_eq "the api container is there" kiv-api "$(docker ps -a --filter name=kiv-api --format '{{.Names}}')"
case_end

finish
