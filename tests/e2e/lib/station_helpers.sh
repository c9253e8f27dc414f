# shellcheck shell=bash
# Helpers of the end-to-end suites that install real stations on the sandbox (source this file
# alone: it brings sandbox_helpers.sh with it). A station lives where an operator's would: the
# engine, /opt/kiv and the host's unit and log rules. The suite's host state is kept at the start
# and put back at the end.

. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"

STATION_LABEL=norvane.kiv.part-of=kiv-checkpoint
CP_URL=http://127.0.0.1:9690
STATION_TOKEN=kivsandbox-station-0001-token
REGISTRY=127.0.0.2
# shellcheck disable=SC2034 # the saved installation, read by the suites
SAVED=/opt/kiv/kiv.json
# What an install writes outside the engine; kept and restored around the suite.
STATION_HOST_PATHS=(/opt/kiv /opt/kiv-nginx /etc/docker /etc/containers/containers.conf
  /etc/systemd/system /etc/rsyslog.d /etc/logrotate.d)
STATION_KEEP=""

# Removes what a station left in the engine: containers, volumes and the station network.
station_engine_clean() { docker_remove_station >/dev/null; }

# Removes what a station left in Podman: containers, the project's pod, volumes and the network.
podman_station_clean() { podman_remove_station >/dev/null; }

# Where an install writes; a write's temporary file sits beside its target.
WRITTEN_DIRS=(/opt/kiv /etc/docker /etc/systemd/system /etc/rsyslog.d /etc/logrotate.d)

# Temporary files of writes left in the directories an install writes.
temporaries() { find "${WRITTEN_DIRS[@]}" -maxdepth 2 -name '.*.??????' 2>/dev/null; }

# Every file a run writes is whole whatever happened: JSON parses, the compose file loads,
# the env file has only NAME=value and comment lines, and no temporary file of a write is left
# beside them.
expect_files_sound() {
  local f
  for f in "$SAVED" /opt/kiv/agents.json /opt/kiv/seleniumProxy/browsers.json /etc/docker/daemon.json; do
    [ -e "$f" ] || continue
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$f" 2>/dev/null ||
      flunk "$1: $f does not parse"
  done
  f=/opt/kiv/docker-compose.yaml
  if [ -e "$f" ]; then
    python3 -c 'import sys, yaml; assert "services" in yaml.safe_load(open(sys.argv[1]))' "$f" \
      2>/dev/null || flunk "$1: $f does not load"
  fi
  f=/opt/kiv/.env
  if [ -e "$f" ] && grep -vqE '^(#.*|[A-Za-z_][A-Za-z0-9_]*=.*)?$' "$f"; then
    flunk "$1: $f has a line that is neither NAME=value nor a comment"
  fi
  local left
  [ -z "${TEMPORARIES_OK:-}" ] || return 0
  left=$(temporaries)
  [ -z "$left" ] || flunk "$1: temporary files left: $left"
}

station_suite_begin() {
  STATION_KEEP=$(mktemp -d /var/tmp/kiv-e2e-keep.XXXXXX)
  local p
  for p in "${STATION_HOST_PATHS[@]}"; do
    if [ -e "$p" ]; then
      mkdir -p "$STATION_KEEP$(dirname "$p")"
      cp -a "$p" "$STATION_KEEP$p"
    fi
  done
  trap station_suite_end EXIT
  station_engine_clean
}

# Puts the host back: the engine's station objects, then the kept paths; the engine is restarted
# only when its configuration differs from what it was started with.
station_suite_end() {
  station_engine_clean
  local p engine_changed=0
  for p in "${STATION_HOST_PATHS[@]}"; do
    if [ "$p" = /etc/docker ] && ! diff -r "$p" "$STATION_KEEP$p" >/dev/null 2>&1; then
      engine_changed=1
    fi
    # The engine's service reads its proxy from a drop-in.
    if [ "$p" = /etc/systemd/system ] &&
      { [ -e "$p/docker.service.d" ] || [ -e "$STATION_KEEP$p/docker.service.d" ]; } &&
      ! diff -r "$p/docker.service.d" "$STATION_KEEP$p/docker.service.d" >/dev/null 2>&1; then
      engine_changed=1
    fi
    rm -rf "$p"
    if [ -e "$STATION_KEEP$p" ]; then
      cp -a "$STATION_KEEP$p" "$p"
    fi
  done
  rm -rf "$STATION_KEEP"
  if [ "$engine_changed" = 1 ]; then
    systemctl restart docker >/dev/null 2>&1 || echo "warning: docker did not restart"
  fi
}

