#!/usr/bin/env bash
# Carries out the systemctl stand-in's start, stop and restart of the sandbox daemons, as systemd
# does: a daemon that a caller restarts is not the caller's child. So it inherits neither the
# caller's environment, descriptors and file mask, nor a tracer that watches the caller (a suite
# that records every program a run starts would otherwise trace the engine the run restarts, and
# everything the engine starts, for as long as it runs).
#
# Requests arrive on the queue $SANDBOX_RUN/units/queue, one line each: "ID ACTION SCRIPT". The
# caller has made the directory $SANDBOX_RUN/units/ID, with "env" in it: the KIV_SANDBOX_*
# settings that stand for a unit's own (NAME=value, one per line). The answer goes to the same
# directory: "out", "err", and last "rc", the exit status.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/lib.sh"
UNITS=$SANDBOX_RUN/units
mkdir -p "$UNITS"
[ -p "$UNITS/queue" ] || mkfifo -m 600 "$UNITS/queue"
# Opened for reading and writing, so that the queue never reads as ended between callers.
exec 3<>"$UNITS/queue"
while read -r id action script <&3; do
  dir=$UNITS/$id
  case "$id" in */* | .* | '') continue ;; esac
  [ -d "$dir" ] || continue
  # Run as up.sh and the stand-in always ran them: inside a list with "||", where bash leaves
  # errexit off however the script sets it. The service scripts test what may fail themselves
  # (a probe of a service that does not answer yet fails on purpose).
  rc=0
  (
    # shellcheck disable=SC2163 # each line is a whole NAME=value assignment
    while IFS= read -r setting; do
      case "$setting" in KIV_SANDBOX_*=*) export "$setting" ;; esac
    done <"$dir/env"
    set -euo pipefail
    # shellcheck source=/dev/null # the unit's service script, named by the stand-in
    . "$script"
    "$action"
  ) </dev/null >"$dir/out" 2>"$dir/err" || rc=$?
  echo "$rc" >"$dir/rc.part" && mv "$dir/rc.part" "$dir/rc"
done
