"""cat_lookup_smooth and the ordered target statistics of a model file beside categorical columns of
many Zipf-distributed levels: held-out loss of the fit with the option over the plain fit's, per task
and data seed (below 1: the option gains).

  lookup:  600 Zipf levels, each with its own slope on a numeric column, beside two numeric columns
  ordered: columns of 700 (uniform) and 2,000 (Zipf) levels, each level with an effect of its own
  beside_noise: a column of 300 (uniform) levels with effects of their own beside columns of 700
           (uniform) and 2,000 (Zipf) levels without effect (ordered target statistics)

Usage: PYTHONPATH=build/test python3 bench/bench_cat_options_many.py [--seeds 0 1 2] [--rows 3000]
"""
import argparse
import json
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from quorvel import QuorvelModel  # noqa: E402
from soundness import loss  # noqa: E402

TASKS = ("regression", "binary", "poisson", "rank", "multiclass")


def zipf(rng, n, levels):
    return np.minimum(rng.zipf(1.3, n) - 1, levels - 1)


def lookup_signal(rng, n):
    c = zipf(rng, n, 600)
    slope, base = rng.standard_normal(600), 0.5 * rng.standard_normal(600)
    x = np.concatenate([c[:, None].astype(float), rng.standard_normal((n, 2))], axis=1)
    return x, base[c] + slope[c] * x[:, 1] + 0.5 * x[:, 2], [True, False, False]


def ordered_signal(rng, n):
    a, b = rng.integers(0, 700, n), zipf(rng, n, 2000)
    x = np.concatenate([np.stack([a, b], axis=1).astype(float), rng.standard_normal((n, 2))], axis=1)
    f = 0.7 * rng.standard_normal(700)[a] + 0.7 * rng.standard_normal(2000)[b] + x[:, 2] + 0.5 * np.sin(2 * x[:, 3])
    return x, f, [True, True, False, False]


def beside_noise_signal(rng, n):
    a, b, c = rng.integers(0, 700, n), zipf(rng, n, 2000), rng.integers(0, 300, n)
    x = np.concatenate([np.stack([a, b, c], axis=1).astype(float), rng.standard_normal((n, 2))], axis=1)
    f = rng.standard_normal(300)[c] + x[:, 3] + 0.5 * np.sin(2 * x[:, 4])
    return x, f, [True, True, True, False, False]


SIGNALS = {"lookup": lookup_signal, "ordered": ordered_signal, "beside_noise": beside_noise_signal}


def labels(task, f, rng, noise=0.3):
    f = (f - f.mean()) / f.std()
    if task == "regression":
        return f + noise * rng.standard_normal(len(f))
    if task in ("binary", "rank"):
        return (rng.random(len(f)) < 1.0 / (1.0 + np.exp(-2.0 * f / (0.5 + noise)))).astype(float)
    if task == "poisson":
        return rng.poisson(np.exp(0.6 * f)).astype(float)
    return np.digitize(f + noise * rng.standard_normal(len(f)), np.quantile(f, [1 / 3, 2 / 3])).astype(float)


def make(kind, task, rows, seed, n_test=3000):
    rng = np.random.default_rng([seed, list(SIGNALS).index(kind), TASKS.index(task)])
    x, f, cats = SIGNALS[kind](rng, rows + n_test)
    y = labels(task, f, rng)
    return x[:rows], y[:rows], x[rows:], y[rows:], cats


def held_out(m, task, tx, ty):
    p = np.asarray(m.predict(tx))
    if task == "poisson":
        p = np.log(p)
    if task == "multiclass":
        p = p.reshape(len(tx), -1)
    return loss(task, p, ty)


def with_ordered_ctr(task, cats, x, y, options):
    """`ordered_ctr` is a fixed setting a model file brings: a plain model's file with it switched on."""
    m = QuorvelModel(task=task, cat_features=cats, **options)
    m.fit(x[:50], y[:50], 1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.json")
        m.save_model(path)
        doc = json.load(open(path))
        doc["model"]["ordered_ctr"] = True
        json.dump(doc, open(path, "w"))
        return QuorvelModel.load_model(path)


def ratio(kind, task, rows, seed, rounds, options):
    x, y, tx, ty, cats = make(kind, task, rows, seed)
    plain = QuorvelModel(task=task, cat_features=cats, **options)
    plain.fit(x, y, rounds)
    if kind == "lookup":
        m = QuorvelModel(task=task, cat_features=cats, cat_lookup_smooth=3.0, **options)
    else:
        m = with_ordered_ctr(task, cats, x, y, options)
    m.fit(x, y, rounds)
    return held_out(m, task, tx, ty) / held_out(plain, task, tx, ty)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    ap.add_argument("--rows", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--kinds", nargs="+", default=list(SIGNALS))
    ap.add_argument("--tasks", nargs="+", default=list(TASKS))
    ap.add_argument("--options", default="{}", help="JSON of constructor settings shared by both fits")
    args = ap.parse_args()
    options = {"seed": 3, **json.loads(args.options)}
    for kind in args.kinds:
        for task in args.tasks:
            r = [ratio(kind, task, args.rows, s, args.rounds, options) for s in args.seeds]
            print(f"{kind:8s} {task:11s} " + " ".join(f"{v:.3f}" for v in r), flush=True)


if __name__ == "__main__":
    main()
