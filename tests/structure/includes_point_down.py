#!/usr/bin/env python3
"""Fails when a source file under src/ includes a room it may not.

The rooms and what each may include are read from the map in
docs/development.md (the table whose header starts with "| room |"), so the
map and the tree can't drift apart: a new room, or an include the map doesn't
allow, fails here until the map says so.

usage: includes_point_down.py <src dir> <docs/development.md>
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def read_map(doc):
    """{room: set of rooms it may include} from the map's table."""
    rooms = {}
    in_table = False
    for line in doc.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| room |"):
            in_table = True
            continue
        if not in_table:
            continue
        if not line.startswith("|"):
            break
        if set(cells[0]) <= set("-: "):
            continue  # the header's rule
        room = cells[0].strip("`")
        allowed = {r.strip().strip("`") for r in cells[-1].split(",")}
        rooms[room] = {r for r in allowed if r and r != "—" and r != "-"}
    return rooms


def main():
    src, doc = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    rooms = read_map(doc)
    if not rooms:
        print(f"{doc}: no map of rooms (a table starting \"| room |\")")
        return 1
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        room = path.relative_to(src).parts[0]
        if room not in rooms:
            faults.append(f"{path.relative_to(src)}: room {room!r} is not on the map")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) != room and m.group(1) not in rooms[room]:
                faults.append(f"{path.relative_to(src)}:{number}: {room} includes {m.group(1)}/, "
                              f"which the map doesn't allow ({', '.join(sorted(rooms[room])) or 'nothing'})")
    for fault in faults:
        print(fault)
    for room in sorted(set(rooms) - {p.name for p in src.iterdir() if p.is_dir()}):
        print(f"the map names room {room!r}, which src/ doesn't have")
        faults.append(room)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
