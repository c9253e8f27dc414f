#!/usr/bin/env bash
# Whole-process comparison on the sandbox: `kiv-installer update` of a warm, installed classic
# station against what an operator would script instead on the same compose file
# (`docker compose down -v && docker compose pull && docker compose up -d` in /opt/kiv), side by
# side in each round. Prints every round, the medians, their ratio and the installer's peak
# resident memory (VmHWM of the installer process).
#
# Usage (as root, sandbox up, a classic station installed, e.g. by scripts/run.sh):
#   bench/update_station.sh [ROUNDS] [INSTALLER]
set -euo pipefail
rounds=${1:-5}
bin=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/kiv-installer}
. "$(dirname "$0")/../sandbox/env.sh"
[ -f /opt/kiv/kiv.json ] || { echo "no installed station in /opt/kiv" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs a command; prints its wall seconds and the peak resident KiB of that process alone
# (VmHWM, sampled until it exits: /usr/bin/time would report the largest child instead, and the
# engine's Go tools that the installer runs are larger than the installer).
elapsed() {
  local start pid hwm=0 h
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    # bash reaps the finished child on its own, so the file can vanish between the two reads:
    # under `set -e` a failed read here ended the whole bench without a word.
    h=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h
    sleep 0.05
  done
  wait "$pid" || {
    cat "$work/out" >&2
    echo "failed: $*" >&2
    exit 1
  }
  awk -v a="$start" -v b="$(date +%s.%N)" -v m="$hwm" 'BEGIN { printf "%.2f %d\n", b - a, m }'
}
# The script pulls as an operator would after `docker login` to the deployment's registry; the
# login goes to a private client configuration, not the host's.
deploy=$(cd "$(dirname "$0")/.." && pwd)/deploy/development/config/kiv.yaml
setting() { sed -n "s/^$1: *//p" "$deploy"; }
export DOCKER_CONFIG=$work/docker-config
setting registryPassword | docker login --password-stdin -u "$(setting registryUsername)" \
  "$(setting registry)" >/dev/null
scripted() {
  cd /opt/kiv && docker compose down -v && docker compose pull && docker compose up -d
}
export -f scripted

# Every installer run here must succeed; its output is kept and shown when it fails, since under
# `set -e` a failing warm-up ended the script before round 1 without a word. The usual cause is a
# control-plane stand-in started from another build, whose CA this build's installer refuses.
run_installer() {
  "$bin" update >"$work/warm" 2>&1 || {
    tail -n 20 "$work/warm" >&2
    echo "installer update failed ($1); the log is /var/log/kiv-installer.log" >&2
    exit 1
  }
}
run_installer "warm-up" # images present, engine configured
printf '%-6s %12s %12s %12s\n' round installer scripted "peak KiB"
: >"$work/rows"
for ((i = 1; i <= rounds; i++)); do
  read -r a mem < <(elapsed "$bin" update) || { echo "round $i: no installer figure" >&2; exit 1; }
  read -r b _ < <(elapsed bash -c scripted) || { echo "round $i: no script figure" >&2; exit 1; }
  printf '%-6s %12s %12s %12s\n' "$i" "$a" "$b" "$mem"
  echo "$a $b $mem" >>"$work/rows"
done
# The station was last brought up by the script: leave it as the installer would.
run_installer "leaving the station"
python3 - "$work/rows" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
a = statistics.median(r[0] for r in rows)
b = statistics.median(r[1] for r in rows)
print(f"median installer {a:.2f} s, scripted {b:.2f} s, ratio {a / b:.3f}; "
      f"installer peak {max(r[2] for r in rows) / 1024:.1f} MiB")
PY
