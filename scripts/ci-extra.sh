#!/usr/bin/env bash
# CI's second line of defence, after scripts/test.sh: the test suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the worker's threads under
# ThreadSanitizer, every source compiled by clang against libc++ with
# warnings as errors, and each fuzz target for a short while against its
# seed corpus. Each step prints how long it took.
# Usage: scripts/ci-extra.sh [--fuzz-seconds N] [STEP...]
#   STEP: libcxx, asan-build, asan-test, fuzz-run, tsan-build, tsan-test;
#   asan and tsan stand for both of theirs, fuzz for asan-build and fuzz-run.
#   Without a step, all of them in this order.
#   asan-build also builds the fuzz targets and the benchmarks: they share
#   the ASan+UBSan instrumentation, so one clang build serves all three.
#   --fuzz-seconds: how long each fuzz target runs (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
fuzz_seconds=20
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-seconds) fuzz_seconds=${2:?}; shift 2 ;;
    libcxx | fuzz-run | asan-build | asan-test | tsan-build | tsan-test) selected+=("$1"); shift ;;
    asan | tsan) selected+=("$1-build" "$1-test"); shift ;;
    fuzz) selected+=(asan-build fuzz-run); shift ;;
    [0-9]*) fuzz_seconds=$1; shift ;;  # the older form: seconds alone
    *) echo "ci-extra: unknown step $1" >&2; exit 2 ;;
  esac
done
[ ${#selected[@]} -gt 0 ] || selected=(libcxx asan-build asan-test fuzz-run tsan-build tsan-test)
jobs=$(nproc)

# The same test configuration as scripts/test.sh; the browser tests are
# left to the plain build (they would take most of the time here).
test_config=(
  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DVORNELLE_OPEN_PROGRAM="$root/tests/fakes/open"
  -DVORNELLE_OSASCRIPT_PROGRAM="$root/tests/fakes/osascript"
  -DVORNELLE_CAFFEINATE_PROGRAM="$root/tests/fakes/caffeinate"
  -DVORNELLE_ALLOWED_ORIGINS="chrome-extension://aocpoglbfojndjanmnbnjakdpfadjlch/;chrome-extension://hkbnmiedgdcaclfbcgmkajbpgjdpjbmp/;chrome-extension://lmcbfgapopbhkeoeidlnpbmjbhnfakjc/"
  -DVORNELLE_TOOLS_AUTO_UPDATE=OFF
)

scripts/install-deps.sh --clang
# shellcheck source=scripts/compile-settings.sh
. scripts/compile-settings.sh
test_config+=("${compiler_launcher[@]}")
export CC=clang-14 CXX=clang++-14

# Workers and the programs the tests start have no terminal: every report
# goes to a file as well, and a step fails when any file appears. Each step
# has a folder of its own, so steps can run side by side.
reports_root="$root/build-sanitizer-reports"
sanitizer_reports() {  # sanitizer_reports STEP: a new, empty folder for STEP's reports
  reports=$reports_root/$1
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
}
no_reports() {
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/* >&2
    echo "ci-extra: sanitizer reports above" >&2
    return 1
  fi
}

# Test runs wait on real tools, servers and time-outs more than they compute:
# more slots than cores, with the timing-sensitive cases marked RUN_SERIAL.
test_jobs=$((jobs * 2))

# clang, which compiles the instrumented code in half the time GCC takes.
# The benchmarks are built here too (not run), so that they keep compiling.
asan_build() {
  cmake -S . -B build-asan "${test_config[@]}" "${sanitizer_flags[@]}" -DVORNELLE_SANITIZE=ON \
    -DVORNELLE_FUZZ=ON -DVORNELLE_BENCH=ON -DVORNELLE_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs"
}
asan_test() {
  sanitizer_reports asan
  # The fault sweep stays with the plain build (tests/CMakeLists.txt says
  # why). The real-tool cases run with Debian's yt-dlp only; the plain build
  # runs them with both.
  (cd build-asan && ctest --output-on-failure -j "$test_jobs" -E '^browser_')
  no_reports
}

# The threaded code: the progress queue and its reader thread, the worker's
# main loop (driven by a stand-in downloader), the download queue, and one
# download with the real tools through them all. Only their test files are
# compiled for it (tests/CMakeLists.txt).
tsan_build() {
  cmake -S . -B build-tsan "${test_config[@]}" "${sanitizer_flags[@]}" -DVORNELLE_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target vornelle-host unit_tests integration_tests
}
tsan_test() {
  sanitizer_reports tsan
  (cd build-tsan && ctest --output-on-failure -j "$test_jobs" \
    -R '^(Progress[A-Za-z]*|FirstJsonValue|DownloadQueue|Download|DownloadQueueTest|ProgressEndToEnd)\.')
  no_reports
}

# Debian's RE2 is built against libstdc++, so nothing that uses it can be
# linked against libc++ here (and CMake makes the test objects wait for the
# host to be linked). Every translation unit of the build — sources, tests,
# client — is therefore compiled with -fsyntax-only, which is where libc++
# and clang differ from GCC; the Mac build links them against a libc++ RE2.
libcxx() {
  cmake -S . -B build-libcxx -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-stdlib=libc++" -DVORNELLE_WERROR=ON >/dev/null
  python3 scripts/libcxx_check.py build-libcxx/compile_commands.json "$jobs" "$root" \
    "${XDG_CACHE_HOME:-$HOME/.cache}/vornelle-libcxx"
}

fuzz_run() {
  # libFuzzer reports on its own log, which run.sh shows.
  # One target per core at a time, each for its full time.
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS FUZZ_JOBS="$jobs" fuzz/run.sh build-asan "$fuzz_seconds"
}

for selected_step in "${selected[@]}"; do
  started=$(date +%s)
  echo "== $selected_step"
  "${selected_step/-/_}"
  echo "== $selected_step: $(($(date +%s) - started)) s"
done
