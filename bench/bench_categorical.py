#!/usr/bin/env python3
"""Fit time and test metrics on synthetic data with several high-cardinality categorical columns
and a known interaction between two of them, for quorvel with and without its engineered
categorical columns, beside lightgbm (categorical_feature) and catboost (cat_features) when they
are installed (neither is needed otherwise). quorvel runs three ways: raw categorical columns
only ("quorvel"), with cat_fold_evidence ("quorvel+cfe"), and with auto_cat_interactions on top
("quorvel+cfe+x").

    python3 bench/bench_categorical.py [--rows 200000] [--rounds 200] [--threads N] [--repeats 1]

Data: binary labels from a logit that sums per-level effects of four categorical columns (1000,
2000, 5000 and 300 levels, Zipf-like frequencies, 2% missing), an interaction term that depends on
the pair of levels of the first two columns (the same pair always gives the same value, neither
column alone tells it), and three numeric columns. Test rows (a quarter of --rows) come from the
same process, so they hold some levels and many pairs that training never saw.

Fairness: the same threads (the CPU affinity's count, or --threads N), depth 6, learning rate 0.1,
L2 1.0, --rounds rounds, no early stopping; lightgbm with num_leaves 63 (depth-6 trees) and its
default categorical handling, catboost with its default target statistics on cat_features and
border_count 255. Each library fits in a process of its own. Fit times include each library's
own preprocessing (binning, target statistics, quorvel's engineered columns).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

LEVELS = [1000, 2000, 5000, 300]


def make_data(rows, seed):
    rng = np.random.default_rng(seed)
    effects = [np.random.default_rng(100 + i).normal(scale=0.6, size=k) for i, k in enumerate(LEVELS)]
    cats = []
    for k in LEVELS:
        weights = 1.0 / np.arange(1, k + 1) ** 0.8
        cats.append(rng.choice(k, size=rows, p=weights / weights.sum()).astype(float))
    num = rng.normal(size=(rows, 3))
    pair_hash = (cats[0].astype(np.int64) * 7919 + cats[1].astype(np.int64) * 104729) % 1009
    interaction = np.where(pair_hash % 3 == 0, 1.2, -0.6)
    logit = sum(e[c.astype(np.int64)] for e, c in zip(effects, cats)) + interaction + 0.8 * num[:, 0] - 0.5 * num[:, 1]
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-logit))).astype(float)
    for c in cats:
        c[rng.random(rows) < 0.02] = np.nan
    x = np.column_stack(cats + [num])
    return x, y


def metrics(y, p):
    p = np.clip(p, 1e-12, 1 - 1e-12)
    logloss = float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    order = np.argsort(p)
    ranks = np.empty(len(p))
    ranks[order] = np.arange(1, len(p) + 1)
    pos = y == 1
    auc = float((ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum()))
    return logloss, auc


def child_runs(script, run, args):
    """--repeats runs of `script --child run` in processes of their own; their JSON results, fewer
    when one fails (its error is printed)."""
    runs = []
    for _ in range(args.repeats):
        out = subprocess.run([sys.executable, script, "--child", run, "--rows", str(args.rows),
                              "--rounds", str(args.rounds), "--threads", str(args.threads)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{run}: failed\n{out.stderr[-2000:]}")
            break
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    return runs


def run_one(lib, args):
    x, y = make_data(args.rows, 1)
    xt, yt = make_data(args.rows // 4, 2)
    n_cat = len(LEVELS)
    t = time.perf_counter()
    if lib.startswith("quorvel"):
        import quorvel

        options = dict(task="binary", max_depth=6, learning_rate=0.1, lambda_reg=1.0, seed=1,
                       cat_features=[True] * n_cat + [False] * 3)
        if lib != "quorvel":
            options.update(cat_fold_evidence=True)
        if lib == "quorvel+cfe+x":
            options.update(auto_cat_interactions=True)
        m = quorvel.QuorvelModel(**options)
        m.fit(x, y, args.rounds)
        fit = time.perf_counter() - t
        p = 1.0 / (1.0 + np.exp(-np.asarray(m.predict(xt))))
    elif lib == "lightgbm":
        import lightgbm as lgb

        params = dict(objective="binary", max_depth=6, num_leaves=63, learning_rate=0.1, lambda_l2=1.0,
                      num_threads=args.threads, verbose=-1, seed=1, max_bin=255)
        ds = lgb.Dataset(x, y, categorical_feature=list(range(n_cat)), free_raw_data=False)
        b = lgb.train(params, ds, args.rounds)
        fit = time.perf_counter() - t
        p = b.predict(xt)
    else:
        import catboost

        def frame(a):
            import pandas as pd

            d = pd.DataFrame(a)
            for c in range(n_cat):
                d[c] = np.where(np.isnan(a[:, c]), -1, a[:, c]).astype(np.int64)
            return d

        xf, xtf = frame(x), frame(xt)
        t = time.perf_counter()
        m = catboost.CatBoostClassifier(iterations=args.rounds, depth=6, learning_rate=0.1, l2_leaf_reg=1.0,
                                        thread_count=args.threads, random_seed=1, verbose=False, border_count=255,
                                        allow_writing_files=False)
        m.fit(xf, y, cat_features=list(range(n_cat)))
        fit = time.perf_counter() - t
        p = m.predict_proba(xtf)[:, 1]
    logloss, auc = metrics(yt, p)
    return {"fit_s": fit, "logloss": logloss, "auc": auc}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--child", default=None)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(run_one(args.child, args)))
        return
    libs = ["quorvel", "quorvel+cfe", "quorvel+cfe+x"]
    for peer in ("lightgbm", "catboost"):
        try:
            __import__(peer)
            libs.append(peer)
        except ImportError:
            print(f"{peer} not installed; skipped")
    print(f"rows {args.rows} (test {args.rows // 4}), rounds {args.rounds}, threads {args.threads}")
    print(f"{'library':<14}{'fit s':>9}{'logloss':>10}{'AUC':>8}")
    for lib in libs:
        runs = child_runs(__file__, lib, args)
        if runs:
            fit = float(np.median([r["fit_s"] for r in runs]))
            print(f"{lib:<14}{fit:>9.2f}{runs[0]['logloss']:>10.4f}{runs[0]['auc']:>8.4f}")


if __name__ == "__main__":
    main()
