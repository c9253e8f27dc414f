#!/usr/bin/env bash
# The end-to-end helpers' own guards, shown on small suites run here: a check that fails inside
# $(...) or a pipe fails its case and the suite, a negative check (the secret search too) fails on
# empty text unless empty is declared valid, expect_fails passes on its exact status (and text)
# only, and expect_none fails on a command that failed. Needs no sandbox:
# the suites below use no engine.
set -uo pipefail

: "${KIV_SOURCE_DIR:?source directory}"
: "${KIV_BINARY_DIR:?build directory}"

WORK=$(mktemp -d /var/tmp/kiv-e2e-helpers.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
FAILED=0

# Runs the body $2 as a one-case suite named $1 on the real helpers; its output in $WORK/$1.out,
# its exit status in RC.
run_suite() {
  {
    echo 'set -uo pipefail'
    echo '. "$KIV_SOURCE_DIR/tests/e2e/lib/station_helpers.sh"'
    echo '. "$KIV_SOURCE_DIR/tests/e2e/lib/moving_tags.sh"'
    echo "case_begin $1"
    printf '%s\n' "$2"
    echo 'case_end'
    echo 'finish'
  } >"$WORK/$1.sh"
  KIV_BINARY_DIR=$WORK bash "$WORK/$1.sh" >"$WORK/$1.out" 2>&1
  RC=$?
}

# suite name | outcome (pass or fail) | body
while IFS='|' read -r name want body; do
  run_suite "$name" "$body"
  got=pass
  [ "$RC" = 0 ] || got=fail
  verdict=$(grep -E '^(ok  |FAILED )' "$WORK/$name.out" | head -n 1)
  case "$want:$verdict" in
    pass:"ok  $name ("[0-9]*" s)" | fail:"FAILED $name"*) ;;
    *) verdict="case verdict '$verdict'" ;;
  esac
  if [ "$got" != "$want" ] || [ "${verdict#case verdict}" != "$verdict" ]; then
    echo "FAIL $name: want $want, suite exited $RC; ${verdict}"
    sed 's/^/    /' "$WORK/$name.out"
    FAILED=1
  else
    echo "ok   $name"
  fi
done <<'CASES'
flunk_in_command_substitution|fail|: "$(flunk "inside a value nobody reads")"
flunk_in_pipe|fail|flunk "left of a pipe" | cat
flunk_in_pipe_case_end_only|fail|{ flunk "in a group in a pipe"; } | wc -l >/dev/null
no_flunk_in_subshell|pass|v=$(echo fine); expect_eq "value" fine "$v"
not_contains_on_empty|fail|expect_not_contains "empty log" "" "secret"
not_contains_empty_declared|pass|expect_not_contains --empty-ok "empty log" "" "secret"
not_contains_finds|fail|expect_not_contains "log" "a secret here" "secret"
not_contains_clean|pass|expect_not_contains "log" "nothing here" "secret"
fails_on_status_1|pass|expect_fails "refusal" false
fails_on_command_not_found|fail|expect_fails "refusal" no-such-command-kiv-26
fails_on_other_status|fail|expect_fails "refusal" sh -c "exit 2"
fails_on_success|fail|expect_fails "refusal" true
fails_on_given_status|pass|expect_fails --status 125 "engine error" sh -c "exit 125"
fails_on_given_status_mismatch|fail|expect_fails --status 125 "engine error" false
fails_says_its_text|pass|expect_fails --status 2 --says "no such volume" "refusal" sh -c "echo Error: no such volume v >&2; exit 2"
fails_says_other_text|fail|expect_fails --status 2 --says "no such volume" "refusal" sh -c "echo Error: permission denied >&2; exit 2"
none_on_nothing|pass|expect_none "listing" true
none_on_failure|fail|expect_none "listing" ls /no/such/dir-kiv-26
none_on_output|fail|expect_none "listing" echo left
none_grep_no_match|pass|expect_none --or-1 "search" grep x /dev/null
none_grep_error|fail|expect_none --or-1 "search" grep x /no/such/file-kiv-26
no_secret_on_empty|fail|SECRETS=(s3cret); expect_no_secret_in "log" ""
no_secret_empty_declared|pass|SECRETS=(s3cret); expect_no_secret_in --empty-ok "log" ""
no_secret_finds|fail|SECRETS=(other s3cret); expect_no_secret_in "log" "a s3cret here"
no_secret_clean|pass|SECRETS=(s3cret); expect_no_secret_in "log" "nothing here"
no_secret_without_secrets|fail|SECRETS=(); expect_no_secret_in "log" "text"
sampler_gap_counted|pass|printf '# start 100.0\n100.1 5\n100.6 4\n101.1 5\n101.6 5\n# stop 101.7\n' >s; expect_eq "gap" 0.50 "$(sampler_gap s 5)"
sampler_gap_too_few_samples|fail|printf '# start 100.0\n100.1 5\n109.0 5\n# stop 110.0\n' >s; expect_eq "gap" 0.00 "$(sampler_gap s 5)"
sampler_gap_unmarked|fail|printf '100.1 5\n100.2 5\n' >s; expect_eq "gap" 0.00 "$(sampler_gap s 5)"
CASES

