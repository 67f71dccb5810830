#!/usr/bin/env python3
"""Multi-output trees of "multiclass" with categorical-pair splits and with ordered rounds, beside the
plain multi-output trees: fit time and test log loss on synthetic data whose classes depend on pairs of
categorical columns as well as on numeric ones.

    python3 bench/bench_multi_output_paths.py [--rows 200000] [--classes 5] [--rounds 60]
                                              [--threads N] [--repeats 3] [--runs RUN ...]

Six categorical columns of 4 to 12 levels (the class leans on the cells of two pairs of them, which no
column shows alone) and six numeric ones. Depth 4, learning rate 0.2; each run is a process of its own
pinned to the same cores, the order alternates between repeats and every figure is the median.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

RUNS = {
    "multi-output": {},
    "+ pairs": dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=256),
    "+ ordered": dict(ordered_boost=True),
    "+ ordered + pairs": dict(ordered_boost=True, jit_catpair_enabled=True, jit_catpair_min_node_rows=256),
}


def make_data(rows, classes, seed=7):
    rng = np.random.default_rng(seed)
    levels = [4, 6, 8, 12, 5, 10]
    cats = np.stack([rng.integers(0, n, rows) for n in levels], axis=1)
    nums = rng.normal(size=(rows, 6))
    score = 0.6 * nums[:, :classes % 6 + 1].sum(axis=1, keepdims=True) * rng.normal(size=(1, classes))
    score += 1.2 * (np.arange(classes)[None, :] == ((cats[:, 0] + cats[:, 1]) % classes)[:, None])
    score += 1.0 * (np.arange(classes)[None, :] == ((cats[:, 2] * 3 + cats[:, 3]) % classes)[:, None])
    score += rng.normal(scale=1.0, size=score.shape)
    x = np.concatenate([cats.astype(float), nums], axis=1)
    x[rng.random(x.shape) < 0.03] = np.nan
    return x, score.argmax(axis=1).astype(float)


def run_one(name, args):
    import quorvel
    x, y = make_data(args.rows + args.rows // 4, args.classes)
    n = args.rows
    m = quorvel.QuorvelModel(task="multiclass", multi_output_tree=True, max_depth=4, learning_rate=0.2,
                             cat_features=[True] * 6 + [False] * 6, **RUNS[name])
    t0 = time.perf_counter()
    m.fit(x[:n], y[:n], args.rounds)
    fit = time.perf_counter() - t0
    s = np.asarray(m.predict(x[n:])).reshape(-1, args.classes)
    s -= s.max(axis=1, keepdims=True)
    logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
    return dict(fit=fit, logloss=float(-np.mean(logp[np.arange(len(s)), y[n:].astype(int)])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--classes", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", default="")
    ap.add_argument("--runs", nargs="*", choices=list(RUNS), default=list(RUNS))
    args = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    args.threads = args.threads if args.threads > 0 else len(cores)
    if args.child:
        os.sched_setaffinity(0, cores[: args.threads])
        print(json.dumps(run_one(args.child, args)))
        return
    results = {name: [] for name in args.runs}
    for rep in range(args.repeats):
        for name in args.runs if rep % 2 == 0 else args.runs[::-1]:
            cmd = [sys.executable, __file__, "--child", name, "--rows", str(args.rows), "--classes",
                   str(args.classes), "--rounds", str(args.rounds), "--threads", str(args.threads)]
            out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
            results[name].append(json.loads(out.strip().splitlines()[-1]))
    print(f"{args.rows:,} rows, {args.classes} classes, {args.rounds} rounds, depth 4, {args.threads} threads, "
          f"median of {args.repeats}")
    print(f"{'run':<22}{'fit s':>10}{'test logloss':>15}")
    for name in args.runs:
        med = {key: float(np.median([r[key] for r in results[name]])) for key in ("fit", "logloss")}
        print(f"{name:<22}{med['fit']:>10.2f}{med['logloss']:>15.4f}")


if __name__ == "__main__":
    main()
