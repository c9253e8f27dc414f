#!/usr/bin/env bash
# needs: sandbox
# `docker compose` is Debian 13's compose v2 plugin: both CLIs find it, and it runs a station-like
# project as written, with the spellings compose v1 refused, leaving the caller's files as they are.
set -uo pipefail
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

REGISTRY=$(registry_name)
PLUGIN=/usr/libexec/docker/cli-plugins/docker-compose

# Both docker CLIs on the machine find the packaged plugin (no other plugin shadows it) and report
# the package's version.
case_begin version_from_both_clis
package=$(dpkg-query -W -f='${Version}' docker-compose 2>&1)
[[ "$package" =~ ^2\. ]] || flunk "docker-compose package version: '$package'"
for cli in /usr/local/bin/docker /usr/bin/docker; do
  [ -x "$cli" ] || continue
  path=$("$cli" info --format '{{range .ClientInfo.Plugins}}{{if eq .Name "compose"}}{{.Path}}{{end}}{{end}}' 2>&1)
  expect_eq "$cli compose plugin" "$PLUGIN" "$path"
  expect_eq "$cli compose version --short" "$package" "$("$cli" compose version --short 2>&1)"
  expect_eq "$cli compose version" "Docker Compose version $package" "$("$cli" compose version 2>&1)"
done
case_end

# Docker: up and down of the file as written; compose v2 names the replicas project-service-N.
case_begin up_and_down_as_written
config=$CASE_DIR/docker-config
mkdir -p "$config"
echo "$(registry_password)" | DOCKER_CONFIG=$config $DOCKER login -u "$(registry_user)" \
  --password-stdin "$REGISTRY" >/dev/null 2>&1
write_station_project "$REGISTRY"
before=$(sha256sum project/docker-compose.yaml project/.env)
stamp=$(stat -c %Y project/docker-compose.yaml)
cd project || exit 1
out=$(DOCKER_CONFIG=$config docker compose up -d 2>&1) || flunk "compose up failed: $out"
cd "$CASE_DIR" || exit 1
expect_eq "caller's files unchanged" "$before" "$(sha256sum project/docker-compose.yaml project/.env)"
expect_eq "caller's file not rewritten" "$stamp" "$(stat -c %Y project/docker-compose.yaml)"
expect_eq "files left in the project" ".env docker-compose.yaml" "$(ls -A project | sort | xargs)"
running=$($DOCKER ps --filter label=norvane.kiv.part-of=kiv-e2e-compose --format '{{.Names}}' | sort | xargs)
expect_eq "running station containers" "kiv-e2e-redis kive2e-agent-1 kive2e-agent-2" "$running"
expect_eq "agent user" "1010:1010" "$($DOCKER inspect -f '{{.Config.User}}' kive2e-agent-1 2>&1)"
expect_eq "redis restart policy" "always" \
  "$($DOCKER inspect -f '{{.HostConfig.RestartPolicy.Name}}' kiv-e2e-redis 2>&1)"
expect_eq "network without IPv6" "false" "$($DOCKER network inspect -f '{{.EnableIPv6}}' kiv-e2e-compose 2>&1)"
expect_eq "volume label" "kiv-e2e-compose" \
  "$($DOCKER volume inspect -f '{{index .Labels "norvane.kiv.part-of"}}' kive2e_redis_cache 2>&1)"
cd project || exit 1
out=$(docker compose down -v 2>&1) || flunk "compose down failed: $out"
cd "$CASE_DIR" || exit 1
expect_none "containers after down" $DOCKER ps -aq --filter label=norvane.kiv.part-of=kiv-e2e-compose
expect_fails "volume after down" $DOCKER volume inspect kive2e_redis_cache
expect_fails "network after down" $DOCKER network inspect kiv-e2e-compose
# Leftovers of a failed case must not reach the next run.
$DOCKER ps -aq --filter label=norvane.kiv.part-of=kiv-e2e-compose | xargs -r $DOCKER rm -f >/dev/null
$DOCKER volume rm -f kive2e_redis_cache >/dev/null 2>&1
$DOCKER network rm kiv-e2e-compose >/dev/null 2>&1
case_end

finish
