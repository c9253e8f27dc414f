# shellcheck shell=bash
# The suite's time limit (source, do not run; sandbox_helpers.sh does). CTest kills a suite that
# outlives its TIMEOUT, and with it every trace of where it hung and the suite's own clean-up of
# the host. So the suite keeps a watchdog of its own, KIV_E2E_TIME_LIMIT seconds long (CTest
# sets it a little below the TIMEOUT): when it runs out, the watchdog keeps the state in the
# current case's directory (hang/: the engines' listings, the process tree, the installer's
# logs), fails the case, and ends whatever the suite waits for; the suite then ends through its
# usual EXIT trap, which puts the host back. No limit set: no watchdog.

# The case the watchdog keeps the state in (case_begin writes it).
E2E_CURRENT_CASE=$(e2e_work_root)/$E2E_SUITE.case

# Copies the installer logs written since the case began under the root $1 (a process's, for its
# own /tmp in an isolated run) to $2, named after whose they are ($3).
e2e_keep_installer_logs() {
  local log
  find "$1/tmp/" -maxdepth 1 -name 'kiv-installer-*.log' -newer "$E2E_CURRENT_CASE" 2>/dev/null |
    while IFS= read -r log; do
      cp "$log" "$2/$3-${log##*/}" 2>/dev/null
    done
}

# The pids below $1, leaving out $2 and what runs below it (the watchdog's own).
e2e_descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ "$child" != "${2:-}" ] || continue
    echo "$child"
    e2e_descendants "$child" "${2:-}"
  done
}

# Writes what a hang leaves to read into $2/hang: run in the watchdog ($3), with the suite's pid $1.
e2e_keep_hang_state() {
  local suite=$1 dir=$2/hang pids pid podman=""
  mkdir -p "$dir" || return
  pids=$(e2e_descendants "$suite" "$3")
  [ "$(timeout 10 /usr/bin/docker inspect -f '{{.State.Running}}' kiv-sandbox-podman 2>/dev/null)" != true ] ||
    podman=kiv-sandbox-podman
  {
    echo "\$ ps (the suite and what it started)"
    ps --forest -o pid,ppid,stat,etime,wchan:20,args -p "$(echo "$suite" $pids | tr ' ' ,)" 2>&1
    if [ -n "$podman" ]; then
      echo "\$ docker top $podman (the sandbox's Podman and what it runs)"
      timeout 20 /usr/bin/docker top "$podman" -o pid,ppid,stat,etime,args 2>&1
    fi
  } >"$dir/processes.txt"
  {
    echo "\$ docker ps -a"
    timeout 20 /usr/bin/docker ps -a 2>&1
    if [ -n "$podman" ]; then
      echo "\$ podman ps -a --pod"
      timeout 20 /usr/bin/docker exec "$podman" podman ps -a --pod 2>&1
      echo "\$ podman pod ps"
      timeout 20 /usr/bin/docker exec "$podman" podman pod ps 2>&1
    fi
  } >"$dir/engines.txt"
  e2e_keep_installer_logs "" "$dir" host
  for pid in $pids; do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      kiv-installer*) e2e_keep_installer_logs "/proc/$pid/root" "$dir" "pid$pid" ;;
    esac
  done
  tail -n 200 /var/log/kiv-installer.log >"$dir/var-log-kiv-installer.log" 2>/dev/null || true
}

# Runs in the background for the whole suite; polls its suite so that it never outlives it.
e2e_watchdog() {
  local suite=$1 limit=$2 me=$BASHPID deadline case_dir pids pid
  deadline=$((SECONDS + limit))
  while kill -0 "$suite" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      case_dir=$(cat "$E2E_CURRENT_CASE" 2>/dev/null)
      [ -n "$case_dir" ] || case_dir=$(e2e_work_root)/$E2E_SUITE/no-case
      e2e_keep_hang_state "$suite" "$case_dir" "$me"
      echo "  FAIL [${case_dir##*/}] the suite ran out of its time limit ($limit s); what ran then is in $case_dir/hang" \
        >>"$E2E_FLUNKED"
      # What the suite waits for: TERM first, so that an installer can still end its run, then
      # KILL for what is left of those (not what the suite's clean-up started meanwhile). Listed
      # before the suite hears of it: a suite in `wait` ends at once and leaves its children.
      pids=$(e2e_descendants "$suite" "$me")
      kill -USR1 "$suite" 2>/dev/null
      # shellcheck disable=SC2086 # one argument per pid
      [ -z "$pids" ] || kill -TERM $pids 2>/dev/null
      sleep 5
      for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null
      done
      return
    fi
    sleep 2
  done
}

# The suite's side: the case that ran out fails with its state kept, and the suite ends (its EXIT
# trap, the host's restore among them, still runs).
# shellcheck disable=SC2034 # the case's and the suite's verdicts, read by finish
e2e_out_of_time() {
  trap - USR1
  cd / || true
  e2e_collect_flunks
  CASE_FAILED=1
  E2E_FAILED=1
  echo "FAILED $CASE_NAME (state kept in $CASE_DIR)"
  finish
}

if [ -n "${KIV_E2E_TIME_LIMIT:-}" ]; then
  trap e2e_out_of_time USR1
  # Its own descriptors: CTest waits for every holder of the suite's output to close it.
  e2e_watchdog "$E2E_SHELL" "$KIV_E2E_TIME_LIMIT" </dev/null >/dev/null 2>&1 &
fi
