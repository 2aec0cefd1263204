#!/usr/bin/env python3
"""Fails when a source file is not named in the CMakeLists.txt that builds it.

Sources are listed, not globbed, so that a build's inputs are in plain view;
this check keeps a new file from sitting in the tree unbuilt (a test file
never compiled is a test that silently never runs).

usage: sources_listed.py <project root>
"""
import pathlib
import re
import sys

# Folder -> the CMakeLists.txt whose text must name each of its sources, and
# which files there count as sources.
LISTS = [
    ("src", "src/CMakeLists.txt", "*/*.cpp"),
    ("tests/unit", "tests/unit/CMakeLists.txt", "*.cpp"),
    ("tests/e2e", "tests/e2e/CMakeLists.txt", "*.cpp"),
    ("flashsim/tests", "flashsim/tests/CMakeLists.txt", "*.cpp"),
]


def main():
    root = pathlib.Path(sys.argv[1])
    faults = []
    for folder, listing, pattern in LISTS:
        text = (root / listing).read_text()
        named = set(re.findall(r"[\w/.-]+\.cpp", text))
        for path in sorted((root / folder).glob(pattern)):
            relative = path.relative_to(root / folder).as_posix()
            if relative not in named:
                faults.append(f"{folder}/{relative} is not listed in {listing}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
