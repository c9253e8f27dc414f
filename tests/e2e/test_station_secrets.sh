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
# by strace in $CASE_DIR/execs.
installer_traced() {
  local before
  before=$(ls /tmp/kiv-installer-*.log 2>/dev/null)
  traced_run "$CASE_DIR/execs" "$KIV_INSTALLER" "$@"
  keep_run_log "$before"
  { echo "\$ (traced) ${KIV_INSTALLER##*/} $1"; cat "$CASE_DIR/out"; } >>"$CASE_DIR/all-out"
}

# The command lines the traced run started, one per line: every exec but the first, which is
# the installer's own (its command line holds the secrets the operator gave; the check is of the
# run's).
children_of_trace() {
  local execs
  execs=$(trace_execs "$CASE_DIR/execs") || return
  [ "$(head -n 1 <<<"$execs" | cut -f1)" = "$KIV_INSTALLER" ] ||
    { flunk "the first exec is not the installer's: $(head -n 1 <<<"$execs")"; return; }
  tail -n +2 <<<"$execs" | cut -f2 | sort -u
}

# Files the installer may write that hold a secret, as "path mode", sorted: its directories,
# the host's configuration, logs and run-time files, its logs in /tmp (other things in /tmp,
# such as builds, carry the deployment's registry login), and what changed in root's home and
# /var/tmp since the suite began. Left out: the stand-ins' own records, the engine's run-time
# state of the containers, which hold what the containers are given, the suites' own files in
# /var/tmp (the installer copies they run carry the registry login) and the compiler caches,
# whose builds carry it too.
SUITE_SINCE=$(e2e_work_root)/$E2E_SUITE.since
: >"$SUITE_SINCE"
files_with_secrets() {
  printf '%s\n' "${SECRETS[@]}" >"$CASE_DIR/secrets"
  {
    find /opt /etc /var/log /run \( -path /run/docker -o -path /run/containerd -o \
      -path "$SANDBOX_RUN" \) -prune -o -type f -print0 2>/dev/null
    find /tmp -maxdepth 1 -type f -name 'kiv-installer-*.log' -print0
    find /root /var/tmp -xdev \( -path '/var/tmp/kiv-e2e*' -o -path /root/.cache/ccache -o \
      -path /root/.cache/go-build \) -prune -o -type f -newer "$SUITE_SINCE" -print0 2>/dev/null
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
