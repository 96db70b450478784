#!/usr/bin/env bash
# Prints the address of the Debian archive this machine's apt uses: the first
# entry of its sources (deb822 *.sources first, then sources.list) that is
# not the security archive. The scripts take Debian's address from here and
# never carry one of their own. Exit status 1, with a reason, when none is found.
set -euo pipefail
archive=""
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
  # One stanza at a time (blank lines end them): its first URI counts when
  # its Types include "deb" and it is not turned off.
  archive=$(awk '
    function judge() { if (!found && deb && !off && uri != "" && uri !~ /security/) { print uri; found = 1; exit } deb = off = 0; uri = "" }
    /^[ \t]*$/ { judge(); next }
    /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
    /^Enabled:[ \t]*no/ { off = 1 }
    /^URIs:/ { uri = $2 }
    END { judge() }' "$file")
  [ -z "$archive" ] || break
done
if [ -z "$archive" ]; then
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # "deb [options] URI suite components…"
    archive=$(awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($i !~ /security/) { print $i; exit } }' "$file")
    [ -z "$archive" ] || break
  done
fi
[ -n "$archive" ] || { echo "debian-archive: no Debian archive in apt's sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list)" >&2; exit 1; }
echo "${archive%/}"
