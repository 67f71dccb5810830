#!/usr/bin/env python3
"""Fit timings of the best-first and symmetric grow policies beside their peers, on the 1M x 28
synthetic shape (regression, 2% NaN):

  leafwise, max_leaves 31 and 255   against lightgbm, num_leaves 31 and 255 (max_depth unlimited
                                    for both: quorvel max_depth 64, lightgbm -1; at least 20 rows
                                    a leaf for both: lightgbm's min_child_samples 20, quorvel's
                                    min_child_weight 20, the same under squared error's unit hessians)
  oblivious, depth 6                against catboost's symmetric trees, depth 6

  the categorical shape             test AUC of quorvel beside xgboost, lightgbm and catboost with
  of bench_fit_predict.py           their own categorical handling, and beside quorvel fitted on
  (binary, 20 numeric + 5           the same codes as plain numbers
  categorical of 50-1000 levels)

    python3 bench/bench_growers.py [--threads N] [--rounds 100] [--scale 1.0] [--repeats 1]
                                   [--shape all|growers|categorical] [--only TEXT]

Same rounds, learning rate 0.1, L2 1.0, 256 bins (lightgbm max_bin 255, see
bench_fit_predict.py), the same threads (the whole run is pinned to N cores); every peer that is
not installed is skipped. Figures are medians over the repeats; fit times include binning. Test
RMSE (regression) or AUC (categorical shape) on 200,000 held-out rows (scaled) is printed beside
each time. The categorical shape fits binary trees of depth 6 (lightgbm max_depth 6 with num_leaves 64,
the 2^6 leaves a full depth-6 tree of the others has). --only keeps
the cases whose "shape library" contains TEXT (for example "oblivious", "quorvel" or "depth 6 catboost").
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def make(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 28))
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * (x[:, 2] > 0) + 0.5 * x[:, 3] ** 2 - 0.3 * x[:, 4] * x[:, 5]
         + 0.2 * rng.standard_normal(rows))
    x[rng.random(x.shape) < 0.02] = np.nan
    return x, y


def make_categorical(rows, seed):
    """The categorical shape of bench_fit_predict.py: 20 numeric columns (2% NaN), then 5
    categorical ones of 50 to 1000 levels."""
    from bench_fit_predict import CAT_LEVELS, make_data
    return make_data(rows, 20, seed, "binary", 0.02, CAT_LEVELS)


def auc(y, p):
    from bench_fit_predict import metric
    return metric("binary", y, p)[1]


CAT_MASK = [False] * 20 + [True] * 5


def quorvel_binary(categorical, rounds):
    import quorvel
    def run(x, y):
        m = quorvel.QuorvelModel(task="binary", learning_rate=0.1, lambda_reg=1.0, num_bins=256, max_depth=6,
                                 cat_features=CAT_MASK if categorical else [])
        m.fit(x, y, rounds)
        return m.predict  # scores: AUC needs only their order
    return run


def xgboost_binary(threads, rounds):
    import xgboost
    def run(x, y):
        d = xgboost.DMatrix(x, label=y, enable_categorical=True, feature_types=["q"] * 20 + ["c"] * 5, nthread=threads)
        params = dict(objective="binary:logistic", eta=0.1, max_depth=6, reg_lambda=1.0, max_bin=256,
                      tree_method="hist", nthread=threads)
        b = xgboost.train(params, d, rounds)
        return lambda xt: b.predict(xgboost.DMatrix(xt, enable_categorical=True, feature_types=["q"] * 20 + ["c"] * 5))
    return run


def lightgbm_binary(threads, rounds):
    import lightgbm
    def run(x, y):
        params = dict(objective="binary", learning_rate=0.1, max_depth=6, num_leaves=64, lambda_l2=1.0, max_bin=255,
                      num_threads=threads, verbose=-1)
        b = lightgbm.train(params, lightgbm.Dataset(x, y, categorical_feature=list(range(20, 25))), rounds)
        return b.predict
    return run


def catboost_binary(threads, rounds):
    import catboost
    import pandas as pd
    def frame(a):
        d = pd.DataFrame(a)
        for c in range(20, 25):
            d[c] = np.where(np.isnan(a[:, c]), -1, a[:, c]).astype(np.int64)
        return d
    def run(x, y):
        m = catboost.CatBoostClassifier(iterations=rounds, learning_rate=0.1, depth=6, l2_leaf_reg=1.0,
                                        border_count=254, thread_count=threads, verbose=False,
                                        allow_writing_files=False)
        m.fit(frame(x), y, cat_features=list(range(20, 25)))
        return lambda xt: m.predict_proba(frame(xt))[:, 1]
    return run


def run_cases(cases, x, y, xt, metric, repeats):
    for label, lib, run in cases:
        times = []
        try:
            for _ in range(repeats):
                t0 = time.perf_counter()
                predict = run(x, y)
                times.append(time.perf_counter() - t0)
            score = metric(np.asarray(predict(xt)).ravel())
        except ImportError:
            print(f"{label:<20}{lib:<18}{'not installed':>19}")
            continue
        print(f"{label:<20}{lib:<18}{np.median(times):>8.2f}{score:>11.4f}", flush=True)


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
    ap.add_argument("--shape", choices=["all", "growers", "categorical"], default="all")
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))[: a.threads]
    os.sched_setaffinity(0, set(cores))
    rows, test = int(1_000_000 * a.scale), int(200_000 * a.scale)
    if a.shape in ("all", "growers"):
        x, y = make(rows + test)
        xt, yt, x, y = x[rows:], y[rows:], x[:rows], y[:rows]
        cases = [
            ("leafwise 31", "quorvel", quorvel_fit({"grow_policy": "leafwise", "max_leaves": 31, "max_depth": 64,
                                                    "min_child_weight": 20.0}, a.threads, a.rounds)),
            ("leafwise 31", "lightgbm", lightgbm_fit(31, a.threads, a.rounds)),
            ("leafwise 255", "quorvel", quorvel_fit({"grow_policy": "leafwise", "max_leaves": 255, "max_depth": 64,
                                                     "min_child_weight": 20.0}, a.threads, a.rounds)),
            ("leafwise 255", "lightgbm", lightgbm_fit(255, a.threads, a.rounds)),
            ("oblivious depth 6", "quorvel", quorvel_fit({"grow_policy": "oblivious", "max_depth": 6}, a.threads,
                                                         a.rounds)),
            ("oblivious depth 6", "catboost", catboost_fit(6, a.threads, a.rounds)),
        ]
        print(f"{rows} x 28 regression, {a.rounds} rounds, {a.threads} threads, {a.repeats} repeat(s)")
        print(f"{'shape':<20}{'library':<18}{'fit s':>8}{'test RMSE':>11}")
        run_cases([c for c in cases if a.only in f"{c[0]} {c[1]}"], x, y, xt, lambda p: float(np.sqrt(np.mean((p - yt) ** 2))), a.repeats)
    if a.shape in ("all", "categorical"):
        x, y = make_categorical(rows, seed=1)
        xt, yt = make_categorical(test, seed=2)
        label = "categorical depth 6"
        cases = [
            (label, "quorvel", quorvel_binary(True, a.rounds)),
            (label, "quorvel (codes)", quorvel_binary(False, a.rounds)),
            (label, "xgboost", xgboost_binary(a.threads, a.rounds)),
            (label, "lightgbm", lightgbm_binary(a.threads, a.rounds)),
            (label, "catboost", catboost_binary(a.threads, a.rounds)),
        ]
        print(f"{rows} x (20 numeric + 5 categorical) binary, {a.rounds} rounds, {a.threads} threads, "
              f"{a.repeats} repeat(s)")
        print(f"{'shape':<20}{'library':<18}{'fit s':>8}{'test AUC':>11}")
        run_cases([c for c in cases if a.only in f"{c[0]} {c[1]}"], x, y, xt, lambda p: auc(yt, p), a.repeats)

if __name__ == "__main__":
    main()
