#!/usr/bin/env bash
# Checks that every C and C++ file of ours is as clang-format 14 writes it
# with the repository's .clang-format; -i formats them instead.
# Usage: scripts/check-format.sh [-i]
# One version for everyone: another clang-format lays some lines out
# otherwise, and the check would then fail on code nobody changed.
set -euo pipefail
cd "$(dirname "$0")/.."
want=14
program=""
for candidate in clang-format-$want clang-format; do
  if command -v "$candidate" >/dev/null &&
     "$candidate" --version | grep -Eq "version $want\."; then
    program=$candidate
    break
  fi
done
[ -n "$program" ] || { echo "check-format: clang-format $want is needed (Debian: clang-format-$want)" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.h' '*.cc' '*.c' | grep -Ev '^tests/browser/')
if [ "${1:-}" = -i ]; then
  "$program" -i "${files[@]}"
  exit
fi
"$program" --dry-run --Werror "${files[@]}"
