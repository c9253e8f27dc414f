#!/usr/bin/env bash
# The monitoring gap of an update whose every service image moved to new content under its tag
# (as a production tag like 26.8-prod moves): the seconds during which fewer station containers
# run than before, sampled every 100 ms through the engine's API. In each round, side by side on
# the same kind of change: `kiv-installer update`, and the script an operator who already pulls
# first would run (`docker compose pull && docker compose up -d` in /opt/kiv). The tags move
# again before each run, so both download new content. Prints every round, the medians and the
# ratios of the gaps and of the total times.
#
# Usage (as root, under the host lock, sandbox up, a classic station installed and running):
#   flock /run/kiv-e2e-host.lock bench/update_gap.sh [ROUNDS] [INSTALLER]
# MOVING_LAYER_MIB (default 20) sets the size of each image's new layer. The registry's original
# content is put back at the end and the station updated back to it.
set -euo pipefail
rounds=${1:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${2:-$here/build/kiv-installer}
export KIV_SOURCE_DIR=$here
. "$here/tests/e2e/lib/station_helpers.sh"
. "$here/tests/e2e/lib/moving_tags.sh"
[ -f /opt/kiv/kiv.json ] || { echo "no installed station in /opt/kiv" >&2; exit 1; }

work=$(mktemp -d)
want=$(running_count)
[ "$want" -gt 0 ] || { echo "the station does not run" >&2; exit 1; }
mapfile -t refs < <(station_service_refs)
finish_bench() {
  sampler_stop 2>/dev/null || true
  [ -z "$MOVING_DIR" ] || cp "$MOVING_DIR/images" "$work/images"
  moving_tags_restore || echo "warning: the registry's original content was not all put back" >&2
  "$bin" update >"$work/last" 2>&1 || { tail -n 5 "$work/last" >&2; echo "the closing update failed" >&2; }
  # The moved content the station no longer runs.
  [ ! -e "$work/images" ] || xargs -r docker rmi <"$work/images" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish_bench EXIT

# The script pulls as an operator would after `docker login`, with a client configuration of its
# own.
export DOCKER_CONFIG=$work/docker-config
registry_password | docker login --password-stdin -u "$(registry_user)" "$(registry_name)" >/dev/null
scripted() { cd /opt/kiv && docker compose pull -q && docker compose up -d; }
export -f scripted

# measure NAME COMMAND...: moves the tags, runs the command with the sampler on; sets GAP and
# TOTAL. Runs in this shell: the moves are remembered for the restore.
measure() {
  local name=$1 start end
  shift
  moving_tags_push "${refs[@]}" >/dev/null
  : >"$work/$name.samples"
  sampler_start "$work/$name.samples"
  sleep 0.5 # a few samples of the whole station before the change
  start=$(date +%s.%N)
  "$@" >"$work/$name.out" 2>&1 || { cat "$work/$name.out" >&2; echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  sleep 0.5
  sampler_stop
  [ "$(running_count)" -ge "$want" ] || { echo "$name left $(running_count) of $want running" >&2; exit 1; }
  GAP=$(sampler_gap "$work/$name.samples" "$want")
  TOTAL=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
}

echo "station: $want containers, ${#refs[@]} service images, each with a new ${MOVING_LAYER_MIB} MiB layer per run"
printf '%-6s %14s %14s %14s %14s\n' round "installer gap" "script gap" "installer s" "script s"
: >"$work/rows"
for ((i = 1; i <= rounds; i++)); do
  measure installer "$bin" update
  ig=$GAP it=$TOTAL
  measure script bash -c scripted
  sg=$GAP st=$TOTAL
  printf '%-6s %14s %14s %14s %14s\n' "$i" "$ig" "$sg" "$it" "$st"
  echo "$ig $sg $it $st" >>"$work/rows"
done
python3 - "$work/rows" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
ig, sg, it, st = (statistics.median(r[i] for r in rows) for i in range(4))
ratio = lambda a, b: f"{a / b:.2f}" if b > 0 else "n/a"
print(f"median gap: installer {ig:.2f} s, script {sg:.2f} s, ratio {ratio(ig, sg)}")
print(f"median total: installer {it:.2f} s, script {st:.2f} s, ratio {ratio(it, st)}")
PY
