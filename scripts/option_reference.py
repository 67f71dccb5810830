#!/usr/bin/env python3
"""Writes docs/options.md from the option reference in help(quorvel.QuorvelModel) and the benches'
stored results.

The reference has one source, the module's class docstring (its Parameters and Environment
sections, made from src/python/option_docs.h); this page repeats it for readers of the repository,
and ends with the measured effects that scripts/quoted_figures.py renders from bench/results/.
Run after changing an option's text or the stored results:
    PYTHONPATH=build/test python3 scripts/option_reference.py
tests/python/test_option_reference.py fails while the page differs from the module.
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quoted_figures  # noqa: E402

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "options.md"

HEADER = """# quorvel options

Every keyword option of `quorvel.QuorvelModel`, in signature order, as `help(quorvel.QuorvelModel)`
shows them, then the environment variables that tune training, then what the options did to
held-out loss on the benches ([Measured effects](#measured-effects)). The options and the
environment variables come from the module (edit their texts in `src/python/option_docs.h`), the
measured effects from the benches' stored results (`bench/results/`, `bench/purpose_table.json`);
`scripts/option_reference.py` writes this page.
"""


def sections(doc):
    """The docstring's numpydoc sections: {title: [lines]}, a title being a line underlined by dashes."""
    lines = doc.splitlines()
    out, title, i = {}, None, 0
    while i < len(lines):
        if i + 1 < len(lines) and lines[i] and lines[i + 1] == "-" * len(lines[i]):
            title = lines[i]
            out[title] = []
            i += 2
            continue
        if title is not None:
            out[title].append(lines[i])
        i += 1
    return out


def entries(lines):
    """Hanging-indent entries: a line at column 0 starts one, indented lines continue it."""
    out = []
    for line in lines:
        if not line.strip():
            continue
        if line.startswith(" ") and out:
            out[-1] += " " + line.strip()
        else:
            out.append(line.strip())
    return out


def parameters(doc):
    """[(name, type, default, text)] of the Parameters section, in order."""
    result = []
    for entry in entries(sections(doc).get("Parameters", [])):
        m = re.fullmatch(r"(\w+) : (.+?), default (\S+)(?: (.*))?", entry)
        if m is None:
            raise ValueError(f"not a parameter entry: {entry[:80]!r}")
        result.append((m[1], m[2], m[3], m[4] or ""))
    return result


def render(doc):
    out = [HEADER, "## Parameters", ""]
    out += [f"- **`{name}`** ({kind}, default `{default}`): {text}" for name, kind, default, text in parameters(doc)]
    env = entries(sections(doc).get("Environment", []))
    if env:
        out += ["", "## Environment", ""] + [f"- {line}" for line in env]
    return "\n".join(out) + "\n\n" + quoted_figures.measured_effects()


def main():
    import quorvel

    PAGE.parent.mkdir(exist_ok=True)
    PAGE.write_text(render(quorvel.QuorvelModel.__doc__), encoding="utf-8")
    print(f"wrote {PAGE}")


if __name__ == "__main__":
    main()
