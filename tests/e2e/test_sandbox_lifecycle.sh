#!/usr/bin/env bash
# needs: sandbox
# Bringing the sandbox up and down is idempotent: a second up changes nothing, down stops every
# daemon the sandbox started and puts back the host paths, a second down is harmless, and down
# leaves the sandbox up while another session uses it. The suite leaves the sandbox up, as the
# test fixture expects.
set -uo pipefail
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"
unset KIV_SANDBOX_KEEP

owned_pids() {
  local f
  for f in "$SANDBOX_RUN"/owned/*; do
    [ -e "$f" ] && pid_of_file "$SANDBOX_RUN/$(basename "$f").pid" && echo
  done
}

# The daemons listed ($2) are some, and each of them runs: an empty list would compare equal to
# another empty one, and a pid of a daemon that died would still be listed.
expect_daemons_alive() {
  local pid
  [ -n "$2" ] || { flunk "$1: the sandbox owns no daemon"; return; }
  for pid in $2; do
    pid_alive "$pid" || flunk "$1: daemon $pid does not run"
  done
}

everything_answers() {
  curl -sf --unix-socket /var/run/docker.sock http://d/_ping >/dev/null &&
    curl -sf --unix-socket /run/podman/podman.sock http://d/_ping >/dev/null &&
    curl -sf -u "$(registry_user):$(registry_password)" "http://$(registry_name)/v2/" >/dev/null &&
    [ -S /dev/log ] && [ -x "$SANDBOX_BIN/systemctl" ] && docker compose version --short >/dev/null &&
    podman version >/dev/null
}

case_begin up_twice_keeps_everything
expect_ok "first up" bash "$SANDBOX_DIR/up.sh"
pids=$(owned_pids | sort | xargs)
expect_daemons_alive "after the first up" "$pids"
expect_ok "second up" bash "$SANDBOX_DIR/up.sh"
expect_eq "daemons after the second up" "$pids" "$(owned_pids | sort | xargs)"
expect_daemons_alive "after the second up" "$pids"
everything_answers || flunk "sandbox does not answer after the second up"
case_end

# A session that still uses the sandbox keeps it up when another session takes it down.
case_begin down_leaves_it_to_other_sessions
sleep 600 &
session=$!
expect_ok "up by another session" env KIV_SANDBOX_SESSION=$session bash "$SANDBOX_DIR/up.sh"
out=$(bash "$SANDBOX_DIR/down.sh" 2>&1) || flunk "down failed: $out"
expect_contains "down while another session holds it" "$out" "$session"
everything_answers || flunk "sandbox does not answer after down by one of two sessions"
kill "$session"
wait "$session" 2>/dev/null
wait_until 10 bash -c "! [ -e $LEASES/$session.pid ]" || flunk "lease of the ended session $session left"
case_end

# Tearing down under test runs of other checkouts on the same machine would break them.
foreign=$(lease_owners | grep -v -x -e "$$" -e "$PPID" | xargs)
if [ -n "$foreign" ]; then
  echo "SKIP down_twice_restores_the_host: sandbox in use by session(s) $foreign"
  finish
fi

case_begin down_twice_restores_the_host
pids=$(owned_pids | xargs)
expect_daemons_alive "before down" "$pids"
markers=(/etc/rsyslog.d/kiv-e2e-marker.conf /etc/docker/kiv-e2e-marker /opt/kiv/kiv-e2e-marker
  /etc/systemd/system/multi-user.target.wants/kiv-e2e-marker.service /var/log/kiv-e2e-marker.log)
for m in "${markers[@]}"; do mkdir -p "$(dirname "$m")" && echo marker >"$m"; done
# --force: the CTest run that started this suite holds the sandbox too.
expect_ok "first down" bash "$SANDBOX_DIR/down.sh" --force
for pid in $pids; do
  pid_alive "$pid" && flunk "process $pid ($(cat /proc/$pid/comm 2>/dev/null)) left after down"
done
for m in "${markers[@]}"; do [ -e "$m" ] && flunk "$m left after down"; done
[ -e "$SANDBOX_RUN" ] && flunk "$SANDBOX_RUN left after down"
# Podman's container and its storage, read from dockerd's own files (dockerd may be stopped too):
# a container left behind would come back with dockerd.
grep -qs '"Name":"/kiv-sandbox-podman"' /var/lib/docker/containers/*/config.v2.json &&
  flunk "Podman container left after down"
[ -e /var/lib/docker/volumes/kiv-sandbox-podman-storage ] && flunk "Podman storage left after down"
[ -e /run/podman/podman.sock ] && flunk "Podman socket left after down"
# The compose plugin is the host's package, not the sandbox's to remove.
expect_ok "docker compose after down" docker compose version --short
expect_ok "second down" bash "$SANDBOX_DIR/down.sh"
case_end

# The first down released every lease, the test run's own too: the run that started this suite
# (its parent) takes it back, so that the sandbox stays its own until its down. Up comes after a
# session that ended without down, too: its daemons were killed and their pid files name
# processes that took those pids since (pids wrap at 32768); up starts the daemons anew and
# leaves those processes alone.
case_begin up_after_down_with_pid_files_of_other_processes
others=()
for _ in 1 2 3 4; do
  sleep 600 &
  others+=($!)
done
mkdir -p /var/run/docker/containerd "$SANDBOX_RUN/owned" "$LEASES"
echo "${others[0]}" >/var/run/docker.pid
echo "${others[1]}" >/var/run/docker/containerd/containerd.pid
echo "${others[2]}" >/run/rsyslogd.pid
# A pid file of the sandbox's own, from before the process now holding that pid was started.
echo "${others[3]} 1" >"$SANDBOX_RUN/registry.pid"
: >"$SANDBOX_RUN/owned/registry"
echo "${others[3]} 1" >"$LEASES/$PPID.pid"
expect_ok "up again" env KIV_SANDBOX_SESSION=$PPID bash "$SANDBOX_DIR/up.sh" --podman
everything_answers || flunk "sandbox does not answer after down and up"
for pid in "${others[@]}"; do
  pid_alive "$pid" || flunk "up killed process $pid, which only held a pid of a stale pid file"
done
expect_eq "dockerd's pid file" "dockerd" "$(cat "/proc/$(tr -dc 0-9 </var/run/docker.pid)/comm")"
kill "${others[@]}"
wait "${others[@]}" 2>/dev/null
case_end

finish
