#!/usr/bin/env bash
# Synthetics stations on the sandbox: a classic station with synthetics set up from a one-time
# token, then a pure synthetics station on the identity that token left. Checked through the
# identity files, what the control-plane stand-ins received and the engine.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

station_suite_begin
ID=/opt/kiv/identity
station_engine_clean
rm -rf /opt/kiv

case_begin synthetics_from_a_one_time_token
cp_reset
installer install -t "$STATION_TOKEN" -e docker --synthetics -o sandbox-ott
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_file_mode "identity key" "$ID/key.pem" 600
expect_file_mode "identity certificate" "$ID/cert.pem" 644
expect_file_mode "trusted CA bundle" "$ID/ca.pem" 644
expect_eq "location id" sandbox-location "$(cat "$ID/location.txt" 2>/dev/null)"
# The certificate the token entrance signed belongs to the key the installer made.
expect_eq "certificate matches key" \
  "$(openssl pkey -in "$ID/key.pem" -pubout 2>/dev/null | sha256sum)" \
  "$(openssl x509 -in "$ID/cert.pem" -pubkey -noout 2>/dev/null | sha256sum)"
expect_ok "certificate chains to the bundle" openssl verify -CAfile "$ID/ca.pem" "$ID/cert.pem"
requests=$(cp_requests)
expect_contains "bootstrap with the token" "$requests" \
  "token POST /synthetics/identity/api/v1/bootstrap/svid"
expect_contains "location read" "$requests" "cert GET /station/api/v1/location/sandbox-location"
expect_contains "location patched" "$requests" "cert PATCH /station/api/v1/location/sandbox-location"
expect_contains "station API told" "$requests" "station POST /v3/stations/end-install"
expect_exists "browsers file" /opt/kiv/seleniumProxy/browsers.json
expect_compose_schema "compose file" false
expect_station_running "containers"
expect_compose_services_running "every service of the compose file"
services=" $(station_ps | awk '{print $1}' | sort -u | tr '\n' ' ')"
for s in scheduler probe resultProcessor stationState; do
  expect_contains "service" "$services" " $s "
done
expect_eq "saved synthetics flag" true "$(json_get "$SAVED" type.synthetics)"
case_end

case_begin pure_synthetics_calls_no_station_api
cp_reset
# The identity of the first case stays; the one-time token was spent.
installer install --kiv=false --synthetics -e docker
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
requests=$(cp_requests)
expect_eq "no station API call" "" "$(grep '^station' <<<"$requests")"
expect_contains "synthetics location read" "$requests" "cert GET /station/api/v1/location/"
expect_exists "identity directory kept" "$ID/key.pem"
expect_station_running "containers"
expect_compose_services_running "every service of the compose file"
cp_reset
installer uninstall
expect_eq "uninstall exit status" 0 "$RC"
expect_eq "no station API call on uninstall" "" "$(cp_requests | grep '^station')"
expect_not_contains "no reporting header" "$(console)" "reporting uninstallation"
expect_eq "no station container" 0 "$(station_count)"
case_end

finish
