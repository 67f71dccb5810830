#!/usr/bin/env python3
"""Fit-time cost of the options that add a stage before or after the boosting loop, against a
default fit of the same task, on the main benchmark data (bench_fit_predict.py's 1M x 28 with 2%
NaN, depth 6, learning rate 0.3, 100 rounds).

    python3 bench/bench_passes.py [--scale 1.0] [--rounds 100] [--threads N] [--repeats 3]
                                  [--only LABEL ...]

Every row of CASES is one option set; its fit time is printed beside the default fit of its task
(same data, same threads), with the extra seconds, the ratio and the test metric (RMSE for
"regression", AUC for "binary") of both. Options go into CASES as (label, task, categorical,
options) rows; a categorical row's data (and its default fit) has its last column replaced by an
integer-coded categorical of 50 levels.
Figures are medians over the repeats; the order of the fits alternates between repeats. Only the
fit is timed, with its binning.
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_fit_predict import make_data, metric  # noqa: E402

BASE = dict(max_depth=6, learning_rate=0.3, lambda_reg=1.0, num_bins=256)

# (label, task, categorical, options): one option set per row, timed against the default fit of
# its task on the same data.
CASES = [
    ("vertical_init", "regression", False, dict(vertical_init=True)),
    ("vertical_init", "binary", False, dict(vertical_init=True)),
    ("vertical_init, 8 cycles", "binary", False, dict(vertical_init=True, vertical_init_cycles=8)),
    ("corrective_block_refit", "regression", False, dict(corrective_block_refit=True)),
    ("corrective_block_refit", "binary", False, dict(corrective_block_refit=True)),
    ("corrective_block_refit, audit 0.2", "regression", False,
     dict(corrective_block_refit=True, corrective_audit_fraction=0.2)),
    ("corrective_block_refit, audit 0.2", "binary", False,
     dict(corrective_block_refit=True, corrective_audit_fraction=0.2)),
    ("n_refine=1", "regression", False, dict(n_refine=1)),
    ("n_refine=3", "regression", False, dict(n_refine=3)),
    ("n_leaf_splits=1", "regression", False, dict(n_leaf_splits=1)),
    ("n_refine=1", "binary", False, dict(n_refine=1)),
    ("n_leaf_splits=1", "binary", False, dict(n_leaf_splits=1)),
    ("cat_offset_smooth=5, passes=2", "binary", True, dict(cat_offset_smooth=5.0, cat_offset_passes=2)),
]


def fit_seconds(x, y, xt, yt, task, categorical, options, rounds):
    import quorvel
    cat = [False] * (x.shape[1] - 1) + [True] if categorical else []
    m = quorvel.QuorvelModel(task=task, cat_features=cat, **BASE, **options)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    seconds = time.perf_counter() - t0
    return seconds, metric(task, yt, m.predict(xt))[1]


def data(rows, seed, task, categorical):
    if categorical:
        return make_data(rows, 27, seed, task, 0.02, cat_levels=(50,))
    return make_data(rows, 28, seed, task, 0.02)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", nargs="*", default=None, help="labels of CASES to run")
    a = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))[: a.threads]
    os.sched_setaffinity(0, set(cores))
    rows, test = int(1_000_000 * a.scale), int(200_000 * a.scale)
    cases = [c for c in CASES if a.only is None or c[0] in a.only]
    groups = sorted({(task, categorical) for _, task, categorical, _ in cases})
    print(f"{rows} x 28 (2% NaN), {a.rounds} rounds, {a.threads} threads, median of {a.repeats}")
    print(f"{'case':<38} {'task':<11} {'default s':>9} {'case s':>8} {'extra s':>8} {'ratio':>6}"
          f" {'metric (default -> case)':>26}")
    for task, categorical in groups:
        x, y = data(rows, 1, task, categorical)
        xt, yt = data(test, 2, task, categorical)
        runs = [("default", {})] + [(label, opts) for label, t, c, opts in cases if (t, c) == (task, categorical)]
        times = {label: [] for label, _ in runs}
        scores = {}
        for rep in range(a.repeats):
            for label, opts in (runs if rep % 2 == 0 else runs[::-1]):
                s, score = fit_seconds(x, y, xt, yt, task, categorical, opts, a.rounds)
                times[label].append(s)
                scores[label] = score
        base = statistics.median(times["default"])
        for label, _ in runs[1:]:
            t = statistics.median(times[label])
            print(f"{label:<38} {task:<11} {base:9.2f} {t:8.2f} {t - base:8.2f} {t / base:6.2f}"
                  f" {scores['default']:12.4f} -> {scores[label]:.4f}")

if __name__ == "__main__":
    main()
