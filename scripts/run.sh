#!/usr/bin/env bash
# The main job: builds the installer for the development deployment and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
bin=build/kiv-installer
"$bin" --help
"$bin" list
