#!/usr/bin/env bash
# A station installed with every secret set: the installation and one-time tokens, a proxy login
# whose password holds % @ : # $ " and a blank, the registry password and a statistics token.
# None may reach the console, the detailed logs, a help page, the command line of a process the
# installer starts, or a file other than those a peer reads it from; those files keep their modes.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_SOURCE_DIR:?source directory}"
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/station_helpers.sh"

secrets_suite_begin 9689

# Collects the command lines of every process started under the next installer run until it
# ends, one per line, into $1 (the installer's own line, which holds the flags, left out).
sample_children() {
  python3 - "$KIV_INSTALLER" "$1" <<'PY' &
import os, sys, time
installer, out = sys.argv[1], sys.argv[2]
def processes():
    table = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError, ValueError):
            continue
        table[int(p)] = (ppid, cmd)
    return table
seen, root, deadline = set(), None, time.time() + 600
while time.time() < deadline:
    table = processes()
    if root is None:
        root = next((p for p, (_, c) in table.items() if c.startswith(installer + " ")), None)
    elif root not in table:
        break
    if root is not None:
        family = {root}
        for _ in range(8):
            family |= {p for p, (pp, _) in table.items() if pp in family}
        seen |= {table[p][1] for p in family - {root} if p in table and table[p][1]}
    time.sleep(0.05)
with open(out, "w") as f:
    f.write("\n".join(sorted(seen)) + "\n")
PY
  SAMPLER=$!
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
sample_children "$CASE_DIR/children"
KIV_REGISTRY_PASSWORD="$REG_PASSWORD" installer install -t "$STATION_TOKEN" -e docker \
  --synthetics -o sandbox-ott --proxy "http://127.0.0.1:$PROXY_PORT" \
  --proxy-username "$PROXY_USER" --proxy-password "$PROXY_PASSWORD" \
  --set "popstats.token=$STATS_TOKEN"
wait "$SAMPLER"
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
# The login reached the proxy whole: the control plane was asked through it, never refused.
expect_contains "station API through the proxy" "$(cat "$PROXY_LOG")" "ok CONNECT 127.0.0.1:"
expect_not_contains "proxy login accepted" "$(cat "$PROXY_LOG")" "refused"
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
expect_no_secret_in "run log" "$(cat "$CASE_DIR/log")"
expect_no_secret_in "shared log" "$(cat /var/log/kiv-installer.log)"
expect_ne_empty=$(wc -l <"$CASE_DIR/children")
[ "$expect_ne_empty" -gt 1 ] || flunk "no child process was seen"
expect_no_secret_in "children's command lines" "$(cat "$CASE_DIR/children")"
for help in "install --help" "update --help" "--help" "uninstall --help"; do
  # shellcheck disable=SC2086 # the words are the command line
  installer $help
  expect_eq "$help exit status" 0 "$RC"
  expect_no_secret_in "$help" "$(cat "$CASE_DIR/out")"
done
# Where a peer reads a secret from, and nowhere else: the saved installation (the installer's
# next run) and the engine's proxy drop-in (the Docker service's pulls).
expect_eq "files holding secrets" "/etc/systemd/system/docker.service.d/http-proxy.conf 600
/opt/kiv/kiv.json 600" "$(files_with_secrets)"
case_end

case_begin uninstall_leaves_no_secret
installer uninstall
expect_eq "exit status" 0 "$RC"
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
expect_no_secret_in "run log" "$(cat "$CASE_DIR/log")"
expect_eq "files holding secrets" "/etc/systemd/system/docker.service.d/http-proxy.conf 600" \
  "$(files_with_secrets)"
case_end

finish
