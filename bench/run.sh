#!/usr/bin/env bash
# Builds the benchmarks in their own folder (the shipped build type, with the
# benchmarks switched on) and runs them: first the process-level figures
# against their floors, then the in-process micro-benchmarks, then the
# download queue with the real tools (VORNELLE_QUEUE_BENCH_OPTIONS, e.g.
# "--downloads 20 --rounds 3").
# Usage: bench/run.sh [build folder] [-- vornelle-bench options…]
#   e.g. bench/run.sh build-bench -- --only latency,batch --pairs 100
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
if [[ $# -gt 0 && $1 != -- ]]; then build=$1; shift; fi
[[ ${1:-} == -- ]] && shift

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORNELLE_BENCH=ON -DVORNELLE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vornelle-bench vornelle-microbench

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$build/bench/vornelle-bench" "$@" || status=$?
echo
echo "== micro-benchmarks"
"$build/bench/vornelle-microbench" --benchmark_min_time=0.2 || status=$?
echo
echo "== the download queue, with the real yt-dlp and ffmpeg"
cmake --build "$build" -j "$(nproc)" --target vornelle-queue-bench
# The host checks each file with a self-contained ffprobe, as the Mac
# package's is (add --ffprobe /usr/bin/ffprobe to the options for Debian's).
if ! ffprobe=$(scripts/fetch-test-tools.sh --ffprobe | sed -n 's/^VORNELLE_BENCH_FFPROBE=//p') ||
  [ -z "$ffprobe" ]; then
  echo "bench/run.sh: no self-contained ffprobe; the host checks files with Debian's" >&2
  ffprobe=/usr/bin/ffprobe
fi
"$build/bench/vornelle-queue-bench" --ffprobe "$ffprobe" ${VORNELLE_QUEUE_BENCH_OPTIONS:-} ||
  status=$?
echo
echo "== updating yt-dlp: fetch, verify, unpack, check and switch of its directory build"
cmake --build "$build" -j "$(nproc)" --target vornelle-host-update-bench
bench/update_bench.py --host "$build/bench/vornelle-host-update-bench" \
  --key-home "$build/bench/release-key" || status=$?
echo
echo "== unpacking the worst archives an update accepts"
cmake --build "$build" -j "$(nproc)" --target vornelle-unpack-bench
"$build/bench/vornelle-unpack-bench" || status=$?
exit $status
