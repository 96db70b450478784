#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a fixed time each, starting
# from the seed corpus kept in fuzz/corpus/<target>. New inputs go to a work
# corpus in the build folder, never into the repository; an input that breaks
# a property is kept as <build>/fuzz-artifacts/<target>-crash-*.
# Usage: fuzz/run.sh <fuzz build folder> <seconds per target> [target…]
# FUZZ_JOBS (default 1) targets run at a time, each on one core for its
# full time; the table lists them in order.
# The build folder is configured with -DVORNELLE_FUZZ=ON and clang, e.g.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVORNELLE_FUZZ=ON -DVORNELLE_TESTS=OFF
# (CI uses its ASan+UBSan build, which has them: scripts/ci-extra.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?fuzz build folder}" && pwd)
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(request chunk status status_readers url names cookies progress openpgp macho)
fi

mkdir -p "$build/fuzz-artifacts"
jobs=${FUZZ_JOBS:-1}

# run_target TARGET: runs it and writes its row of the table, and on failure
# the lines that say why, to fuzz-artifacts/TARGET.row.
run_target() {
  local target=$1 program="$build/fuzz/fuzz_$1" work="$build/fuzz-corpus/$1"
  local log="$build/fuzz-artifacts/$1.log" row="$build/fuzz-artifacts/$1.row"
  mkdir -p "$work"
  local started ended runs result=ok
  started=$(date +%s)
  if ! "$program" "$work" "$here/corpus/$target" -max_total_time="$seconds" \
      -max_len=8192 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" >"$log" 2>&1; then
    result="FAILED (see $log)"
  fi
  ended=$(date +%s)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-15s %12s %8s %s\n' "$target" "${runs:-?}" "$((ended - started))" "$result" >"$row"
  if [ "$result" != ok ]; then grep -E 'property failed|ERROR|SUMMARY' "$log" | head -n 5 >>"$row" || true; fi
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=0
printf '%-15s %12s %8s %s\n' target executions seconds result
for target in "${targets[@]}"; do
  cat "$build/fuzz-artifacts/$target.row"
  grep -q ' ok$' <(head -n 1 "$build/fuzz-artifacts/$target.row") || failed=1
done
exit "$failed"
