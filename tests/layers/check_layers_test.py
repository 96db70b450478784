#!/usr/bin/env python3
"""The layering check against the real src/ and against copies of it with a
fault planted: each plant must fail the check and name the include."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

# (what is planted, file it goes into, line added, text the report must hold)
PLANTS = [
    ("an upward include", "base/files.cc", '#include "download/worker.h"',
     "base/ sits below download/"),
    ("a bare include", "state/user_settings.cc", '#include "files.h"', "not a header of src/"),
    ("a cycle inside one folder", "base/result.h", '#include "base/json.h"',
     "cycle: base/"),
    ("a unit outside every folder", None, None, "not in a folder of the list"),
]


def run(src):
    return subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)


def main():
    failures = []
    clean = run(os.path.join(ROOT, "src"))
    if clean.returncode != 0 or clean.stdout:
        failures.append("the real src/ fails:\n" + clean.stdout)
    for what, target, line, expected in PLANTS:
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            shutil.copytree(os.path.join(ROOT, "src"), src)
            if target is None:
                with open(os.path.join(src, "stray.h"), "w") as f:
                    f.write("#pragma once\n")
            else:
                with open(os.path.join(src, target), "a") as f:
                    f.write(line + "\n")
            got = run(src)
            if got.returncode != 1 or expected not in got.stdout:
                failures.append(f"{what}: exit {got.returncode}, report:\n{got.stdout}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(PLANTS) + 1 - len(failures)} of {len(PLANTS) + 1} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
