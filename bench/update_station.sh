#!/usr/bin/env bash
# Whole-process comparison on the sandbox: `kiv-installer update` of a warm, installed classic
# station against what an operator would script instead on the same compose file
# (`docker compose down -v && docker compose pull && docker compose up -d` in /opt/kiv), side by
# side in each round. Prints every round, the medians, their ratio and the installer's peak
# resident memory (from /usr/bin/time -v).
#
# Usage (as root, sandbox up, a classic station installed, e.g. by scripts/run.sh):
#   bench/update_station.sh [ROUNDS] [INSTALLER]
set -euo pipefail
rounds=${1:-5}
bin=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/kiv-installer}
. "$(dirname "$0")/../sandbox/env.sh"
[ -f /opt/kiv/kiv.json ] || { echo "no installed station in /opt/kiv" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
elapsed() { # command... -> wall seconds and peak KiB of the timed process, on one line
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >"$work/out" 2>&1 || {
    cat "$work/out" >&2
    echo "failed: $*" >&2
    exit 1
  }
  cat "$work/t"
}
scripted() {
  cd /opt/kiv && docker compose down -v && docker compose pull && docker compose up -d
}
export -f scripted

"$bin" update >/dev/null 2>&1 # warm: images present, engine configured
printf '%-6s %12s %12s %12s\n' round installer scripted "peak KiB"
: >"$work/rows"
for ((i = 1; i <= rounds; i++)); do
  read -r a mem < <(elapsed "$bin" update)
  read -r b _ < <(elapsed bash -c scripted)
  printf '%-6s %12s %12s %12s\n' "$i" "$a" "$b" "$mem"
  echo "$a $b $mem" >>"$work/rows"
done
# The station was last brought up by the script: leave it as the installer would.
"$bin" update >/dev/null 2>&1
python3 - "$work/rows" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
a = statistics.median(r[0] for r in rows)
b = statistics.median(r[1] for r in rows)
print(f"median installer {a:.2f} s, scripted {b:.2f} s, ratio {a / b:.3f}; "
      f"installer peak {max(r[2] for r in rows) / 1024:.1f} MiB")
PY
