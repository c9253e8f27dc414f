#!/usr/bin/env bash
# The installer binary as an operator runs it: start-up lines, exit statuses, help pages, the
# log files, the layering of defaults, environment, saved installation and flags, and bad input.
# Each run is isolated (lib/isolation.sh: empty tmpfs over /opt, /var/log and /tmp), so the
# host's installation and logs are never touched; what those directories held after the run is
# copied into the case's directory for inspection.
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_PUBLIC_INSTALLER:?path of the built kiv-installer-public}"
: "${KIV_BINARY_DIR:?build directory}"

if [ "$(id -u)" != 0 ]; then
  echo "test_cli.sh must run as root (it uses unshare -m and tmpfs mounts)" >&2
  exit 1
fi

. "$(dirname "${BASH_SOURCE[0]}")/lib/isolation.sh"
KIV_INSTALLER=$(e2e_visible_program "$KIV_INSTALLER") || exit 1
KIV_PUBLIC_INSTALLER=$(e2e_visible_program "$KIV_PUBLIC_INSTALLER") || exit 1
WORK="$(e2e_work_root)/cli"
rm -rf "$WORK"
mkdir -p "$WORK"
FAILED=0
CASE=""
CASE_OK=1

# A fake engine program that answers "--version" like the real one; the PATH of every run holds
# only these, so the engine guess does not depend on the host.
make_fake_engines() {
  mkdir -p "$WORK/bin-docker" "$WORK/bin-podman" "$WORK/bin-none"
  printf '#!/bin/sh\necho "Docker version 24.0.7, build test"\n' >"$WORK/bin-docker/docker"
  printf '#!/bin/sh\necho "podman version 5.2.1"\n' >"$WORK/bin-podman/podman"
  chmod 755 "$WORK/bin-docker/docker" "$WORK/bin-podman/podman"
}
make_fake_engines

start_case() {
  CASE="$WORK/$1"
  CASE_OK=1
  mkdir -p "$CASE/opt"
  ENGINE_PATH="$WORK/bin-docker"
  INSTALLER=$KIV_INSTALLER
  RUN_ENV=()
  RUN_PREFIX=()
}

end_case() {
  if [ "$CASE_OK" = 1 ]; then
    rm -rf "$CASE"
    echo "ok   $(basename "$CASE")"
  else
    echo "FAIL $(basename "$CASE") (kept in $CASE)"
    FAILED=1
  fi
}

fail() {
  CASE_OK=0
  echo "  line ${BASH_LINENO[1]}: $*" >&2
  echo "  --- stdout:" >&2
  sed 's/^/  | /' "$CASE/stdout" >&2
  echo "  --- stderr:" >&2
  sed 's/^/  | /' "$CASE/stderr" >&2
}

# Writes a saved installation file into the case's future /opt/kiv.
save_installation() {
  mkdir -p "$CASE/opt/kiv"
  printf '%s' "$1" >"$CASE/opt/kiv/kiv.json"
  chmod 600 "$CASE/opt/kiv/kiv.json"
}

# Runs the installer isolated with the given arguments. Results: $CASE/stdout, $CASE/stderr,
# $RC, and $CASE/after/{opt,varlog,tmp} with what those directories held afterwards.
run() {
  rm -rf "$CASE/after"
  mkdir -p "$CASE/after"
  e2e_isolated '
    set -e
    c=$1 installer=$2 enginePath=$3; shift 3
    prefix=()
    while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
    shift
    cp -a "$c/opt/." /opt/
    envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    set +e
    (umask 022; env -i HOME=/root TERM=dumb PATH="$enginePath" "${envs[@]}" "${prefix[@]}" "$installer" "$@") \
      >"$c/stdout" 2>"$c/stderr"
    echo $? >"$c/rc"
    cp -a /opt "$c/after/opt"
    cp -a /var/log "$c/after/varlog"
    cp -a /tmp "$c/after/tmp"
  ' "$CASE" "$INSTALLER" "$ENGINE_PATH" "${RUN_PREFIX[@]}" -- "${RUN_ENV[@]}" -- "$@"
  RC=$(cat "$CASE/rc")
}

