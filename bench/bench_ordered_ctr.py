#!/usr/bin/env python3
"""Fit time and test metrics of quorvel with and without ordered target statistics, on synthetic
data of 20 numeric and 5 categorical columns.

    python3 bench/bench_ordered_ctr.py [--rows 100000] [--rounds 100] [--threads 3] [--repeats 1]

`ordered_ctr` is not a keyword: the "+octr" run fits one round, saves the model, switches
`ordered_ctr` on in the file, loads it and fits again; only that last fit is timed (it includes
the statistics' own work: keys, scores, out-of-fold columns of the kept columns, pairs and
triples, binning of their columns).

Data: binary labels from a logit that sums per-level effects of the five categorical columns
(1000, 200, 50, 20 and 8 levels, Zipf-like frequencies, 2% missing), a term that depends on the
pair of levels of the last two columns (neither alone tells it), and linear and threshold terms of
six of the numeric columns. Test rows (a quarter of --rows) come from the same process. Both runs
use depth 6, learning rate 0.1, L2 1.0, --rounds rounds and no early stopping; each fits in a
process of its own whose CPU affinity holds --threads CPUs.
"""
import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_categorical import child_runs, metrics  # noqa: E402

LEVELS = [1000, 200, 50, 20, 8]
N_NUMERIC = 20


def make_data(rows, seed):
    rng = np.random.default_rng(seed)
    effects = [np.random.default_rng(100 + i).normal(scale=0.5, size=k) for i, k in enumerate(LEVELS)]
    cats = []
    for k in LEVELS:
        weights = 1.0 / np.arange(1, k + 1) ** 0.8
        cats.append(rng.choice(k, size=rows, p=weights / weights.sum()).astype(float))
    num = rng.normal(size=(rows, N_NUMERIC))
    pair = np.where((cats[3].astype(np.int64) * 3 + cats[4].astype(np.int64)) % 5 < 2, 1.0, -0.7)
    logit = (sum(e[c.astype(np.int64)] for e, c in zip(effects, cats)) + pair + 0.6 * num[:, 0] - 0.4 * num[:, 1]
             + 0.3 * num[:, 2] + 0.8 * (num[:, 3] > 0.5) - 0.5 * (num[:, 4] < -1) + 0.2 * num[:, 5])
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-logit))).astype(float)
    for c in cats:
        c[rng.random(rows) < 0.02] = np.nan
    return np.column_stack(cats + [num]), y


def run_one(kind, args):
    import quorvel

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.threads])
    x, y = make_data(args.rows, 1)
    xt, yt = make_data(args.rows // 4, 2)
    options = dict(task="binary", max_depth=6, learning_rate=0.1, lambda_reg=1.0, seed=1,
                   cat_features=[True] * len(LEVELS) + [False] * N_NUMERIC)
    m = quorvel.QuorvelModel(**options)
    if kind == "quorvel+octr":
        m.fit(x, y, 1)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.json")
            m.save_model(path)
            with open(path) as f:
                doc = json.load(f)
            doc["model"]["ordered_ctr"] = True
            with open(path, "w") as f:
                json.dump(doc, f)
            m = quorvel.QuorvelModel.load_model(path)
    t = time.perf_counter()
    m.fit(x, y, args.rounds)
    fit = time.perf_counter() - t
    t = time.perf_counter()
    p = 1.0 / (1.0 + np.exp(-np.asarray(m.predict(xt))))
    predict = time.perf_counter() - t
    logloss, auc = metrics(yt, p)
    return {"fit_s": fit, "predict_s": predict, "logloss": logloss, "auc": auc}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--child", default=None)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(run_one(args.child, args)))
        return
    print(f"rows {args.rows} (test {args.rows // 4}), rounds {args.rounds}, threads {args.threads}")
    print(f"{'run':<14}{'fit s':>9}{'predict s':>11}{'logloss':>10}{'AUC':>8}")
    for kind in ("quorvel", "quorvel+octr"):
        runs = child_runs(__file__, kind, args)
        if runs:
            fit = float(np.median([r["fit_s"] for r in runs]))
            pred = float(np.median([r["predict_s"] for r in runs]))
            print(f"{kind:<14}{fit:>9.2f}{pred:>11.3f}{runs[0]['logloss']:>10.4f}{runs[0]['auc']:>8.4f}")


if __name__ == "__main__":
    main()
