#!/usr/bin/env python3
"""Holds the includes of every library folder to its links.

    check_layers.py LAYERS_FILE SOURCE_DIR

LAYERS_FILE has one library a line, "target=folder=link link ..." (written by
the build), innermost first: the order in which the top-level CMakeLists.txt
and each folder's own list add them. That order is the libraries' rank, and a
library may link only to libraries of a lower rank. A source file belongs to
the deepest library folder that holds it; it may include headers of its own
folder and of the folders it links to, directly or through them. Prints each
offending link and include and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def load(path):
    folder_of, links, rank = {}, {}, {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line:
            continue
        target, folder, deps = line.split("=", 2)
        rank[target] = len(rank)
        folder_of[target] = folder
        links[target] = [d for d in deps.split() if d.startswith("trv_")]
    return folder_of, links, rank


def upward_links(links, rank):
    """Each link to a library of the same or a higher rank."""
    bad = []
    for target, deps in links.items():
        for dep in deps:
            if dep in rank and rank[dep] >= rank[target]:
                bad.append(f"{target} links {dep}, which stands above it in the layer order")
    return bad


def closure(target, links, seen=None, stack=()):
    if target in stack:
        raise SystemExit("link cycle: " + " -> ".join(stack + (target,)))
    out = set()
    for dep in links.get(target, []):
        out.add(dep)
        out |= closure(dep, links, stack=stack + (target,))
    return out


def owner(rel, folders):
    best = None
    for f in folders:
        if rel == f or rel.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    folder_of, links, rank = load(sys.argv[1])
    root = sys.argv[2]
    bad = upward_links(links, rank)
    if bad:
        for line in bad:
            print(line)
        return 1
    target_of = {f: t for t, f in folder_of.items()}
    allowed = {}
    for t, f in folder_of.items():
        allowed[f] = {f} | {folder_of[d] for d in closure(t, links) if d in folder_of}
    folders = list(allowed)
    for f in sorted(folders):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, f)):
            rel_dir = os.path.relpath(dirpath, root)
            dirnames[:] = [d for d in dirnames if owner(os.path.join(rel_dir, d), folders) == f]
            for name in sorted(filenames):
                if not name.endswith((".cpp", ".hpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                text = open(path, encoding="utf-8").read()
                for inc in INCLUDE.findall(text):
                    want = owner(os.path.dirname(inc), folders)
                    if want is not None and want not in allowed[f]:
                        bad.append(f"{os.path.relpath(path, root)}: includes {inc}, but {target_of[f]} "
                                   f"does not link {target_of[want]}")
    for line in bad:
        print(line)
    if bad:
        return 1
    print(f"{len(folders)} library folders: every link and every include goes inward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
