#!/usr/bin/env bash
# A public station from the public build of the installer: the statistics defaults, the web
# front's files, every container but the DNS recursor resolving through it at its fixed address,
# and an uninstall that reads the station API but reports nothing.
# needs: sandbox
set -uo pipefail

: "${KIV_PUBLIC_INSTALLER:?path of the public build of kiv-installer}"
: "${KIV_SOURCE_DIR:?source directory}"
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"
. "$KIV_SOURCE_DIR/tests/e2e/lib/station_helpers.sh"

station_suite_begin
SAVED=/opt/kiv/kiv.json
NGINX=/opt/kiv-nginx
PDNS_IP=172.18.18.18
station_engine_clean
rm -rf /opt/kiv "$NGINX"
public_installer() { run_kiv "$KIV_PUBLIC_INSTALLER" "$@"; }

case_begin public_station_comes_up
cp_reset
public_installer install -t "$STATION_TOKEN" -e docker --public
expect_eq "exit status" 0 "$RC"
# The development deployment builds without statistics gateway defaults.
expect_eq "last line" \
  "⚠️ empty default popstats gateway url and token, use --set if the station should be monitored" \
  "$(last_line)"
expect_contains "install finished" "$(console)" "installation finished"
expect_compose_schema "compose file" true
expect_station_running "containers"
expect_compose_services_running "every service of the compose file"
pdns=$(docker ps -q --filter "label=$STATION_LABEL" --filter label=norvane.kiv.name=pdns)
expect_eq "pdns address" "$PDNS_IP" \
  "$(docker inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$pdns" 2>/dev/null)"
for id in $(docker ps -q --filter "label=$STATION_LABEL"); do
  name=$(docker inspect --format '{{.Name}}' "$id")
  dns=$(docker inspect --format '{{join .HostConfig.Dns ","}}' "$id")
  if [ "$id" = "${pdns:0:12}" ]; then
    expect_eq "pdns resolves by itself ($name)" "" "$dns"
  else
    expect_eq "dns of $name" "$PDNS_IP" "$dns"
  fi
done
expect_file_mode "site file" "$NGINX/sites-available/tessmoor.conf" 644
expect_file_mode "certificate" "$NGINX/certs/wildcard.crt" 644
expect_exists "key" "$NGINX/certs/wildcard.key"
expect_not_contains "key is not world-readable" "$(file_mode "$NGINX/certs/wildcard.key")" "4"
expect_missing "no staging names on production" "$NGINX/certs/wildcard_staging.crt"
expect_contains "site names the production certificate" \
  "$(cat "$NGINX/sites-available/tessmoor.conf" 2>/dev/null)" "/etc/ssl/kiv/wildcard.crt;"
expect_eq "certificate and key belong together" \
  "$(openssl pkey -in "$NGINX/certs/wildcard.key" -pubout 2>/dev/null | sha256sum)" \
  "$(openssl x509 -in "$NGINX/certs/wildcard.crt" -pubkey -noout 2>/dev/null | sha256sum)"
expect_eq "saved public flag" true "$(json_get "$SAVED" type.public)"
case_end

case_begin operator_certificate_is_kept
printf 'operator certificate\n' >"$NGINX/certs/wildcard.crt"
public_installer update
expect_eq "exit status" 0 "$RC"
expect_eq "operator certificate unchanged" "operator certificate" "$(cat "$NGINX/certs/wildcard.crt")"
expect_station_running "containers"
case_end

case_begin public_uninstall_reports_nothing
cp_reset
public_installer uninstall
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ uninstallation finished" "$(last_line)"
requests=$(cp_requests)
expect_contains "installation data read" "$requests" "station GET /v3/stations/get-install"
expect_not_contains "no uninstall report" "$requests" "/v3/stations/uninstall"
expect_not_contains "no reporting header" "$(console)" "reporting uninstallation"
expect_eq "no station container" 0 "$(station_count)"
expect_exists "web front stays" "$NGINX/sites-available/tessmoor.conf"
case_end

finish
