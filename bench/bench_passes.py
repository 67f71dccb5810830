#!/usr/bin/env python3
"""Fit-time cost of the options that add a stage before, inside or after the boosting loop,
against a default fit of the same task, on the main benchmark data (bench_fit_predict.py's
1M x 28 with 2% NaN, depth 6, learning rate 0.3, 100 rounds).

    python3 bench/bench_passes.py [--scale 1.0] [--rounds 100] [--threads N] [--repeats 3]
                                  [--only LABEL ...]

Every row of CASES is one option set; its fit time is printed beside the default fit of its task
(same data, same threads), with the extra seconds, the ratio and the test metric (RMSE for
"regression", AUC for "binary") of both. Options go into CASES as (label, task, data, options)
rows; data "categorical" has its last column replaced by an integer-coded categorical of 50 levels,
and data "eval" fits with the test rows as evaluation set (options that choose against one); the
default fit beside a row gets the same data.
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

# (label, task, data, options): one option set per row, timed against the default fit of its
# task on the same data.
CASES = [
    ("vertical_init", "regression", "plain", dict(vertical_init=True)),
    ("vertical_init", "binary", "plain", dict(vertical_init=True)),
    ("vertical_init, 8 cycles", "binary", "plain", dict(vertical_init=True, vertical_init_cycles=8)),
    ("corrective_block_refit", "regression", "plain", dict(corrective_block_refit=True)),
    ("corrective_block_refit", "binary", "plain", dict(corrective_block_refit=True)),
    ("corrective_block_refit, audit 0.2", "regression", "plain",
     dict(corrective_block_refit=True, corrective_audit_fraction=0.2)),
    ("corrective_block_refit, audit 0.2", "binary", "plain",
     dict(corrective_block_refit=True, corrective_audit_fraction=0.2)),
    ("n_refine=1", "regression", "plain", dict(n_refine=1)),
    ("n_refine=3", "regression", "plain", dict(n_refine=3)),
    ("n_leaf_splits=1", "regression", "plain", dict(n_leaf_splits=1)),
    ("n_refine=1", "binary", "plain", dict(n_refine=1)),
    ("n_leaf_splits=1", "binary", "plain", dict(n_leaf_splits=1)),
    ("soft_leaf_bandwidth=0.5", "regression", "plain", dict(soft_leaf_bandwidth=0.5)),
    ("soft_leaf_bandwidth=0.5, passes=3", "regression", "plain", dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=3)),
    ("soft_leaf_bandwidth=-1", "regression", "eval", dict(soft_leaf_bandwidth=-1.0)),
    ("soft_leaf_bandwidth=-1", "binary", "eval", dict(soft_leaf_bandwidth=-1.0)),
    ("leaf_linear", "regression", "eval", dict(leaf_linear=True)),
    ("n_refine=1, leaf_linear", "regression", "plain", dict(n_refine=1, leaf_linear=True)),
    ("n_refine=1, leaf_linear, leaf_quadratic", "regression", "plain",
     dict(n_refine=1, leaf_linear=True, leaf_quadratic=True)),
    ("cat_offset_smooth=5, passes=2", "binary", "categorical", dict(cat_offset_smooth=5.0, cat_offset_passes=2)),
    ("fold_ordered=5", "regression", "plain", dict(fold_ordered=5)),
    ("fold_ordered=5", "binary", "plain", dict(fold_ordered=5)),
]


def fit_seconds(x, y, xt, yt, task, kind, options, rounds):
    import quorvel
    cat = [False] * (x.shape[1] - 1) + [True] if kind == "categorical" else []
    m = quorvel.QuorvelModel(task=task, cat_features=cat, **BASE, **options)
    evaluation = dict(eval_x=xt, eval_y=yt) if kind == "eval" else {}
    t0 = time.perf_counter()
    m.fit(x, y, rounds, **evaluation)
    seconds = time.perf_counter() - t0
    return seconds, metric(task, yt, m.predict(xt))[1]


def data(rows, seed, task, kind):
    if kind == "categorical":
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
    groups = sorted({(task, kind) for _, task, kind, _ in cases})
    print(f"{rows} x 28 (2% NaN), {a.rounds} rounds, {a.threads} threads, median of {a.repeats}")
    print(f"{'case':<38} {'task':<11} {'default s':>9} {'case s':>8} {'extra s':>8} {'ratio':>6}"
          f" {'metric (default -> case)':>26}")
    for task, kind in groups:
        x, y = data(rows, 1, task, kind)
        xt, yt = data(test, 2, task, kind)
        runs = [("default", {})] + [(label, opts) for label, t, k, opts in cases if (t, k) == (task, kind)]
        times = {label: [] for label, _ in runs}
        scores = {}
        for rep in range(a.repeats):
            for label, opts in (runs if rep % 2 == 0 else runs[::-1]):
                s, score = fit_seconds(x, y, xt, yt, task, kind, opts, a.rounds)
                times[label].append(s)
                scores[label] = score
        base = statistics.median(times["default"])
        for label, _ in runs[1:]:
            t = statistics.median(times[label])
            print(f"{label:<38} {task:<11} {base:9.2f} {t:8.2f} {t - base:8.2f} {t / base:6.2f}"
                  f" {scores['default']:12.4f} -> {scores[label]:.4f}")

if __name__ == "__main__":
    main()
