# shellcheck shell=bash
# Docker engine: Debian's dockerd on the default socket. One that already answers is reused.
# unit: docker

DOCKER_SOCK=/var/run/docker.sock
DOCKER_PIDFILE=/var/run/docker.pid
DOCKER_CONTAINERD_PIDFILE=/var/run/docker/containerd/containerd.pid

docker_answers() { curl -sf --max-time 2 --unix-socket "$DOCKER_SOCK" http://d/_ping | grep -qx OK; }

# Environment= lines of the unit's drop-ins, as systemd would pass them (the installer writes the
# proxy there).
docker_unit_environment() {
  local f line
  for f in /etc/systemd/system/docker.service.d/*.conf; do
    [ -r "$f" ] || continue
    while IFS= read -r line; do
      line=${line#"${line%%[![:space:]]*}"}
      case "$line" in
        # systemd reads "%%" as a plain "%".
        Environment=*) line=${line#Environment=}; line=${line#\"}; line=${line%\"}; printf '%s\n' "${line//%%/%}" ;;
      esac
    done <"$f"
  done
}

# systemd makes the root mount shared at boot, and the station's bind mounts with slave
# propagation need it ("... is not a shared or slave mount"); these machines boot without systemd.
root_mount_shared() {
  grep -qE '^[0-9]+ [0-9]+ [^ ]+ / / [^ ]+ .*shared:' /proc/self/mountinfo && return 0
  say "making the root mount shared, as systemd does at boot"
  mount --make-rshared /
}

start() {
  root_mount_shared || fail "cannot make the root mount shared"
  if docker_answers; then
    owns dockerd || say "dockerd already answers: reusing it"
    return 0
  fi
  local pid
  pid=$(pid_of_file "$DOCKER_PIDFILE" dockerd)
  if pid_alive "$pid"; then
    wait_until 30 docker_answers || fail "dockerd $pid runs but does not answer"
    return 0
  fi
  # Pid files of a dockerd and containerd killed with the session that ran them: both daemons
  # believe a file whose pid another process has taken since.
  rm -f "$DOCKER_PIDFILE"
  [ -n "$(pid_of_file "$DOCKER_CONTAINERD_PIDFILE" containerd)" ] || rm -f "$DOCKER_CONTAINERD_PIDFILE"
  # A mount left on the socket's path (seen here: the socket bound onto itself through the shared
  # root mount) keeps dockerd from making its socket ("device or resource busy").
  while findmnt -rn -M "$DOCKER_SOCK" >/dev/null 2>&1; do
    umount "$DOCKER_SOCK" || fail "a mount on $DOCKER_SOCK cannot be removed"
  done
  docker_spawn_and_wait && return 0
  # dockerd 20.10 panics at start in libnetwork's reservePools when its network store holds a
  # network it cannot restore; the store is the sandbox's own, so set it aside and try once more.
  if grep -q 'reservePools' "$SANDBOX_LOG/dockerd.log" 2>/dev/null &&
    [ -e /var/lib/docker/network/files/local-kv.db ]; then
    say "dockerd cannot restore its networks: setting its network store aside"
    mkdir -p "$SANDBOX_VAR"
    mv /var/lib/docker/network/files/local-kv.db "$SANDBOX_VAR/docker-local-kv.db.$(date +%s)"
    docker_spawn_and_wait && return 0
  fi
  fail "dockerd does not answer (see $SANDBOX_LOG/dockerd.log)"
}

# Starts dockerd and waits until it answers; false when it exits or stays silent.
docker_spawn_and_wait() {
  local envs=() pid
  mapfile -t envs < <(docker_unit_environment)
  # Exported rather than given to env(1), so that a proxy login is not on a command line.
  (
    # shellcheck disable=SC2163 # each entry is a whole NAME=value assignment
    for e in "${envs[@]}"; do export "$e"; done
    # Flags a host's docker.service may pass beside daemon.json (KIV_SANDBOX_DOCKERD_FLAGS, split
    # at blanks): dockerd refuses a file that sets a directive also given as a flag.
    local flags=()
    read -r -a flags <<<"${KIV_SANDBOX_DOCKERD_FLAGS:-}"
    spawn dockerd /usr/sbin/dockerd --pidfile "$DOCKER_PIDFILE" "${flags[@]}"
  )
  own dockerd
  pid=$(pid_of_file "$SANDBOX_RUN/dockerd.pid")
  local deadline=$((SECONDS + 60))
  until docker_answers; do
    pid_alive "$pid" || return 1
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
  say "dockerd answers"
}

# Removes what a station left: containers with restart=always would come back at the next start.
stop() {
  if docker_answers; then docker_remove_station; fi
  owns dockerd || return 0
  stop_pid "$SANDBOX_RUN/dockerd.pid" 60
  disown_service dockerd
}

restart() {
  local pid
  pid=$(pid_of_file "$DOCKER_PIDFILE" dockerd)
  if pid_alive "$pid"; then
    pid_write "$SANDBOX_RUN/dockerd.pid" "$pid"
    stop_pid "$SANDBOX_RUN/dockerd.pid" 60
  fi
  start
}
