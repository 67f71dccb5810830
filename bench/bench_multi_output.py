#!/usr/bin/env python3
"""Multi-output trees for multiclass: fit and predict times and test log loss of quorvel's
multi-output trees, quorvel's per-class trees and, when it is installed, xgboost's multi-output
trees (multi_strategy="multi_output_tree"), on the synthetic data of bench_multiclass.py.

    python3 bench/bench_multi_output.py [--rows 500000] [--cols 50] [--classes 7] [--rounds 100]
                                        [--threads N] [--repeats 3] [--test-rows 100000]

Every run gets the same threads (pinned to the same cores), depth 6, learning rate 0.3, L2 1.0,
the same rounds, 256 bins and no early stopping; each runs in a process of its own, the order
alternates between repeats, and every figure is the minimum over the repeats (the machine may be
shared). Fit times include each library's own binning.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_multiclass import log_loss, make_data, softmax  # noqa: E402

RUNS = ["quorvel-multi-output", "quorvel-per-class", "xgboost-multi-output"]


def run_one(run, args):
    x, y = make_data(args.rows + args.test_rows, args.cols, args.classes)
    xt, yt, xs, ys = x[: args.rows], y[: args.rows], x[args.rows:], y[args.rows:]
    k = args.classes
    if run.startswith("quorvel"):
        import quorvel
        m = quorvel.QuorvelModel(task="multiclass", max_depth=6, learning_rate=0.3, lambda_reg=1.0, num_bins=256,
                                 multi_output_tree=run == "quorvel-multi-output")
        t0 = time.perf_counter(); m.fit(xt, yt, args.rounds); fit = time.perf_counter() - t0
        t0 = time.perf_counter(); s = np.asarray(m.predict(xs)).reshape(-1, k); pred = time.perf_counter() - t0
        prob = softmax(s)
    else:
        import xgboost as xgb
        m = xgb.XGBClassifier(n_estimators=args.rounds, max_depth=6, learning_rate=0.3, reg_lambda=1.0,
                              tree_method="hist", max_bin=256, n_jobs=args.threads, objective="multi:softprob",
                              multi_strategy="multi_output_tree")
        t0 = time.perf_counter(); m.fit(xt, yt.astype(int)); fit = time.perf_counter() - t0
        t0 = time.perf_counter(); prob = m.predict_proba(xs); pred = time.perf_counter() - t0
    return dict(fit=fit, predict=pred, logloss=log_loss(ys, prob))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=500_000)
    ap.add_argument("--cols", type=int, default=50)
    ap.add_argument("--classes", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--test-rows", type=int, default=100_000)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", default="")
    args = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    if args.threads <= 0:
        args.threads = len(cores)
    if args.child:
        os.sched_setaffinity(0, cores[: args.threads])
        print(json.dumps(run_one(args.child, args)))
        return
    import importlib.util
    runs = [r for r in RUNS if r.startswith("quorvel") or importlib.util.find_spec("xgboost") is not None]
    results = {r: [] for r in runs}
    for rep in range(args.repeats):
        for run in runs if rep % 2 == 0 else runs[::-1]:
            cmd = [sys.executable, __file__, "--child", run, "--rows", str(args.rows), "--cols", str(args.cols),
                   "--classes", str(args.classes), "--rounds", str(args.rounds), "--test-rows", str(args.test_rows),
                   "--threads", str(args.threads)]
            env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True).stdout
            results[run].append(json.loads(out.strip().splitlines()[-1]))
    print(f"{args.rows:,} x {args.cols}, {args.classes} classes, {args.rounds} rounds, depth 6, lr 0.3, "
          f"{args.threads} threads, minimum of {args.repeats}")
    print(f"{'run':<22}{'fit s':>10}{'predict s':>12}{'test logloss':>15}")
    for run in runs:
        best = {key: min(r[key] for r in results[run]) for key in ("fit", "predict", "logloss")}
        print(f"{run:<22}{best['fit']:>10.2f}{best['predict']:>12.3f}{best['logloss']:>15.4f}")


if __name__ == "__main__":
    main()