# The message of a check failed in a subshell reaches the suite's output, not the captured value.
run_suite message_out_of_subshell 'v=$(flunk "lost message"; echo value)
expect_eq "value unchanged" value "$v"'
grep -q 'FAIL \[message_out_of_subshell\].*(in a subshell): lost message' \
  "$WORK/message_out_of_subshell.out" ||
  { echo "FAIL message_out_of_subshell: the message is not in the output"; FAILED=1; }

# A suite that outlives its time limit: the hung case fails with the state of the moment kept
# (the process tree names what hung), no later case runs, what hung is ended, and the suite's
# EXIT trap (the host's restore) still runs.
cat >"$WORK/time_limit.sh" <<'SUITE'
set -uo pipefail
. "$KIV_SOURCE_DIR/tests/e2e/lib/sandbox_helpers.sh"
trap 'echo restored >"$KIV_BINARY_DIR/restored"' EXIT
case_begin hangs
sleep 47.5 &
wait $!
case_end
case_begin after_the_hang
case_end
finish
SUITE
KIV_BINARY_DIR=$WORK KIV_E2E_TIME_LIMIT=2 bash "$WORK/time_limit.sh" >"$WORK/time_limit.out" 2>&1
RC=$?
hung=$WORK/e2e/time_limit/hangs
problems=""
[ "$RC" = 1 ] || problems+=" exit status $RC, want 1;"
grep -q '^  FAIL \[hangs\] the suite ran out of its time limit (2 s)' "$WORK/time_limit.out" ||
  problems+=" no time-limit failure;"
grep -qxF "FAILED hangs (state kept in $hung)" "$WORK/time_limit.out" || problems+=" no FAILED line;"
grep -q 'after_the_hang' "$WORK/time_limit.out" && problems+=" a case ran after the hang;"
grep -q 'sleep 47\.5' "$hung/hang/processes.txt" 2>/dev/null ||
  problems+=" the kept process tree does not name what hung;"
grep -q '^\$ docker ps -a' "$hung/hang/engines.txt" 2>/dev/null || problems+=" no engine listing kept;"
[ -e "$WORK/restored" ] || problems+=" the EXIT trap did not run;"
pgrep -f 'sleep 47\.5' >/dev/null && problems+=" what hung still runs;"
if [ -n "$problems" ]; then
  echo "FAIL time_limit:$problems"
  sed 's/^/    /' "$WORK/time_limit.out"
  FAILED=1
else
  echo "ok   time_limit"
fi

if [ "$FAILED" = 0 ]; then echo "all cases passed"; else echo "some cases failed"; fi
exit "$FAILED"
