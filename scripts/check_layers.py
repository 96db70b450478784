#!/usr/bin/env python3
"""Checks that the folders of src/ include one another only downwards.

Usage: scripts/check_layers.py [SRC]   (default: the src/ beside this script)

The folders, lowest first; each may include its own units and those of the
folders before it, never one after it:
"""
import os
import re
import sys

FLOORS = [
    ("base", "knows nothing of the product: results, files, JSON, processes, the system"),
    ("protocol", "the message and its framing"),
    ("policy", "what a request may name: URLs, folders, titles, IDs"),
    ("state", "the state folder, the status record, its reader and writers, settings"),
    ("updates", "keeping yt-dlp current"),
    ("saves", "placing a finished video; the Telegram saves"),
    ("download", "one download from its start to its final record; the queue"),
    ("install", "installing and uninstalling"),
    ("host", "the entry point, the request cycle, the action table"),
]
__doc__ += "".join(f"  {i + 1}. {name}/  {what}\n" for i, (name, what) in enumerate(FLOORS))
__doc__ += """
Every include of ours is written from src/ ("base/files.h"). It also fails on
a cycle between units (a unit is a .h with its .cc), within a folder too.
client/, bench/, fuzz/ and tests/ may include anything. Exit status 1 with
one line per problem; 0 and nothing printed when all is well.
"""

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Headers made at build time from a src/ template (config.h.in).
GENERATED = {"base/config.h"}


def units_and_includes(src):
    """{unit: [(file, line number, included unit)]} for every unit under src."""
    units = {}
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not re.search(r"\.(h|cc)(\.in)?$", name):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            unit = re.sub(r"\.(h|cc)(\.in)?$", "", rel)
            found = units.setdefault(unit, [])
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((rel, number, m.group(1)))
    return units


def check(src):
    floor_of = {name: i for i, (name, _) in enumerate(FLOORS)}
    units = units_and_includes(src)
    headers = {u + ".h" for u in units} | GENERATED
    problems = []
    graph = {u: set() for u in units}
    for unit, includes in sorted(units.items()):
        folder = unit.split("/")[0] if "/" in unit else ""
        if folder not in floor_of:
            problems.append(f"src/{unit}: not in a folder of the list (scripts/check_layers.py)")
            continue
        for rel, number, header in includes:
            where = f"src/{rel}:{number}: #include \"{header}\""
            if header not in headers:
                problems.append(f"{where}: not a header of src/ written from src/")
                continue
            target = header[: -len(".h")]
            to = target.split("/")[0]
            if floor_of.get(to, -1) > floor_of[folder]:
                problems.append(f"{where}: {folder}/ sits below {to}/ and may not include it")
            if target != unit and target in graph:
                graph[unit].add(target)
    problems += cycles(graph)
    return problems


def cycles(graph):
    """One line per cycle found by a depth-first walk."""
    found, state, path = [], {}, []

    def walk(unit):
        state[unit] = "open"
        path.append(unit)
        for next_unit in sorted(graph[unit]):
            if state.get(next_unit) == "open":
                ring = path[path.index(next_unit):] + [next_unit]
                found.append("cycle: " + " -> ".join(ring))
            elif next_unit not in state:
                walk(next_unit)
        path.pop()
        state[unit] = "done"

    for unit in sorted(graph):
        if unit not in state:
            walk(unit)
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = check(os.path.normpath(src))
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
