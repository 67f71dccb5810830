#!/usr/bin/env python3
"""Multiclass fit and predict timings on synthetic data, beside xgboost, lightgbm and catboost when
they are installed (none is needed otherwise): quorvel's per-class, multi-output, coupled
multi-output (multiclass_coupled_leaves) and oblivious multi-output trees, xgboost's per-class and
multi-output trees (multi_strategy="multi_output_tree"), lightgbm, and catboost's symmetric
MultiClass trees (one tree per round for all classes, the peer of quorvel-multi-output-oblivious).

    python3 bench/bench_multiclass.py [--rows 500000] [--cols 50] [--classes 7] [--rounds 100]
                                      [--threads N] [--repeats 3] [--test-rows 100000]
                                      [--runs RUN ...]

The labels are the arg-max of K noisy scores, each a sum of a few linear and threshold terms of
the features. Every library gets the same threads (pinned to the same cores), depth 6, learning
rate 0.3, L2 1.0, the same rounds, no early stopping and 256 bins as each counts them; each runs
in a process of its own, the order alternates between repeats and every figure is the median.
Fit times include each library's own binning; the test log loss is of the predicted class
probabilities. Run it on an otherwise idle machine (the OpenMP peers spin while they wait).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

LIBS = ["quorvel", "quorvel-multi-output", "quorvel-multi-output-coupled", "quorvel-multi-output-oblivious", "xgboost",
        "xgboost-multi-output", "lightgbm", "catboost"]


def make_data(rows, cols, classes, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float64)
    w = rng.normal(size=(cols, classes)) * (rng.random(size=(cols, classes)) < 0.2)
    score = x @ w
    for c in range(classes):
        f = (3 * c) % cols
        score[:, c] += 1.5 * (x[:, f] > 0.5) - 1.0 * (x[:, (f + 1) % cols] * x[:, (f + 2) % cols] > 0)
    score += rng.normal(scale=1.0, size=score.shape)
    y = score.argmax(axis=1).astype(np.float64)
    return x, y


def log_loss(y, prob):
    p = np.clip(prob[np.arange(len(y)), y.astype(int)], 1e-15, 1.0)
    return float(-np.mean(np.log(p)))


def softmax(s):
    s = s - s.max(axis=1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(axis=1, keepdims=True)


def run_one(lib, args):
    x, y = make_data(args.rows + args.test_rows, args.cols, args.classes)
    xt, yt, xs, ys = x[: args.rows], y[: args.rows], x[args.rows:], y[args.rows:]
    k = args.classes
    if lib.startswith("quorvel"):
        import quorvel
        oblivious = dict(grow_policy="oblivious") if lib.endswith("oblivious") else {}
        m = quorvel.QuorvelModel(task="multiclass", max_depth=6, learning_rate=0.3, lambda_reg=1.0, num_bins=256,
                                 multi_output_tree="multi-output" in lib,
                                 multiclass_coupled_leaves=lib.endswith("coupled"), **oblivious)
        t0 = time.perf_counter(); m.fit(xt, yt, args.rounds); fit = time.perf_counter() - t0
        t0 = time.perf_counter(); s = np.asarray(m.predict(xs)).reshape(-1, k); pred = time.perf_counter() - t0
        prob = softmax(s)
    elif lib.startswith("xgboost"):
        import xgboost as xgb
        strategy = dict(multi_strategy="multi_output_tree") if lib.endswith("multi-output") else {}
        m = xgb.XGBClassifier(n_estimators=args.rounds, max_depth=6, learning_rate=0.3, reg_lambda=1.0,
                              tree_method="hist", max_bin=256, n_jobs=args.threads, objective="multi:softprob",
                              **strategy)
        t0 = time.perf_counter(); m.fit(xt, yt.astype(int)); fit = time.perf_counter() - t0
        t0 = time.perf_counter(); prob = m.predict_proba(xs); pred = time.perf_counter() - t0
    elif lib == "catboost":
        import catboost
        m = catboost.CatBoostClassifier(iterations=args.rounds, depth=6, learning_rate=0.3, l2_leaf_reg=1.0,
                                        border_count=255, thread_count=args.threads, loss_function="MultiClass",
                                        verbose=0, allow_writing_files=False)
        t0 = time.perf_counter(); m.fit(xt, yt.astype(int)); fit = time.perf_counter() - t0
        t0 = time.perf_counter(); prob = m.predict_proba(xs); pred = time.perf_counter() - t0
    else:
        import lightgbm as lgb
        m = lgb.LGBMClassifier(n_estimators=args.rounds, max_depth=6, num_leaves=64, learning_rate=0.3,
                               reg_lambda=1.0, max_bin=255, n_jobs=args.threads, objective="multiclass",
                               min_child_samples=1, min_child_weight=1.0, verbose=-1)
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
    ap.add_argument("--runs", nargs="*", choices=LIBS, default=LIBS)
    args = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    if args.threads <= 0:
        args.threads = len(cores)
    if args.child:
        os.sched_setaffinity(0, cores[: args.threads])
        print(json.dumps(run_one(args.child, args)))
        return
    libs = [lib for lib in args.runs if lib.startswith("quorvel") or _installed(lib.split("-")[0])]
    results = {lib: [] for lib in libs}
    for rep in range(args.repeats):
        order = libs if rep % 2 == 0 else libs[::-1]
        for lib in order:
            cmd = [sys.executable, __file__, "--child", lib] + _passthrough(args)
            env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True).stdout
            results[lib].append(json.loads(out.strip().splitlines()[-1]))
    print(f"{args.rows:,} x {args.cols}, {args.classes} classes, {args.rounds} rounds, depth 6, lr 0.3, "
          f"{args.threads} threads, median of {args.repeats}")
    print(f"{'run':<32}{'fit s':>10}{'predict s':>12}{'test logloss':>15}")
    for lib in libs:
        med = {key: float(np.median([r[key] for r in results[lib]])) for key in ("fit", "predict", "logloss")}
        print(f"{lib:<32}{med['fit']:>10.2f}{med['predict']:>12.3f}{med['logloss']:>15.4f}")


def _installed(lib):
    import importlib.util
    return importlib.util.find_spec(lib) is not None


def _passthrough(args):
    return ["--rows", str(args.rows), "--cols", str(args.cols), "--classes", str(args.classes), "--rounds",
            str(args.rounds), "--test-rows", str(args.test_rows), "--threads", str(args.threads)]


if __name__ == "__main__":
    main()
