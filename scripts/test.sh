#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, sandbox and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
cd "${KIV_BUILD_DIR:-build}"
ctest --output-on-failure