# Runs an installer binary as an operator would; stdout+stderr in $CASE_DIR/out (appended to
# $CASE_DIR/all-out), the run's detailed log in $CASE_DIR/log, the exit status in RC.
run_kiv() {
  local before size
  before=$(ls /tmp/kiv-installer-*.log 2>/dev/null)
  size=$(stat -c %s /var/log/kiv-installer.log 2>/dev/null || echo 0)
  "$@" >"$CASE_DIR/out" 2>&1
  # shellcheck disable=SC2034 # the suites read the run's status
  RC=$?
  keep_run_log "$before" "$size"
  { echo "\$ ${*##*/}"; cat "$CASE_DIR/out"; } >>"$CASE_DIR/all-out"
}

# Moves the run's detailed log (the newest one not among the $1 listed before it) to $CASE_DIR/log.
# A run that changes nothing (status) writes none, only its warnings and errors to the shared log:
# given the shared log's size before the run ($2), those lines are $CASE_DIR/log; else it is empty
# (expect_run_log tells).
keep_run_log() {
  local after
  after=$(ls -t /tmp/kiv-installer-*.log 2>/dev/null | head -n 1)
  : >"$CASE_DIR/log"
  if [ -n "$after" ] && ! grep -qxF "$after" <<<"$1"; then
    cp "$after" "$CASE_DIR/log"
    rm -f "$after"
  elif [ -n "${2:-}" ]; then
    tail -c +$(($2 + 1)) /var/log/kiv-installer.log >"$CASE_DIR/log" 2>/dev/null
  fi
}
installer() { run_kiv "$KIV_INSTALLER" "$@"; }

# traced_run TRACE CMD...: runs CMD with every exec of it and of its children recorded by strace
# in TRACE (strings in hex: a secret's quotes and blanks are not escaped away), even a child that
# lives for a millisecond; its output in $CASE_DIR/out, its exit status in RC ("killed" when it
# did not exit). The environment is not recorded.
traced_run() {
  local trace=$1 tracer main=""
  shift
  # -I 1: the tracer takes TERM, and lets go of what it traces. --seccomp-bpf: the traced
  # programs stop only at an exec, not at every system call. That is safe only because nothing
  # the command starts outlives the tracer: a process that keeps the filter without its tracer
  # fails every exec. The engine and the system log, which a run restarts, are started by the
  # sandbox's unit manager, outside the command's process tree (sandbox/unit_manager.sh).
  strace -f --seccomp-bpf -q -I 1 -e trace=execve -e signal=none -s 65536 -xx -o "$trace" \
    "$@" >"$CASE_DIR/out" 2>&1 &
  tracer=$!
  # Should a child outlive the command all the same, the tracer is stopped once the command
  # ended rather than following it for ever.
  while kill -0 "$tracer" 2>/dev/null; do
    [ -n "$main" ] || main=$(head -n 1 "$trace" 2>/dev/null | cut -d' ' -f1)
    [ -n "$main" ] && grep -qE "^$main +\+\+\+ (exited|killed)" "$trace" && break
    sleep 0.2
  done
  kill -TERM "$tracer" 2>/dev/null
  wait "$tracer"
  RC=$(sed -n -E "s/^$main +\+\+\+ exited with ([0-9]+) \+\+\+\$/\1/p" "$trace")
  [ -n "$RC" ] || RC=killed
}

# The execs of a traced_run, one per line: the program, a tab, and the command line's words.
trace_execs() {
  python3 - "$1" <<'PY' || flunk "the exec trace $1 cannot be read"
import re, sys
for line in open(sys.argv[1]):
    m = re.search(r'execve\("((?:\\x[0-9a-f]{2})*)", \[([^\]]*)\]', line)
    if m:
        text = lambda h: bytes.fromhex(h.replace("\\x", "")).decode(errors="replace")
        print(text(m.group(1)) + "\t" + " ".join(text(a) for a in re.findall(r'"([^"]*)"', m.group(2))))
PY
}

# Background runs: bg_begin before starting one (its console goes to $CASE_DIR/bg-out, its pid to
# BG), bg_wait for its end (RC, out, log and all-out as run_kiv leaves them). The console file is
# emptied here, in the suite's shell: the background child's own redirection truncates it only
# once it runs, and a reader polling before that would see the previous run's console.
bg_begin() {
  BG_BEFORE=$(ls /tmp/kiv-installer-*.log 2>/dev/null)
  : >"$CASE_DIR/bg-out"
}
bg_wait() {
  wait "$BG"
  # shellcheck disable=SC2034 # the suites read the run's status
  RC=$?
  cp "$CASE_DIR/bg-out" "$CASE_DIR/out"
  keep_run_log "$BG_BEFORE"
  { echo "\$ (background run)"; cat "$CASE_DIR/out"; } >>"$CASE_DIR/all-out"
}

