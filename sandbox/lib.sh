#!/usr/bin/env bash
# Shared helpers of the sandbox scripts: paths, logging, pid handling, waiting, host-path snapshots.
# Sourced by up.sh, down.sh, the service scripts and the shims; never run on its own.

SANDBOX_DIR=${SANDBOX_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
SANDBOX_ROOT=$(cd "$SANDBOX_DIR/.." && pwd)
# Runtime state (pids, logs, shims): gone after down.
SANDBOX_RUN=/run/kiv-sandbox
# Persistent state (registry storage, built-image stamp, host-path snapshot): kept across runs
# so that a second bring-up reuses the images.
SANDBOX_VAR=/var/lib/kiv-sandbox
# shellcheck disable=SC2034 # used by the scripts that source this one
SANDBOX_BIN=$SANDBOX_RUN/bin
SANDBOX_LOG=$SANDBOX_RUN/log
SANDBOX_DEPLOYMENT=${KIV_SANDBOX_DEPLOYMENT:-$SANDBOX_ROOT/deploy/development}
# The 20.10 CLI that matches the engine; the newer CLI in /usr/local/bin wants buildx for builds.
DOCKER=/usr/bin/docker

say() { printf 'sandbox: %s\n' "$*"; }

# Removes what a station left in the Docker engine: its containers and volumes (label
# norvane.kiv.part-of) and the station network; says so when there was a station.
docker_remove_station() {
  local ids
  ids=$($DOCKER ps -aq --filter label=norvane.kiv.part-of 2>/dev/null || true)
  if [ -n "$ids" ]; then
    say "removing the station's containers left in docker"
    $DOCKER rm -f $ids >/dev/null 2>&1 || true
  fi
  ids=$($DOCKER volume ls -q --filter label=norvane.kiv.part-of 2>/dev/null || true)
  [ -z "$ids" ] || $DOCKER volume rm -f $ids >/dev/null 2>&1 || true
  # Engine 20.10 at times keeps the endpoint of a removed container and then refuses to remove
  # the network until it restarts; a forced disconnect of that endpoint releases it.
  local name
  for name in $($DOCKER network inspect --format '{{range .Containers}}{{.Name}} {{end}}' \
    kiv-checkpoint 2>/dev/null); do
    $DOCKER container inspect "$name" >/dev/null 2>&1 ||
      $DOCKER network disconnect -f kiv-checkpoint "$name" >/dev/null 2>&1 || true
  done
  $DOCKER network rm kiv-checkpoint >/dev/null 2>&1 || true
}

# The sandbox's Podman runs in this container of its dockerd (services/50-podman.sh).
PODMAN_CONTAINER=kiv-sandbox-podman
podman_in() { $DOCKER exec -i "$PODMAN_CONTAINER" "$@"; }
podman_container_running() {
  [ "$($DOCKER inspect -f '{{.State.Running}}' "$PODMAN_CONTAINER" 2>/dev/null)" = true ]
}

# Removes what a station left in the sandbox's Podman, when it runs: containers, the pod
# podman-compose made for the project, volumes and the station network. The pod goes too: a
# podman-compose up that hung without creating a container had last reported the project's old
# pod ("cgroup is not set: internal libpod error"), after a restart of the engine's host. A
# station left there by a run that never took the sandbox down (its storage outlives the
# container's restarts) would otherwise meet the next run's stations, which take the same names.
podman_remove_station() {
  podman_container_running || return 0
  local ids
  ids=$(podman_in podman ps -aq --filter label=norvane.kiv.part-of 2>/dev/null || true)
  if [ -n "$ids" ]; then
    say "removing the station's containers left in podman"
    podman_in podman rm -f -t 0 $ids >/dev/null 2>&1 || true
  fi
  podman_in podman pod rm -f -t 0 pod_kiv >/dev/null 2>&1 || true
  ids=$(podman_in podman volume ls -q --filter label=norvane.kiv.part-of 2>/dev/null || true)
  [ -z "$ids" ] || podman_in podman volume rm -f $ids >/dev/null 2>&1 || true
  podman_in podman network rm -f kiv-checkpoint >/dev/null 2>&1 || true
}
fail() { printf 'sandbox: ERROR: %s\n' "$*" >&2; exit 1; }

# Reads a top-level "key: value" of the deployment's kiv.yaml (no nesting needed there).
deployment_value() {
  local key=$1 file=$SANDBOX_DEPLOYMENT/config/kiv.yaml
  [ -r "$file" ] || fail "cannot read $file"
  sed -n -E "s/^${key}:[[:space:]]*(.*[^[:space:]])?[[:space:]]*\$/\\1/p" "$file" | head -n1 |
    sed -E "s/^\"(.*)\"\$/\\1/; s/^'(.*)'\$/\\1/"
}

registry_name() { deployment_value registry; }
registry_user() { deployment_value registryUsername; }
registry_password() { deployment_value registryPassword; }

# Runs a command until it succeeds or the given number of seconds have passed.
wait_until() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# A zombie counts as gone: PID 1 of these machines may not reap orphans at once.
pid_alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null || return 1
  local state
  state=$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}
