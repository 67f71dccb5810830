#!/usr/bin/env python3
"""DART fit time and test RMSE beside lightgbm's boosting="dart", on the 1M x 28 regression shape of
bench_fit_predict.py (2% NaN, 200,000 test rows; both scaled by --scale):

    python3 bench/bench_dart.py [--threads N] [--rounds 100] [--rate 0.1] [--scale 1.0] [--repeats 1]
                                [--no-plain]
    python3 bench/bench_dart.py --learning   # whether DART keeps learning (no timing)

What is matched: the same rounds, depth 6 (lightgbm max_depth 6 with num_leaves 64, the leaves of a
full depth-6 tree), learning rate 0.1, L2 1.0, 256 bins (lightgbm max_bin 255, see
bench_fit_predict.py), the same threads (the whole run is pinned to N cores of the affinity) and
the same drop rule: every earlier tree is dropped on its own with probability --rate in every round
(lightgbm drop_rate = rate, uniform_drop on, skip_drop 0 since quorvel drops in every round,
max_drop -1 since quorvel drops any number of trees). Both weigh a round's new tree 1 / (k + learning
rate) of a plain step and shrink the k dropped trees by k / (k + learning rate). The plain (non-DART) fits of both are printed
too unless --no-plain. Fit times include binning and follow a small warm-up fit of each library;
figures are medians over the repeats.

Run it on an otherwise idle machine (see bench_fit_predict.py on the OpenMP peers).
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit_predict import make_data  # noqa: E402

TEST_ROWS, ROWS = 200_000, 1_000_000


def quorvel_fit(rate, rounds, threads):
    import quorvel

    def run(x, y):
        m = quorvel.QuorvelModel(learning_rate=0.1, lambda_reg=1.0, num_bins=256, max_depth=6, dart_rate=rate)
        m.fit(x, y, rounds)
        return m.predict
    return run


def lightgbm_fit(rate, rounds, threads):
    import lightgbm

    def run(x, y):
        params = dict(objective="regression", learning_rate=0.1, max_depth=6, num_leaves=64, lambda_l2=1.0,
                      max_bin=255, num_threads=threads, verbose=-1)
        if rate > 0:
            params.update(boosting="dart", drop_rate=rate, skip_drop=0.0, max_drop=-1, uniform_drop=True,
                          drop_seed=4)
        b = lightgbm.train(params, lightgbm.Dataset(x, y), rounds)
        return b.predict
    return run


def wave(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 8))
    return x, np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.5 * rng.standard_normal(n)


def learning(rate):
    """Held-out MSE of plain boosting and DART over 30, 100 and 300 rounds (4,000 training rows, 8
    N(0, 1) columns, y = sin(2 x0) + x1 x2 + 0.5 x3 + noise of sd 0.5, 2,000 held-out rows; learning
    rate 0.1, depth 4), the mean DART tree weight after 100 rounds, and "binary" held-out log-loss
    after 200 rounds (labels: the same signal plus logistic noise > 0)."""
    from quorvel import QuorvelModel
    x, y = wave(4000, 0)
    xt, yt = wave(2000, 1)
    print(f"{'rounds':<8}{'plain':>8}{'dart':>8}")
    for rounds in (30, 100, 300):
        mse = []
        for r in (0.0, rate):
            m = QuorvelModel(learning_rate=0.1, max_depth=4, dart_rate=r)
            m.fit(x, y, rounds)
            mse.append(np.mean((m.predict(xt) - yt) ** 2))
            if rounds == 100 and r > 0:
                weight = np.mean(m.tree_weights())
        print(f"{rounds:<8}{mse[0]:>8.3f}{mse[1]:>8.3f}", flush=True)
    print(f"mean DART tree weight after 100 rounds: {weight:.3f}")
    rng = np.random.default_rng(2)
    signal = lambda v: np.sin(2 * v[:, 0]) + v[:, 1] * v[:, 2] + 0.5 * v[:, 3]
    yb = (signal(x) + rng.logistic(size=len(x)) > 0).astype(float)
    ybt = (signal(xt) + rng.logistic(size=len(xt)) > 0).astype(float)
    for r in (0.0, rate):
        m = QuorvelModel(task="binary", learning_rate=0.1, max_depth=4, dart_rate=r)
        m.fit(x, yb, 200)
        p = m.predict(xt)
        loss = np.mean(ybt * np.logaddexp(0, -p) + (1 - ybt) * np.logaddexp(0, p))
        print(f"binary, 200 rounds, dart_rate {r}: held-out log-loss {loss:.4f}, "
              f"mean tree weight {np.mean(m.tree_weights()):.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--rate", type=float, default=0.1)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--no-plain", action="store_true")
    ap.add_argument("--learning", action="store_true")
    a = ap.parse_args()
    if a.learning:
        learning(a.rate)
        return
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: a.threads]))
    rows, test = int(ROWS * a.scale), int(TEST_ROWS * a.scale)
    x, y = make_data(rows, 28, 0, "regression", 0.02)
    xt, yt = make_data(test, 28, 1, "regression", 0.02)
    cases = [("dart", "quorvel", quorvel_fit(a.rate, a.rounds, a.threads)),
             ("dart", "lightgbm", lightgbm_fit(a.rate, a.rounds, a.threads))]
    if not a.no_plain:
        cases += [("plain", "quorvel", quorvel_fit(0.0, a.rounds, a.threads)),
                  ("plain", "lightgbm", lightgbm_fit(0.0, a.rounds, a.threads))]
    print(f"{rows} x 28 regression, {a.rounds} rounds, drop rate {a.rate}, {a.threads} threads, "
          f"{a.repeats} repeat(s)")
    print(f"{'boosting':<10}{'library':<12}{'fit s':>8}{'test RMSE':>11}")
    for label, lib, run in cases:
        times = []
        try:
            run(x[:20_000], y[:20_000])  # warm-up: first-use costs of the library stay out of the figure
            for _ in range(a.repeats):
                t0 = time.perf_counter()
                predict = run(x, y)
                times.append(time.perf_counter() - t0)
        except ImportError:
            print(f"{label:<10}{lib:<12}{'not installed':>19}")
            continue
        rmse = float(np.sqrt(np.mean((np.asarray(predict(xt)).ravel() - yt) ** 2)))
        print(f"{label:<10}{lib:<12}{np.median(times):>8.2f}{rmse:>11.4f}", flush=True)


if __name__ == "__main__":
    main()
