#!/usr/bin/env bash
# Installs hit by real faults from outside the program: the engine, the registry, the station
# API and the synthetics entrances failing, a full disk, the installer killed, two installers at
# once. Each must fail with status 1 and a last line that says what failed, leave every file it
# wrote whole, show no secret, and a plain rerun after the fault is lifted must bring the station
# up.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin
station_secrets sandbox-ott

fresh_host() {
  station_engine_clean
  rm -rf /opt/kiv
  cp_reset
}

# The files an install wrote, one path per line: its directories but the station's logs.
installed_files() { find "${WRITTEN_DIRS[@]}" -maxdepth 2 -type f ! -name '.*.??????' 2>/dev/null | sort; }

# Every file listed in $2 (installed_files before a fault) still exists: a file deleted is not
# a whole one.
expect_files_kept() {
  local f
  expect_contains "$1: the list is of an installation" "$2" "$SAVED"
  while read -r f; do
    [ -e "$f" ] || flunk "$1: $f is gone"
  done <<<"$2"
}

expect_no_secret() {
  local s text
  text=$(cat "$CASE_DIR/out" "$CASE_DIR/log" 2>/dev/null)
  for s in "${SECRETS[@]}"; do
    expect_not_contains "$1" "$text" "$s"
  done
}

# The common outcome of a faulted run; $1 is what its last line must say.
expect_fault() {
  expect_eq "exit status" 1 "$RC"
  expect_contains "last line says what failed" "$(last_line)" "$1"
  expect_files_sound "files after the fault"
  expect_no_secret "no secret in the output"
}

converge() {
  cp_reset
  installer install -t "$STATION_TOKEN" -e docker "$@"
  expect_eq "rerun exit status" 0 "$RC"
  expect_eq "rerun last line" "✓ installation finished" "$(last_line)"
  expect_station_running "rerun containers"
  expect_compose_services_running "rerun services"
  expect_files_sound "files after the rerun"
}

