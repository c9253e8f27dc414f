#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds: fuzz/run.sh BUILD_DIR TARGET SECONDS [FLAGS...]
# (FLAGS go to libFuzzer, e.g. -runs=1000000 in place of the time limit).
# The corpus grows in BUILD_DIR/corpus/TARGET and starts from fuzz/seeds/TARGET plus the carried
# files that the target reads in the program; an input that crashes, hangs (60 s: on a machine
# loaded by other work a quick input was once held up for 16 s), leaks or breaks a checked
# property is kept as BUILD_DIR/artifacts/TARGET-crash-... (or -timeout-, -leak-, -oom-) and
# fails the run.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$src")
dir=$1
target=$2
seconds=$3
shift 3

corpus=$dir/corpus/$target
artifacts=$dir/artifacts
mkdir -p "$corpus" "$artifacts"
carried=()
case $target in
template) carried=("$root"/assets/templates/compose_* "$root"/assets/templates/env_*) ;;
value_yaml) carried=("$root"/assets/templates/values_* "$root"/deploy/development/config/kiv.yaml) ;;
browser_catalogue) carried=("$root"/assets/templates/browsers.json) ;;
esac
for f in "${carried[@]}" "$src/seeds/$target"/*; do
  [ -f "$f" ] && cp -n "$f" "$corpus/$(basename "$f")"
done

# Carried files may be larger than the default input limit; inputs stay below 16 KiB.
"$dir/fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$@" "$corpus"
