#!/usr/bin/env python3
"""Fit timings of the best-first and symmetric grow policies beside their peers, on the 1M x 28
synthetic shape (regression, 2% NaN):

  leafwise, max_leaves 31 and 255   against lightgbm, num_leaves 31 and 255 (max_depth unlimited
                                    for both: quorvel max_depth 64, lightgbm -1)
  oblivious, depth 6                against catboost's symmetric trees, depth 6

    python3 bench/bench_growers.py [--threads N] [--rounds 100] [--scale 1.0] [--repeats 1] [--only TEXT]

Same rounds, learning rate 0.1, L2 1.0, 256 bins (lightgbm max_bin 255, see
bench_fit_predict.py), the same threads (the whole run is pinned to N cores); every peer that is
not installed is skipped. Figures are medians over the repeats; fit times include binning. Test
RMSE on 200,000 held-out rows (scaled) is printed beside each time. --only keeps the cases whose
"shape library" contains TEXT (for example "oblivious", "quorvel" or "depth 6 catboost").
"""
import argparse
import os
import time

import numpy as np


def make(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 28))
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * (x[:, 2] > 0) + 0.5 * x[:, 3] ** 2 - 0.3 * x[:, 4] * x[:, 5]
         + 0.2 * rng.standard_normal(rows))
    x[rng.random(x.shape) < 0.02] = np.nan
    return x, y


def quorvel_fit(opts, threads, rounds):
    import quorvel
    def run(x, y):
        m = quorvel.QuorvelModel(learning_rate=0.1, lambda_reg=1.0, num_bins=256, **opts)
        m.fit(x, y, rounds)
        return m.predict
    return run


def lightgbm_fit(leaves, threads, rounds):
    import lightgbm
    def run(x, y):
        m = lightgbm.LGBMRegressor(n_estimators=rounds, learning_rate=0.1, num_leaves=leaves, max_depth=-1,
                                   reg_lambda=1.0, max_bin=255, n_jobs=threads, min_child_samples=20, verbose=-1)
        m.fit(x, y)
        return m.predict
    return run


def catboost_fit(depth, threads, rounds):
    import catboost
    def run(x, y):
        m = catboost.CatBoostRegressor(iterations=rounds, learning_rate=0.1, depth=depth, l2_leaf_reg=1.0,
                                       border_count=254, thread_count=threads, grow_policy="SymmetricTree",
                                       verbose=False, allow_writing_files=False)
        m.fit(x, y)
        return m.predict
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))[: a.threads]
    os.sched_setaffinity(0, set(cores))
    rows, test = int(1_000_000 * a.scale), int(200_000 * a.scale)
    x, y = make(rows + test)
    xt, yt, x, y = x[rows:], y[rows:], x[:rows], y[:rows]
    cases = [
        ("leafwise 31", "quorvel", quorvel_fit({"grow_policy": "leafwise", "max_leaves": 31, "max_depth": 64,
                                                "min_child_weight": 1e-3}, a.threads, a.rounds)),
        ("leafwise 31", "lightgbm", lightgbm_fit(31, a.threads, a.rounds)),
        ("leafwise 255", "quorvel", quorvel_fit({"grow_policy": "leafwise", "max_leaves": 255, "max_depth": 64,
                                                 "min_child_weight": 1e-3}, a.threads, a.rounds)),
        ("leafwise 255", "lightgbm", lightgbm_fit(255, a.threads, a.rounds)),
        ("oblivious depth 6", "quorvel", quorvel_fit({"grow_policy": "oblivious", "max_depth": 6}, a.threads, a.rounds)),
        ("oblivious depth 6", "catboost", catboost_fit(6, a.threads, a.rounds)),
    ]
    print(f"{rows} x 28 regression, {a.rounds} rounds, {a.threads} threads, {a.repeats} repeat(s)")
    print(f"{'shape':<20}{'library':<10}{'fit s':>8}{'test RMSE':>11}")
    cases = [c for c in cases if a.only in f"{c[0]} {c[1]}"]
    for label, lib, run in cases:
        times, rmse = [], float("nan")
        try:
            for _ in range(a.repeats):
                t0 = time.perf_counter()
                predict = run(x, y)
                times.append(time.perf_counter() - t0)
            rmse = float(np.sqrt(np.mean((np.asarray(predict(xt)).ravel() - yt) ** 2)))
        except ImportError:
            print(f"{label:<20}{lib:<10}{'not installed':>19}")
            continue
        print(f"{label:<20}{lib:<10}{np.median(times):>8.2f}{rmse:>11.4f}", flush=True)


if __name__ == "__main__":
    main()
