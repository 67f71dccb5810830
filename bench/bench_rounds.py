#!/usr/bin/env python3
"""Fit time of rounds of several trees grown as parallel members, against the same number of
trees grown one per round, on the 1M x 28 synthetic shape of bench_fit_predict.py (regression,
2% NaN):

  members   n_trees_per_round=4, R rounds     (4 members a round, grown side by side)
  rounds    n_trees_per_round=1, 4 x R rounds (one tree a round)

Both fit depth 6, learning rate 0.3, L2 1.0, 256 bins, subsample_rate 0.8 and colsample_bytree
0.8 (without row or column sampling the members of a round would all be the same tree). Each fit
runs in a process of its own pinned to N cores (quorvel's pool follows the CPU affinity). Beside
the wall time it prints the CPU time of the fit and the share of the N cores it kept busy,
CPU time / (wall time x N), and the test RMSE on 200,000 held-out rows (scaled). Figures are
medians over the repeats.

    python3 bench/bench_rounds.py [--threads 8] [--rounds 25] [--scale 1.0] [--repeats 3]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

CASES = {"members": dict(n_trees_per_round=4, rounds_factor=1), "rounds": dict(n_trees_per_round=1, rounds_factor=4)}


def child(case, rows, rounds):
    from bench_fit_predict import make_data

    import quorvel

    x, y = make_data(rows, 28, 1, "regression", 0.02)
    xt, yt = make_data(max(rows // 5, 1000), 28, 2, "regression", 0.02)
    c = CASES[case]
    model = quorvel.QuorvelModel(learning_rate=0.3, max_depth=6, lambda_reg=1.0, num_bins=256, subsample_rate=0.8,
                                 colsample_bytree=0.8, n_trees_per_round=c["n_trees_per_round"])
    usage0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    model.fit(x, y, rounds * c["rounds_factor"])
    t1, usage1 = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
    cpu = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    rmse = float(np.sqrt(np.mean((model.predict(xt) - yt) ** 2)))
    print(json.dumps({"fit_s": t1 - t0, "cpu_s": cpu, "trees": model.n_trees(), "rmse": rmse}))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=25, help="rounds of the members case (the other runs 4x)")
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the 1,000,000 training rows")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    cores = sorted(os.sched_getaffinity(0))
    if args.threads > len(cores):
        raise SystemExit(f"--threads {args.threads} but only {len(cores)} cores in the affinity")
    pinned = set(cores[:args.threads])
    rows = max(int(1_000_000 * args.scale), 1000)
    runs = {case: [] for case in CASES}
    for rep in range(args.repeats):
        order = list(CASES) if rep % 2 == 0 else list(reversed(CASES))
        for case in order:
            out = subprocess.run([sys.executable, __file__, "--child", case, str(rows), str(args.rounds)],
                                 check=True, capture_output=True, text=True,
                                 preexec_fn=lambda: os.sched_setaffinity(0, pinned))
            runs[case].append(json.loads(out.stdout.strip().splitlines()[-1]))
    print(f"{rows:,} x 28 regression, 2% NaN, depth 6, {args.threads} threads, median of {args.repeats}")
    print(f"{'case':<36}{'trees':>6}{'fit s':>9}{'cpu s':>9}{'busy':>7}{'test rmse':>11}")
    for case, label in (("members", f"members: {args.rounds} rounds x 4 trees"),
                        ("rounds", f"rounds: {4 * args.rounds} rounds x 1 tree")):
        r = runs[case]
        fit = float(np.median([x["fit_s"] for x in r]))
        cpu = float(np.median([x["cpu_s"] for x in r]))
        busy = float(np.median([x["cpu_s"] / (x["fit_s"] * args.threads) for x in r]))
        print(f"{label:<36}{r[0]['trees']:>6}{fit:>9.2f}{cpu:>9.2f}{busy:>7.0%}{r[0]['rmse']:>11.4f}")


if __name__ == "__main__":
    main()
