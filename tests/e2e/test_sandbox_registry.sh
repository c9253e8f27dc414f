#!/usr/bin/env bash
# needs: sandbox
# The sandbox registry and its stand-in images, as the installer meets them through the engines.
set -uo pipefail
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

REGISTRY=$(registry_name)
USER_OK=$(registry_user)
PASS_OK=$(registry_password)
PROBE_REF=$REGISTRY/kiv/asset-cleaner:26.8.1

# Pulls need the deployment's login on both engines: a wrong password or user fails, and so does
# none at all (Podman would fall back to a login stored on the host, so that row is Docker's only).
case_begin pull_needs_the_registry_login
while read -r engine user pass want; do
  $DOCKER rmi -f "$PROBE_REF" >/dev/null 2>&1
  podman rmi -f "$PROBE_REF" >/dev/null 2>&1
  [ "$user" = - ] && user=""
  [ "$pass" = - ] && pass=""
  [ "$user" = OK ] && user=$USER_OK
  [ "$pass" = OK ] && pass=$PASS_OK
  out=$(${engine}_api_pull "$PROBE_REF" "$(registry_auth "$user" "$pass")")
  case "$engine:$want" in
    docker:ok) expect_contains "docker pull as '$user'" "$out" "Downloaded newer image for $PROBE_REF" ;;
    podman:ok) expect_contains "podman pull as '$user'" "$out" '"id":' ;;
    *:denied)
      expect_contains "$engine pull as '$user'" "$out" "unauthorized"
      expect_not_contains "$engine pull as '$user'" "$out" "Downloaded newer image"
      ;;
    docker:anonymous)
      expect_contains "docker pull without login" "$out" "no basic auth credentials"
      expect_not_contains "docker pull without login" "$out" "Downloaded newer image"
      ;;
  esac
done <<'TABLE'
docker OK OK ok
docker OK wrong-password denied
docker intruder OK denied
docker - - anonymous
podman OK OK ok
podman OK wrong-password denied
podman intruder OK denied
TABLE
$DOCKER rmi -f "$PROBE_REF" >/dev/null 2>&1
podman rmi -f "$PROBE_REF" >/dev/null 2>&1
case_end

# Every reference of the list is in the registry and runs as the station's user 1010:1010.
case_begin every_image_runs_as_station_user
config=$CASE_DIR/docker-config
mkdir -p "$config"
echo "$PASS_OK" | DOCKER_CONFIG=$config $DOCKER login -u "$USER_OK" --password-stdin "$REGISTRY" >/dev/null 2>&1
count=0
while read -r ref; do
  count=$((count + 1))
  ids=$(DOCKER_CONFIG=$config $DOCKER run --rm --network none --user 1010:1010 "$REGISTRY/$ref" \
    sh -c 'echo $(id -u):$(id -g)' 2>"$CASE_DIR/run.err")
  expect_eq "user inside $ref ($(tail -n1 "$CASE_DIR/run.err"))" "1010:1010" "$ids"
  label=$($DOCKER image inspect -f '{{index .Config.Labels "io.kiv-sandbox.reference"}}' "$REGISTRY/$ref" 2>&1)
  expect_eq "stand-in label of $ref" "$ref" "$label"
done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$KIV_SOURCE_DIR/sandbox/images.list" | grep -v '^$')
[ "$count" -gt 0 ] || flunk "images.list names no image"
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$KIV_SOURCE_DIR/sandbox/images.list" | grep -v '^$' |
  sed "s|^|$REGISTRY/|" | xargs $DOCKER rmi >/dev/null 2>&1
case_end

# The stand-ins of what the compose file and the CA step call: a quiet process that stays up and
# stops on TERM, Redis server and client, and the CA update tools that record their run.
case_begin stand_in_commands
config=$CASE_DIR/docker-config
mkdir -p "$config"
echo "$PASS_OK" | DOCKER_CONFIG=$config $DOCKER login -u "$USER_OK" --password-stdin "$REGISTRY" >/dev/null 2>&1
name=kiv-sandbox-e2e-standin
$DOCKER rm -f "$name" >/dev/null 2>&1
expect_ok "start idle container" env DOCKER_CONFIG="$config" $DOCKER run -d --name "$name" \
  --user 1010:1010 "$REGISTRY/redis:8" redis-server --appendonly no --save ""
expect_eq "idle container runs" "true" "$($DOCKER inspect -f '{{.State.Running}}' "$name" 2>&1)"
expect_eq "redis-server arguments" '--appendonly no --save ' "$($DOCKER exec "$name" cat /tmp/redis-server.args 2>&1)"
expect_eq "redis-cli ping" "PONG" "$($DOCKER exec "$name" redis-cli ping 2>&1)"
expect_fails "redis-cli other command" $DOCKER exec "$name" redis-cli get key
for tool in /usr/sbin/update-ca-certificates /usr/bin/update-ca-trust; do
  expect_ok "$tool runs as root" $DOCKER exec -u 0 "$name" "$tool"
  expect_eq "$tool record" "${tool##*/} uid=0 args=" \
    "$($DOCKER exec "$name" cat "/var/lib/kiv-stand-in/${tool##*/}.log" 2>&1)"
done
expect_ok "stop idle container" $DOCKER stop -t 30 "$name"
expect_eq "exit code after TERM" "0" "$($DOCKER inspect -f '{{.State.ExitCode}}' "$name" 2>&1)"
$DOCKER rm -f "$name" >/dev/null 2>&1
case_end

finish
