#!/usr/bin/env python3
"""Fit time of the training passes: a default fit and a fit with each option set of the table,
on the main benchmark data (1,000,000 x 28, 2% NaN, depth 6, 100 rounds, the data of
bench_fit_predict.py's 1Mx28 shape; the option sets that need a categorical column get the same
data with its last column an integer-coded categorical of 50 levels).

    PYTHONPATH=build/release python3 bench/bench_passes.py [--rows 1000000] [--rounds 100]
                                                           [--repeats 3] [--only LABEL ...]

Each row of the table is (label, task, categorical column?, options); its cost is its median fit
time over the repeats, beside the median of the default fit on the same task and data. The
repeats alternate between the two, so slow drift of the machine hits both alike.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit_predict import make_data  # noqa: E402

TABLE = [
    ("n_refine=1", "regression", False, dict(n_refine=1)),
    ("n_refine=3", "regression", False, dict(n_refine=3)),
    ("n_leaf_splits=1", "regression", False, dict(n_leaf_splits=1)),
    ("n_refine=1", "binary", False, dict(n_refine=1)),
    ("n_leaf_splits=1", "binary", False, dict(n_leaf_splits=1)),
    ("cat_offset_smooth=5, passes=2", "binary", True, dict(cat_offset_smooth=5.0, cat_offset_passes=2)),
]

BASE = dict(max_depth=6, learning_rate=0.3, lambda_reg=1.0, seed=0)


def data(rows, task, categorical):
    if categorical:
        x, y = make_data(rows, 27, 0, task, 0.02, cat_levels=(50,))
    else:
        x, y = make_data(rows, 28, 0, task, 0.02)
    return x, y


def fit_time(x, y, task, rounds, options, categorical):
    import quorvel
    cat = [False] * (x.shape[1] - 1) + [True] if categorical else []
    m = quorvel.QuorvelModel(task=task, cat_features=cat, **BASE, **options)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", nargs="*", default=None, help="labels of the table rows to run")
    args = ap.parse_args()
    rows = [r for r in TABLE if args.only is None or r[0] in args.only]
    print(f"{args.rows} rows x 28, {args.rounds} rounds, depth 6, median of {args.repeats}")
    print(f"{'option set':<32}{'task':<12}{'default s':>11}{'with s':>10}{'extra s':>10}{'ratio':>8}")
    cache = {}
    for label, task, categorical, options in rows:
        key = (task, categorical)
        if key not in cache:
            cache[key] = data(args.rows, task, categorical)
        x, y = cache[key]
        plain, with_option = [], []
        for _ in range(args.repeats):
            plain.append(fit_time(x, y, task, args.rounds, {}, categorical))
            with_option.append(fit_time(x, y, task, args.rounds, options, categorical))
        a, b = float(np.median(plain)), float(np.median(with_option))
        print(f"{label:<32}{task:<12}{a:>11.2f}{b:>10.2f}{b - a:>10.2f}{b / a:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