# The run left its detailed log: a missing or empty one would pass every search of it.
expect_run_log() { [ -s "$CASE_DIR/log" ] || flunk "$1: the run left no detailed log"; }

# The console's last non-empty line, without colours.
last_line() { sed -e 's/\x1b\[[0-9;]*m//g' -e 's/\r/\n/g' "$CASE_DIR/out" | grep -v '^[[:space:]]*$' | tail -n 1 | sed 's/^ *//'; }
console() { sed -e 's/\x1b\[[0-9;]*m//g' -e 's/\r/\n/g' "$CASE_DIR/out"; }

# The uninstall's last line. A loaded engine sometimes refuses to remove the station network
# while a removed container's endpoint is still being released ("has active endpoints"): compose
# down then fails, the installer falls back to its own removal and the warning becomes the run's
# summary line. Only that case looks at the line before the summary.
uninstall_result_line() {
  local last
  last=$(last_line)
  if [ "$last" = "⚠️ docker compose down failed: exit status 1" ] &&
    grep -q "has active endpoints" "$CASE_DIR/log"; then
    echo "  note: compose down met the engine's network race; the installer removed the station itself" >&2
    console | grep -v '^[[:space:]]*$' | tail -n 2 | head -n 1 | sed 's/^ *//'
    return
  fi
  echo "$last"
}

# The engine's station containers listed with docker ps ARGS; an engine that does not answer
# fails the case (an empty listing would read as "no station container").
station_docker_ps() {
  local out
  out=$(docker ps --filter "label=$STATION_LABEL" "$@") ||
    { flunk "docker ps does not answer"; return 1; }
  printf '%s' "$out" | sort
}
# Station containers as "service state image" lines, sorted.
station_ps() {
  station_docker_ps -a --format '{{.Label "com.docker.compose.service"}} {{.State}} {{.Image}}'
}
running_count() { station_docker_ps -q | grep -c .; }

# The station's containers as "service id status start-time image" lines, sorted: a container
# that was recreated or restarted changes its line, where a count or a listing of states would
# not.
station_instances() {
  local ids out
  ids=$(station_docker_ps -aq) || return 1
  [ -n "$ids" ] || return 0
  # shellcheck disable=SC2086 # one id per word
  out=$(docker inspect --format \
    '{{index .Config.Labels "com.docker.compose.service"}} {{.Id}} {{.State.Status}} {{.State.StartedAt}} {{.Config.Image}}' \
    $ids) || { flunk "docker inspect of the station's containers failed"; return 1; }
  sort <<<"$out"
}

# The station's containers are the ones listed before ($2, from station_instances): the same ids,
# started at the same times. An empty "before" compares nothing and fails.
expect_same_instances() {
  [ -n "$2" ] || { flunk "$1: no container listed before"; return; }
  expect_eq "$1" "$2" "$(station_instances)"
}
station_count() { station_docker_ps -aq | grep -c .; }

PODMAN_SOCK=/run/podman/podman.sock

# GET below the libpod prefix with query arguments (name=value, URL-encoded here). An API that
# does not answer fails the case: its empty answer would read as "no such container".
podman_api() {
  local path=$1 arg args=()
  shift
  for arg in "$@"; do args+=(--data-urlencode "$arg"); done
  curl -sf --unix-socket "$PODMAN_SOCK" -G "${args[@]}" "http://d/v5.0.0/libpod$path" ||
    { flunk "the Podman API does not answer GET $path"; return 1; }
}

