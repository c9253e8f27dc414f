#!/usr/bin/env bash
# Configures and builds into build/ (KIV_BUILD_DIR elsewhere).
#   build.sh [cmake arguments]              everything: the installer, tests, benchmarks, fuzz targets
#   build.sh --installer [cmake arguments]  the installer only (the main job)
#   build.sh --suites [cmake arguments]     configured for every target, builds what the sandbox
#                                           and end-to-end tests run (scripts/test.sh builds the
#                                           rest beside them)
# Extra arguments go to cmake, e.g. -DKIV_BUILD=public. Each first runs setup.sh for what it needs.
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
build=${KIV_BUILD_DIR:-build}
if [ "${1:-}" = --installer ]; then
  shift
  step "setting up the packages the installer's build needs"
  scripts/setup.sh
  step "configuring $build"
  cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DKIV_BENCHMARKS=OFF -DKIV_RELEASE=OFF "$@"
  step "building the installer"
  cmake --build "$build" --target kiv-installer
else
  target=()
  if [ "${1:-}" = --suites ]; then
    shift
    target=(--target kiv-suites)
  fi
  step "setting up the packages the tests need"
  scripts/setup.sh --tests
  step "configuring $build"
  cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON -DKIV_BENCHMARKS=ON -DKIV_RELEASE=ON "$@"
  step "building ${target[1]:-everything}"
  # The same lock as the test run's builds beside the suites (tests/CMakeLists.txt).
  flock "$build/build.lock" cmake --build "$build" "${target[@]}"
fi
