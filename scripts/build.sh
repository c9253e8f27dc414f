#!/usr/bin/env bash
# Configures and builds into build/ (extra arguments go to cmake, e.g. -DKIV_BUILD=public).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/setup.sh"
cmake -S . -B "${KIV_BUILD_DIR:-build}" -G Ninja "$@"
cmake --build "${KIV_BUILD_DIR:-build}"
