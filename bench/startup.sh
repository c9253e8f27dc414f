#!/usr/bin/env bash
# Whole-process start-up cost, side by side in each round: `docker --version` and
# `podman --version` alone (the two engine probes every run makes), `kiv-installer --help`, and
# `kiv-installer list` with no engine on PATH (the installer's own share). Prints each round and
# the medians of wall time and CPU (user + system, the process and its children), then the ratio
# of the --help wall time to the slower probe's.
#
# Also: both probes side by side from a shell (`both`), the floor of any program that asks both
# on this machine, and --help against it.
#
# Usage: bench/startup.sh [ROUNDS] [INSTALLER]
set -euo pipefail
rounds=${1:-10}
bin=${2:-$(cd "$(dirname "$0")/.." && pwd)/build/kiv-installer}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty-path"

# Prints "WALL CPU" in milliseconds for one run of the command.
measure() {
  /usr/bin/time -o "$work/t" -f '%e %U %S' "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  awk '{ printf "%.0f %.0f\n", $1 * 1000, ($2 + $3) * 1000 }' "$work/t"
}

names=(docker podman both help list)
run() {
  case $1 in
  docker) measure docker --version ;;
  podman) measure podman --version ;;
  both) measure sh -c 'docker --version >/dev/null & podman --version >/dev/null; wait' ;;
  help) measure "$bin" --help ;;
  list) measure env PATH="$work/empty-path" "$bin" list ;;
  esac
}
# /usr/bin/time keeps two decimals of a second: the CPU of `list` is also read at a finer
# grain from the kernel's accounting of the finished child (perf-free, microseconds).
list_cpu_us() {
  python3 - "$bin" "$work/empty-path" <<'PY'
import os, subprocess, sys, resource
before = resource.getrusage(resource.RUSAGE_CHILDREN)
subprocess.run([sys.argv[1], "list"], env={"PATH": sys.argv[2]}, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL, check=True)
after = resource.getrusage(resource.RUSAGE_CHILDREN)
print(round(((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1e6))
PY
}

for n in "${names[@]}"; do : >"$work/$n"; done
: >"$work/listus"
printf '%-6s %8s %8s %8s %8s %8s %10s\n' round docker podman both help list 'list-cpu'
for ((r = 1; r <= rounds; r++)); do
  line=$(printf '%-6s' "$r")
  for n in "${names[@]}"; do
    read -r wall cpu < <(run "$n")
    echo "$wall $cpu" >>"$work/$n"
    line+=$(printf ' %8s' "$wall")
  done
  us=$(list_cpu_us)
  echo "$us" >>"$work/listus"
  echo "$line $(printf '%8sus' "$us")   (wall ms)"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
printf '%-8s %12s %12s\n' what 'wall ms' 'cpu ms'
for n in "${names[@]}"; do
  printf '%-8s %12s %12s\n' "$n" "$(cut -d' ' -f1 "$work/$n" | median)" "$(cut -d' ' -f2 "$work/$n" | median)"
done
printf '%-8s %12s %12s\n' list '' "$(median <"$work/listus" | awk '{ printf "%.2f", $1 / 1000 }')"
slower=$( (cut -d' ' -f1 "$work/docker" | median; cut -d' ' -f1 "$work/podman" | median) | sort -n | tail -1)
help=$(cut -d' ' -f1 "$work/help" | median)
awk -v h="$help" -v s="$slower" 'BEGIN { printf "\n--help wall / slower probe wall: %.2f (target at most 1.25)\n", h / s }'
both=$(cut -d' ' -f1 "$work/both" | median)
awk -v h="$help" -v b="$both" 'BEGIN { printf "--help wall / both probes side by side: %.2f\n", h / b }'
