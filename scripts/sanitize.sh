#!/usr/bin/env bash
# Sanitizer runs (scripts/test.sh runs this when KIV_SANITIZE=1):
# - AddressSanitizer with UndefinedBehaviorSanitizer over every unit test, in build-asan/;
# - ThreadSanitizer over the unit tests of the parallel work (the engine's concurrent pulls and
#   the process runner's concurrent probes, with fakes and real child processes), in build-tsan/.
# Sandbox and end-to-end tests stay with the ordinary build. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
# Sanitized programs are slower to build than to run: a light optimization level keeps the
# reports' lines right and the build short.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1"
  -DKIV_BENCHMARKS=OFF -DKIV_FUZZ=OFF)

unit_test_targets() {
  cmake --build "$1" --target help | grep -oE '^kiv_[a-z0-9_]+_tests' | grep -v _sandbox_tests |
    sort -u
}

status=0

asan=${KIV_ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan" "${flags[@]}" -DKIV_SANITIZER=address,undefined >/dev/null
mapfile -t targets < <(unit_test_targets "$asan")
cmake --build "$asan" --target "${targets[@]}"
# Leak checking stays on; UBSan prints a stack with its report.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: unit tests"
# The sandbox's fixture, the release link and the programs of sandbox tests, which are not
# built here, stay out.
(cd "$asan" && ctest --output-on-failure -LE 'sandbox|e2e|fuzz' -E '^sandbox_(up|down)$|^release_build$|_NOT_BUILT') ||
  status=1

tsan=${KIV_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" "${flags[@]}" -DKIV_SANITIZER=thread >/dev/null
cmake --build "$tsan" --target kiv_app_config_tests kiv_app_engine_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
echo "== ThreadSanitizer: concurrent pulls and probes"
for program in kiv_app_engine_tests kiv_app_config_tests; do
  "$tsan/tests/$program" || status=1
done
exit $status
