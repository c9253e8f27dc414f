# shellcheck shell=bash
# Names the step a script is in, so that a failure under `set -e` says in one line where and why
# instead of ending the script without a word. Sourced by the set-up, build and sandbox scripts:
#   step "installing the Debian 12 packages"
# The ERR trap reports the failed command, its status and the step; functions and subshells
# inherit it (errtrace).

STEP="starting"
step() { STEP=$*; }

steps_report() {
  local status=$1 command=$2 line=$3
  # A command substitution or subshell that fails also fails the command around it, which
  # reports then: one line per failure.
  [ "$BASH_SUBSHELL" = 0 ] || return 0
  printf '%s: FAILED while %s: `%s` exited with %s (line %s)\n' \
    "${0##*/}" "$STEP" "$command" "$status" "$line" >&2
}

set -E
trap 'steps_report $? "$BASH_COMMAND" "$LINENO"' ERR
