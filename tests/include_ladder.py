#!/usr/bin/env python3
"""Fails when the includes of src/ form a cycle: between folders, or within a folder between
its units (x.h with x.cc, x_win32.h with x_win32.cc). Each folder may then be read bottom up,
every unit using only those below it."""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)\.h"', re.MULTILINE)


def find_cycle(graph):
    """One cycle of the graph as a list of its nodes, or None."""
    state = {}  # node -> "open" while on the path, "done" once every way from it is searched
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                if cycle := visit(nxt):
                    return cycle
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            if cycle := visit(node):
                return cycle
    return None


def main(src):
    folders = {}
    units = {}
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cc"):
            continue
        folder = file.parent.relative_to(src).as_posix()
        for included_folder, stem in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if included_folder != folder:
                folders.setdefault(folder, set()).add(included_folder)
            elif stem != file.stem:
                units.setdefault(folder, {}).setdefault(file.stem, set()).add(stem)

    faults = []
    if cycle := find_cycle(folders):
        faults.append("folders of src/ include each other: " + " -> ".join(cycle))
    for folder, graph in sorted(units.items()):
        if cycle := find_cycle(graph):
            faults.append(f"units of src/{folder} include each other: " + " -> ".join(cycle))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
