#!/usr/bin/env bash
# Sets up what is missing (Debian packages when run as root), builds, and runs
# the whole test suite. Usage: scripts/test.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
