#!/usr/bin/env python3
"""Held-out loss on categorical columns of thin levels, quorvel beside xgboost's native categorical fit
and lightgbm's (each where installed), the constant model and the fits without the column.

    PYTHONPATH=build/test python3 bench/bench_credible_levels.py [--only ids,two_ids,...]

Every fit runs 100 rounds; quorvel at its defaults unless a column says otherwise (its own threads);
xgboost hist, depth 6, eta 0.3, its native categorical splits on a "category" column, one thread;
lightgbm at its defaults with the column given as categorical, one thread. Losses: squared error,
log-loss, Poisson deviance up to a constant (exp(s) - y s), multiclass log-loss; "rank" is the AUC
(higher is better) of quorvel's "rank" fit and of the peers' binary fits.

Cases (the data are the tests' own, tests/python/test_credible_levels.py):
  ids:        2,000 uniform levels of 1.5 to 4 rows each on average, each an effect of sd 1, beside
              a numeric column of no effect, training and held-out sets of the same size, for every
              task (Poisson: a draw of mean exp(0.5 f)); then the same levels with no effect, with
              the column against without it; then an ordinal column: 8,000 rows, codes 0-1999 of
              effect sin(c / 300), noise 0.58, flagged categorical, the first half training.
  two_ids:    a uniform user id (1,500 levels) and a Zipf item id (600 levels, 1 / rank^1.3), each
              an effect of sd 1, beside a numeric column, noise 1, 16,000 rows halved; each grower.
  users_1_10: 3,000 users of 1 to 10 training rows and 2 held-out rows each, an effect of sd 1.2
              beside two numeric columns, a logistic label: the AUC of quorvel's binary and rank fits.
  unseen:     three well-filled head codes (-1, 0, 1) and 900 thin tail codes of mean 1.5 (10 % of
              the rows), a numeric column, 8,000 rows halved: held-out MSE and the mean prediction of
              the held-out rows whose code training never saw, at the default learning rate and 0.1.
  zipf_head:  500 Zipf codes (1 / rank^1.6) of which the three most frequent carry effects 2, -1.5,
              1, a numeric column, noise 0.7, 6,000 rows halved.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_credible_levels import _head_and_tail, _ids, _ordinal as ordinal, _two_ids as two_ids  # noqa: E402
from test_credible_levels import _users_1_10 as users_1_10, _zipf_head as zipf_head  # noqa: E402
from test_thin_levels import _auc, _held_out  # noqa: E402
from quorvel import QuorvelModel  # noqa: E402

try:
    import pandas as pd
    import xgboost as xgb
except ImportError:  # the peer column is then left empty
    xgb = None
try:
    import lightgbm as lgb
except ImportError:  # the peer column is then left empty
    lgb = None

ROUNDS = 100
TASKS = ("regression", "binary", "poisson", "multiclass", "rank")
CASES = ("ids", "two_ids", "users_1_10", "unseen", "zipf_head")


def cell(v, digits=4):
    return "" if v is None else f"{v:.{digits}f}"


def table(head):
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))


def line(values):
    print("| " + " | ".join(str(v) for v in values) + " |", flush=True)


def mse(s, y):
    return float(np.mean((s - y) ** 2))


# Fits. Each returns margins: log-means for "poisson", one row of class margins per row for
# "multiclass", so that _held_out reads every model's scores alike.
def quorvel_scores(task, x, y, xt, cat, **options):
    m = QuorvelModel(task=task, cat_features=list(cat), **options)
    m.fit(x, y, ROUNDS)
    s = np.asarray(m.predict(xt), dtype=float)
    return np.log(s) if task == "poisson" else s


def frames(x, xt, cat):
    """Both sets as DataFrames whose categorical columns share one category list, so a code maps
    to the same category in training and held out."""
    a = pd.DataFrame(x, columns=[f"c{j}" for j in range(x.shape[1])])
    b = pd.DataFrame(xt, columns=a.columns)
    for j, flag in enumerate(cat):
        if flag:
            col = a.columns[j]
            levels = np.unique(np.concatenate([x[:, j], xt[:, j]]).astype(int))
            a[col] = pd.Categorical(x[:, j].astype(int), categories=levels)
            b[col] = pd.Categorical(xt[:, j].astype(int), categories=levels)
    return a, b


def xgboost_scores(task, x, y, xt, cat):
    if xgb is None:
        return None
    task = "binary" if task == "rank" else task  # the binary fit's margins rank the rows
    kw = dict(tree_method="hist", enable_categorical=True, max_depth=6, learning_rate=0.3, n_estimators=ROUNDS,
              nthread=1)
    a, b = frames(x, xt, cat)
    if task in ("binary", "multiclass"):
        obj = "binary:logistic" if task == "binary" else "multi:softprob"
        m = xgb.XGBClassifier(objective=obj, **kw).fit(a, y.astype(int))
    else:
        obj = "reg:squarederror" if task == "regression" else "count:poisson"
        m = xgb.XGBRegressor(objective=obj, **kw).fit(a, y)
    return np.asarray(m.predict(b, output_margin=True), dtype=float)


def lightgbm_scores(task, x, y, xt, cat, **params):
    if lgb is None:
        return None
    task = "binary" if task == "rank" else task
    kw = dict(n_estimators=ROUNDS, verbose=-1, n_jobs=1, **params)
    cols = [j for j, flag in enumerate(cat) if flag]
    if task in ("binary", "multiclass"):
        m = lgb.LGBMClassifier(**kw).fit(x, y.astype(int), categorical_feature=cols)
    else:
        obj = "regression" if task == "regression" else "poisson"
        m = lgb.LGBMRegressor(objective=obj, **kw).fit(x, y, categorical_feature=cols)
    return np.asarray(m.predict(xt, raw_score=True), dtype=float)


def score(task, yt, s, y):
    return None if s is None else _held_out(task, yt, s, y)[0]


def run_ids():
    print("ids: 2,000 levels of an effect (held-out loss; AUC for rank)")
    table(["rows", "seed", "task", "quorvel", "oblivious", "xgboost", "lightgbm", "constant", "no column"])
    for rows in (1.5, 2.0, 2.5, 3.0, 4.0):
        for seed in (0, 1):
            for task in TASKS:
                x, y, xt, yt = _ids(task, rows, seed)
                cat = [True, False]
                q, const = _held_out(task, yt, quorvel_scores(task, x, y, xt, cat), y)
                obl = score(task, yt, quorvel_scores(task, x, y, xt, cat, grow_policy="oblivious"), y)
                xg = score(task, yt, xgboost_scores(task, x, y, xt, cat), y)
                lg = score(task, yt, lightgbm_scores(task, x, y, xt, cat), y)
                none = score(task, yt, quorvel_scores(task, x[:, 1:], y, xt[:, 1:], [False]), y)
                line([rows, seed, task, cell(q), cell(obl), cell(xg), cell(lg), cell(const), cell(none)])

    print("\nids without an effect: quorvel with the column against without it (ratio above 1 costs)")
    table(["rows", "seed", "task", "with column", "without", "ratio"])
    for rows in (1.5, 2.0, 2.5, 3.0, 4.0):
        for seed in (0, 1):
            for task in TASKS:
                x, y, xt, yt = _ids(task, rows, seed, effect=False)
                w = score(task, yt, quorvel_scores(task, x, y, xt, [True, False]), y)
                wo = score(task, yt, quorvel_scores(task, x[:, 1:], y, xt[:, 1:], [False]), y)
                line([rows, seed, task, cell(w), cell(wo), cell(w / wo, 3)])

    print("\nordinal: 2,000 codes of effect sin(c / 300) flagged categorical (held-out MSE)")
    table(["seed", "quorvel", "xgboost", "lightgbm", "constant"])
    for seed in (0, 1, 2):
        x, y, xt, yt = ordinal(seed)
        q, const = _held_out("regression", yt, quorvel_scores("regression", x, y, xt, [True]), y)
        xg = score("regression", yt, xgboost_scores("regression", x, y, xt, [True]), y)
        lg = score("regression", yt, lightgbm_scores("regression", x, y, xt, [True]), y)
        line([seed, cell(q), cell(xg), cell(lg), cell(const)])


def run_two_ids():
    print("two_ids: a user id and a Zipf item id beside a numeric column (held-out MSE)")
    table(["seed", "depthwise", "leafwise", "oblivious", "adaptive", "xgboost", "lightgbm", "constant"])
    cat = [True, True, False]
    for seed in (0, 1):
        x, y, xt, yt = two_ids(seed)
        growers = [mse(quorvel_scores("regression", x, y, xt, cat, **({"grow_policy": g} if g else {})), yt)
                   for g in (None, "leafwise", "oblivious", "adaptive")]
        xg, lg = xgboost_scores("regression", x, y, xt, cat), lightgbm_scores("regression", x, y, xt, cat)
        const = mse(np.full(len(yt), y.mean()), yt)
        line([seed] + [cell(v) for v in growers]
             + [cell(None if xg is None else mse(xg, yt)), cell(None if lg is None else mse(lg, yt)), cell(const)])


def run_users_1_10():
    print("users_1_10: users of 1 to 10 training rows (held-out AUC)")
    table(["seed", "quorvel binary", "quorvel rank", "xgboost", "lightgbm"])
    cat = [True, False, False]
    for seed in (0, 1):
        x, y, xt, yt = users_1_10(seed)  # the same draws for both tasks, as in the test
        qb = _auc(yt, quorvel_scores("binary", x, y, xt, cat))
        qr = _auc(yt, quorvel_scores("rank", x, y, xt, cat))
        xg, lg = xgboost_scores("binary", x, y, xt, cat), lightgbm_scores("binary", x, y, xt, cat)
        line([seed, cell(qb), cell(qr), cell(None if xg is None else _auc(yt, xg)),
              cell(None if lg is None else _auc(yt, lg))])


def run_unseen():
    print("unseen: a thin tail's codes training never saw (held-out MSE; unseen rows' mean prediction "
          "against their truth), at the default learning rate and at 0.1")
    table(["seed", "quorvel", "codes as numbers", "lightgbm", "unseen quorvel", "unseen lightgbm", "truth",
           "quorvel 0.1", "codes as numbers 0.1", "lightgbm 0.1", "unseen quorvel 0.1"])
    cat = [True, False]
    for seed in (0, 1, 2):
        x, y, xt, yt, truth, seen = _head_and_tail(seed)
        out = []
        unseen = []
        for rate in ({}, {"learning_rate": 0.1}):
            q = quorvel_scores("regression", x, y, xt, cat, **rate)
            num = quorvel_scores("regression", x, y, xt, [False, False], **rate)
            lg = lightgbm_scores("regression", x, y, xt, cat, **rate)
            out.append([mse(q, yt), mse(num, yt), None if lg is None else mse(lg, yt)])
            unseen.append([q[~seen].mean(), None if lg is None else lg[~seen].mean()])
        line([seed] + [cell(v) for v in out[0]] + [cell(v, 3) for v in unseen[0]] + [cell(truth[~seen].mean(), 3)]
             + [cell(v) for v in out[1]] + [cell(unseen[1][0], 3)])


def run_zipf_head():
    print("zipf_head: a Zipf column whose three head codes carry the effect (held-out MSE)")
    table(["seed", "quorvel", "codes as numbers", "xgboost", "lightgbm", "constant"])
    cat = [True, False]
    for seed in (0, 1, 2):
        x, y, xt, yt = zipf_head(seed)
        q = mse(quorvel_scores("regression", x, y, xt, cat), yt)
        num = mse(quorvel_scores("regression", x, y, xt, [False, False]), yt)
        xg, lg = xgboost_scores("regression", x, y, xt, cat), lightgbm_scores("regression", x, y, xt, cat)
        line([seed, cell(q), cell(num), cell(None if xg is None else mse(xg, yt)),
              cell(None if lg is None else mse(lg, yt)), cell(mse(np.full(len(yt), y.mean()), yt))])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default=",".join(CASES), help="comma-separated cases: " + ", ".join(CASES))
    args = ap.parse_args()
    chosen = [c.strip() for c in args.only.split(",") if c.strip()]
    unknown = set(chosen) - set(CASES)
    if unknown:
        ap.error(f"unknown cases: {', '.join(sorted(unknown))}")
    runs = {"ids": run_ids, "two_ids": run_two_ids, "users_1_10": run_users_1_10, "unseen": run_unseen,
            "zipf_head": run_zipf_head}
    t0 = time.time()
    for i, name in enumerate(c for c in CASES if c in chosen):
        if i:
            print()
        runs[name]()
    print(f"\n{time.time() - t0:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
