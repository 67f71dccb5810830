#!/usr/bin/env python3
"""Writes docs/options.md from the option reference in help(quorvel.QuorvelModel).

The reference has one source, the module's class docstring (its Parameters and Environment
sections, made from src/python/option_docs.h); this page repeats it for readers of the repository.
Run after changing an option's text:
    PYTHONPATH=build/test python3 scripts/option_reference.py
tests/python/test_option_reference.py fails while the page differs from the module.
"""
import pathlib
import re

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "options.md"

HEADER = """# quorvel options

Every keyword option of `quorvel.QuorvelModel`, in signature order, as `help(quorvel.QuorvelModel)`
shows them, then the environment variables that tune training. This page is generated from the
module by `scripts/option_reference.py`; edit the texts in `src/python/option_docs.h`, not here.

A figure "on the soundness bench" in an entry is the option's held-out loss over the plain fit's
(every option at its default), from `bench/bench_soundness.py --singles --seed S` at data seeds
S = 0, 1 and 2, or 0 to 4 where the entry says "five data seeds": 2,000 training and 4,000
held-out rows of 6 columns (one categorical of 7 levels, 5% missing), 60 rounds. A figure "on the
soundness bench's mixed data" is from the same runs with `--data mixed` at data seeds S = 0 to 4:
rows of 6 columns again (two normal, an integer of 6 values, a log-normal one and two categorical
of 30 and 80 levels, 5% missing). Every fit takes `seed=5` (unless the setting sets its own),
`cat_features` marking the categorical columns and the held-out rows as `eval_x` and `eval_y`, the
other options at their defaults. The loss is the task's own mean loss over the held-out rows: squared error
("regression"), log-loss ("binary"), exp(s) - y s of the log-scale score s ("poisson"), softmax
cross-entropy ("multiclass") and, for "rank", log(1 + exp(s_j - s_i)) averaged over every pair of
a positive row i and a negative row j.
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
    return "\n".join(out) + "\n"


def main():
    import quorvel

    PAGE.parent.mkdir(exist_ok=True)
    PAGE.write_text(render(quorvel.QuorvelModel.__doc__), encoding="utf-8")
    print(f"wrote {PAGE}")


if __name__ == "__main__":
    main()