# Station containers as "service name state image" lines, sorted, as the Podman API lists them.
# An answer that does not parse fails the case (sorted as it came, its error would read as an
# empty listing).
podman_station_ps() {
  local json lines
  json=$(podman_api /containers/json all=true "filters={\"label\":[\"$STATION_LABEL\"]}") ||
    return 1
  lines=$(python3 -c '
import json, sys
for c in json.load(sys.stdin):
    service = (c.get("Labels") or {}).get("com.docker.compose.service", "-")
    print(service, c["Names"][0], c["State"], c["Image"])' <<<"$json" 2>&1) ||
    { flunk "the Podman API's container list does not parse: $lines"; return 1; }
  [ -z "$lines" ] || sort <<<"$lines"
}

# Control-plane stand-ins; a stand-in that does not answer fails the case.
cp_reset() {
  curl -sf -X POST -d '{}' "$CP_URL/reset" >/dev/null ||
    flunk "the control-plane stand-ins do not answer a reset"
}
cp_set() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "$1" "$CP_URL/state" >/dev/null ||
    flunk "the control-plane stand-ins refuse the state $1"
}
# The stand-ins' state document.
cp_state() {
  curl -sf "$CP_URL/state" || { flunk "the control-plane stand-ins do not answer on $CP_URL"; return 1; }
}
# Requests the stand-ins saw, one "entrance METHOD path" per line (query without the token).
cp_requests() {
  local state
  state=$(cp_state) || return 1
  python3 -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    print(r["entrance"], r["method"], r["path"].split("?")[0])' <<<"$state" ||
    { flunk "the stand-ins' state has no request list"; return 1; }
}
# The bodies of the requests to one path, one JSON document per line.
cp_bodies() {
  local state
  state=$(cp_state) || return 1
  python3 -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    if r["path"].split("?")[0].endswith(sys.argv[1]):
        print((r["body"] or "").replace("\n", " "))' "$1" <<<"$state" ||
    { flunk "the stand-ins' state has no request list"; return 1; }
}

# Reads one member of a JSON file by dotted path ("station.token").
json_get() {
  python3 -c '
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print(json.dumps(v) if isinstance(v, (dict, list, bool)) or v is None else v)' "$1" "$2"
}

file_mode() { stat -c %a "$1" 2>/dev/null || echo missing; }

expect_file_mode() {
  local got
  got=$(file_mode "$2")
  [ "$got" = "$3" ] || flunk "$1: $2 mode want $3, got $got"
}
expect_missing() {
  [ -n "$2" ] || { flunk "$1: no path given"; return; }
  [ ! -e "$2" ] || flunk "$1: $2 exists"
}
expect_exists() { [ -e "$2" ] || flunk "$1: $2 missing"; }

# The written compose file as its consumers read it: valid by the compose file format's schema,
# and every network's enable_ipv6 the boolean $2 (true or false) to Python's YAML loader, which
# podman-compose reads it with.
expect_compose_schema() {
  local out
  out=$("${KIV_TEST_PYTHON:-/usr/bin/python3}" "$KIV_SOURCE_DIR/tests/support/compose_schema_check.py" \
    "${KIV_COMPOSE_SCHEMA:?compose schema path}" --ipv6 "$2" /opt/kiv/docker-compose.yaml 2>&1) ||
    flunk "$1: $out"
}

# Every container of the station runs, from the sandbox registry. The listing is station_ps's
# unless STATION_PS names another (lines with the state and the image as words).
expect_station_running() {
  local ps
  ps=$("${STATION_PS:-station_ps}")
  [ -n "$ps" ] || { flunk "$1: no station container"; return; }
  grep -qv ' running ' <<<"$ps" && flunk "$1: not every container runs: $ps"
  grep -v " $REGISTRY/" <<<"$ps" | grep -q . && flunk "$1: image not from $REGISTRY: $ps"
  return 0
}

# Every service the written compose file names has a running container (read with the compose
# tool itself, so what the installer wrote is what is compared).
expect_compose_services_running() {
  local want got s
  want=$(docker compose -f /opt/kiv/docker-compose.yaml --project-directory /opt/kiv config --services 2>/dev/null | sort -u)
  [ -n "$want" ] || { flunk "$1: the compose tool lists no service"; return; }
  got=" $(docker ps --filter "label=$STATION_LABEL" --format '{{.Label "com.docker.compose.service"}}' | sort -u | tr '\n' ' ')"
  for s in $want; do
    case "$got" in *" $s "*) ;; *) flunk "$1: service $s does not run (running:$got)" ;; esac
  done
}

# Prints the deployment's registry password (or the one given) as written and in the forms it
# travels in to the engines: Base64 of "user:password" (a login, an auth file) and the
# X-Registry-Auth header (Base64 of the JSON login, in either alphabet).
# shellcheck disable=SC2120 # the argument is optional
registry_secret_forms() {
  local user password=${1:-}
  user=$(registry_user) && { [ -n "$password" ] || password=$(registry_password); } &&
    [ -n "$user" ] && [ -n "$password" ] ||
    { flunk "the deployment names no registry login"; return 1; }
  python3 -c '
import base64, json, sys
user, password = sys.argv[1:]
# The installer writes "<", ">" and "&" in its JSON as escapes.
login = json.dumps({"password": password, "username": user}, separators=(",", ":"),
                   ensure_ascii=False)
escaped = login.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
forms = [password, base64.b64encode(f"{user}:{password}".encode()).decode()]
for text in (login, escaped):
    forms += [base64.b64encode(text.encode()).decode(), base64.urlsafe_b64encode(text.encode()).decode()]
print("\n".join(dict.fromkeys(forms)))
' "$user" "$password"
}

