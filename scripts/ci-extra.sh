#!/usr/bin/env bash
# CI's second line of defence, after scripts/test.sh: the test suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the worker's threads under
# ThreadSanitizer, every source compiled by clang against libc++ with
# warnings as errors, and each fuzz target for a short while against its
# seed corpus. Each step prints how long it took.
# Usage: scripts/ci-extra.sh [seconds per fuzz target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
fuzz_seconds=${1:-20}
jobs=$(nproc)

# The same test configuration as scripts/test.sh; the browser tests are
# left to the plain build (they would take most of the time here).
test_config=(
  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DVORNELLE_OPEN_PROGRAM="$root/tests/fakes/open"
  -DVORNELLE_OSASCRIPT_PROGRAM="$root/tests/fakes/osascript"
  -DVORNELLE_ALLOWED_ORIGINS="chrome-extension://aocpoglbfojndjanmnbnjakdpfadjlch/;chrome-extension://hkbnmiedgdcaclfbcgmkajbpgjdpjbmp/;chrome-extension://lmcbfgapopbhkeoeidlnpbmjbhnfakjc/"
  -DVORNELLE_TOOLS_AUTO_UPDATE=OFF
)

step() {
  local name=$1
  shift
  local started
  started=$(date +%s)
  echo "== $name"
  "$@"
  echo "== $name: $(($(date +%s) - started)) s"
}

scripts/install-deps.sh --clang
if ! command -v ninja >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ci-extra: ninja is needed (Debian ninja-build)" >&2
    exit 1
  fi
  apt-get install -y -qq --no-install-recommends ninja-build >/dev/null
fi
export CC=clang-14 CXX=clang++-14

# Workers and the programs the tests start have no terminal: every report
# goes to a file as well, and a step fails when any file appears.
reports="$root/build-sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

no_reports() {
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/* >&2
    echo "ci-extra: sanitizer reports above" >&2
    return 1
  fi
}

asan() {
  CC=gcc CXX=g++ cmake -S . -B build-asan "${test_config[@]}" -DVORNELLE_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  # The fault sweep stays with the plain build: the sanitizer runtimes make
  # file-system calls of their own (a probing write whose failure stops ASan
  # itself), so the injected faults would land on them.
  (cd build-asan && ctest --output-on-failure -j "$jobs" -E '^browser_' -LE fault_sweep)
  no_reports
}

# The worker is the one place with two threads; its unit tests, the
# downloads through the real worker process, and the fault cases run here.
tsan() {
  CC=gcc CXX=g++ cmake -S . -B build-tsan "${test_config[@]}" -DVORNELLE_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target vornelle-host unit_tests integration_tests
  (cd build-tsan && ctest --output-on-failure -j "$jobs" \
    -R '^(Progress[A-Za-z]*|FirstJsonValue|Download|DownloadEndToEnd|DownloadQueueTest|Faults)\.')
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
  python3 - build-libcxx/compile_commands.json "$jobs" <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

def check(entry):
    words = shlex.split(entry["command"])
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if word in ("-c", "-MD"):
            continue
        kept.append(word)
    run = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"],
                         capture_output=True, text=True)
    return entry["file"], run.returncode, run.stderr

entries = [e for e in json.load(open(sys.argv[1])) if e["file"].endswith(".cc")]
failed = 0
with ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for name, code, err in pool.map(check, entries):
        if code != 0:
            failed += 1
            print(f"{name}:\n{err}", file=sys.stderr)
print(f"libc++: {len(entries) - failed} of {len(entries)} translation units compile cleanly")
sys.exit(1 if failed else 0)
PY
}

fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNELLE_FUZZ=ON -DVORNELLE_BENCH=ON -DVORNELLE_TESTS=OFF -DVORNELLE_WERROR=ON >/dev/null
  # The benchmarks are built here too (not run), so that they keep compiling.
  cmake --build build-fuzz -j "$jobs"
  # libFuzzer reports on its own log, which run.sh shows.
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS fuzz/run.sh build-fuzz "$fuzz_seconds"
}

total_started=$(date +%s)
step "libc++ compile with warnings as errors" libcxx
step "fuzzing, ${fuzz_seconds} s a target" fuzz
step "AddressSanitizer + UndefinedBehaviorSanitizer tests" asan
step "ThreadSanitizer worker tests" tsan
echo "== all extra steps: $(($(date +%s) - total_started)) s"
