#!/usr/bin/env bash
# Whole-process comparison on the sandbox: a cold `kiv-installer install` of a classic station
# whose images come from the registry against the same install with `--images ARCHIVE`, for the
# archive as a plain tar, gzip and zstd (each made once by `images save` beforehand, its save
# timed), side by side in each round. Cold means that before each install the station is gone
# and none of its images is left in the engine. Prints every round, the medians, each archive's
# size and save time, and the images' summed sizes (each image's own size as the engine reports
# it, so layers the images share count once per image there and once in the archive).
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
archive=$work/images.tar # the manifest is read from the plain one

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

kinds="tar tar.gz tar.zst"
declare -A save_s archive_bytes
for kind in $kinds; do
  save_s[$kind]=$(seconds "$bin" images save "$work/images.$kind" -t "$STATION_TOKEN" -e docker)
  archive_bytes[$kind]=$(stat -c %s "$work/images.$kind")
done
summed_bytes=$(refs | xargs docker image inspect -f '{{.Size}}' | awk '{s += $1} END {print s}')
count=$(refs | wc -l)

printf '%-6s %10s %10s %10s %10s\n' round registry tar tar.gz tar.zst
: >"$work/rows"
for ((i = 1; i <= rounds; i++)); do
  cold
  row=$(seconds "$bin" install -t "$STATION_TOKEN" -e docker)
  for kind in $kinds; do
    cold
    row="$row $(seconds "$bin" install -t "$STATION_TOKEN" -e docker --images "$work/images.$kind")"
  done
  # shellcheck disable=SC2086 # one column a word
  printf '%-6s %10s %10s %10s %10s\n' "$i" $row
  echo "$row" >>"$work/rows"
done
cold
python3 - "$work/rows" "$summed_bytes" "$count" \
  "${archive_bytes[tar]}" "${archive_bytes[tar.gz]}" "${archive_bytes[tar.zst]}" \
  "${save_s[tar]}" "${save_s[tar.gz]}" "${save_s[tar.zst]}" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
summed, count = int(sys.argv[2]), int(sys.argv[3])
sizes = list(map(int, sys.argv[4:7]))
saves = list(map(float, sys.argv[7:10]))
registry = statistics.median(r[0] for r in rows)
print(f"{count} images whose sizes sum to {summed / 2**20:.1f} MiB; "
      f"median cold install from the registry {registry:.2f} s")
print(f"{'archive':8} {'MiB':>8} {'of sum':>7} {'save s':>7} {'install s':>10} {'vs registry':>12}")
for i, kind in enumerate(["tar", "tar.gz", "tar.zst"]):
    install = statistics.median(r[i + 1] for r in rows)
    print(f"{kind:8} {sizes[i] / 2**20:8.1f} {sizes[i] / summed:7.3f} {saves[i]:7.2f} "
          f"{install:10.2f} {install / registry:12.3f}")
PY
