#!/usr/bin/env bash
# A station with Kerberos on, on the sandbox's Docker and Podman, on a host with and without
# /etc/krb5.conf.d: it comes up, and its Kerberos containers read the host's configuration
# (an empty directory where the host has none; Podman refuses a bind mount of a missing one).
# The Podman cases run the sandbox build (KIV_SANDBOX_INSTALLER), as the Podman suite does.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_SANDBOX_INSTALLER:?path of the built kiv-installer-sandbox}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

# The host's own Kerberos configuration is set aside and put back.
KRB_KEEP=$(mktemp -d /var/tmp/kiv-e2e-krb5.XXXXXX)
for p in /etc/krb5.conf /etc/krb5.conf.d; do
  [ ! -e "$p" ] || mv "$p" "$KRB_KEEP/"
done
CONTAINERS_CONF_BEFORE=$(cat /etc/containers/containers.conf 2>/dev/null)

suite_end() {
  podman_station_clean
  station_suite_end
  rm -rf /etc/krb5.conf /etc/krb5.conf.d
  for p in "$KRB_KEEP"/*; do
    [ ! -e "$p" ] || mv "$p" /etc/
  done
  rm -rf "$KRB_KEEP"
  if [ "$(cat /etc/containers/containers.conf 2>/dev/null)" != "$CONTAINERS_CONF_BEFORE" ]; then
    systemctl restart podman >/dev/null 2>&1 || echo "warning: podman did not restart"
  fi
}
station_suite_begin
podman_station_clean
trap suite_end EXIT

printf '[libdefaults]\n  default_realm = SANDBOX.TEST\n' >/etc/krb5.conf

# engine | installer | with /etc/krb5.conf.d
while IFS='|' read -r engine binary confd; do
  case_begin "${engine}_${confd}_krb5_conf_d"
  rm -rf /etc/krb5.conf.d /opt/kiv
  station_engine_clean
  podman_station_clean
  if [ "$confd" = with ]; then
    mkdir -p /etc/krb5.conf.d
    printf '[realms]\n  SANDBOX.TEST = { kdc = kdc.sandbox.test }\n' >/etc/krb5.conf.d/realm.conf
  fi
  cp_reset
  run_kiv "${!binary}" install -t "$STATION_TOKEN" -e "$engine" --kerberos
  expect_eq "exit status" 0 "$RC"
  expect_eq "last line" "✓ installation finished" "$(last_line)"
  if [ "$engine" = podman ]; then
    STATION_PS=podman_station_ps expect_station_running "the station"
  else
    expect_station_running "the station"
  fi
  # A Kerberos container of the station reads what the host has.
  cli=$engine
  name=$($cli ps --filter "label=$STATION_LABEL" --filter "label=norvane.kiv.kerberos=true" \
    --format '{{.Names}}' | head -n 1)
  if [ -z "$name" ]; then
    flunk "no running Kerberos container: $($cli ps -a --filter "label=$STATION_LABEL" --format '{{.Names}} {{.Status}}')"
  else
    expect_contains "krb5.conf in $name" "$($cli exec "$name" cat /etc/krb5.conf 2>&1)" \
      "default_realm = SANDBOX.TEST"
    listing=$($cli exec "$name" ls /etc/krb5.conf.d 2>&1)
    # The directory is a mount of the station's copy of the host's, or of an empty one where the
    # host has none: an image's own empty directory would list the same.
    source=$($cli inspect -f '{{range .Mounts}}{{if eq .Destination "/etc/krb5.conf.d"}}{{.Source}}{{end}}{{end}}' "$name" 2>&1)
    if [ "$confd" = with ]; then
      expect_eq "krb5.conf.d in $name" realm.conf "$listing"
    else
      expect_eq "empty krb5.conf.d in $name" "" "$listing"
    fi
    if [ -z "$source" ]; then
      flunk "no mount on /etc/krb5.conf.d in $name"
    elif [ ! -d "$source" ]; then
      flunk "the mount's source $source of $name is no directory on the host"
    else
      expect_eq "krb5.conf.d mounted from $source" "$listing" "$(ls -A "$source")"
    fi
  fi
  case_end
done <<'CASES'
docker|KIV_INSTALLER|without
docker|KIV_INSTALLER|with
podman|KIV_SANDBOX_INSTALLER|without
podman|KIV_SANDBOX_INSTALLER|with
CASES

finish
