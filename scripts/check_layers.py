#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it.

Layers, lowest first: platform; tree, helpers, pcf (each on platform only); model (on
platform, tree, helpers); python (the binding layer, on everything). Nothing in the core
includes python, and tree never includes model.
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "tree": {"platform", "tree"},
    "helpers": {"platform", "helpers"},
    "pcf": {"platform", "pcf"},
    "model": {"platform", "tree", "helpers", "model"},
    "python": {"platform", "tree", "helpers", "pcf", "model", "python"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        layer = path.relative_to(src).parts[0]
        allowed = ALLOWED.get(layer)
        if allowed is None:
            bad.append(f"{path.relative_to(src)}: folder '{layer}' has no layer rule")
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) not in allowed:
                bad.append(f"{path.relative_to(src)}:{n}: '{layer}' may not include '{m.group(1)}/'")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
