#!/usr/bin/env python3
"""Fit time and test metrics of quorvel with and without virtual features (jit_ltso_enabled) on
binary data of 20 numeric and 5 categorical columns.

    python3 bench/bench_virtual_features.py [--rows 20000] [--rounds 200] [--repeats 1] [--eval]

Data: a logit with main effects of six numeric columns, a gated term (column 1 counts only where
column 0 is high), a difference of two columns, a product of signs of two columns and per-level
effects of the five categorical columns (8 to 100 levels, 3% of all cells missing); the other
numeric columns are noise. Test rows (a quarter of --rows) come from the same process. Without
--eval the search holds out a hashed fifth of the training rows; with --eval it is given a
separate evaluation set of a quarter of --rows (also used for early stopping after 20 rounds).
Depth 6, learning rate 0.1, fit times include the search. Run on a quiet machine for figures.
"""
import argparse
import os
import sys
import time

import numpy as np

import quorvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_categorical import metrics as logloss_auc  # noqa: E402

LEVELS = [8, 20, 40, 60, 100]


def make_data(rows, seed):
    rng = np.random.default_rng(seed)
    num = rng.normal(size=(rows, 20))
    cats = [rng.integers(0, k, size=rows).astype(float) for k in LEVELS]
    effects = [np.random.default_rng(50 + i).normal(scale=0.4, size=k) for i, k in enumerate(LEVELS)]
    logit = (0.5 * num[:, 2] - 0.4 * num[:, 3] + np.where(num[:, 0] > 0.5, 1.5 * num[:, 1], 0.0)
             + 0.8 * (num[:, 4] - num[:, 5]) + 0.7 * np.sign(num[:, 6]) * np.sign(num[:, 7])
             + sum(e[c.astype(np.int64)] for e, c in zip(effects, cats)))
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-logit))).astype(float)
    x = np.column_stack([num] + cats)
    x[rng.random(x.shape) < 0.03] = np.nan
    return x, y


def metrics(y, margin):
    return logloss_auc(y, 1.0 / (1.0 + np.exp(-margin)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--eval", action="store_true")
    a = ap.parse_args()
    x, y = make_data(a.rows, 1)
    xt, yt = make_data(a.rows // 4, 2)
    fit_args = {}
    if a.eval:
        ex, ey = make_data(a.rows // 4, 3)
        fit_args = dict(eval_x=ex, eval_y=ey)
    cat = [False] * 20 + [True] * 5
    print(f"rows {a.rows}, rounds {a.rounds}, {'evaluation set' if a.eval else 'no evaluation set'}")
    print(f"{'model':<22}{'fit s':>8}{'logloss':>10}{'auc':>8}{'virtual':>9}")
    for name, opts in (("quorvel", {}), ("quorvel+virtual", {"jit_ltso_enabled": True})):
        times = []
        for _ in range(a.repeats):
            m = quorvel.QuorvelModel(task="binary", max_depth=6, learning_rate=0.1, cat_features=cat, seed=1,
                                     early_stopping_rounds=20 if a.eval else 0, **opts)
            t = time.perf_counter()
            m.fit(x, y, a.rounds, **fit_args)
            times.append(time.perf_counter() - t)
        logloss, auc = metrics(yt, np.asarray(m.predict(xt)))
        n_virtual = len(m.feature_split_counts()) - 25
        print(f"{name:<22}{min(times):>8.2f}{logloss:>10.4f}{auc:>8.4f}{n_virtual:>9}")


if __name__ == "__main__":
    main()
