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

    python3 bench/bench_passes.py --held-out [--rounds 60] [--seeds 1] [--json out.json]

prints instead what the passes do to the loss on small noisy data (2,000 training rows of the same
generator, 10,000 held-out rows; "multiclass" takes the terciles of the regression label; depth 6,
no evaluation set): the training and held-out loss (mean squared error, log-loss, class log-loss)
of each HELD_OUT row beside the fit without its options, at the row's learning rate, and the ratio
of the two held-out losses. With --seeds n every row is run on n draws (seed s: training rows of
seed 2s - 1, held-out rows of seed 2s, model seed s; seed 1 is the single run's), the losses shown
are seed 1's and the ratio is given per seed and as its range. --json also writes them as a results
file (bench/results_file.py).
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_fit_predict import make_data, metric  # noqa: E402
from results_file import write  # noqa: E402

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


# (label, task, learning rate, options): the passes' effect on held-out loss.
HELD_OUT = [
    ("refine_every=5", "regression", 0.3, dict(refine_every=5)),
    ("refine_every=5", "binary", 0.3, dict(refine_every=5)),
    ("refine_every=5", "multiclass", 0.3, dict(refine_every=5)),
    ("refine_every=5", "multiclass", 0.1, dict(refine_every=5)),
    ("n_refine=1", "binary", 0.3, dict(n_refine=1)),
    ("n_refine=2", "regression", 0.3, dict(n_refine=2)),
    ("n_refine=2", "binary", 0.3, dict(n_refine=2)),
    ("n_refine=2", "multiclass", 0.3, dict(n_refine=2)),
    ("n_leaf_splits=1", "regression", 0.3, dict(n_leaf_splits=1)),
    ("n_leaf_splits=1", "binary", 0.3, dict(n_leaf_splits=1)),
    ("n_leaf_splits=1", "multiclass", 0.3, dict(n_leaf_splits=1)),
    ("n_leaf_splits=2", "regression", 0.3, dict(n_leaf_splits=2)),
    ("n_leaf_splits=2", "binary", 0.3, dict(n_leaf_splits=2)),
    ("n_leaf_splits=2", "multiclass", 0.3, dict(n_leaf_splits=2)),
    ("soft_leaf_bandwidth=0.5", "binary", 0.3, dict(soft_leaf_bandwidth=0.5)),
]


def held_out_data(rows, seed, task, edges=None):
    x, y = make_data(rows, 28, seed, "binary" if task == "binary" else "regression", 0.02)
    if task != "multiclass":
        return x, y, edges
    edges = np.quantile(y, [1 / 3, 2 / 3]) if edges is None else edges
    return x, np.digitize(y, edges).astype(float), edges


def loss(task, y, p):
    p = np.asarray(p, dtype=float)
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, p) - y * p))
    if task == "multiclass":
        s = p.reshape(len(y), -1)
        s = s - s.max(axis=1, keepdims=True)
        logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
        return float(-np.mean(logp[np.arange(len(y)), y.astype(int)]))
    return float(np.mean((p - y) ** 2))


def held_out(rounds, seeds, only, json_path=""):
    import quorvel
    print(f"2000 training rows, 10000 held-out rows, {rounds} rounds, depth 6, seeds 1-{seeds}; "
          "loss (seed 1): training / held-out; ratio: held-out loss with / without")
    print(f"{'case':<24} {'task':<11} {'lr':>4} {'without':>13} {'with':>13} {'ratio':>11}  per seed")
    plain, rows = {}, []

    def fit(task, lr, seed, opts, x, y, xt, yt):
        m = quorvel.QuorvelModel(task=task, max_depth=6, learning_rate=lr, seed=seed, **opts)
        m.fit(x, y, rounds)
        return loss(task, y, m.predict(x)), loss(task, yt, m.predict(xt))

    for label, task, lr, options in HELD_OUT:
        if only is not None and label not in only:
            continue
        runs = []
        for seed in range(1, seeds + 1):
            x, y, edges = held_out_data(2000, 2 * seed - 1, task)
            xt, yt, _ = held_out_data(10000, 2 * seed, task, edges)
            key = (task, lr, seed)
            if key not in plain:
                plain[key] = fit(task, lr, seed, {}, x, y, xt, yt)
            runs.append((plain[key], fit(task, lr, seed, options, x, y, xt, yt)))
        ratios = [w[1] / p[1] for p, w in runs]
        (p_train, p_test), (w_train, w_test) = runs[0]
        span = f"{min(ratios):.2f}-{max(ratios):.2f}" if seeds > 1 else f"{ratios[0]:.2f}"
        print(f"{label:<24} {task:<11} {lr:4.1f} {p_train:6.3f}/{p_test:6.3f} {w_train:6.3f}/{w_test:6.3f}"
              f" {span:>11}  {' '.join(f'{r:.3f}' for r in ratios)}")
        rows.append(dict(case=label, task=task, learning_rate=lr, options=options, seeds=list(range(1, seeds + 1)),
                         held_ratios=[round(r, 6) for r in ratios],
                         train=[round(w[0], 6) for _, w in runs], plain_train=[round(p[0], 6) for p, _ in runs]))
    if json_path:
        write(json_path, "passes", rows, rows_train=2000, rows_held_out=10000, columns=28, rounds=rounds, max_depth=6,
              seeds="training rows of seed 2s - 1, held-out rows of seed 2s, model seed s")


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
    ap.add_argument("--rounds", type=int, default=None, help="100, or 60 with --held-out")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", nargs="*", default=None, help="labels of CASES (or HELD_OUT) to run")
    ap.add_argument("--held-out", action="store_true", help="print the held-out losses of HELD_OUT instead")
    ap.add_argument("--seeds", type=int, default=1, help="with --held-out: the draws of data and model seed")
    ap.add_argument("--json", default="", help="with --held-out: also write the figures as a results file")
    a = ap.parse_args()
    if a.held_out:
        held_out(a.rounds or 60, a.seeds, a.only, a.json)
        return
    a.rounds = a.rounds or 100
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
