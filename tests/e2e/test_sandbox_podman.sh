#!/usr/bin/env bash
# needs: sandbox
# The sandbox's Podman: Podman 5 from Debian 13 in a container of the sandbox's dockerd, reached
# through the API socket and the host's podman/podman-compose wrappers. Its version report, the
# registry login and pull, host paths seen at the same place inside, a station-like project up
# and down through `podman compose`, a service restart that keeps the containers running, and the
# removal of a station an earlier run left.
set -uo pipefail
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

REGISTRY=$(registry_name)
# The program's default minimum of the Podman engine and its API.
PODMAN_MINIMUM=5.2.1

version_at_least() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]; }

# Logs in with an auth file of the case; prints its path.
login() {
  local auth=$CASE_DIR/auth.json
  registry_password | podman login --authfile "$auth" -u "$(registry_user)" --password-stdin \
    "$REGISTRY" >/dev/null 2>&1 || flunk "podman login with the sandbox login failed"
  echo "$auth"
}

case_begin version_report
expect_eq "podman on PATH" "$SANDBOX_BIN/podman" "$(command -v podman)"
answer=$(curl -s --unix-socket /run/podman/podman.sock http://d/v5.0.0/libpod/version)
api=$(printf '%s' "$answer" | python3 -c '
import json, sys
engine = [c for c in json.load(sys.stdin)["Components"] if c["Name"] == "Podman Engine"]
print(engine[0]["Details"]["APIVersion"] if engine else "")' 2>&1)
[[ "$api" =~ ^5\.4\. ]] || flunk "libpod API version: '$api' ($answer)"
version_at_least "$api" "$PODMAN_MINIMUM" || flunk "API $api below the default minimum $PODMAN_MINIMUM"
expect_eq "podman --version" "podman version $api" "$(podman --version 2>&1)"
# podman-compose 1.3 through `podman compose`, and the same one called by its own name.
short=$(podman compose version --short 2>/dev/null)
[[ "$short" =~ ^1\.3\.[0-9]+$ ]] || flunk "podman compose version --short: '$short'"
expect_contains "podman compose version" "$(podman compose version 2>/dev/null)" "podman-compose version $short"
expect_eq "podman-compose version --short" "$short" "$(podman-compose version --short 2>&1)"
case_end

# Login is checked by the registry; a pull needs it.
case_begin login_and_pull
out=$(echo wrong-password | podman login --authfile "$CASE_DIR/bad.json" -u "$(registry_user)" \
  --password-stdin "$REGISTRY" 2>&1) && flunk "login with a wrong password succeeded"
expect_contains "login with a wrong password" "$out" "invalid username/password"
podman rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
echo '{}' >"$CASE_DIR/none.json"
out=$(podman pull -q --authfile "$CASE_DIR/none.json" "$REGISTRY/redis:8" 2>&1) &&
  flunk "pull without login succeeded"
expect_contains "pull without login" "$out" "authentication required"
auth=$(login)
expect_ok "pull with the login" podman pull -q --authfile "$auth" "$REGISTRY/redis:8"
expect_eq "pulled stand-in" "redis:8" \
  "$(podman image inspect -f '{{index .Labels "io.kiv-sandbox.reference"}}' "$REGISTRY/redis:8" 2>&1)"
podman rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
case_end

# Host directories are seen at the same path inside: /opt and /tmp are shared, the checkout's
# build tree is bound on first use; relative paths follow the caller's directory; the command's
# exit status comes back.
case_begin host_paths_and_exit_status
auth=$(login)
expect_ok "pull" podman pull -q --authfile "$auth" "$REGISTRY/redis:8"
tmp=$(mktemp -d /tmp/kiv-e2e-podman.XXXXXX)
mkdir -p /opt/kiv/kiv-e2e-podman
for dir in "$CASE_DIR" /opt/kiv/kiv-e2e-podman "$tmp"; do
  echo "marker of $dir" >"$dir/marker"
  expect_eq "bind mount of $dir" "marker of $dir" \
    "$(podman run --rm --authfile "$auth" -v "$dir/marker:/marker:ro" "$REGISTRY/redis:8" cat /marker 2>&1)"
done
cd "$tmp" || exit 1
expect_eq "relative path from the caller's directory" "marker of $tmp" \
  "$(podman run --rm --authfile "$auth" -v ./marker:/marker:ro "$REGISTRY/redis:8" cat /marker 2>&1)"
cd "$CASE_DIR" || exit 1
podman run --rm --authfile "$auth" "$REGISTRY/redis:8" sh -c 'exit 7' >/dev/null 2>&1
expect_eq "exit status of the container" "7" "$?"
rm -rf "$tmp" /opt/kiv/kiv-e2e-podman
podman rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
case_end

# The station-like project through `podman compose`, and down through podman-compose as the
# installer calls it. podman-compose 1.3 names replicas project_service_N and, testing the text
# "false" for truth, creates the network with IPv6 enabled: that is not checked here.
case_begin compose_up_and_down
export REGISTRY_AUTH_FILE
REGISTRY_AUTH_FILE=$(login)
write_station_project "$REGISTRY"
before=$(sha256sum project/docker-compose.yaml project/.env)
cd project || exit 1
out=$(podman compose up -d 2>&1) || flunk "podman compose up failed: $out"
cd "$CASE_DIR" || exit 1
expect_eq "caller's files unchanged" "$before" "$(sha256sum project/docker-compose.yaml project/.env)"
running=$(podman ps --filter label=norvane.kiv.part-of=kiv-e2e-compose --format '{{.Names}}' | sort | xargs)
expect_eq "running station containers" "kiv-e2e-redis kive2e_agent_1 kive2e_agent_2" "$running"
expect_eq "agent user" "1010:1010" "$(podman inspect -f '{{.Config.User}}' kive2e_agent_1 2>&1)"
expect_eq "redis restart policy" "always" \
  "$(podman inspect -f '{{.HostConfig.RestartPolicy.Name}}' kiv-e2e-redis 2>&1)"
expect_eq "volume label" "kiv-e2e-compose" \
  "$(podman volume inspect -f '{{index .Labels "norvane.kiv.part-of"}}' kive2e_redis_cache 2>&1)"
cd project || exit 1
out=$(podman-compose --parallel 4 down -v 2>&1) || flunk "podman-compose down failed: $out"
cd "$CASE_DIR" || exit 1
expect_none "containers after down" podman ps -aq --filter label=norvane.kiv.part-of=kiv-e2e-compose
expect_fails --status 125 --says "no such volume" "volume after down" podman volume inspect kive2e_redis_cache
expect_fails --status 125 --says "network not found" "network after down" podman network inspect kiv-e2e-compose
unset REGISTRY_AUTH_FILE
podman ps -aq --filter label=norvane.kiv.part-of=kiv-e2e-compose | xargs -r podman rm -f >/dev/null
podman volume rm -f kive2e_redis_cache >/dev/null 2>&1
podman network rm -f kiv-e2e-compose >/dev/null 2>&1
podman rmi -f "$REGISTRY/redis:8" "$REGISTRY/tls-agent:25.10.4" >/dev/null 2>&1
case_end

# `systemctl restart podman` replaces the API service, as on a host, and the containers it ran
# keep running.
case_begin restart_keeps_containers
auth=$(login)
name=kiv-e2e-podman-restart
podman rm -f "$name" >/dev/null 2>&1
expect_ok "start a container" podman run -d --name "$name" --authfile "$auth" "$REGISTRY/redis:8"
before=$(podman inspect -f '{{.State.Pid}}' "$name" 2>&1)
service=$(pid_of_file "$SANDBOX_RUN/podman.pid")
expect_ok "restart podman" systemctl restart podman
after=$(pid_of_file "$SANDBOX_RUN/podman.pid")
[ -n "$after" ] && [ "$after" != "$service" ] || flunk "service pid '$service' before, '$after' after"
curl -sf --unix-socket /run/podman/podman.sock http://d/_ping >/dev/null || flunk "no answer after restart"
expect_eq "container's process after the restart" "$before" "$(podman inspect -f '{{.State.Pid}}' "$name" 2>&1)"
podman rm -f -t 1 "$name" >/dev/null 2>&1
podman rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
case_end

# A station an earlier run left in Podman (its storage outlives restarts of the container) is
# removed before the tests bring up stations of their own with the same names.
case_begin station_leftovers_removed
auth=$(login)
podman pod rm -f -t 0 pod_kiv >/dev/null 2>&1
expect_ok "volume" podman volume create --label norvane.kiv.part-of=kiv-checkpoint kiv-e2e-left
expect_ok "network" podman network create kiv-checkpoint
expect_ok "pod" podman pod create --name pod_kiv
expect_ok "station container" podman run -d --pod pod_kiv --authfile "$auth" \
  --label norvane.kiv.part-of=kiv-checkpoint -v kiv-e2e-left:/data "$REGISTRY/redis:8"
out=$(podman_remove_station 2>&1)
expect_contains "what the removal says" "$out" "removing the station's containers left in podman"
expect_none "station containers" podman ps -aq --filter label=norvane.kiv.part-of
expect_fails --status 125 --says "no such volume" "volume" podman volume inspect kiv-e2e-left
expect_fails --status 125 "network" podman network inspect kiv-checkpoint
expect_fails --status 125 --says "no such pod" "pod" podman pod inspect pod_kiv
expect_none "a second removal" podman_remove_station
podman rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
case_end

# A restart of the Podman container (dockerd restarts it with itself) is a boot to Podman, after
# which a pod made before has no cgroup: the next compose up in that pod would make no container
# ("pod ... cgroup is not set") and still end with status 0. Here the pod a removal of the
# project's containers left behind meets such a restart, and compose brings the project up again.
case_begin compose_up_after_a_restart_of_the_container
auth=$(login)
mkdir -p project
printf 'services:\n  r:\n    image: %s/redis:8\n    labels:\n      norvane.kiv.part-of: kiv-e2e-restart\n' \
  "$REGISTRY" >project/docker-compose.yaml
printf 'COMPOSE_PROJECT_NAME=kive2erestart\n' >project/.env
running() { podman ps -q --filter label=norvane.kiv.part-of=kiv-e2e-restart --filter status=running; }
(cd project && REGISTRY_AUTH_FILE=$auth podman-compose up -d >"$CASE_DIR/up1.log" 2>&1)
[ -n "$(running)" ] || flunk "the first up runs no container: $(cat "$CASE_DIR/up1.log")"
ids=$(podman ps -aq --filter label=norvane.kiv.part-of=kiv-e2e-restart)
# shellcheck disable=SC2086 # one argument per container id
[ -z "$ids" ] || podman rm -f -t 0 $ids >/dev/null 2>&1
expect_ok "the project's pod is left" podman pod inspect pod_kive2erestart
expect_ok "restart the Podman container" docker restart "$PODMAN_CONTAINER"
wait_until 60 curl -sf --max-time 2 --unix-socket /run/podman/podman.sock http://d/_ping ||
  flunk "no answer after the container's restart"
(. "$KIV_SOURCE_DIR/sandbox/services/50-podman.sh" && podman_record_pid)
(cd project && REGISTRY_AUTH_FILE=$auth podman-compose up -d >"$CASE_DIR/up2.log" 2>&1)
[ -n "$(running)" ] || flunk "the up after the restart runs no container: $(cat "$CASE_DIR/up2.log")"
(cd project && podman-compose down -v >/dev/null 2>&1)
podman pod rm -f -t 0 pod_kive2erestart >/dev/null 2>&1
podman rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
case_end

finish
