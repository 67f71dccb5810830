#!/usr/bin/env python3
"""Fit and predict timings on a synthetic matrix, side by side with xgboost/lightgbm when present.

    python3 bench/bench_fit_predict.py [--rows 1000000] [--cols 28] [--rounds 100] [--task regression|binary]

Each library runs in its own subprocess so its peak resident memory is measured alone; the peak
of making the data, before any library runs, is printed beside it. Settings
are matched: histogram trees, depth 6, 256 bins, learning rate 0.3, L2 1.0, all threads.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np


def make_data(rows, cols, seed, task, missing):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    signal = (np.sin(x[:, 0] * 2.0) + 0.5 * x[:, 1] * x[:, 2] + np.where(x[:, 3] > 0.3, 1.0, -0.5)
              + 0.3 * x[:, 4] ** 2 + 0.2 * x[:, 5:10].sum(axis=1))
    noise = rng.standard_normal(rows) * 0.5
    # The NaN draws in blocks of rows: the same stream as one draw of x's shape, a fraction of
    # the temporary memory.
    block = 1 << 16
    for lo in range(0, rows, block):
        part = x[lo:lo + block]
        part[rng.random(part.shape) < missing] = np.nan
    if task == "binary":
        y = (signal + noise > np.median(signal)).astype(np.float64)
    else:
        y = signal + noise
    return x, y


def metric(task, y, p):
    if task == "binary":
        order = np.argsort(p, kind="mergesort")
        ranks = np.empty(len(p))
        ranks[order] = np.arange(1, len(p) + 1)
        pos = y > 0.5
        n_pos, n_neg = pos.sum(), (~pos).sum()
        auc = (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)
        return "auc", float(auc)
    return "rmse", float(np.sqrt(np.mean((p - y) ** 2)))


def run_one(lib, args):
    x, y = make_data(args.rows, args.cols, 1, args.task, args.missing)
    xt, yt = make_data(args.test_rows, args.cols, 2, args.task, args.missing)
    # The data alone (and the temporaries that made it) set a floor under every library's peak.
    data_peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    threads = os.cpu_count() or 1
    if lib == "quorvel":
        import quorvel
        model = quorvel.QuorvelModel(learning_rate=0.3, max_depth=6, num_bins=256, lambda_reg=1.0, task=args.task)
        t0 = time.perf_counter()
        model.fit(x, y, args.rounds)
        t1 = time.perf_counter()
        p = model.predict(xt)
        t2 = time.perf_counter()
    elif lib == "xgboost":
        import xgboost as xgb
        objective = "reg:squarederror" if args.task == "regression" else "binary:logistic"
        params = dict(objective=objective, max_depth=6, learning_rate=0.3, reg_lambda=1.0, tree_method="hist",
                      max_bin=256, nthread=threads)
        t0 = time.perf_counter()
        booster = xgb.train(params, xgb.QuantileDMatrix(x, y, max_bin=256), num_boost_round=args.rounds)
        t1 = time.perf_counter()
        p = booster.inplace_predict(xt, predict_type="margin")
        t2 = time.perf_counter()
    elif lib == "lightgbm":
        import lightgbm as lgb
        objective = "regression" if args.task == "regression" else "binary"
        params = dict(objective=objective, learning_rate=0.3, max_depth=6, num_leaves=64, max_bin=256,
                      lambda_l2=1.0, num_threads=threads, verbose=-1, min_data_in_leaf=1,
                      min_sum_hessian_in_leaf=1.0)
        t0 = time.perf_counter()
        booster = lgb.train(params, lgb.Dataset(x, y), num_boost_round=args.rounds)
        t1 = time.perf_counter()
        p = booster.predict(xt, raw_score=True)
        t2 = time.perf_counter()
    else:
        raise SystemExit(f"unknown library {lib}")
    name, value = metric(args.task, yt, np.asarray(p, dtype=np.float64))
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"lib": lib, "fit_s": t1 - t0, "predict_s": t2 - t1, "peak_mb": peak_mb,
                      "data_peak_mb": data_peak_mb, "metric": name, "value": value}))


def available(lib):
    try:
        __import__(lib)
        return True
    except ImportError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--test-rows", type=int, default=200_000)
    ap.add_argument("--cols", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--task", choices=["regression", "binary"], default="regression")
    ap.add_argument("--missing", type=float, default=0.02, help="fraction of NaN cells")
    ap.add_argument("--only", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.only:
        run_one(args.only, args)
        return
    results = {}
    for lib in ["quorvel", "xgboost", "lightgbm"]:
        if not available(lib):
            print(f"{lib}: not importable, skipped")
            continue
        cmd = [sys.executable, __file__, "--only", lib, "--rows", str(args.rows), "--test-rows", str(args.test_rows),
               "--cols", str(args.cols), "--rounds", str(args.rounds), "--task", args.task, "--missing", str(args.missing)]
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{lib}: failed\n{out.stderr}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results[lib] = r
        print(f"{lib:9s} fit {r['fit_s']:8.2f}s  predict {r['predict_s']:7.2f}s  peak {r['peak_mb']:8.0f} MB "
              f"(data alone {r['data_peak_mb']:.0f} MB)  {r['metric']} {r['value']:.5f}")
    base = results.get("quorvel")
    if base:
        for lib, r in results.items():
            if lib == "quorvel":
                continue
            print(f"quorvel / {lib}: fit x{base['fit_s'] / r['fit_s']:.2f}  predict x{base['predict_s'] / r['predict_s']:.2f}"
                  f"  memory x{base['peak_mb'] / r['peak_mb']:.2f}")


if __name__ == "__main__":
    main()