# A listing of every file under the case's /opt with its mode and checksum, before or after.
opt_listing() {
  (cd "$1" && find . -print0 | sort -z | xargs -0 stat -c '%n %a %s' &&
    find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

expect_rc() { [ "$RC" = "$1" ] || fail "exit status $RC, want $1"; }
expect_out_has() { grep -qF -- "$1" "$CASE/stdout" || fail "stdout lacks: $1"; }
expect_out_lacks() { ! grep -qF -- "$1" "$CASE/stdout" || fail "stdout has: $1"; }
expect_err_has() { grep -qF -- "$1" "$CASE/stderr" || fail "stderr lacks: $1"; }
expect_last_line_starts() {
  local last
  last=$(grep -v '^$' "$CASE/stdout" | tail -n 1)
  [[ "$last" == "$1"* ]] || fail "last line is '$last', want it to start with '$1'"
}
expect_last_line() {
  local last
  last=$(grep -v '^$' "$CASE/stdout" | tail -n 1)
  [ "$last" = "$1" ] || fail "last line is '$last', want '$1'"
}
expect_empty_output() {
  [ ! -s "$CASE/stdout" ] || fail "stdout is not empty"
  [ ! -s "$CASE/stderr" ] || fail "stderr is not empty"
}
expect_no_log_files() {
  local found
  found=$(find "$CASE/after/tmp" "$CASE/after/varlog" -maxdepth 1 -name '*kiv-installer*' -printf '%f\n')
  [ -z "$found" ] || fail "log files written: $found"
}
expect_log_files() {
  compgen -G "$CASE/after/tmp/kiv-installer-*.log" >/dev/null || fail "no per-run log in /tmp"
  [ -f "$CASE/after/varlog/kiv-installer.log" ] || fail "no shared log in /var/log"
}
expect_opt_unchanged() {
  diff <(opt_listing "$CASE/opt") <(opt_listing "$CASE/after/opt") >"$CASE/opt.diff" ||
    fail "/opt changed: $(cat "$CASE/opt.diff")"
}
expect_nowhere() {
  local hits
  hits=$(grep -rlF -- "$1" "$CASE/stdout" "$CASE/stderr" "$CASE/after/tmp" "$CASE/after/varlog")
  [ -z "$hits" ] || fail "'$1' shown in: $hits"
}
# The help line of a flag ("--proxy" does not match "--proxy-username").
flag_line() { grep -E -- "(^| )$1 " "$CASE/stdout"; }

SAVED_WITH_CREDENTIALS='{
  "general": {},
  "type": {"engine": "podman", "public": false, "staging": false, "synthetics": false,
           "hq": "us", "kiv": true, "environment": "production"},
  "station": {"id": "", "locationId": "", "locationName": "", "token": "aaa-bbb-ccc-TOKSECRET",
              "tunnelId": ""},
  "network": {"proxy": {"url": "http://bob:PW%2FSECRET@savedproxy:3128",
                        "hostport": "savedproxy:3128", "host": "savedproxy", "port": "3128",
                        "username": "bob", "password": "PW/SECRET"}, "kerberos": false},
  "version": {"version": "26.12.0", "git_commit": "0", "date": "", "PublicBuild": false},
  "values": ["redis.replicas=1"]
}'

# --- start-up and exit status ----------------------------------------------------------------

start_case bare-run-prints-header-and-root-help
run
expect_rc 0
expect_out_has "== Initializing =="
expect_out_has " ✓ detailed logs written to /tmp/kiv-installer-"
expect_out_has " and /var/log/kiv-installer.log"
expect_out_has " ✓ starting installer version "
expect_out_has " ✓ config loaded"
expect_out_has "Kivora station installer."
expect_out_has "Available Commands:"
expect_log_files
# The log files carry the command line and saved values: only their owner reads them.
for log in "$CASE/after/varlog/kiv-installer.log" "$CASE"/after/tmp/kiv-installer-*.log; do
  mode=$(stat -c %a "$log")
  [ "$mode" = 600 ] || fail "log $log mode $mode, want 600"
done
grep -qP '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tDEBUG\tdone$' \
  "$CASE"/after/tmp/kiv-installer-*.log || fail "per-run log lacks the final debug line"
end_case

start_case version-line-names-version-and-commit
run
grep -qE '^ ✓ starting installer version [0-9]+(\.[0-9]+)+\([0-9a-f]{40}\)$' "$CASE/stdout" ||
  fail "no version line of the form version(commit)"
end_case

start_case station-commands-fail-on-a-bare-host
for command in install update uninstall start stop sanity; do
  run "$command"
  expect_rc 1
  last=$(grep -v '^$' "$CASE/stdout" | tail -n 1)
  [[ "$last" == " ✘ "* ]] || fail "$command: last line '$last' is no error line"
done
end_case

start_case usage-errors
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run $args
  expect_rc 1
  expect_err_has "Error: $message"
  expect_err_has "Usage:"
  expect_last_line " ✘ invalid usage: $message"
done <<'EOF'
help|unknown command "help" for "kiv-installer"
install extra|unknown command "extra" for "kiv-installer install"
install --bogus|unknown flag: --bogus
start --token x|unknown flag: --token
install --staging=maybe|invalid argument "maybe" for "--staging" flag: not a boolean
update --kiv=maybe|invalid argument "maybe" for "--kiv" flag: not a boolean
uninstall --purge=|invalid argument "" for "--purge" flag: not a boolean
EOF
end_case

start_case usage-error-masks-a-stray-secret
run update --proxy-password PWSECRET stray --token aaa-bbb-ccc-TOKSECRET
expect_rc 1
expect_last_line ' ✘ invalid usage: unknown command "stray" for "kiv-installer update"'
expect_nowhere PWSECRET
expect_nowhere TOKSECRET
run update --proxy-password PWSECRET PWSECRET
expect_last_line ' ✘ invalid usage: unknown command "*****" for "kiv-installer update"'
expect_err_has 'Error: unknown command "*****" for "kiv-installer update"'
expect_nowhere PWSECRET
end_case

# The two executables differ only in their build type, which the sanity checks hold against
# --public before they reach the engine (here one that does not answer).
start_case build-type-of-each-executable
ENGINE_PATH="$WORK/bin-docker:/usr/bin:/bin"
RUN_ENV=(DOCKER_HOST=unix:///nonexistent.sock)
while IFS='|' read -r installer args message; do
  INSTALLER=$installer
  # shellcheck disable=SC2086
  run sanity -e docker $args
  expect_rc 1
  expect_last_line_starts " ✘ $message"
done <<EOF
$KIV_INSTALLER|--public|this installer is intended for TOVO installations only
$KIV_INSTALLER||cannot connect to the docker API
$KIV_PUBLIC_INSTALLER||this installer is intended for public station installations only, not TOVO
$KIV_PUBLIC_INSTALLER|--public|cannot connect to the docker API
EOF
end_case

# A monitoring job runs status every minute: runs that change nothing leave no file of their own
# in /tmp, and only warnings and errors in the shared log (an install's check included).
start_case runs-that-change-nothing-leave-no-run-log
for args in "status" "status --json" "install --check -t abc -e docker" "update --check --json"; do
  # shellcheck disable=SC2086
  run $args
  found=$(find "$CASE/after/tmp" -maxdepth 1 -name 'kiv-installer-*' -printf '%f\n')
  [ -z "$found" ] || fail "$args: per-run log written: $found"
  if [ -f "$CASE/after/varlog/kiv-installer.log" ]; then
    routine=$(grep -Pv '^\S+\t(WARN|ERROR)\t' "$CASE/after/varlog/kiv-installer.log")
    [ -z "$routine" ] || fail "$args: routine lines in the shared log: $routine"
  fi
  grep -qF "detailed logs written" "$CASE/stdout" "$CASE/stderr" &&
    fail "$args: says detailed logs were written"
done
# The same isolation keeps an update's own log: the check above can see one.
run update
expect_log_files
end_case

# --- help and quiet runs -----------------------------------------------------------------------

start_case help-and-list-write-no-logs-and-no-console-lines
for args in "--help" "-h" "install --help" "update -h" "list" "install --set list"; do
  # shellcheck disable=SC2086
  run $args
  expect_no_log_files
  expect_out_lacks "Initializing"
  expect_out_lacks "✓"
done
run list
expect_rc 0
[ "$(head -n 1 "$CASE/stdout")" = "List of configurable values:" ] || fail "list header missing"
run install --help
expect_rc 0
expect_out_has "Usage:"
end_case

start_case install-hides-environment-update-lists-it
run install --help
flag_line --environment && fail "install --help lists --environment"
flag_line --public && fail "install --help lists --public"
flag_line --staging && fail "install --help lists --staging"
run update --help
flag_line --environment >/dev/null || fail "update --help lacks --environment"
run install --environment development
grep -q "invalid usage" "$CASE/stdout" && fail "install rejects --environment"
end_case

start_case help-never-shows-credentials
save_installation "$SAVED_WITH_CREDENTIALS"
for command in "" install uninstall update sanity list start stop; do
  # shellcheck disable=SC2086
  run $command --help
  expect_rc 0
  expect_nowhere SECRET
done
run install --help
flag_line --proxy | grep -qF '(default "http://savedproxy:3128")' || fail "--proxy default"
flag_line --proxy-username | grep -qF '(default "bob")' || fail "--proxy-username default"
expect_opt_unchanged
end_case

start_case secrets-never-reach-logs-or-console
save_installation "$SAVED_WITH_CREDENTIALS"
RUN_ENV=(KIV_REGISTRY_PASSWORD=REGSECRET)
run install --token aaa-bbb-ccc-TOKSECRET --proxy-password PWSECRET -o OTTSECRET \
  --set redis.password=SETSECRET --proxy http://bob:URLSECRET@proxy:3128
grep -qF "command line: install --token aaa-bbb-ccc-***** --proxy-password *****" \
  "$CASE"/after/tmp/kiv-installer-*.log || fail "command line not logged masked"
expect_nowhere SECRET
end_case

# --- layering: defaults < engine guess < environment < saved file < flags --------------------

start_case layering-defaults-and-engine-guess
ENGINE_PATH="$WORK/bin-none"
run install --help
flag_line --engine | grep -q default && fail "engine default without any engine"
flag_line --hq | grep -qF '(default "us")' || fail "hq default"
flag_line --kiv | grep -qF '(default true)' || fail "kiv default"
ENGINE_PATH="$WORK/bin-docker"
run install --help
flag_line --engine | grep -qF '(default "docker")' || fail "docker guess"
ENGINE_PATH="$WORK/bin-podman"
run install --help
flag_line --engine | grep -qF '(default "podman")' || fail "podman guess"
ENGINE_PATH="$WORK/bin-docker:$WORK/bin-podman"
run install --help
flag_line --engine | grep -q default && fail "guessed an engine although both answer"
end_case

start_case layering-environment-over-defaults
RUN_ENV=(KIV_PROXY_URL=http://envproxy:3128 KIV_PROXY_USERNAME=envuser)
run update --help
flag_line --proxy | grep -qF '(default "http://envproxy:3128")' || fail "env proxy"
flag_line --proxy-username | grep -qF '(default "envuser")' || fail "env proxy user"
end_case

start_case layering-saved-over-environment-and-guess
save_installation "$SAVED_WITH_CREDENTIALS"
RUN_ENV=(KIV_PROXY_URL=http://envproxy:3128 KIV_PROXY_USERNAME=envuser)
run update --help
flag_line --proxy | grep -qF '(default "http://savedproxy:3128")' || fail "saved proxy"
flag_line --proxy-username | grep -qF '(default "bob")' || fail "saved proxy user"
run install --help
flag_line --engine | grep -qF '(default "podman")' || fail "saved engine over the docker guess"
end_case

start_case layering-flags-over-saved-and-environment
save_installation "$SAVED_WITH_CREDENTIALS"
# The saved token names station aaa-bbb-ccc: a token given as a flag is checked instead.
run update --token xxx-yyy-zzz-www
expect_rc 1
expect_last_line " ✘ the token belongs to another station than the token used for the installation"
# A bad proxy URL from the environment is overridden by the flag; one from the flag is used.
RUN_ENV=(KIV_PROXY_URL=::bad)
run install --proxy http://flagproxy:3128
grep -q "cannot parse proxy url" "$CASE/stdout" && fail "environment proxy URL won over the flag"
RUN_ENV=()
run install --proxy ::bad
expect_last_line " ✘ cannot parse proxy url ::bad: missing protocol scheme"
expect_opt_unchanged
end_case

# --- bad input: a clear error, status 1, nothing changed -------------------------------------

start_case corrupt-saved-installation
save_installation '{"type": {"engine": '
for command in install update uninstall start stop sanity; do
  run "$command"
  expect_rc 1
  expect_last_line_starts " ✘ installation file is corrupt: "
  expect_out_lacks "config loaded"
  expect_opt_unchanged
done
for args in "--help" "install --help" "list"; do
  # shellcheck disable=SC2086
  run $args
  expect_rc 1
  expect_empty_output
  expect_opt_unchanged
done
# A monitoring tool still reads one document, and why.
run status --json
expect_rc 1
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["installed"] is False and d["readable"] is False, d
assert d["error"].startswith("installation file is corrupt: "), d
' "$CASE/stdout" 2>"$CASE/json-check" || fail "status --json: $(cat "$CASE/json-check")"
expect_opt_unchanged
# And a monitoring plugin its line: the station cannot be judged.
run status --plugin
expect_rc 3
[[ $(cat "$CASE/stdout") == "KIV STATION UNKNOWN - installation file is corrupt: "* ]] ||
  fail "status --plugin: $(cat "$CASE/stdout")"
[ "$(wc -l <"$CASE/stdout")" = 1 ] || fail "status --plugin: not one line"
expect_opt_unchanged
# So does a script reading the check's plan: one document that says the check failed, and why.
run install --check --json
expect_rc 1
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["failed"] is True and d["error"].startswith("installation file is corrupt: "), d
' "$CASE/stdout" 2>"$CASE/json-check" || fail "install --check --json: $(cat "$CASE/json-check")"
expect_opt_unchanged
end_case

start_case unreadable-saved-installation
# Root reads any file whatever its mode unless it runs without the capabilities to do so.
save_installation "$SAVED_WITH_CREDENTIALS"
chmod 000 "$CASE/opt/kiv/kiv.json"
# shellcheck disable=SC2054 # one argument: setpriv's comma-separated list of capabilities
RUN_PREFIX=("$(command -v setpriv)" --bounding-set=-dac_override,-dac_read_search)
run update
expect_rc 1
expect_last_line_starts " ✘ cannot read the installation configuration "
expect_opt_unchanged
end_case

start_case bad-input-from-flags
save_installation "$SAVED_WITH_CREDENTIALS"
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run $args
  expect_rc 1
  expect_last_line_starts " ✘ $message"
  expect_opt_unchanged
done <<'EOF'
install --synthetics --hq atlantis|cannot read 'atlantis' headquarters configuration
update --proxy http://proxy:3128:bad|cannot parse proxy url http://proxy:3128:bad: 
update --token not-a-token|invalid token structure
EOF
end_case

exit "$FAILED"
