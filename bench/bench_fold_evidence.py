#!/usr/bin/env python3
"""Fold evidence on data whose target sits in a pair of categorical columns: held-out loss of the
plain fit, of cat_fold_evidence at its defaults and with cfe_smooth=1, and of a peer doing the same
job (xgboost on the raw columns plus a cross-fitted target encoding of the pair, scikit-learn's
TargetEncoder with 5 folds), by depth, task and data seed.

    PYTHONPATH=build/release python3 bench/bench_fold_evidence.py [--seeds 0 1 2] [--depths 2 4 6]
                                                                  [--tasks regression binary]
                                                                  [--no-pair] [--no-peer]

Data: two categorical columns of 12 levels whose pair carries the target through a 12 x 12 table
without main effects (every row and column of the table averages 0), a third categorical column
of 12 levels that is noise, and two numeric columns with a small effect each; 4,000 training rows
and 2,000 held out. --no-pair drops the table, leaving the numeric effects alone (fold evidence
then has nothing to find). Rounds at learning rate 0.1: 60 at depth 2, 200 at depths 4 and 6.
Losses are the task's own (squared error, log-loss), printed as ratios to the plain fit's.
"""
import argparse

import numpy as np

N_TRAIN, N_TEST, LEVELS = 4000, 2000, 12
ROUNDS = {2: 60, 4: 200, 6: 200}
CATS = [True, True, True, False, False]


def make_data(task, seed, pair=True):
    rng = np.random.default_rng(seed)
    table = rng.standard_normal((LEVELS, LEVELS))
    table -= table.mean(axis=0, keepdims=True)
    table -= table.mean(axis=1, keepdims=True)
    table /= table.std()
    n = N_TRAIN + N_TEST
    a, b, c = (rng.integers(0, LEVELS, n) for _ in range(3))
    u, v = rng.standard_normal(n), rng.standard_normal(n)
    signal = (table[a, b] if pair else 0.0) + 0.4 * u - 0.3 * np.abs(v)
    if task == "regression":
        y = signal + 0.3 * rng.standard_normal(n)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * signal))).astype(float)
    x = np.column_stack([a, b, c, u, v]).astype(float)
    return x[:N_TRAIN], y[:N_TRAIN], x[N_TRAIN:], y[N_TRAIN:]


def loss(task, p, y):
    if task == "regression":
        return float(np.mean((y - p) ** 2))
    p = np.clip(p, 1e-12, 1 - 1e-12)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def quorvel_fit(task, depth, data, **options):
    from quorvel import QuorvelModel
    x, y, ex, ey = data
    m = QuorvelModel(task=task, cat_features=CATS, max_depth=depth, learning_rate=0.1, **options)
    m.fit(x, y, ROUNDS[depth])
    p = np.asarray(m.predict(ex))
    if task == "binary":
        p = 1.0 / (1.0 + np.exp(-p))
    counts = list(m.feature_split_counts())
    return loss(task, p, ey), sum(counts[len(CATS):])


def peer_fit(task, depth, data):
    import xgboost as xgb
    from sklearn.model_selection import KFold
    from sklearn.preprocessing import TargetEncoder
    x, y, ex, ey = data
    pair = lambda z: (z[:, 0] * LEVELS + z[:, 1]).reshape(-1, 1)
    enc = TargetEncoder(target_type="continuous" if task == "regression" else "binary", cv=KFold(5, shuffle=True, random_state=0))
    tx = np.column_stack([x, enc.fit_transform(pair(x), y)])
    tex = np.column_stack([ex, enc.transform(pair(ex))])
    params = dict(max_depth=depth, learning_rate=0.1, n_estimators=ROUNDS[depth], tree_method="hist", n_jobs=2)
    if task == "regression":
        p = xgb.XGBRegressor(**params).fit(tx, y).predict(tex)
    else:
        p = xgb.XGBClassifier(**params).fit(tx, y).predict_proba(tex)[:, 1]
    return loss(task, p, ey)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    ap.add_argument("--depths", type=int, nargs="+", default=[2, 4, 6])
    ap.add_argument("--tasks", nargs="+", default=["regression", "binary"])
    ap.add_argument("--no-pair", action="store_true")
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    print(f"{'pair' if not args.no_pair else 'no pair'}: held-out loss / plain's "
          f"(in brackets: splits on the evidence columns)")
    print(f"{'task':<11}{'depth':>6}{'seed':>5}{'plain':>9}{'cfe':>14}{'cfe s=1':>14}{'peer':>8}{'s=1/peer':>10}")
    for task in args.tasks:
        for depth in args.depths:
            for seed in args.seeds:
                data = make_data(task, seed, not args.no_pair)
                plain, _ = quorvel_fit(task, depth, data)
                cfe, cfe_splits = quorvel_fit(task, depth, data, cat_fold_evidence=True)
                s1, s1_splits = quorvel_fit(task, depth, data, cat_fold_evidence=True, cfe_smooth=1.0)
                line = (f"{task:<11}{depth:>6}{seed:>5}{plain:>9.4f}{cfe / plain:>8.3f} ({cfe_splits:>3})"
                        f"{s1 / plain:>8.3f} ({s1_splits:>3})")
                if not args.no_peer:
                    peer = peer_fit(task, depth, data)
                    line += f"{peer / plain:>8.3f}{s1 / peer:>10.3f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
