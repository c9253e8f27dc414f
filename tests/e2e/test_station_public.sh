#!/usr/bin/env bash
# A public station from the public build of the installer: the statistics defaults, the web
# front's files, every container but the DNS recursor resolving through it at its fixed address,
# and an uninstall that neither asks nor tells the station API anything (a public station
# exchanges no installation data with it). The sandbox's Docker 20.10 has
# no IPv6 pool for the station network, which enables IPv6 with an IPv4 subnet only: the install
# says so before it changes anything, and comes up with IPv6 switched off.
# needs: sandbox
set -uo pipefail

: "${KIV_PUBLIC_INSTALLER:?path of the public build of kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin
NGINX=/opt/kiv-nginx
PDNS_IP=172.18.18.18
station_engine_clean
rm -rf /opt/kiv "$NGINX"
public_installer() { run_kiv "$KIV_PUBLIC_INSTALLER" "$@"; }

case_begin engine_without_ipv6_pool_is_told_first
cp_reset
daemon_before=$(cat /etc/docker/daemon.json 2>/dev/null)
public_installer install -t "$STATION_TOKEN" -e docker --public
expect_eq "exit status" 1 "$RC"
expect_eq "last line" \
  "✘ the engine has no IPv6 address pool for the station network, which enables IPv6 without a subnet: use --set networks.ipv6=false, or add an IPv6 pool to default-address-pools in /etc/docker/daemon.json (docker 27.0 and newer have one)" \
  "$(last_line)"
expect_not_contains "no install stage began" "$(console)" "Installing"
expect_eq "no station container" 0 "$(station_count)"
expect_missing "no compose file" /opt/kiv/docker-compose.yaml
expect_eq "engine configuration untouched" "$daemon_before" "$(cat /etc/docker/daemon.json 2>/dev/null)"
case_end

case_begin public_station_comes_up
cp_reset
public_installer install -t "$STATION_TOKEN" -e docker --public --set networks.ipv6=false
expect_eq "exit status" 0 "$RC"
# The development deployment builds without statistics gateway defaults.
expect_eq "last line" \
  "⚠️ empty default popstats gateway url and token, use --set if the station should be monitored" \
  "$(last_line)"
expect_contains "install finished" "$(console)" "installation finished"
expect_compose_schema "compose file" false
expect_station_running "containers"
expect_compose_services_running "every service of the compose file"
pdns=$(docker ps -q --filter "label=$STATION_LABEL" --filter label=norvane.kiv.name=pdns)
expect_eq "pdns address" "$PDNS_IP" \
  "$(docker inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$pdns" 2>/dev/null)"
for id in $(docker ps -q --filter "label=$STATION_LABEL"); do
  name=$(docker inspect --format '{{.Name}}' "$id")
  # Ranged, not joined: newer Docker CLIs hand templates the list untyped.
  dns=$(docker inspect --format '{{range $i, $d := .HostConfig.Dns}}{{if $i}},{{end}}{{$d}}{{end}}' "$id")
  if [ "$id" = "${pdns:0:12}" ]; then
    expect_eq "pdns resolves by itself ($name)" "" "$dns"
  else
    expect_eq "dns of $name" "$PDNS_IP" "$dns"
  fi
done
expect_file_mode "site file" "$NGINX/sites-available/tessmoor.conf" 644
expect_file_mode "certificate" "$NGINX/certs/wildcard.crt" 644
expect_exists "key" "$NGINX/certs/wildcard.key"
key_mode=$(file_mode "$NGINX/certs/wildcard.key")
expect_eq "key is not readable by others" 0 "$((${key_mode: -1} & 4))"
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
# The saved --set values come along: no second refusal.
public_installer update
expect_eq "exit status" 0 "$RC"
expect_eq "operator certificate unchanged" "operator certificate" "$(cat "$NGINX/certs/wildcard.crt")"
expect_station_running "containers"
case_end

case_begin public_uninstall_reports_nothing
cp_reset
public_installer uninstall
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ uninstallation finished" "$(uninstall_result_line)"
requests=$(cp_requests)
# A public station tells the station API nothing, so no request at all is the expected outcome.
expect_not_contains --empty-ok "no installation data asked" "$requests" "/v3/stations/get-install"
expect_not_contains --empty-ok "no uninstall report" "$requests" "/v3/stations/uninstall"
expect_not_contains "no reporting header" "$(console)" "reporting uninstallation"
expect_eq "no station container" 0 "$(station_count)"
expect_exists "web front stays" "$NGINX/sites-available/tessmoor.conf"
case_end

finish