pid_gone() { ! pid_alive "$1"; }

# The pid of the unit manager (sandbox/unit_manager.sh) while it runs and serves its queue; false
# otherwise.
unit_manager_pid() {
  local pid
  pid=$(pid_of_file "$SANDBOX_RUN/unit-manager.pid")
  pid_alive "$pid" && [ -p "$SANDBOX_RUN/units/queue" ] && echo "$pid"
}

# A process's start time (clock ticks since boot): with its pid it names one process for good.
# Pids wrap at 32768 here, and a session that ends kills the sandbox's daemons without removing
# their pid files: a bare pid read back later may name any process (a test run's own, even).
pid_start() { sed -E 's/^[0-9]+ \(.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

# Writes a pid file that pid_of_file can tell from a stale one: "PID START".
pid_write() {
  local file=$1 pid=$2
  printf '%s %s\n' "$pid" "$(pid_start "$pid")" >"$file"
}

# The pid a pid file names while that process still runs, or nothing. A file of pid_write's must
# match the start time; a bare pid (dockerd's, rsyslogd's own files) must run the command NAME.
pid_of_file() {
  local pid start name=${2:-}
  [ -r "$1" ] || return 0
  read -r pid start _ <"$1" 2>/dev/null || true
  pid=$(printf '%s' "$pid" | tr -dc 0-9)
  [ -n "$pid" ] || return 0
  if [ -n "$start" ]; then
    [ "$(pid_start "$pid")" = "$start" ] || return 0
  elif [ -n "$name" ]; then
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 0
  fi
  printf '%s' "$pid"
}

# Starts a detached daemon: own session, no inherited terminal or pipes (CTest waits for those).
spawn() {
  local name=$1; shift
  mkdir -p "$SANDBOX_LOG"
  (
    # Close every inherited descriptor (lock files, a caller's pipes) so that none is held open.
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
    done
    exec setsid "$@" </dev/null >>"$SANDBOX_LOG/$name.log" 2>&1
  ) &
  pid_write "$SANDBOX_RUN/$name.pid" $!
}

# Stops the process in a pid file: TERM, wait, then KILL. Only ever the recorded pid.
stop_pid() {
  local pidfile=$1 seconds=${2:-30} pid
  pid=$(pid_of_file "$pidfile")
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_until "$seconds" pid_gone "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      wait_until 5 pid_gone "$pid" || true
    fi
  fi
  rm -f "$pidfile"
}

# Leases: every session that brought the sandbox up (a CTest run, a shell) holds a shared lock
# through a small holder process until it takes the sandbox down or ends. down.sh tears down only
# when no other session holds one, so that parallel test runs on one machine do not pull the
# sandbox from under each other.
LEASES=/run/kiv-sandbox-leases
LEASE_LOCK=$LEASES/lock

lease_take() {
  local owner=$1 holder
  mkdir -p "$LEASES"
  holder=$(pid_of_file "$LEASES/$owner.pid")
  pid_alive "$holder" && return 0
  rm -f "$LEASES/$owner.ready"
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
    done
    exec setsid sh -c 'exec 8>>"$1"; flock -s 8; : >"$2"
      while kill -0 "$3" 2>/dev/null && ! grep -qE "^[0-9]+ \(.*\) Z" "/proc/$3/stat"; do sleep 2; done
      rm -f "$2" "$4"' lease "$LEASE_LOCK" "$LEASES/$owner.ready" "$owner" "$LEASES/$owner.pid" \
      </dev/null >/dev/null 2>&1
  ) &
  pid_write "$LEASES/$owner.pid" $!
  wait_until 10 test -e "$LEASES/$owner.ready" || fail "cannot take the sandbox lease"
}

