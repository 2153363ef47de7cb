#!/usr/bin/env python3
"""Prints the packages that the given binary packages need at run time, themselves included,
one "name version filename size" line each, from the Packages indexes in a private apt lists
folder (LISTS). Suites are searched in the order given by SUITES ("sid trixie" by default): the
first suite that has a package wins. For each dependency the first alternative that exists is
taken; a virtual name maps to its first provider. Names in SKIP (and what only they need) are left
out: they serve maintainer scripts or optional front ends, not binaries run from an unpacked root.

usage: LISTS=DIR [SUITES="sid trixie"] [SKIP="a b"] runtime-closure.py PACKAGE...
Standard library only."""
import glob
import os
import re
import subprocess
import sys

ARCHES = ("amd64", "all")


def read_index(path):
    # apt keeps its indexes compressed in whatever form the mirror offered; apt-helper
    # knows every one of them.
    out = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path],
                         capture_output=True, text=True, check=True)
    return out.stdout


def parse(text, packages, provides):
    for stanza in text.split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+): (.*)$", stanza, re.M))
        name = fields.get("Package")
        if not name or name in packages or fields.get("Architecture") not in ARCHES:
            continue
        packages[name] = fields
        for item in fields.get("Provides", "").split(","):
            item = re.sub(r"\s*\(.*?\)", "", item).strip()
            if item:
                provides.setdefault(item, []).append(name)


def alternatives(fields):
    result = []
    for key in ("Pre-Depends", "Depends"):
        for clause in filter(None, (c.strip() for c in fields.get(key, "").split(","))):
            result.append([re.sub(r"\s*\(.*?\)|:any|:amd64|\s*\[.*?\]|\s*<.*?>", "", alt).strip()
                           for alt in clause.split("|")])
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    lists = os.environ["LISTS"]
    suites = os.environ.get("SUITES", "sid trixie").split()
    skip = set(os.environ.get("SKIP", "").split())
    packages, provides = {}, {}
    for suite in suites:
        found = glob.glob(f"{lists}/*_dists_{suite}_main_binary-amd64_Packages*")
        if not found:
            sys.exit(f"no package index for {suite} in {lists}")
        parse(read_index(found[0]), packages, provides)

    def real(name):
        if name in packages:
            return name
        return (provides.get(name) or [None])[0]

    done, order, todo = set(), [], list(sys.argv[1:])
    for seed in todo:
        if real(seed) is None:
            sys.exit(f"package {seed} is in none of the suites {' '.join(suites)}")
    while todo:
        name = real(todo.pop(0))
        if name is None or name in done or name in skip:
            continue
        done.add(name)
        order.append(name)
        for alts in alternatives(packages[name]):
            if any(a in skip or real(a) in done for a in alts):
                continue
            choice = next((real(a) for a in alts if real(a)), None)
            if choice is None:
                print(f"warning: nothing provides {' | '.join(alts)} (needed by {name})", file=sys.stderr)
            else:
                todo.append(choice)
    for name in order:
        f = packages[name]
        print(name, f["Version"], f["Filename"], f["Size"])


main()
