#!/usr/bin/env bash
# The support bundle of a station installed with every secret set (the secrets suite's install):
# unpacked by the host's tar it holds the logs, the saved installation, the station's files, the
# engine's configuration, info and container states and each container's last log lines, the
# identity key is not in it, no secret is in it in any form, and only its owner can read it.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

secrets_suite_begin 9688

# Fails unless every file below $2 is free of each of SECRETS (binary files read as text too).
expect_no_secret_below() {
  printf '%s\n' "${SECRETS[@]}" >"$CASE_DIR/secrets"
  local hits
  hits=$(grep -raF -f "$CASE_DIR/secrets" "$2" | cut -c1-160)
  [ -z "$hits" ] || flunk "$1: a secret is in it: $hits"
}

case_begin bundle_of_a_station_with_every_secret
cp_reset
KIV_REGISTRY_PASSWORD="$REG_PASSWORD" installer install -t "$STATION_TOKEN" -e docker \
  --synthetics -o sandbox-ott --proxy "http://127.0.0.1:$PROXY_PORT" \
  --proxy-username "$PROXY_USER" --proxy-password "$PROXY_PASSWORD" \
  --set "popstats.token=$STATS_TOKEN"
expect_eq "install exit status" 0 "$RC"
expect_station_running "containers"

installer support-bundle "$CASE_DIR/bundle.tar.gz"
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ support bundle written to $CASE_DIR/bundle.tar.gz" "$(last_line)"
expect_file_mode "bundle" "$CASE_DIR/bundle.tar.gz" 600
expect_no_secret_in "console" "$(cat "$CASE_DIR/out")"
mkdir "$CASE_DIR/x"
expect_ok "unpacked by tar" tar -xzf "$CASE_DIR/bundle.tar.gz" -C "$CASE_DIR/x"
B=$CASE_DIR/x/kiv-support
for f in MANIFEST.txt host/opt/kiv/kiv.json host/opt/kiv/docker-compose.yaml host/opt/kiv/.env \
  host/opt/kiv/seleniumProxy/browsers.json host/opt/kiv/identity/cert.pem \
  host/etc/docker/daemon.json host/etc/systemd/system/docker.service.d/http-proxy.conf \
  host/etc/rsyslog.d/kiv_containers.conf host/etc/logrotate.d/kiv_tovo \
  host/etc/logrotate.d/kiv-installer \
  host/var/log/kiv-installer.log engine/info.json engine/containers.json; do
  [ -s "$B/$f" ] || flunk "$f missing or empty in the bundle"
done
expect_none "no key file" find "$CASE_DIR/x" -name '*key*'
expect_contains "manifest names the identity key as left out" "$(cat "$B/MANIFEST.txt")" \
  "left out /opt/kiv/identity/key.pem"
expect_eq "saved token keeps the station id" "kivsandbox-station-0001-*****" \
  "$(json_get "$B/host/opt/kiv/kiv.json" station.token)"
expect_eq "the engine's info" "$(docker version -f '{{.Server.Version}}')" \
  "$(json_get "$B/engine/info.json" ServerVersion)"
expect_eq "container states" "$(station_count)" \
  "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["containers"]))' \
    "$B/engine/containers.json")"
expect_eq "a log per container" "$(station_count)" "$(find "$B/engine/logs" -name '*.log' | wc -l)"
# The logs are demultiplexed text: no frame header's zero bytes are left in them.
expect_none --or-1 "frame headers" grep -laP '\x00' "$B"/engine/logs/*.log
expect_no_secret_below "bundle" "$CASE_DIR/x"
# Nor a piece of one: the password's tail after its quote, where a masking cut short would stop.
expect_none --or-1 "password pieces" grep -rlaF ' w0rd' "$CASE_DIR/x"
case_end

case_begin default_name_in_the_current_directory
installer support-bundle
expect_eq "exit status" 0 "$RC"
f=$(ls "$CASE_DIR"/kiv-support-*.tar.gz 2>/dev/null)
expect_eq "one dated bundle" 1 "$(wc -w <<<"$f")"
[[ "${f##*/}" =~ ^kiv-support-[0-9]{8}-[0-9]{6}\.tar\.gz$ ]] || flunk "name: $f"
expect_eq "last line" "✓ support bundle written to $f" "$(last_line)"
expect_file_mode "bundle" "$f" 600
case_end

finish
