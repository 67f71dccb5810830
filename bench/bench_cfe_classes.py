#!/usr/bin/env python3
"""Multiclass fold evidence with many classes: the time and memory of the engineered columns as
the class count grows, with the rows fixed.

    PYTHONPATH=build/release python3 bench/bench_cfe_classes.py [--rows 160] [--classes 3001 65536]
                                                                [--rounds 0] [--repeats 3]

Data: three categorical columns (8, 5 and 12 levels) and a numeric one; labels drawn uniformly
from the classes, so most classes of a large count have no rows. With --rounds 0 the fit builds
the fold-evidence columns and tables and trains no tree, and the prediction rebuilds the columns
from the tables; with rounds > 0 it trains as well (K class trees a round over the 2K engineered
columns). Each class count runs in a process of its
own; times are medians, memory is the peak resident size of the process.
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np


def run_one(classes, rows, rounds, repeats):
    import quorvel
    rng = np.random.default_rng(5)
    x = np.column_stack([rng.integers(0, 8, rows), rng.integers(0, 5, rows), rng.integers(0, 12, rows),
                         rng.normal(size=rows)]).astype(float)
    y = rng.integers(0, classes, rows).astype(float)
    y[0] = classes - 1
    fits, preds = [], []
    for _ in range(repeats):
        m = quorvel.QuorvelModel(task="multiclass", cat_features=[True, True, True, False], cat_fold_evidence=True)
        t0 = time.perf_counter(); m.fit(x, y, rounds); fits.append(time.perf_counter() - t0)
        t0 = time.perf_counter(); m.predict(x); preds.append(time.perf_counter() - t0)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return dict(fit=float(np.median(fits)), predict=float(np.median(preds)), rss_mb=rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=160)
    ap.add_argument("--classes", type=int, nargs="+", default=[3001, 65536])
    ap.add_argument("--rounds", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", type=int, default=0)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(run_one(args.child, args.rows, args.rounds, args.repeats)))
        return
    print(f"{args.rows} rows, {args.rounds} rounds, cat_fold_evidence, median of {args.repeats}")
    print(f"{'classes':>8}{'fit s':>10}{'predict s':>12}{'peak MB':>10}")
    for k in args.classes:
        cmd = [sys.executable, __file__, "--child", str(k), "--rows", str(args.rows), "--rounds", str(args.rounds),
               "--repeats", str(args.repeats)]
        r = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip().splitlines()[-1])
        print(f"{k:>8}{r['fit']:>10.3f}{r['predict']:>12.3f}{r['rss_mb']:>10.0f}")


if __name__ == "__main__":
    main()
