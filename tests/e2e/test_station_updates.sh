#!/usr/bin/env bash
# Updates that keep the station up, and runs that survive an interrupt, on the sandbox's Docker.
# - A signal sent as an operator's terminal, a dropped session or a service manager sends it
#   (to the installer's whole process group) at three stages of an update: the run finishes its
#   step, reports the failed update, leaves whole files and a free lock, exits with 128 + the
#   signal and says in its last line what state the station is in and what to run; that plain
#   `update` then converges.
# - An update whose every service image moved to new content under the same tag: the images come
#   while the old station runs, which a sampler of the running containers shows.
# - The same update with the registry stopped: the old station never stops, its saved
#   installation stays, and `status` passes afterwards.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/moving_tags.sh"

HOLD=$(mktemp -d /var/tmp/kiv-e2e-hold.XXXXXX)

suite_end() {
  registry_resume
  station_engine_clean
  moving_tags_restore || echo "warning: the registry's original images were not all put back"
  rm -rf "$HOLD"
  station_suite_end
}
station_suite_begin
trap suite_end EXIT

# Starts the installer as a terminal starts a foreground job: in a process group of its own
# (BG, its leader) with SIGINT at its default, which a non-interactive shell's background job
# would ignore.
terminal_bg() {
  bg_begin
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp(sys.argv[1], sys.argv[1:])' "$@" >>"$CASE_DIR/bg-out" 2>&1 &
  BG=$!
}
# Waits until the condition holds while the background run lives; false when it ended first.
wait_while_running() {
  local deadline=$((SECONDS + 300))
  until "$@"; do
    kill -0 "$BG" 2>/dev/null || return 1
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
console_shows() { sed 's/\r/\n/g' "$CASE_DIR/bg-out" | grep -qF "$1"; }

# Tools on PATH before the real ones that hold a stage until the signal has landed; each leaves
# the file $HOLD/reached when the installer is inside the stage.
make_holds() {
  mkdir -p "$HOLD/compose-up" "$HOLD/rsyslog"
  cat >"$HOLD/compose-up/docker" <<EOF
#!/bin/sh
# Starts the station and stays, so that the run is inside "starting containers".
if [ "\$1" = compose ] && [ "\$2" = up ]; then
  $(command -v docker) "\$@" &
  touch "$HOLD/reached"
  sleep 600
fi
exec $(command -v docker) "\$@"
EOF
  cat >"$HOLD/rsyslog/systemctl" <<EOF
#!/bin/sh
# The log rules are the last of the file writes: a short wait there keeps the run inside them.
if [ "\$1" = restart ] && [ "\$2" = rsyslog ]; then
  touch "$HOLD/reached"
  sleep 3
fi
exec $(command -v systemctl) "\$@"
EOF
  chmod 0755 "$HOLD/compose-up/docker" "$HOLD/rsyslog/systemctl"
}

lock_free() { flock -n /run/kiv-installer.lock true; }

converges() {
  cp_reset
  installer update
  expect_eq "$1: update exit status" 0 "$RC"
  expect_eq "$1: update last line" "✓ installation finished" "$(last_line)"
  expect_station_running "$1: containers after the update"
}

case_begin install
station_engine_clean
rm -rf /opt/kiv
cp_reset
installer install -t "$STATION_TOKEN" -e docker
expect_eq "install exit status" 0 "$RC"
expect_station_running "installed station"
WANT=$(running_count)
make_holds
case_end

# The station's services, one line per container.
instance_services() { station_instances | cut -d' ' -f1; }

# signal | where the run is held | PATH before the real tools | the engine afterwards | the last line
# The engine afterwards: "same" the containers before, by id and start time (the old station was
# never touched); "services" containers of the same services (compose may have recreated some,
# but an interrupt removes none).
while IFS='|' read -r signal stage hold engine want; do
  case_begin "${signal}_during_${stage// /_}"
  cp_reset
  rm -f "$HOLD/reached"
  saved_before=$(cat "$SAVED")
  instances_before=$(station_instances)
  path=$PATH
  [ -z "$hold" ] || path=$HOLD/$hold:$PATH
  if [ "$stage" = "pulling images" ]; then
    registry_hang
    PATH=$path terminal_bg "$KIV_INSTALLER" update
    wait_while_running console_shows "Pulling images" || flunk "the update never reached the pulls"
  else
    PATH=$path terminal_bg "$KIV_INSTALLER" update
    wait_while_running test -e "$HOLD/reached" || flunk "the update never reached $stage"
  fi
  # The compose tool gets a moment to have started part of the station.
  [ "$stage" != "starting containers" ] || sleep 2
  kill "-$signal" -- "-$BG"
  bg_wait
  registry_resume
  expect_eq "exit status" "$((128 + $(kill -l "$signal")))" "$RC"
  expect_eq "last line" "✘ $want" "$(last_line)"
  expect_contains "the interrupt is on the console" "$(console)" "interrupted by SIG$signal"
  expect_contains "the interrupt is in the log" "$(cat "$CASE_DIR/log")" "interrupted by SIG$signal"
  expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
  expect_files_sound "files after the interrupt"
  lock_free || flunk "the station lock is still held"
  if [ "$engine" = same ]; then
    expect_same_instances "containers still running" "$instances_before"
  else
    services_before=$(cut -d' ' -f1 <<<"$instances_before")
    [ -n "$services_before" ] || flunk "no container listed before"
    expect_eq "containers after the interrupt" "$services_before" "$(instance_services)"
  fi
  if [ "$stage" = "pulling images" ]; then
    # Pulled while the old station ran: nothing of it was touched.
    expect_eq "saved installation unchanged" "$saved_before" "$(cat "$SAVED")"
  else
    # Saved in its error form: silently, never as a finished installation.
    expect_not_contains "no finished save" "$(cat "$CASE_DIR/log")" "✓ saving configuration"
  fi
  converges "after SIG$signal"
  case_end
done <<'CASES'
INT|pulling images||same|interrupted during pulling images: the old station still runs; run `kiv-installer update` to finish
TERM|starting containers|compose-up|services|interrupted during starting containers: the station is partly started; run `kiv-installer update` to finish
HUP|generating compose files|rsyslog|same|interrupted during generating compose files: the old station still runs; run `kiv-installer update` to finish
CASES

case_begin registry_stopped_during_an_update_of_moved_tags
# The case before ended with a fresh update: health checks that still start would fail the status
# below for a reason of their own.
wait_until 120 "$KIV_INSTALLER" status || flunk "the station never became healthy before the update"
mapfile -t refs < <(station_service_refs)
[ "${#refs[@]}" -gt 0 ] || flunk "no service image in the compose file"
moving_tags_push "${refs[@]}" || flunk "cannot move the tags"
instances_before=$(station_instances)
saved_before=$(cat "$SAVED")
cp_reset
registry_service stop
sampler_start "$CASE_DIR/samples"
installer update
sampler_stop
registry_service start
expect_eq "exit status" 1 "$RC"
expect_contains "last line names the cause" "$(last_line)" "cannot download image"
expect_contains "last line says the station runs" "$(last_line)" "the old station still runs"
expect_eq "no sample with fewer containers" "0.00" "$(sampler_gap "$CASE_DIR/samples" "$WANT")"
expect_same_instances "the same containers" "$instances_before"
expect_eq "saved installation unchanged" "$saved_before" "$(cat "$SAVED")"
expect_contains "failure reported" "$(cp_bodies end-install)" '"success":false'
installer status
expect_eq "status exit status" 0 "$RC"
case_end

case_begin update_of_moved_tags_pulls_while_the_station_runs
# The tags moved in the case before; their new content is still only in the registry.
cp_reset
sampler_start "$CASE_DIR/samples"
installer update
sampler_stop
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers after the update"
expect_contains "success reported" "$(cp_bodies end-install)" '"success":true'
# The engine keeps its configuration: the new files are brought up over the running station,
# never stopped as a whole, once every image is present.
expect_not_contains "nothing stopped as a whole" "$(console)" "stopping old containers"
order=$(console | grep -oE 'all images pulled|starting containers' | uniq | tr '\n' ,)
expect_eq "pulled before starting" "all images pulled,starting containers," "$order"
# And the engine's view, sampled: the whole station ran from the start of the pulls until the
# run began to bring the new files up.
read -r sampled short < <(samples_between "$CASE_DIR/samples" "$CASE_DIR/log" "== Pulling images" \
  "➔ starting containers" "$WANT")
[ "${sampled:-0}" -gt 0 ] || flunk "no sample while the images were pulled"
expect_eq "samples with fewer containers during the pulls" 0 "${short:-missing}"
# Every service runs its tag's new content: each container's image is the one pushed.
[ "${#refs[@]}" -gt 0 ] || flunk "no moved tag to look for"
for ref in "${refs[@]}"; do
  digest=$(moving_pushed_digest "$ref") || { flunk "no pushed digest of $ref"; continue; }
  n=0
  for c in $(station_docker_ps -q); do
    [ "$(docker inspect -f '{{.Config.Image}}' "$c")" = "$REGISTRY/$ref" ] || continue
    n=$((n + 1))
    image=$(docker inspect -f '{{.Image}}' "$c")
    expect_contains "$ref: image of ${c:0:12}" \
      "$(docker image inspect -f '{{join .RepoDigests " "}}' "$image")" "$REGISTRY/${ref%:*}@$digest"
  done
  [ "$n" -gt 0 ] || flunk "no container runs $ref"
done
echo "  monitoring gap $(sampler_gap "$CASE_DIR/samples" "$WANT") s (compared in bench/update_gap.sh)"
case_end

finish
