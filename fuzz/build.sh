#!/usr/bin/env bash
# Builds the fuzz targets with clang into the given directory (default build/fuzz).
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$src/../build/fuzz}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$(dirname "$src")")}
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir"
