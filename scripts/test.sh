#!/usr/bin/env bash
# Sets up what is missing (Debian packages when run as root), builds the test
# configuration, and runs the whole test suite.
# Usage: scripts/test.sh [--build-only | --test-only] [build folder] [extra cmake arguments…]
#   --build-only  set up and build, run nothing; --test-only  run the tests
#   of a folder built before. CI runs the two halves as separate steps, so
#   that other work can share the machine with the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
phase=all
case "${1:-}" in
  --build-only) phase=build; shift ;;
  --test-only) phase=test; shift ;;
esac
build=${1:-build}
shift || true

run_tests() {
  cd "$build"
  # The tests wait on real tools, servers and time-outs more than they
  # compute: more slots than cores; the timing-sensitive cases are RUN_SERIAL.
  ctest --output-on-failure -j "$(($(nproc) * 2))"
}
if [ "$phase" = test ]; then
  run_tests
  exit
fi

scripts/install-deps.sh --browser --zip --test-tools
# shellcheck source=scripts/compile-settings.sh
. scripts/compile-settings.sh
# The real-tool tests run a second time with the newest yt-dlp and Deno,
# fetched into a cache outside the tree while the build compiles.
fetched=$(mktemp)
trap 'rm -f "$fetched"' EXIT
scripts/fetch-test-tools.sh >"$fetched" &
fetching=$!
# The test build shows Finder and the folder picker, and keeps the Mac awake,
# through fakes that log, and packages Debian's tools and Deno into the Mac
# package that the tests unpack. Its host never updates yt-dlp from the
# internet; the update tests build hosts of their own for a local release.
# Ninja where it is installed (it schedules a whole build at once); a build
# folder keeps the generator it was first made with.
generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
configure() {
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNELLE_OPEN_PROGRAM="$root/tests/fakes/open" \
    -DVORNELLE_OSASCRIPT_PROGRAM="$root/tests/fakes/osascript" \
    -DVORNELLE_CAFFEINATE_PROGRAM="$root/tests/fakes/caffeinate" \
    -DVORNELLE_ALLOWED_ORIGINS="chrome-extension://aocpoglbfojndjanmnbnjakdpfadjlch/;chrome-extension://hkbnmiedgdcaclfbcgmkajbpgjdpjbmp/;chrome-extension://lmcbfgapopbhkeoeidlnpbmjbhnfakjc/" \
    -DVORNELLE_PACKAGE_YTDLP="$(command -v yt-dlp)" -DVORNELLE_PACKAGE_FFMPEG="$(command -v ffmpeg)" \
    -DVORNELLE_PACKAGE_FFPROBE="$(command -v ffprobe)" -DVORNELLE_TOOLS_AUTO_UPDATE=OFF \
    "${compiler_launcher[@]}" "${test_flags[@]}" "$@" >/dev/null
}
configure "$@"
cmake --build "$build" -j "$(nproc)"
newest_ytdlp="" deno=""
wait "$fetching" || true
while IFS='=' read -r name value; do
  case "$name" in
    VORNELLE_TEST_YTDLP) newest_ytdlp=$value ;;
    VORNELLE_TEST_DENO) deno=$value ;;
  esac
done <"$fetched"
[ -n "$newest_ytdlp" ] && [ -n "$deno" ] || { echo "test: fetching the newest yt-dlp and Deno failed" >&2; exit 1; }
# With them, only the tests' list and the package change.
configure -DVORNELLE_PACKAGE_DENO="$deno" -DVORNELLE_TEST_NEWEST_YTDLP="$newest_ytdlp" \
  -DVORNELLE_TEST_DENO="$deno" "$@"
cmake --build "$build" -j "$(nproc)"
[ "$phase" = build ] || run_tests
