# shellcheck shell=bash
# Podman: Podman 5 and podman-compose from Debian 13 (Debian 12's libc is too old for them), in a
# near-privileged container of the sandbox's dockerd made from the root file system of
# podman/rootfs.sh. It shares the host's network, /etc/containers, /opt, /tmp and /var/tmp, keeps
# its storage on a volume, and answers on the host's /run/podman/podman.sock. The host's `podman`
# and `podman-compose` are the wrappers in bin/, which run the command in the container.
# unit: podman

. "$SANDBOX_DIR/podman/rootfs.sh"

PODMAN_SOCK=/run/podman/podman.sock
PODMAN_STORAGE=kiv-sandbox-podman-storage
PODMAN_REGISTRIES=/etc/containers/registries.conf.d/50-kiv-sandbox.conf
PODMAN_CONF=/etc/containers/containers.conf

podman_answers() { curl -sf --max-time 2 --unix-socket "$PODMAN_SOCK" http://d/_ping | grep -qx OK; }

# The libpod API version of whatever answers on the socket.
podman_api_version() {
  curl -sf --max-time 2 -o /dev/null -D - --unix-socket "$PODMAN_SOCK" http://d/_ping |
    sed -n -E 's/^Libpod-Api-Version: *([^[:space:]]+).*/\1/ip'
}

# Adds default_ulimits under [containers] unless the file already sets it; keeps everything else.
# The hard open-files limit of these machines is below Podman's default.
podman_configure_ulimits() {
  mkdir -p /etc/containers
  python3 - "$PODMAN_CONF" <<'PY'
import re, sys
path = sys.argv[1]
try:
    lines = open(path).read().splitlines()
except FileNotFoundError:
    lines = []
if any(re.match(r"\s*default_ulimits\s*=", l) for l in lines):
    sys.exit(0)
entry = 'default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]'
for i, l in enumerate(lines):
    if l.strip() == "[containers]":
        lines.insert(i + 1, entry)
        break
else:
    lines += ["[containers]", entry]
open(path, "w").write("\n".join(lines) + "\n")
PY
}

# The host's /etc/containers is Podman's: it gets the sandbox registry as insecure, the limits,
# and the signature policy Podman cannot pull without when no Podman package put one there.
podman_configure_host() {
  mkdir -p "$(dirname "$PODMAN_REGISTRIES")"
  printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$(registry_name)" >"$PODMAN_REGISTRIES"
  podman_configure_ulimits
  [ -e /etc/containers/policy.json ] ||
    install -m 0644 "$PODMAN_ROOTFS/etc/containers/policy.json" /etc/containers/policy.json
}

podman_image_tag() {
  {
    cat "$PODMAN_ROOTFS_STAMP"
    cat "$SANDBOX_DIR"/podman/Dockerfile "$SANDBOX_DIR"/podman/containers.conf \
      "$SANDBOX_DIR"/podman/kiv-podman-*
  } | sha256sum | cut -c1-16
}

podman_build_image() {
  local image=$1 base started=$SECONDS
  base=kiv-sandbox/podman-rootfs:$(cat "$PODMAN_ROOTFS_STAMP")
  if ! $DOCKER image inspect "$base" >/dev/null 2>&1; then
    say "importing the Podman root file system into dockerd (once per machine)"
    tar -C "$PODMAN_ROOTFS" --exclude=./.kiv-sandbox-stamp -cf - . | $DOCKER import - "$base" >/dev/null
  fi
  DOCKER_BUILDKIT=0 $DOCKER build -q --build-arg "ROOTFS=$base" -t "$image" "$SANDBOX_DIR/podman" >/dev/null
  # Images of earlier inputs are of no more use (one still in use by a container stays).
  $DOCKER images --format '{{.Repository}}:{{.Tag}}' |
    grep -E '^kiv-sandbox/podman(-rootfs)?:' | grep -v -x -e "$image" -e "$base" |
    xargs -r $DOCKER rmi >/dev/null 2>&1 || true
  say "Podman image $image ready in $((SECONDS - started)) s"
}

# Privileged but for CAP_SYS_RESOURCE, which the bounding set of these machines lacks (so
# --privileged, which asks for every capability, fails): every other capability, no seccomp or
# AppArmor profile, every device, and /sys, /proc/sys and the cgroups writable.
# Host network: Podman reaches the registry on the host's loopback and publishes ports there.
# /run is a tmpfs, so that Podman sees a restart of the container as a reboot.
PODMAN_RUN_OPTIONS=(
  --network host --restart unless-stopped
  --cap-add ALL --cap-drop SYS_RESOURCE --security-opt seccomp=unconfined
  --security-opt apparmor=unconfined --security-opt systempaths=unconfined
  --device-cgroup-rule 'a *:* rwm' -v /dev:/dev -v /sys:/sys -v /sys/fs/cgroup:/sys/fs/cgroup
  --tmpfs /run -v "$PODMAN_STORAGE:/var/lib/containers" -v /run/podman:/run/podman
  -v /etc/containers:/etc/containers -v /opt:/opt -v /tmp:/tmp -v /var/tmp:/var/tmp -v /:/host
)
PODMAN_LABEL=io.kiv-sandbox.podman

# What the container is made of: its image and options. A running one made otherwise is replaced.
podman_container_identity() {
  printf '%s\n' "$1" "${PODMAN_RUN_OPTIONS[@]}" | sha256sum | cut -c1-16
}

podman_container_current() {
  podman_container_running &&
    [ "$($DOCKER inspect -f "{{index .Config.Labels \"$PODMAN_LABEL\"}}" "$PODMAN_CONTAINER" 2>/dev/null)" = \
      "$(podman_container_identity "$1")" ]
}

podman_create_container() {
  local image=$1
  mkdir -p /run/podman /etc/containers
  rm -f "$PODMAN_SOCK"
  $DOCKER rm -f "$PODMAN_CONTAINER" >/dev/null 2>&1 || true
  $DOCKER run -d --name "$PODMAN_CONTAINER" --label "$PODMAN_LABEL=$(podman_container_identity "$image")" \
    "${PODMAN_RUN_OPTIONS[@]}" "$image" >/dev/null
}

podman_record_pid() {
  local pid
  pid=$(podman_service_pid)
  [ -z "$pid" ] || pid_write "$SANDBOX_RUN/podman.pid" "$pid"
}

start() {
  # Only when asked for (up.sh --podman); one that already runs is kept either way.
  if [ "${SANDBOX_PODMAN:-1}" != 1 ] && ! podman_container_running; then
    say "podman: left out (up.sh --podman brings it up)"
    return 0
  fi
  podman_configure_host
  local api
  api=$(podman_api_version)
  if [ -n "$api" ] && [[ "$api" != 5.* ]]; then
    # The host's Podman 4 of earlier sandboxes: its socket is now the container's.
    say "podman service $api answers: replacing it with Podman 5"
    stop_podman_service_process
    api=""
  fi
  local image
  podman_rootfs_current || fail "no current Podman root file system in $PODMAN_ROOTFS: run scripts/setup.sh"
  image=kiv-sandbox/podman:$(podman_image_tag)
  if [ -n "$api" ] && podman_container_current "$image"; then
    # The container is the sandbox's own whoever started it (dockerd does, at its start, when
    # it was not taken down): down removes it.
    owns podman || say "podman service already answers: reusing it"
    own podman
    podman_record_pid
    return 0
  fi
  $DOCKER image inspect "$image" >/dev/null 2>&1 || podman_build_image "$image"
  if podman_container_current "$image"; then
    podman_in /usr/local/sbin/kiv-podman-service restart
  else
    podman_create_container "$image"
  fi
  own podman
  wait_until 60 podman_answers || {
    $DOCKER logs "$PODMAN_CONTAINER" >>"$SANDBOX_LOG/podman.log" 2>&1
    fail "podman service does not answer (see $SANDBOX_LOG/podman.log)"
  }
  podman_record_pid
  say "podman service $(podman_api_version) answers"
}

stop() {
  podman_remove_station
  owns podman || return 0
  $DOCKER logs "$PODMAN_CONTAINER" >>"$SANDBOX_LOG/podman.log" 2>&1 || true
  $DOCKER rm -f "$PODMAN_CONTAINER" >/dev/null 2>&1 || true
  $DOCKER volume rm -f "$PODMAN_STORAGE" >/dev/null 2>&1 || true
  rm -f "$PODMAN_SOCK" "$SANDBOX_RUN/podman.pid"
  disown_service podman
}

# The host's process id of whatever listens on the socket (the container's service shares the
# host's network, so the host sees its socket).
podman_service_pid() {
  ss -xlpn 2>/dev/null | awk -v sock="$PODMAN_SOCK" '$5 == sock' |
    sed -n -E 's/.*pid=([0-9]+).*/\1/p' | head -n1
}

stop_podman_service_process() {
  local pid
  pid=$(podman_service_pid)
  if pid_alive "$pid"; then
    pid_write "$SANDBOX_RUN/podman.pid" "$pid"
    stop_pid "$SANDBOX_RUN/podman.pid" 20
  fi
  rm -f "$PODMAN_SOCK"
}

# Restarts the API service only, as `systemctl restart podman` does on a host: the containers it
# ran keep running.
restart() {
  if ! podman_container_running; then
    start
    return
  fi
  podman_in /usr/local/sbin/kiv-podman-service restart
  wait_until 60 podman_answers || fail "podman service does not answer after the restart"
  podman_record_pid
}
