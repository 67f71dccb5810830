#!/usr/bin/env python3
"""Held-out loss of one option setting over the plain fit's, on numeric data with an interaction:
the figures that the entries of self_score_splits and cyclic_features quote.

    python3 bench/bench_option_heldout.py self_score_splits=True
    python3 bench/bench_option_heldout.py self_score_splits=True learning_rate=0.1
    python3 bench/bench_option_heldout.py cyclic_features=True

The data of seed S (--seeds, default 0,1,2): --rows training and --held-out held-out rows (default
5,000 each) of 6 standard normal numeric columns, no missing values, signal sin(2 x0) + 0.7 x1 x2 +
0.5 x4 - 0.3 x3; "regression" labels signal + 0.3 noise, "binary" and "rank" labels [signal + 0.5
noise > 0.2], "poisson" counts of mean exp(0.6 signal). Both fits run --rounds rounds (default 100)
with seed=5, the given options (plain: none of them) and every other option at its default; the
held-out rows are not passed to the fit. The loss is the task's own mean loss on the held-out rows,
as the soundness bench measures it (tests/python/soundness.py): squared error, log-loss, the
poisson deviance part exp(s) - y s of the log-scale score s, and for "rank" the logistic loss of
every pair of a positive and a negative row. Prints, per task, the ratio at each seed and their
range.
"""
import argparse
import ast
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from quorvel import QuorvelModel  # noqa: E402
from soundness import loss, scores  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results_file import write  # noqa: E402

N_COLS = 6


def make_data(task, n_train, n_eval, seed):
    rng = np.random.default_rng(seed)
    n = n_train + n_eval
    x = rng.standard_normal((n, N_COLS))
    signal = np.sin(2.0 * x[:, 0]) + 0.7 * x[:, 1] * x[:, 2] + 0.5 * x[:, 4] - 0.3 * x[:, 3]
    noise = rng.standard_normal(n)
    if task == "regression":
        y = signal + 0.3 * noise
    elif task in ("binary", "rank"):
        y = (signal + 0.5 * noise > 0.2).astype(float)
    else:
        y = rng.poisson(np.exp(0.6 * signal)).astype(float)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def held_out_loss(task, options, data, rounds):
    x, y, ex, ey = data
    m = QuorvelModel(task=task, **{"seed": 5, **options})
    m.fit(x, y, rounds)
    return loss(task, scores(m, task, ex), ey)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("options", nargs="+", help="NAME=VALUE, the value a Python literal")
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--held-out", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--seeds", default="0,1,2")
    ap.add_argument("--tasks", default="regression,binary,poisson,rank")
    ap.add_argument("--json", default="", help="also write the figures as a results file (bench/results_file.py)")
    args = ap.parse_args()
    options = {}
    for item in args.options:
        name, _, value = item.partition("=")
        options[name] = ast.literal_eval(value)
    # An option the plain fit shares (learning_rate=0.1 beside the option) is set for both.
    shared = {k: v for k, v in options.items() if k in ("learning_rate", "max_depth", "lambda_reg")}
    seeds = [int(s) for s in args.seeds.split(",")]
    print(f"# {options}: {args.rows} training and {args.held_out} held-out rows, {args.rounds} rounds, "
          f"seeds {seeds}; held-out loss over the plain fit's{' (plain: ' + str(shared) + ')' if shared else ''}")
    rows = []
    for task in args.tasks.split(","):
        ratios = []
        for seed in seeds:
            data = make_data(task, args.rows, args.held_out, seed)
            ratios.append(held_out_loss(task, options, data, args.rounds) /
                          held_out_loss(task, shared, data, args.rounds))
        shown = " ".join(f"{r:.3f}" for r in ratios)
        print(f"{task}\t{shown}\trange {min(ratios):.2f}-{max(ratios):.2f}")
        rows.append(dict(options=options, plain=shared, task=task, seeds=seeds,
                         held_ratios=[round(r, 6) for r in ratios]))
    if args.json:
        write(args.json, "option_heldout", rows, rows_train=args.rows, rows_held_out=args.held_out, rounds=args.rounds,
              fit_seed=5)


if __name__ == "__main__":
    main()
