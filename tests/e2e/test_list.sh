#!/usr/bin/env bash
# `kiv-installer list` as an operator runs it: the header, then every configurable value path
# of the station's components and nothing else, without log files. Each run is isolated
# (lib/isolation.sh: empty tmpfs over /opt, /var/log and /tmp).
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_BINARY_DIR:?build directory}"

if [ "$(id -u)" != 0 ]; then
  echo "test_list.sh must run as root (it uses unshare -m and tmpfs mounts)" >&2
  exit 1
fi

. "$(dirname "${BASH_SOURCE[0]}")/lib/isolation.sh"
KIV_INSTALLER=$(e2e_visible_program "$KIV_INSTALLER") || exit 1
WORK="$(e2e_work_root)/list"
rm -rf "$WORK"
mkdir -p "$WORK"
FAILED=0
CASE=""
CASE_OK=1

start_case() {
  CASE="$WORK/$1"
  CASE_OK=1
  mkdir -p "$CASE/opt"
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
}

# Runs the installer isolated; results in $CASE/stdout, $CASE/stderr, $RC and $CASE/after.
run() {
  rm -rf "$CASE/after"
  mkdir -p "$CASE/after"
  e2e_isolated '
    set -e
    c=$1; shift
    cp -a "$c/opt/." /opt/
    set +e
    env -i HOME=/root TERM=dumb PATH=/usr/bin:/bin "$KIV_INSTALLER" "$@" >"$c/stdout" 2>"$c/stderr"
    echo $? >"$c/rc"
    cp -a /tmp "$c/after/tmp"
    cp -a /var/log "$c/after/varlog"
  ' "$CASE" "$@"
  RC=$(cat "$CASE/rc")
}

save_installation() {
  mkdir -p "$CASE/opt/kiv"
  printf '%s' "$1" >"$CASE/opt/kiv/kiv.json"
  chmod 600 "$CASE/opt/kiv/kiv.json"
}

# The component (first segment) of every path line, in output order, repeats collapsed.
components() { tail -n +2 "$CASE/stdout" | cut -d. -f1 | uniq; }

# Checks the shape every listing has: header, only value paths, global then networks then the
# components by name, each component's paths together and sorted, no path twice.
expect_listing_shape() {
  [ "$RC" = 0 ] || fail "exit status $RC"
  [ ! -s "$CASE/stderr" ] || fail "stderr: $(cat "$CASE/stderr")"
  [ "$(head -n 1 "$CASE/stdout")" = "List of configurable values:" ] || fail "header missing"
  local bad
  bad=$(tail -n +2 "$CASE/stdout" | grep -vE '^[A-Za-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+$')
  [ -z "$bad" ] || fail "lines that are no value path: $bad"
  [ -z "$(tail -n +2 "$CASE/stdout" | sort | uniq -d)" ] || fail "a path is listed twice"
  local order
  order=$(components | tr '\n' ' ')
  [[ "$order" == "global networks "* ]] || fail "global and networks do not come first: $order"
  [ "$(components | tail -n +3)" = "$(components | tail -n +3 | sort)" ] ||
    fail "components not by name: $order"
  [ "$(components | sort | uniq -d)" = "" ] || fail "a component's paths are split: $order"
  local comp
  for comp in $(components); do
    [ "$(grep "^$comp\." "$CASE/stdout")" = "$(grep "^$comp\." "$CASE/stdout" | sort)" ] ||
      fail "paths of $comp are not sorted"
  done
  local found
  found=$(find "$CASE/after/tmp" "$CASE/after/varlog" -maxdepth 1 -name '*kiv-installer*' -printf '%f\n')
  [ -z "$found" ] || fail "log files written: $found"
}

expect_components() {
  [ "$(components | tr '\n' ' ')" = "$1" ] || fail "components $(components | tr '\n' ' '), want $1"
}

expect_path() { grep -qxF -- "$1" "$CASE/stdout" || fail "path missing: $1"; }

# --- cases -------------------------------------------------------------------------------------

start_case default-station
run list
expect_listing_shape
expect_components "global networks api assetCleaner ccagent fpm jmeter2 jmeter4 jmeter5 nginx optunnel popstats redis resultbroker seleniumProxy tls webdriver websocket "
for path in global.caDirectory networks.subnet redis.image.registry redis.configuration.aof \
  ccagent.configuration.queue.timeout webdriver.configuration.proxyUrl \
  seleniumProxy.videoRecorder.image.tag popstats.token tls.replicas optunnel.image.tag; do
  expect_path "$path"
done
end_case

start_case saved-synthetics-station
save_installation '{"type": {"engine": "docker", "public": false, "synthetics": true,
  "hq": "us", "kiv": false, "environment": "production"}}'
run list
expect_listing_shape
expect_components "global networks api assetCleaner ccagent certRefresher fpm jmeter2 jmeter4 jmeter5 locationProxyClient metricCollector nginx popstats probe redis resultProcessor resultbroker scheduler seleniumProxy stationState tls webdriver websocket "
expect_path metricCollector.configuration.ingest.url
expect_path certRefresher.configuration.retry.maxBackoff
end_case

start_case saved-public-station
save_installation '{"type": {"engine": "docker", "public": true, "synthetics": false,
  "hq": "us", "kiv": true, "environment": "production"}}'
run list
expect_listing_shape
expect_components "global networks api assetCleaner ccagent fpm jmeter2 jmeter4 jmeter5 nginx pdns popstats redis resultbroker seleniumProxy tls webdriver websocket "
# the public network variant has its own values
expect_path networks.ipRange
expect_path pdns.ip
end_case

if [ "$FAILED" = 0 ]; then
  echo "list suite: all cases passed"
fi
exit "$FAILED"
