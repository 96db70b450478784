#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a fixed time each, starting
# from the seed corpus kept in fuzz/corpus/<target>. New inputs go to a work
# corpus in the build folder, never into the repository; an input that breaks
# a property is kept as <build>/fuzz-artifacts/<target>-crash-*.
# Usage: fuzz/run.sh <fuzz build folder> <seconds per target> [target…]
# The build folder is configured with -DVORNELLE_FUZZ=ON and clang, e.g.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVORNELLE_FUZZ=ON -DVORNELLE_TESTS=OFF
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?fuzz build folder}" && pwd)
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(request chunk status url names cookies progress openpgp)
fi

mkdir -p "$build/fuzz-artifacts"
failed=0
printf '%-10s %12s %8s %s\n' target executions seconds result
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  work="$build/fuzz-corpus/$target"
  log="$build/fuzz-artifacts/$target.log"
  mkdir -p "$work"
  started=$(date +%s)
  result=ok
  if ! "$program" "$work" "$here/corpus/$target" -max_total_time="$seconds" \
      -max_len=8192 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" >"$log" 2>&1; then
    result="FAILED (see $log)"
    failed=1
  fi
  ended=$(date +%s)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-10s %12s %8s %s\n' "$target" "${runs:-?}" "$((ended - started))" "$result"
  if [ "$result" != ok ]; then grep -E 'property failed|ERROR|SUMMARY' "$log" | head -n 5 || true; fi
done
exit "$failed"