# Sets SECRETS to each secret as written and in the encodings it travels in: percent-encoded in
# URLs (with "%" doubled in a systemd unit), Base64 in a login header, escaped in a JSON string,
# and as a compose file holds it: "$" doubled, plain or in a double-quoted value (with "\" and
# quotes escaped as well); the deployment's registry password in its forms
# (registry_secret_forms).
# Arguments: proxy user, proxy password, then the other secrets.
station_secret_forms() {
  local registry
  registry=$(registry_secret_forms) || return 1
  mapfile -t SECRETS < <(python3 -c '
import base64, json, sys, urllib.parse
user, proxy, *plain = sys.argv[1:]
def compose(s):
    table = {"\\": "\\\\", "\"": "\\\"", "\n": "\\n", "\r": "\\r", "\t": "\\t", "$": "$$"}
    return "".join(table.get(c, c) for c in s)
forms = []
for s in plain + [proxy]:
    forms += [s, json.dumps(s)[1:-1], s.replace("$", "$$"), compose(s)]
for safe in ("", "$&+,;="):
    forms.append(urllib.parse.quote(proxy, safe=safe))
    forms.append(urllib.parse.quote(proxy, safe=safe).replace("%", "%%"))
forms.append(base64.b64encode(f"{user}:{proxy}".encode()).decode())
print("\n".join(dict.fromkeys(forms)))
' "$@")
  mapfile -t -O "${#SECRETS[@]}" SECRETS <<<"$registry"
  local s
  for s in "${SECRETS[@]}"; do
    [ -n "$s" ] || { flunk "an empty secret form would match every text"; return 1; }
  done
}

# Sets SECRETS to what a plain station carries: the registry password in its forms, the station
# token and the given other secrets.
station_secrets() {
  mapfile -t SECRETS < <(registry_secret_forms)
  SECRETS+=("$STATION_TOKEN" "$@")
}

# Begins a suite whose station carries every secret: an authenticating proxy (started here on
# port $1, its requests in PROXY_LOG) with a password holding % @ : # $ " and a blank, the
# installation and one-time tokens, the registry password and a statistics token; SECRETS holds
# them in every form. The proxy stops with the suite.
secrets_suite_begin() {
  station_suite_begin
  PROXY_PORT=$1
  PROXY_USER=kiv-proxy
  PROXY_PASSWORD='p%@:#$" w0rd'
  STATS_TOKEN=kivsandbox-stats-secret-7731
  REG_PASSWORD=$(registry_password)
  station_secret_forms "$PROXY_USER" "$PROXY_PASSWORD" "$STATION_TOKEN" sandbox-ott "$REG_PASSWORD" \
    "$STATS_TOKEN"
  PROXY_LOG=$(mktemp /var/tmp/kiv-e2e-proxy.XXXXXX)
  python3 "$KIV_SOURCE_DIR/tests/e2e/lib/auth_proxy.py" "$PROXY_USER" "$PROXY_PASSWORD" \
    "$PROXY_PORT" "$PROXY_LOG" &
  PROXY_PID=$!
  trap secrets_suite_end EXIT
  # On a loaded host the proxy may take a while to listen; an install before that would fail.
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PROXY_PORT") 2>/dev/null && return
    sleep 0.1
  done
  # Every case after this would fail for want of the proxy, and say nothing of why.
  echo "the authenticating proxy does not listen on port $PROXY_PORT" >&2
  exit 1
}

secrets_suite_end() {
  kill "$PROXY_PID" 2>/dev/null
  rm -f "$PROXY_LOG"
  station_suite_end
}

# Fails when any of SECRETS is in the text $2 (named $1), and, like every negative check, when
# the text is empty unless --empty-ok comes first.
expect_no_secret_in() {
  local s empty_ok=0
  if [ "$1" = --empty-ok ]; then
    empty_ok=1
    shift
  fi
  if [ -z "$2" ]; then
    [ "$empty_ok" = 1 ] || flunk "$1: nothing to look for a secret in"
    return 0
  fi
  [ "${#SECRETS[@]}" -gt 0 ] || { flunk "$1: no secret to look for"; return 0; }
  for s in "${SECRETS[@]}"; do
    case "$2" in *"$s"*) flunk "$1: a secret is in it: $(grep -F -- "$s" <<<"$2" | head -n 1 | cut -c1-120)" ;; esac
  done
}
