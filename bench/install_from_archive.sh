#!/usr/bin/env bash
# Whole-process comparison on the sandbox: a cold `kiv-installer install` of a classic station
# whose images come from the registry against the same install with `--images ARCHIVE` (made once
# by `images save` beforehand), side by side in each round. Cold means that before each install
# the station is gone and none of its images is left in the engine. Prints every round, the
# medians, the archive's size and the images' summed sizes (each image's own size as the engine
# reports it, so layers the images share count once per image there and once in the archive).
#
# Usage (as root, sandbox up, no station installed; run under the host lock):
#   bench/install_from_archive.sh [ROUNDS] [INSTALLER]
# The host's station paths (/opt/kiv, /etc/docker, the unit and log rules) are put back at the end.
set -euo pipefail
rounds=${1:-3}
bin=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/kiv-installer}
KIV_SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
export KIV_SOURCE_DIR
. "$KIV_SOURCE_DIR/tests/e2e/lib/station_helpers.sh"
[ ! -f /opt/kiv/kiv.json ] || { echo "a station is installed in /opt/kiv: uninstall it first" >&2; exit 1; }

work=$(mktemp -d /var/tmp/kiv-bench-archive.XXXXXX)
station_suite_begin
trap 'station_suite_end; rm -rf "$work"' EXIT
archive=$work/images.tar

fail_with() {
  tail -n 20 "$work/out" >&2
  echo "$1 failed; the log is /var/log/kiv-installer.log" >&2
  exit 1
}
refs() { tar -xOf "$archive" kiv-images.json | python3 -c 'import json, sys; print("\n".join(i["reference"] for i in json.load(sys.stdin)["images"]))'; }
# No station and none of its images: what a new host starts from.
cold() {
  "$bin" uninstall --offline >"$work/out" 2>&1 || true
  station_engine_clean
  rm -rf /opt/kiv
  refs | xargs docker rmi -f >/dev/null 2>&1 || true
}
seconds() {
  local start
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>&1 || fail_with "$*"
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f\n", b - a }'
}

"$bin" images save "$archive" -t "$STATION_TOKEN" -e docker >"$work/out" 2>&1 || fail_with "images save"
archive_bytes=$(stat -c %s "$archive")
summed_bytes=$(refs | xargs docker image inspect -f '{{.Size}}' | awk '{s += $1} END {print s}')
count=$(refs | wc -l)

printf '%-6s %14s %14s\n' round registry archive
: >"$work/rows"
for ((i = 1; i <= rounds; i++)); do
  cold
  a=$(seconds "$bin" install -t "$STATION_TOKEN" -e docker)
  cold
  b=$(seconds "$bin" install -t "$STATION_TOKEN" -e docker --images "$archive")
  printf '%-6s %14s %14s\n' "$i" "$a" "$b"
  echo "$a $b" >>"$work/rows"
done
cold
python3 - "$work/rows" "$archive_bytes" "$summed_bytes" "$count" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
a = statistics.median(r[0] for r in rows)
b = statistics.median(r[1] for r in rows)
archive, summed, count = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"median cold install from the registry {a:.2f} s, from the archive {b:.2f} s, ratio {b / a:.3f}")
print(f"archive {archive / 2**20:.1f} MiB for {count} images whose sizes sum to "
      f"{summed / 2**20:.1f} MiB ({archive / summed:.3f} of the sum)")
PY
