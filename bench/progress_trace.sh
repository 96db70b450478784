#!/usr/bin/env bash
# Prints what a user watches for four real downloads (HLS, DASH with video
# and audio apart, a plain MP4, a VP9 WebM re-encoded): each figure of the
# status file as it was first seen, the time since the download was asked
# for, and the byte counts. It runs the progress end-to-end test of a test
# build (scripts/test.sh's build folder) with its trace switched on.
# Usage: bench/progress_trace.sh [build folder]
# VORNELLE_TEST_YTDLP=/path/to/yt-dlp traces another yt-dlp than Debian's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j "$(nproc)" --target integration_tests >/dev/null
VORNELLE_PROGRESS_TRACE=1 "$build/tests/integration_tests" \
  --gtest_filter='ProgressEndToEnd.*' --gtest_brief=1