lease_release() {
  local owner=$1 holder
  holder=$(pid_of_file "$LEASES/$owner.pid")
  if pid_alive "$holder"; then
    kill -TERM -- "-$holder" 2>/dev/null || kill -TERM "$holder" 2>/dev/null || true
    wait_until 5 pid_gone "$holder" || true
  fi
  rm -f "$LEASES/$owner.pid" "$LEASES/$owner.ready"
}

# Owners (session pids) whose lease is held.
lease_owners() {
  local f
  for f in "$LEASES"/*.pid; do
    [ -e "$f" ] && pid_alive "$(pid_of_file "$f")" && basename "$f" .pid
  done
}

leases_held_by_others() {
  [ -e "$LEASE_LOCK" ] || return 1
  ! flock -n -x "$LEASE_LOCK" true
}

# Marks that the sandbox (not someone else) runs a daemon, so down stops only its own.
own() { mkdir -p "$SANDBOX_RUN/owned"; : >"$SANDBOX_RUN/owned/$1"; }
owns() { [ -e "$SANDBOX_RUN/owned/$1" ]; }
disown_service() { rm -f "$SANDBOX_RUN/owned/$1"; }

# Host paths the sandbox and the tests change; down puts back what was there before up.
SNAPSHOT_PATHS=(
  /etc/docker /etc/containers /etc/rsyslog.d /etc/logrotate.d /etc/systemd/system /opt/kiv
)
SNAPSHOT_DIR=$SANDBOX_VAR/snapshot

snapshot_take() {
  [ -e "$SNAPSHOT_DIR/complete" ] && return 0
  rm -rf "$SNAPSHOT_DIR"; mkdir -p "$SNAPSHOT_DIR"
  local p key
  for p in "${SNAPSHOT_PATHS[@]}"; do
    key=$(printf '%s' "$p" | tr / _)
    if [ -e "$p" ]; then
      tar -C / --xattrs -cpf "$SNAPSHOT_DIR/$key.tar" "${p#/}"
    else
      : >"$SNAPSHOT_DIR/$key.absent"
    fi
  done
  # /var/log is too large to copy: remember its entries and remove only the new ones.
  find /var/log -mindepth 1 -print0 | LC_ALL=C sort -z >"$SNAPSHOT_DIR/var_log.list"
  : >"$SNAPSHOT_DIR/complete"
}

snapshot_restore() {
  [ -e "$SNAPSHOT_DIR/complete" ] || return 0
  local p key
  for p in "${SNAPSHOT_PATHS[@]}"; do
    key=$(printf '%s' "$p" | tr / _)
    rm -rf "$p"
    if [ -e "$SNAPSHOT_DIR/$key.tar" ]; then
      tar -C / --xattrs -xpf "$SNAPSHOT_DIR/$key.tar"
    fi
  done
  # Packages installed while the sandbox was up (setup.sh --tests after a bare up) made their own
  # log folders in the meantime: those are dpkg's, not the tests', and stay.
  find /var/log -mindepth 1 -print0 | LC_ALL=C sort -z |
    LC_ALL=C comm -z -13 "$SNAPSHOT_DIR/var_log.list" - |
    LC_ALL=C comm -z -23 - <(grep -h '^/var/log/' /var/lib/dpkg/info/*.list 2>/dev/null |
      tr '\n' '\0' | LC_ALL=C sort -z -u) | xargs -0 -r rm -rf
  rm -rf "$SNAPSHOT_DIR"
}

# Runs one function of every service script, in file order (up) or reverse order (down).
run_services() {
  local action=$1 order=$2 f
  local files=("$SANDBOX_DIR"/services/*.sh)
  if [ "$order" = reverse ]; then
    local i reversed=()
    for ((i = ${#files[@]} - 1; i >= 0; i--)); do reversed+=("${files[$i]}"); done
    files=("${reversed[@]}")
  fi
  # Bring-up stops at the first failure; take-down goes on so that nothing is left behind.
  local status=0
  for f in "${files[@]}"; do
    # shellcheck source=/dev/null # every service script in turn
    if ! ( set -euo pipefail; . "$f"; "$action" ); then
      status=1
      [ "$action" = stop ] || return 1
    fi
  done
  return $status
}

# The service script that declares "# unit: NAME" (used by the systemctl shim).
service_of_unit() {
  local unit=${1%.service}
  grep -l -x "# unit: $unit" "$SANDBOX_DIR"/services/*.sh 2>/dev/null | head -n1
}
