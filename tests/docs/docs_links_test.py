#!/usr/bin/env python3
"""The README is a page of links into docs/: every link must lead somewhere.

Checks each relative link of the project's Markdown files: the file or
folder it names exists, and an anchor (#...) names a heading of that file,
spelled as GitHub spells heading anchors. Links to other sites are not
followed.

usage: docs_links_test.py <source dir>
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def documents(root):
    yield root / "README.md"
    yield from sorted((root / "docs").glob("*.md"))
    yield from sorted((root / "contrib").glob("*/README.md"))
    yield root / "flashsim" / "README.md"


def prose(path):
    """The file's lines outside fenced and indented code blocks."""
    fenced = False
    for line in path.read_text().splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced or line.startswith("    ") and not line.lstrip().startswith(("-", "*", "|")):
            continue
        yield line


def anchor(heading):
    """GitHub's anchor of a heading: lower case, code marks and punctuation
    dropped (but - and _), each blank a -."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    names = set()
    for line in prose(path):
        m = HEADING.match(line)
        if not m:
            continue
        name = anchor(m.group(1))
        count = seen.get(name, 0)
        seen[name] = count + 1
        names.add(name if count == 0 else f"{name}-{count}")
    return names


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = []
    checked = 0
    for doc in documents(root):
        if not doc.exists():
            faults.append(f"{doc.relative_to(root)}: missing")
            continue
        # A link's text may run over a line break.
        for target in LINK.findall("\n".join(prose(doc))):
            if re.match(r"^[a-z]+:", target):
                continue  # another site, or mailto:
            checked += 1
            path, _, fragment = target.partition("#")
            dest = (doc.parent / path).resolve() if path else doc
            where = f"{doc.relative_to(root)}: link {target!r}"
            if not dest.exists():
                faults.append(f"{where}: no such file")
            elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
                faults.append(f"{where}: no heading #{fragment} in {dest.relative_to(root)}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"all {checked} links of the docs lead somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
