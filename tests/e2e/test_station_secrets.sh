#!/usr/bin/env bash
# A station installed with every secret set: the installation and one-time tokens, a proxy login
# whose password holds % @ : # $ " and a blank, the registry password and a statistics token.
# None may reach the console, the detailed logs, a help page, the command line of a process the
# installer starts, or a file other than those a peer reads it from; those files keep their modes.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

secrets_suite_begin 9689

# Runs the installer like `installer` with every exec of the run and of its children recorded
# by strace in $CASE_DIR/execs: a child that lives for a millisecond is recorded as well.
installer_traced() {
  local before tracer main=""
  before=$(ls /tmp/kiv-installer-*.log 2>/dev/null)
  # -I 1: the tracer takes TERM, and lets go of what it traces.
  strace -f -q -I 1 -e trace=execve -e signal=none -s 65536 -xx -o "$CASE_DIR/execs" \
    "$KIV_INSTALLER" "$@" >"$CASE_DIR/out" 2>&1 &
  tracer=$!
  # A daemon the run starts (the engine that the sandbox's systemctl restarts) outlives the
  # installer, and the tracer would follow it for ever: it is stopped once the installer ended.
  while kill -0 "$tracer" 2>/dev/null; do
    [ -n "$main" ] || main=$(head -n 1 "$CASE_DIR/execs" 2>/dev/null | cut -d' ' -f1)
    [ -n "$main" ] && grep -qE "^$main +\+\+\+ (exited|killed)" "$CASE_DIR/execs" && break
    sleep 0.2
  done
  kill -TERM "$tracer" 2>/dev/null
  wait "$tracer"
  RC=$(sed -n -E "s/^$main +\+\+\+ exited with ([0-9]+) \+\+\+\$/\1/p" "$CASE_DIR/execs")
  [ -n "$RC" ] || RC=killed
  keep_run_log "$before"
  { echo "\$ (traced) ${KIV_INSTALLER##*/} $1"; cat "$CASE_DIR/out"; } >>"$CASE_DIR/all-out"
}

# The command lines the traced run started, one per line: every exec but the first, which is
# the installer's own and holds the flags (it must be the installer, or the trace is not the
# run's).
children_of_trace() {
  python3 - "$CASE_DIR/execs" "$KIV_INSTALLER" <<'PY' || flunk "the exec trace cannot be read"
import re, sys
execs = []
for line in open(sys.argv[1]):
    m = re.search(r'execve\("((?:\\x[0-9a-f]{2})*)", \[([^\]]*)\]', line)
    if m:
        text = lambda h: bytes.fromhex(h.replace("\\x", "")).decode(errors="replace")
        execs.append((text(m.group(1)), " ".join(text(a) for a in re.findall(r'"([^"]*)"', m.group(2)))))
if not execs or execs[0][0] != sys.argv[2]:
    sys.exit(f"the first exec is not the installer's: {execs[:1]}")
print("\n".join(sorted({cmd for _, cmd in execs[1:]})))
PY
}

# Files the installer may write that hold a secret, as "path mode", sorted: its directories,
# the host's configuration, logs and run-time files, and its logs in /tmp (other things in /tmp,
# such as builds, carry the deployment's registry login). Left out: the stand-ins' own records
# and the engine's run-time state of the containers, which hold what the containers are given.
files_with_secrets() {
  printf '%s\n' "${SECRETS[@]}" >"$CASE_DIR/secrets"
  {
    find /opt /etc /var/log /run \( -path /run/docker -o -path /run/containerd -o \
      -path "$SANDBOX_RUN" \) -prune -o -type f -print0 2>/dev/null
    find /tmp -maxdepth 1 -type f -name 'kiv-installer-*.log' -print0
  } | xargs -0 -r grep -lF -f "$CASE_DIR/secrets" 2>/dev/null |
    grep -v -e "^$KIV_BINARY_DIR/" -e "^$KIV_SOURCE_DIR/" | sort -u |
    while read -r f; do echo "$f $(file_mode "$f")"; done
}

case_begin install_with_every_secret
cp_reset
KIV_REGISTRY_PASSWORD="$REG_PASSWORD" installer_traced install -t "$STATION_TOKEN" -e docker \
  --synthetics -o sandbox-ott --proxy "http://127.0.0.1:$PROXY_PORT" \
  --proxy-username "$PROXY_USER" --proxy-password "$PROXY_PASSWORD" \
  --set "popstats.token=$STATS_TOKEN"
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
# The login reached the proxy whole: the control plane was asked through it, never refused.
expect_contains "station API through the proxy" "$(cat "$PROXY_LOG")" "ok CONNECT 127.0.0.1:"
expect_not_contains "proxy login accepted" "$(cat "$PROXY_LOG")" "refused"
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
expect_run_log "run log"
expect_no_secret_in "run log" "$(cat "$CASE_DIR/log")"
expect_exists "shared log" /var/log/kiv-installer.log
expect_no_secret_in "shared log" "$(cat /var/log/kiv-installer.log)"
children=$(children_of_trace)
# The trace saw the run's children: the compose tool brought the station up.
expect_contains "children recorded" "$children" "compose"
expect_no_secret_in "children's command lines" "$children"
for help in "install --help" "update --help" "--help" "uninstall --help"; do
  # shellcheck disable=SC2086 # the words are the command line
  installer $help
  expect_eq "$help exit status" 0 "$RC"
  expect_no_secret_in "$help" "$(cat "$CASE_DIR/out")"
done
# Where a peer reads a secret from, and nowhere else: the saved installation (the installer's
# next run) and the engine's proxy drop-in (the Docker service's pulls).
expect_eq "files holding secrets" "/etc/systemd/system/docker.service.d/http-proxy.conf 600
/opt/kiv/docker-compose.yaml 640
/opt/kiv/kiv.json 600" "$(files_with_secrets)"
case_end

case_begin uninstall_leaves_no_secret
installer uninstall
expect_eq "exit status" 0 "$RC"
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
expect_run_log "run log"
expect_no_secret_in "run log" "$(cat "$CASE_DIR/log")"
expect_eq "files holding secrets" "/etc/systemd/system/docker.service.d/http-proxy.conf 600" \
  "$(files_with_secrets)"
case_end

finish
