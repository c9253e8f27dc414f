# Helpers of the end-to-end suites that run against the sandbox (source, do not run).
# Cases: case_begin NAME ... case_end; each case gets a fresh directory under the suites' work
# root (lib/isolation.sh) that is removed when the case passes and kept (and named) when it
# fails. The suite's exit status is finish's: 1 when any expectation failed.

. "$KIV_SOURCE_DIR/sandbox/lib.sh"
. "$KIV_SOURCE_DIR/sandbox/env.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/isolation.sh"

E2E_SUITE=$(basename "${BASH_SOURCE[1]}" .sh)
E2E_FAILED=0
CASE_NAME=""
CASE_FAILED=0
CASE_DIR=""

case_begin() {
  CASE_NAME=$1
  CASE_FAILED=0
  CASE_DIR=$(e2e_work_root)/$E2E_SUITE/$CASE_NAME
  rm -rf "$CASE_DIR"
  mkdir -p "$CASE_DIR"
  cd "$CASE_DIR" || exit 1
  echo "--- $CASE_NAME"
}

case_end() {
  cd / || exit 1
  if [ "$CASE_FAILED" = 0 ]; then
    rm -rf "$CASE_DIR"
    echo "ok  $CASE_NAME"
  else
    echo "FAILED $CASE_NAME (state kept in $CASE_DIR)"
  fi
}

flunk() {
  CASE_FAILED=1
  E2E_FAILED=1
  # Name the suite's line, not the helper's.
  local i where=""
  for ((i = 1; i < ${#BASH_SOURCE[@]}; i++)); do
    if [ "${BASH_SOURCE[$i]}" != "${BASH_SOURCE[0]}" ]; then
      where="${BASH_SOURCE[$i]##*/}:${BASH_LINENO[$((i - 1))]}"
      break
    fi
  done
  echo "  FAIL [$CASE_NAME] $where: $*"
}

expect_eq() { [ "$2" = "$3" ] || flunk "$1: want '$2', got '$3'"; }
expect_contains() { case "$2" in *"$3"*) ;; *) flunk "$1: '$3' not in: $2" ;; esac; }
expect_not_contains() { case "$2" in *"$3"*) flunk "$1: '$3' unexpectedly in: $2" ;; esac; }
expect_ok() {
  local what=$1 out; shift
  out=$("$@" 2>&1) || flunk "$what: '$*' failed: $out"
}
expect_fails() {
  local what=$1 out; shift
  out=$("$@" 2>&1) && flunk "$what: '$*' succeeded: $out"
}

finish() {
  if [ "$E2E_FAILED" = 0 ]; then echo "all cases passed"; else echo "some cases failed"; fi
  exit "$E2E_FAILED"
}

# The X-Registry-Auth header value of the engines' pull APIs.
registry_auth() {
  printf '{"username":"%s","password":"%s"}' "$1" "$2" | base64 -w0
}

# Pulls through the Docker Engine API; prints the streamed answer.
docker_api_pull() {
  local ref=$1 auth=$2
  curl -s --unix-socket /var/run/docker.sock -X POST -H "X-Registry-Auth: $auth" \
    "http://d/v1.41/images/create?fromImage=${ref%:*}&tag=${ref##*:}"
}

# Pulls through the Podman (libpod) API; prints the streamed answer.
podman_api_pull() {
  local ref=$1 auth=$2
  curl -s --unix-socket /run/podman/podman.sock -X POST -H "X-Registry-Auth: $auth" \
    "http://d/v5.0.0/libpod/images/pull?reference=$ref&policy=always"
}

# Writes project/docker-compose.yaml and project/.env in the current directory: a station-like
# project (images of the given registry) with the quoted boolean and the restart condition that
# compose v1 rejected, a user, labels, a labelled volume, replicas and a health check.
write_station_project() {
  local registry=$1
  mkdir -p project
  cat >project/docker-compose.yaml <<YAML
services:
  redis:
    container_name: \${KIV_REDIS_NAME}
    image: $registry/redis:8
    command: redis-server --appendonly yes
    restart: always
    volumes:
      - redis_cache:/data:Z
    labels:
      norvane.kiv.part-of: "kiv-e2e-compose"
      norvane.kiv.kerberos: "true"
    healthcheck:
      test: ["CMD", "redis-cli", "ping"]
      interval: 60s
    deploy:
      restart_policy:
        condition: always
        delay: 0s
    networks:
      - kiv-e2e-compose
  agent:
    user: "1010:1010"
    image: $registry/tls-agent:25.10.4
    restart: always
    depends_on:
      redis:
        condition: service_started
    labels:
      norvane.kiv.part-of: "kiv-e2e-compose"
    deploy:
      replicas: 2
    networks:
      - kiv-e2e-compose
volumes:
  redis_cache:
    labels:
      norvane.kiv.part-of: "kiv-e2e-compose"
networks:
  kiv-e2e-compose:
    name: kiv-e2e-compose
    driver: bridge
    enable_ipv6: "false"
YAML
  printf 'COMPOSE_PROJECT_NAME=kive2e\nKIV_REDIS_NAME=kiv-e2e-redis\n' >project/.env
}