# Runs the installer in the background like `installer`; BG is its pid, bg_wait sets RC.
installer_bg() {
  bg_begin
  "$@" >>"$CASE_DIR/bg-out" 2>&1 &
  BG=$!
}
# Waits until the background run's console shows the text; false when it ended first.
wait_for_console() {
  local deadline=$((SECONDS + 180))
  until sed 's/\r/\n/g' "$CASE_DIR/bg-out" | grep -qF "$1"; do
    kill -0 "$BG" 2>/dev/null || return 1
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

case_begin engine_stopped_before_install
fresh_host
systemctl stop docker
installer install -t "$STATION_TOKEN" -e docker
systemctl start docker
expect_fault "cannot connect to the docker API and read the version: cannot connect to the docker daemon at unix:///var/run/docker.sock"
expect_missing "no saved installation" "$SAVED"
expect_eq "no control-plane call" "" "$(cp_requests)"
converge
case_end

case_begin station_api_faults_leave_the_running_station_alone
# The rerun before this case left a station to leave alone.
expect_exists "a saved installation" "$SAVED"
ps_before=$(station_instances)
[ -n "$ps_before" ] || flunk "no station container to leave alone"
saved_before=$(cat "$SAVED")
# The station API is asked for the latest version first; its failure ends the sanity checks.
# The requests give up after 5 s instead of the built-in 30, so the delay row waits less.
# fault -> what the detailed log says of it
while IFS='|' read -r fault want; do
  cp_reset
  cp_set "{\"faults\": {\"station\": $fault}}"
  KIV_REQUEST_TIMEOUT=5s installer install -t "$STATION_TOKEN" -e docker
  expect_fault "cannot verify the installer version"
  expect_contains "log has the cause ($fault)" "$(cat "$CASE_DIR/log")" "$want"
  expect_eq "saved installation unchanged ($fault)" "$saved_before" "$(cat "$SAVED")"
  expect_same_instances "station untouched ($fault)" "$ps_before"
done <<'FAULTS'
{"status": 403}|cannot read the latest version: invalid or expired token
{"status": 404}|cannot read the latest version: invalid or expired token
{"status": 500}|request to KIV API failed with status: 500
{"redirect": true}|request to KIV API failed with status: 302
{"delay": 15}|request to KIV API timed out
FAULTS
cp_reset
case_end

case_begin registry_down_then_wrong_login
for fault in down login; do
  if [ "$fault" = down ]; then
    registry_service stop
    installer install -t "$STATION_TOKEN" -e docker
    registry_service start
    expect_fault "connection refused"
  else
    KIV_REGISTRY_PASSWORD=not-the-password installer install -t "$STATION_TOKEN" -e docker
    expect_fault "unauthorized"
  fi
  expect_contains "failure reported ($fault)" "$(cp_bodies end-install)" '"success":false'
  cp_reset
done
converge
case_end

case_begin engine_stopped_during_pulls
registry_hang
installer_bg "$KIV_INSTALLER" install -t "$STATION_TOKEN" -e docker
wait_for_console "Pulling images" || flunk "the installer never reached the pulls"
systemctl stop docker
registry_resume
bg_wait
systemctl start docker
expect_fault "cannot download image"
converge
case_end

case_begin killed_during_pulls_then_a_second_run_is_refused
files_before=$(installed_files)
registry_hang
installer_bg "$KIV_INSTALLER" install -t "$STATION_TOKEN" -e docker
wait_for_console "Pulling images" || flunk "the installer never reached the pulls"
kill -KILL "$BG"
registry_resume
bg_wait
expect_eq "killed" 137 "$RC"
expect_files_sound "files after the kill"
expect_files_kept "files after the kill" "$files_before"
# The rerun after the kill, and while it hangs in its pulls a second installer that must wait.
cp_reset
registry_hang
installer_bg "$KIV_INSTALLER" install -t "$STATION_TOKEN" -e docker
wait_for_console "Pulling images" || flunk "the rerun never reached the pulls"
first=$BG
requests_before=$(cp_requests)
expect_contains "the first run asked for the installation" "$requests_before" "get-install"
installer install -t "$STATION_TOKEN" -e docker
# Read before the first run goes on past its pulls.
requests_after=$(cp_requests)
registry_resume
expect_fault "another kiv-installer run (pid $first) is changing the station"
expect_eq "the second run asked the station API nothing" "$requests_before" "$requests_after"
BG=$first
bg_wait
expect_eq "rerun exit status" 0 "$RC"
expect_eq "rerun last line" "✓ installation finished" "$(last_line)"
expect_station_running "rerun containers"
expect_files_sound "files after the rerun"
case_end

case_begin killed_during_file_writes
files_before=$(installed_files)
# Every rename of the run is held back for two seconds, so the kill lands while a written file
# waits to replace the one in place.
installer_bg strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
  -e inject=rename,renameat,renameat2:delay_enter=2000000 \
  "$KIV_INSTALLER" install -t "$STATION_TOKEN" -e docker
wait_for_console "generating compose files" || flunk "the installer never reached the writes"
pkill -KILL -f "^$KIV_INSTALLER install"
bg_wait
expect_eq "killed" 137 "$RC"
# The write that was cut off left its temporary file, and only that: the files in use are whole.
left=$(temporaries)
TEMPORARIES_OK=1 expect_files_sound "files after the kill"
expect_files_kept "files after the kill" "$files_before"
[ -n "$left" ] || flunk "the kill did not land inside a write: no temporary file"
# The rerun's writes take it away.
converge
case_end

case_begin full_installation_filesystem
fresh_host
mkdir -p /opt/kiv
mount -t tmpfs -o size=12k,mode=0755 kiv-full /opt/kiv
installer install -t "$STATION_TOKEN" -e docker
expect_fault "No space left on device"
station_engine_clean
umount /opt/kiv
converge
case_end

case_begin synthetics_entrance_refusing
cp_reset
cp_set '{"faults": {"token": {"reset": true}}}'
# 12 s instead of the built-in 30 s per call still leaves room for the backoff's first tries
# (after 1 s, then 2 s more).
KIV_SYNTHETICS_REQUEST_TIMEOUT=12s installer install -t "$STATION_TOKEN" -e docker --synthetics \
  -o sandbox-ott
want="cannot request the identity certificate: request to synthetics API timed out: "
expect_fault "$want"
# The tries go on until the request's deadline, so the line ends with what the last one met:
# the deadline inside the try, or the dropped connection when it came during a pause.
tail='(Connection|Operation) timed out after [0-9]+ milliseconds( with 0 bytes received)?'
tail+='|Empty reply from server|Recv failure: Connection reset by peer'
tail+='|OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0'
line=$(last_line)
[[ $line =~ ^"✘ $want"($tail)$ ]] || flunk "the whole last line: got '$line'"
attempts=$(cp_requests | grep -c '^token ')
[ "$attempts" -ge 3 ] || flunk "the one-time token exchange was tried $attempts times, want at least 3"
converge --synthetics -o sandbox-ott
installer uninstall
expect_eq "uninstall exit status" 0 "$RC"
case_end

finish
