#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it.

Layers, lowest first: platform; tree, helpers, pcf (each on platform only); model (on
platform, tree, helpers); python (the binding layer, on everything). Nothing in the core
includes python, and tree never includes model.

Inside model the folders are layered too, lowest first (MODEL_ORDER): the record and options
(the files at the top of model), the types and losses of a training run, the engineered
columns, prediction, the model file, the leaf chain, the passes after training, the boosting
loop, the multiclass driver, the fit drivers. A file may include its own folder and the folders
below it, never one above. The files at the top of model are ordered as well (MODEL_TOP_ORDER, by
file stem): the options come before the record that holds them, so the options never include it.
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
# "" is the files directly in src/model.
MODEL_ORDER = ["", "run", "features", "predict", "file", "leaf_chain", "passes", "loop", "multiclass", "fit"]
# The files directly in src/model, by stem, lowest first.
MODEL_TOP_ORDER = ["phase_schedule", "options", "encoding_tables", "vertical_prior", "model_record"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]*)"')


def model_folder(parts: tuple[str, ...]) -> str:
    """The folder of src/model that a path below it (without the 'model' part) belongs to."""
    return parts[0] if len(parts) > 1 else ""


def model_name(folder: str) -> str:
    return f"model/{folder}" if folder else "model (top-level files)"


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {folder: i for i, folder in enumerate(MODEL_ORDER)}
    top_rank = {stem: i for i, stem in enumerate(MODEL_TOP_ORDER)}
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        rel = path.relative_to(src)
        layer = rel.parts[0]
        allowed = ALLOWED.get(layer)
        if allowed is None:
            bad.append(f"{rel}: folder '{layer}' has no layer rule")
            continue
        here = model_folder(rel.parts[1:]) if layer == "model" else None
        if here is not None and here not in rank:
            bad.append(f"{rel}: folder 'model/{here}' has no place in the order of model's folders")
            continue
        top = path.stem if here == "" else None
        if top is not None and top not in top_rank:
            bad.append(f"{rel}: file 'model/{path.name}' has no place in the order of model's top-level files")
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            if m.group(1) not in allowed:
                bad.append(f"{rel}:{n}: '{layer}' may not include '{m.group(1)}/'")
                continue
            if here is None or m.group(1) != "model":
                continue
            there = model_folder(tuple(m.group(2).split("/")))
            if there not in rank:
                bad.append(f"{rel}:{n}: includes \"model/{m.group(2)}\" from a folder with no place in the order")
            elif rank[there] > rank[here]:
                bad.append(f"{rel}:{n}: {model_name(here)} may not include \"model/{m.group(2)}\": "
                           f"{model_name(there)} lies above it in the order of model's folders")
            elif top is not None and there == "":
                stem = pathlib.PurePath(m.group(2)).stem
                if stem not in top_rank:
                    bad.append(f"{rel}:{n}: includes \"model/{m.group(2)}\", a top-level file with no place in the order")
                elif top_rank[stem] > top_rank[top]:
                    bad.append(f"{rel}:{n}: model/{path.name} may not include \"model/{m.group(2)}\": "
                               f"it lies above it in the order of model's top-level files")
    for line in bad:
        print(line, file=sys.stderr)
    if bad:
        print("model's folders, lowest first: " + " < ".join(model_name(f) for f in MODEL_ORDER), file=sys.stderr)
        print("model's top-level files, lowest first: " + " < ".join(MODEL_TOP_ORDER), file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
