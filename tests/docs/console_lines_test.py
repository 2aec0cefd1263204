#!/usr/bin/env python3
"""Every line the tool can print must be explained in its man page.

Collects the message texts of printf, puts and perror calls in the sources
and looks for each in the rendered page, with each conversion (%d, %x, %s)
standing for the placeholder the page shows there.
"""
import pathlib
import re
import subprocess
import sys

# report(label) is the sources' wrapper around perror.
CALL = re.compile(r'\b(printf|puts|fputs|perror|report|fprintf\(\s*(?:stdout|stderr)\s*,)\(?\s*"((?:[^"\\]|\\.)*)"')
# Stand-ins for commands that are not built yet; they go when the commands land.
SKIPPED = {"cli/pending.cpp"}
CONVERSION = re.compile(r"%[-+ #0-9.*]*(?:l|ll|z|h)?[diouxXsc]")


def messages(src):
    for path in sorted(src.rglob("*.cpp")):
        if str(path.relative_to(src)) in SKIPPED:
            continue
        for call, text in CALL.findall(path.read_text()):
            text = text.replace('\\"', '"')
            for line in text.split("\\n"):
                line = line.strip()
                if not line or not re.search(r"[A-Za-z]", CONVERSION.sub("", line)):
                    continue
                if call in ("perror", "report"):  # perror adds ": " and the error text
                    line += ":"
                yield path.relative_to(src), line


def pattern(line):
    parts = [re.escape(p) for p in CONVERSION.split(line)]
    return re.compile(r"\S{1,12}".join(parts))


def main():
    src, page = pathlib.Path(sys.argv[1]), sys.argv[2]
    text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", page], check=True,
                          capture_output=True, text=True).stdout
    text = " ".join(text.split())
    missing = [(f, m) for f, m in messages(src) if not pattern(m).search(text)]
    for f, m in missing:
        print(f"not in the man page: {m!r} ({f})")
    if missing:
        return 1
    print("every console line of the sources is in the man page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
