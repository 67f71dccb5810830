#!/usr/bin/env python3
"""Timings of every prediction walk on one saved model, for comparing two builds of the module.

    PYTHONPATH=<build dir> python3 bench/bench_predict_walks.py [--rows 200000] [--cols 28]
        [--rounds 50] [--model PATH] [--repeat 5]

The model is fitted (and saved to --model) when the file does not exist yet, so two builds can
time the same trees. Each method's figure is the best of --repeat calls, in milliseconds.
"""
import argparse
import os
import time

import numpy as np

import quorvel


def make_data(rows, cols, seed=7, missing=0.05):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    y = np.sin(x[:, 0] * 2.0) + 0.5 * x[:, 1] * x[:, 2] + np.where(x[:, 3] > 0.3, 1.0, -0.5)
    y = y + rng.standard_normal(rows) * 0.5
    x[rng.random(x.shape) < missing] = np.nan
    return x, y


def best_ms(call, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--cols", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--model", default="/tmp/bench_predict_walks.json")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    x, y = make_data(args.rows, args.cols)
    if not os.path.exists(args.model):
        m = quorvel.QuorvelModel(task="regression", max_depth=6, learning_rate=0.3)
        t = time.perf_counter()
        m.fit(x, y, args.rounds)
        print(f"fit {time.perf_counter() - t:.2f} s")
        m.save_model(args.model)
    m = quorvel.QuorvelModel.load_model(args.model)
    n = m.n_trees()
    calls = {
        "predict": lambda: m.predict(x),
        "predict_truncated": lambda: m.predict_truncated(x, n),
        "predict_checkpoints": lambda: m.predict_checkpoints(x, [n // 2, n]),
        "predict_with_tree_mask": lambda: m.predict_with_tree_mask(x, b""),
        "predict_pruned(0.5)": lambda: m.predict_pruned(x, 0.5),
        "leaf_indices": lambda: m.leaf_indices(x),
    }
    for name, call in calls.items():
        print(f"{name:24s} {best_ms(call, args.repeat):9.1f} ms")
    m.set_soft_predict_bandwidth(0.5)
    print(f"{'predict (soft 0.5)':24s} {best_ms(lambda: m.predict(x), args.repeat):9.1f} ms")


if __name__ == "__main__":
    main()
