# Podman: the REST API service on /run/podman/podman.sock, with the sandbox registry declared
# insecure and open-files and process limits that the hard limits of these machines allow.
# unit: podman

PODMAN_SOCK=/run/podman/podman.sock
PODMAN_REGISTRIES=/etc/containers/registries.conf.d/50-kiv-sandbox.conf
PODMAN_CONF=/etc/containers/containers.conf

podman_answers() { curl -sf --max-time 2 --unix-socket "$PODMAN_SOCK" http://d/_ping | grep -qx OK; }

# Adds default_ulimits under [containers] unless the file already sets it; keeps everything else.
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

start() {
  mkdir -p "$(dirname "$PODMAN_REGISTRIES")"
  printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$(registry_name)" >"$PODMAN_REGISTRIES"
  podman_configure_ulimits
  if podman_answers; then
    owns podman || say "podman service already answers: reusing it"
    return 0
  fi
  mkdir -p /run/podman
  rm -f "$PODMAN_SOCK"
  spawn podman /usr/bin/podman system service --time=0 "unix://$PODMAN_SOCK"
  own podman
  wait_until 30 podman_answers || fail "podman service does not answer (see $SANDBOX_LOG/podman.log)"
  say "podman service answers"
}

podman_remove_station_leftovers() {
  local ids
  ids=$(/usr/bin/podman ps -aq --filter label=norvane.kiv.part-of 2>/dev/null || true)
  [ -z "$ids" ] || /usr/bin/podman rm -f -t 2 $ids >/dev/null 2>&1 || true
  ids=$(/usr/bin/podman volume ls -q --filter label=norvane.kiv.part-of 2>/dev/null || true)
  [ -z "$ids" ] || /usr/bin/podman volume rm -f $ids >/dev/null 2>&1 || true
}

stop() {
  podman_remove_station_leftovers
  owns podman || return 0
  stop_pid "$SANDBOX_RUN/podman.pid" 20
  rm -f "$PODMAN_SOCK"
  disown_service podman
}

# The process listening on the socket, whoever started it (the service writes no pid file).
podman_service_pid() {
  ss -xlpn 2>/dev/null | awk -v sock="$PODMAN_SOCK" '$5 == sock' |
    sed -n -E 's/.*pid=([0-9]+).*/\1/p' | head -n1
}

restart() {
  local pid
  pid=$(podman_service_pid)
  if pid_alive "$pid"; then
    echo "$pid" >"$SANDBOX_RUN/podman.pid"
    stop_pid "$SANDBOX_RUN/podman.pid" 20
  fi
  rm -f "$PODMAN_SOCK"
  start
}
