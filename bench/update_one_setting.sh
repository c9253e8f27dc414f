#!/usr/bin/env bash
# The monitoring gap of an update that changes one setting of one service (ccagent's
# maxWorkers): the seconds during which fewer containers of the other services, and fewer ccagent
# containers, run than before, sampled every 100 ms through the engine's API. Side by side in each
# round: `kiv-installer update --set ccagent.configuration.maxWorkers=N`, and the same change made
# by hand in /opt/kiv/docker-compose.yaml followed by `docker compose up -d`. Prints every round
# and the medians.
#
# Usage (as root, sandbox up, a classic station installed and running on Docker):
#   bench/update_one_setting.sh [ROUNDS] [INSTALLER]
set -euo pipefail
rounds=${1:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${2:-$here/build/kiv-installer}
export KIV_SOURCE_DIR=$here
. "$here/tests/e2e/lib/station_helpers.sh"
[ -f /opt/kiv/kiv.json ] || { echo "no installed station in /opt/kiv" >&2; exit 1; }

work=$(mktemp -d)
cp -p /opt/kiv/kiv.json "$work/kiv.json"
SAMPLER=""
finish_bench() {
  [ -z "$SAMPLER" ] || kill "$SAMPLER" 2>/dev/null || true
  # The station goes back to the values it had: its saved installation, then an update from it.
  cp -p "$work/kiv.json" /opt/kiv/kiv.json
  "$bin" update >"$work/last" 2>&1 || { tail -n 5 "$work/last" >&2; echo "the closing update failed" >&2; }
  rm -rf "$work"
}
trap finish_bench EXIT

# Every 100 ms: "SECONDS ALL CCAGENT", the running station containers and those of ccagent.
sample() {
  local filter
  filter=$(python3 -c 'import json, urllib.parse, sys; print(urllib.parse.quote(json.dumps({"label": [sys.argv[1]]})))' \
    "$STATION_LABEL")
  while :; do
    curl -s --unix-socket /var/run/docker.sock "http://engine/v1.41/containers/json?filters=$filter" |
      python3 -c 'import json, sys, time
c = json.load(sys.stdin)
print(time.time(), len(c), sum(1 for x in c if x["Labels"].get("com.docker.compose.service") == "ccagent"))'
    sleep 0.1
  done >>"$1"
}

# gaps FILE ALL CCAGENT: seconds with fewer other containers, and with fewer ccagent ones.
gaps() {
  python3 - "$@" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 3]
others, ccagent = int(sys.argv[2]) - int(sys.argv[3]), int(sys.argv[3])
def gap(short):
    total = 0.0
    for (t, a, c), (t2, _, _) in zip(rows, rows[1:]):
        if short(a, c):
            total += t2 - t
    return total
print(f"{gap(lambda a, c: a - c < others):.2f} {gap(lambda a, c: c < ccagent):.2f}")
PY
}

all=$(running_count)
cc=$(station_docker_ps -q --filter label=com.docker.compose.service=ccagent | grep -c .)
[ "$all" -gt 0 ] && [ "$cc" -gt 0 ] || { echo "the station does not run" >&2; exit 1; }

# measure NAME COMMAND...: prints "NAME OTHERS-GAP CCAGENT-GAP TOTAL".
measure() {
  local name=$1 start end
  shift
  : >"$work/samples"
  sample "$work/samples" &
  SAMPLER=$!
  sleep 1
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>&1 || { tail -n 5 "$work/out" >&2; echo "$name failed" >&2; exit 1; }
  end=$(date +%s.%N)
  sleep 1
  kill "$SAMPLER"
  wait "$SAMPLER" 2>/dev/null || true
  echo "$name $(gaps "$work/samples" "$all" "$cc") $(python3 -c "print(f'{$end - $start:.2f}')")"
}

by_hand() {
  sed -i "s/KIV_CCAGENT_MAX_WORKERS=[0-9]*/KIV_CCAGENT_MAX_WORKERS=$1/" /opt/kiv/docker-compose.yaml
  (cd /opt/kiv && docker compose up -d)
}

echo "round command others-gap-s ccagent-gap-s total-s"
for round in $(seq "$rounds"); do
  measure "$round kiv-installer" "$bin" update --set "ccagent.configuration.maxWorkers=$((30 + round))"
  measure "$round compose-up" by_hand "$((40 + round))"
done | tee "$work/rounds"
python3 - "$work/rounds" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l[0].isdigit()]
for name in ("kiv-installer", "compose-up"):
    mine = [r for r in rows if r[1] == name]
    med = [statistics.median(float(r[i]) for r in mine) for i in (2, 3, 4)]
    print(f"median {name}: others {med[0]:.2f} s, ccagent {med[1]:.2f} s, total {med[2]:.2f} s")
PY
