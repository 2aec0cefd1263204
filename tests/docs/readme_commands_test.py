#!/usr/bin/env python3
"""The README's list of commands is the tool's own usage text, and each
command has an example there.

The usage text is what nandtool prints for a command line it refuses; the
README's list is the first code block of its "## Commands" section.

usage: readme_commands_test.py <nandtool binary> <README.md>
"""
import re
import subprocess
import sys


def usage_lines(binary):
    run = subprocess.run(["nandtool"], executable=binary, capture_output=True, text=True)
    lines = run.stdout.splitlines()
    if run.returncode != 255 or not lines or lines[0] != "Usage options:":
        sys.exit(f"unexpected answer to no arguments: status {run.returncode}, {run.stdout!r}")
    return [line.strip() for line in lines[1:]]


def commands_section(readme):
    text = open(readme).read()
    m = re.search(r"^## Commands\n(.*?)(?=^## )", text, re.S | re.M)
    if not m:
        sys.exit(f"{readme}: no \"## Commands\" section")
    return m.group(1).splitlines()


def main():
    binary, readme = sys.argv[1], sys.argv[2]
    usage = usage_lines(binary)
    section = commands_section(readme)
    blocks, block = [], []
    for line in section + [""]:
        if line.startswith("    "):
            block.append(line.strip())
        elif block and line.strip() == "":
            blocks.append(block)
            block = []
    faults = []
    if not blocks or blocks[0] != usage:
        faults.append("the README's list of commands is not the usage text:\n  " +
                      "\n  ".join(blocks[0] if blocks else []) + "\nusage:\n  " + "\n  ".join(usage))
    examples = [line for b in blocks[1:] for line in b]
    for word in sorted({u.split()[1] for u in usage}):
        if not any(re.search(rf"\bnandtool {word}\b", e) for e in examples):
            faults.append(f"no example of `nandtool {word}` in the README's Commands section")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"the README lists the {len(usage)} command forms of the usage text, each word with an example")
    return 0


if __name__ == "__main__":
    sys.exit(main())
