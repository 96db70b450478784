#!/usr/bin/env python3
"""Compiles every C++ translation unit of a build with -fsyntax-only, using
the commands of its compile_commands.json (scripts/ci-extra.sh libcxx).

A unit that passed is remembered in CACHE under a hash of what decides the
outcome: the compiler's version, the command (with the tree's own path left
out, so that a clone elsewhere hits) and the preprocessed text. Preprocessing
takes a tenth of the check's time, so a second run over the same tree costs
little; a failure is never remembered.

usage: libcxx_check.py COMPILE_COMMANDS JOBS ROOT CACHE
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_command(entry):
    """The entry's command without its output: what -fsyntax-only takes."""
    kept, skip = [], False
    for word in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT"):
            skip = True
        elif word not in ("-c", "-MD"):
            kept.append(word)
    return kept


def cache_key(words, directory, root, compiler_version):
    pre = subprocess.run(words + ["-E", "-P"], cwd=directory, capture_output=True)
    if pre.returncode != 0:
        return None
    digest = hashlib.sha256(compiler_version)
    digest.update("\0".join(words).replace(root, "@ROOT@").encode())
    digest.update(pre.stdout.replace(root.encode(), b"@ROOT@"))
    return digest.hexdigest()


def main():
    commands, jobs, root, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    os.makedirs(cache, exist_ok=True)
    entries = [e for e in json.load(open(commands)) if e["file"].endswith(".cc")]
    first = syntax_command(entries[0])[0]
    compiler_version = subprocess.run([first, "--version"], capture_output=True).stdout

    def check(entry):
        words = syntax_command(entry)
        key = cache_key(words, entry["directory"], root, compiler_version)
        stamp = os.path.join(cache, key) if key else None
        if stamp and os.path.exists(stamp):
            return entry["file"], 0, "", True
        run = subprocess.run(words + ["-fsyntax-only"], cwd=entry["directory"],
                             capture_output=True, text=True)
        if run.returncode == 0 and stamp:
            open(stamp, "w").close()
        return entry["file"], run.returncode, run.stderr, False

    failed = remembered = 0
    with ThreadPoolExecutor(jobs) as pool:
        for name, code, err, hit in pool.map(check, entries):
            remembered += hit
            if code != 0:
                failed += 1
                print(f"{name}:\n{err}", file=sys.stderr)
    print(f"libc++: {len(entries) - failed} of {len(entries)} translation units compile cleanly"
          f" ({remembered} remembered from an earlier run)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
