#!/usr/bin/env python3
"""Fit time of the training passes: a default fit and a fit with each option set of the table,
on the main benchmark data (1,000,000 x 28, 2% NaN, depth 6, 100 rounds, the data of
bench_fit_predict.py's 1Mx28 shape). Option sets that choose against an evaluation set get one of
a fifth of --rows rows from the same process (the default fit beside them gets it too).

    PYTHONPATH=build/release python3 bench/bench_passes.py [--rows 1000000] [--rounds 100]
                                                           [--repeats 3] [--only LABEL ...]

Each row of the table is (label, task, evaluation set?, options); its cost is its median fit time
over the repeats, beside the median of the default fit on the same task and data. The repeats
alternate between the two, so slow drift of the machine hits both alike.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit_predict import make_data  # noqa: E402

TABLE = [
    ("soft_leaf_bandwidth=0.5", "regression", False, dict(soft_leaf_bandwidth=0.5)),
    ("soft_leaf_bandwidth=0.5, passes=3", "regression", False, dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=3)),
    ("soft_leaf_bandwidth=-1", "regression", True, dict(soft_leaf_bandwidth=-1.0)),
    ("soft_leaf_bandwidth=-1", "binary", True, dict(soft_leaf_bandwidth=-1.0)),
    ("leaf_linear (leaf models)", "regression", True, dict(leaf_linear=True, adaptive_leaf_experts=True)),
]

BASE = dict(max_depth=6, learning_rate=0.3, lambda_reg=1.0, seed=0)


def fit_time(data, task, rounds, options, with_eval):
    import quorvel
    x, y, ex, ey = data
    base = dict(BASE)
    # The leaf-model rows compare with leaf models alone: the extra is the check's.
    if options.get("adaptive_leaf_experts"):
        base["adaptive_leaf_experts"] = True
    m = quorvel.QuorvelModel(task=task, **{**base, **options})
    t0 = time.perf_counter()
    if with_eval:
        m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    else:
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
    print(f"{'option set':<36}{'task':<12}{'default s':>11}{'with s':>10}{'extra s':>10}{'ratio':>8}")
    cache = {}
    for label, task, with_eval, options in rows:
        if task not in cache:
            x, y = make_data(args.rows, 28, 0, task, 0.02)
            ex, ey = make_data(max(args.rows // 5, 1), 28, 1, task, 0.02)
            cache[task] = (x, y, ex, ey)
        plain_options = {"adaptive_leaf_experts": True} if options.get("adaptive_leaf_experts") else {}
        plain, with_option = [], []
        for _ in range(args.repeats):
            plain.append(fit_time(cache[task], task, args.rounds, plain_options, with_eval))
            with_option.append(fit_time(cache[task], task, args.rounds, options, with_eval))
        a, b = float(np.median(plain)), float(np.median(with_option))
        print(f"{label:<36}{task:<12}{a:>11.2f}{b:>10.2f}{b - a:>10.2f}{b / a:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
