# shellcheck shell=bash
# Helpers of the end-to-end suites that run against the sandbox (source, do not run).
# Cases: case_begin NAME ... case_end; each case gets a fresh directory under the suites' work
# root (lib/isolation.sh) that is removed when the case passes and kept (and named) when it
# fails. The suite's exit status is finish's: 1 when any expectation failed.

. "$KIV_SOURCE_DIR/sandbox/lib.sh"
. "$KIV_SOURCE_DIR/sandbox/env.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/isolation.sh"

# The suite is the outermost script (a suite may source this file through another helper).
E2E_SUITE=$(basename "${BASH_SOURCE[-1]}" .sh)
E2E_FAILED=0
CASE_NAME=""
CASE_FAILED=0
CASE_DIR=""
# A check that fails inside $(...) or a pipe runs in a subshell, whose CASE_FAILED dies with it
# and whose output may be captured as a value: flunk there writes its message to this file, and
# the suite's own shell reports it and fails the case at its next check, case_end or finish.
E2E_SHELL=$BASHPID
E2E_FLUNKED=$(e2e_work_root)/$E2E_SUITE.flunked
mkdir -p "${E2E_FLUNKED%/*}" && : >"$E2E_FLUNKED" || exit 1
. "$KIV_SOURCE_DIR/tests/e2e/lib/watchdog.sh"

case_begin() {
  e2e_collect_flunks
  CASE_NAME=$1
  CASE_FAILED=0
  CASE_STARTED=$SECONDS
  CASE_DIR=$(e2e_work_root)/$E2E_SUITE/$CASE_NAME
  rm -rf "$CASE_DIR"
  mkdir -p "$CASE_DIR"
  cd "$CASE_DIR" || exit 1
  printf '%s\n' "$CASE_DIR" >"$E2E_CURRENT_CASE"
  echo "--- $CASE_NAME"
}

# Reports what checks in subshells found, and fails the case for it (in the suite's shell only).
e2e_collect_flunks() {
  [ "$BASHPID" = "$E2E_SHELL" ] && [ -s "$E2E_FLUNKED" ] || return 0
  cat "$E2E_FLUNKED"
  : >"$E2E_FLUNKED"
  CASE_FAILED=1
  E2E_FAILED=1
}

case_end() {
  cd / || exit 1
  e2e_collect_flunks
  if [ "$CASE_FAILED" = 0 ]; then
    rm -rf "$CASE_DIR"
    # Its length, so that a run's output tells where the suite's time goes.
    echo "ok  $CASE_NAME ($((SECONDS - CASE_STARTED)) s)"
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
  if [ "$BASHPID" != "$E2E_SHELL" ]; then
    echo "  FAIL [$CASE_NAME] $where (in a subshell): $*" >>"$E2E_FLUNKED"
    return 0
  fi
  e2e_collect_flunks
  echo "  FAIL [$CASE_NAME] $where: $*"
}

expect_eq() {
  e2e_collect_flunks
  [ "$2" = "$3" ] || flunk "$1: want '$2', got '$3'"
}
expect_contains() {
  e2e_collect_flunks
  case "$2" in *"$3"*) ;; *) flunk "$1: '$3' not in: $2" ;; esac
}
# A negative check passes on empty text as on any other, so a log that was never written or a
# listing that was never read would pass it: it flunks on empty text unless the caller says,
# with --empty-ok first, that empty is a valid outcome.
expect_not_contains() {
  local empty_ok=0
  e2e_collect_flunks
  if [ "$1" = --empty-ok ]; then
    empty_ok=1
    shift
  fi
  if [ -z "$2" ]; then
    [ "$empty_ok" = 1 ] || flunk "$1: nothing to look for '$3' in"
    return 0
  fi
  case "$2" in *"$3"*) flunk "$1: '$3' unexpectedly in: $2" ;; esac
  return 0
}
expect_ok() {
  local what=$1 out; shift
  out=$("$@" 2>&1) || flunk "$what: '$*' failed: $out"
}
# expect_none [--or-1] WHAT CMD [ARGS...]: the command succeeds and prints nothing.
# `expect_eq WHAT "" "$(CMD)"` passes on a command that failed with its complaint on standard
# error (an engine that does not answer, a directory that is not there). --or-1 takes status 1
# as success too, for grep's "no line matched".
expect_none() {
  local ok1=0 what out rc
  e2e_collect_flunks
  if [ "$1" = --or-1 ]; then
    ok1=1
    shift
  fi
  what=$1
  shift
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" != 0 ] && ! { [ "$ok1" = 1 ] && [ "$rc" = 1 ]; }; then
    flunk "$what: '$*' exited with $rc: $out"
    return
  fi
  [ -z "$out" ] || flunk "$what: want nothing, got: $out"
}

# Passes when the command exits with the status asked for: 1 unless "--status N" comes first.
# Any other failure (127 for a command not found, 125 for an engine's own error) is not the
# refusal the case looks for. "--says TEXT" (after --status) also wants TEXT in its output, for
# a status that more than one failure shares (Podman's 125).
expect_fails() {
  local want=1 says="" what out rc
  if [ "$1" = --status ]; then
    want=$2
    shift 2
  fi
  if [ "$1" = --says ]; then
    says=$2
    shift 2
  fi
  what=$1
  shift
  out=$("$@" 2>&1)
  rc=$?
  [ "$rc" = "$want" ] || flunk "$what: '$*' exited with $rc, want $want: $out"
  [ -z "$says" ] || expect_contains "$what: what '$*' says" "$out" "$says"
}

finish() {
  e2e_collect_flunks
  rm -f "$E2E_FLUNKED"
  if [ "$E2E_FAILED" = 0 ]; then echo "all cases passed"; else echo "some cases failed"; fi
  exit "$E2E_FAILED"
}

# The sandbox's registry service: registry_service start|stop, its pid, and a registry that takes
# connections and never answers (registry_hang), which holds an installer in its pulls until
# registry_resume.
registry_service() { (. "$KIV_SOURCE_DIR/sandbox/services/20-registry.sh" && "$1" >/dev/null); }
registry_pid() { pid_of_file "$SANDBOX_RUN/registry.pid"; }
# A hold that found no process, or whose signal did not land, would let the pulls run on.
registry_hang() {
  local pid
  pid=$(registry_pid)
  [ -n "$pid" ] || { flunk "no registry process to hold ($SANDBOX_RUN/registry.pid)"; return 1; }
  kill -STOP "$pid" || { flunk "cannot stop the registry process $pid"; return 1; }
  wait_until 5 bash -c '[ "$(sed -E "s/^[0-9]+ \(.*\) (.).*/\1/" "/proc/$1/stat")" = T ]' _ "$pid" ||
    { flunk "the registry process $pid is not stopped"; return 1; }
}
# The registry's endpoint takes connections. A check of the registry's pid cannot tell a stopped
# registry from a removed pid file; the endpoint is what the engines reach.
registry_listens() {
  local address
  address=$(. "$KIV_SOURCE_DIR/sandbox/services/20-registry.sh" && registry_address)
  (exec 3<>"/dev/tcp/${address%:*}/${address##*:}") 2>/dev/null
}
expect_registry_refuses() {
  ! registry_listens || flunk "$1: the registry's endpoint takes connections"
}
registry_resume() { kill -CONT "$(registry_pid)" 2>/dev/null || true; }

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
