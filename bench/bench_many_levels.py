#!/usr/bin/env python3
"""Held-out loss of default fits on one categorical column of many levels (30 to 5,000) beside two
numeric columns, for every task, beside lightgbm's default categorical fit (when installed), the
same quorvel fit with the category codes as numbers, and the constant model.

    python3 bench/bench_many_levels.py [--save after.json] [--before before.json] [--quick]
    python3 bench/bench_many_levels.py --thin [--save after.json] [--before before.json]
    (--json PATH also writes every column as a results file, bench/results_file.py)

Data (seeded): 3,000 training and 3,000 held-out rows; a categorical column of L levels drawn
uniformly or Zipf-distributed (weights 1 / rank^1.1, so most levels are rare and many held-out levels
were never seen in training), with a normal effect per level or none; f = 0.5 * effect[level] + x1 +
0.3 * x2. "regression": f + noise (sd 0.3); "binary": a logistic draw from 2f; "poisson": a Poisson
draw of mean exp(0.5 f); "rank": grades 0-3 from 2f + logistic noise in query groups of 20 rows (the
loss: the pairwise logistic loss of the rows graded above 0.5 against those at or below, within a
group, which is what quorvel's "rank" fits; lightgbm fits lambdarank on the groups);
"multiclass": 3 classes of logits 2 * (0, f, 0.5 * effect2[level] - x1).

--thin runs the cases of thin levels instead (quorvel defaults; xgboost's native categorical fit,
hist, depth 6, eta 0.3, and lightgbm at their defaults where installed, one thread; the codes as
numbers; the constant model):
- "big": one level of 100 rows (label 8; 95 % positive; Poisson mean 8; 90 % class 2) beside 20 x 8,
  60 x 4 or 200 x 3 thin levels (label +-1; 20 % positive; mean 1; classes uniform), 20 rounds: the
  big level's mean prediction (a margin for "binary", the probability of class 2 for "multiclass",
  a mean for "poisson"),
  for each grower, extra_trees, multi_output_tree ("multiclass") and fit_binned;
- "users": 2,500 users of 2-6 training rows each and 4,000 held-out rows of the same users, each user
  an effect of sd 1 (or none), 100 rounds: held-out loss (AUC for "rank");
- "zipf": 500 levels of Zipf weights 1 / rank^1.6 (the top one ~44 % of the rows) whose three head
  levels carry effects 1, -1, 0.6, 3,000 training and 3,000 held-out rows, 100 rounds;
- "ordinal": a 2,000-level column of a smooth effect flagged categorical (2 rows a level), 100 rounds.

Every fit: depth 6, learning rate 0.3, 100 rounds (quorvel's defaults, lightgbm told so; lightgbm
otherwise at its defaults: num_leaves 31, its categorical handling, one thread). The variants
(grow_policy "leafwise", "oblivious", "adaptive", multi_output_tree for "multiclass", fit_binned on
a QuorvelDataset) run on the binary / regression / multiclass cells of the uniform column with an
effect. Each cell prints held-out loss; "ratio" is quorvel / lightgbm; cells where the fit is not
below the constant, or above 1.15 x lightgbm, are marked "!".
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np

from quorvel import QuorvelDataset, QuorvelModel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results_file import write  # noqa: E402

# The thin-level cases are the tests' own data.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_thin_levels import _auc as auc, _big_level as big_level, _users as users  # noqa: E402

try:
    import lightgbm as lgb
except ImportError:  # the peer column is then left empty
    lgb = None
try:
    import xgboost as xgb
except ImportError:  # the peer column is then left empty
    xgb = None

N = 3000
ROUNDS = 100
GROUP = 20


def make_data(levels, dist, effect, task, seed=0):
    rng = np.random.default_rng(seed * 7919 + levels)
    n = 2 * N
    if dist == "zipf":
        w = 1.0 / np.arange(1, levels + 1) ** 1.1
        code = rng.choice(levels, size=n, p=w / w.sum())
        code = rng.permutation(levels)[code]  # frequency unrelated to the level's number
    else:
        code = rng.integers(0, levels, n)
    eff = rng.normal(size=levels) if effect else np.zeros(levels)
    eff2 = rng.normal(size=levels) if effect else np.zeros(levels)
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    f = 0.5 * eff[code] + x1 + 0.3 * x2
    if task == "regression":
        y = f + 0.3 * rng.normal(size=n)
    elif task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    elif task == "rank":
        y = np.digitize(2 * f + rng.logistic(size=n), [-1.0, 0.5, 2.0]).astype(float)
    else:
        logits = 2 * np.stack([np.zeros(n), f, 0.5 * eff2[code] - x1], axis=1)
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        y = (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(float)
    x = np.column_stack([code.astype(float), x1, x2])
    return x[:N], y[:N], x[N:], y[N:]


def loss(task, y, s):
    """Held-out loss of raw scores s (log link / margins) under the task's own loss."""
    if task == "regression":
        return float(np.mean((s - y) ** 2))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, s) - y * s))
    if task == "poisson":
        return float(np.mean(np.exp(s) - y * s))
    if task == "multiclass":
        s = s.reshape(len(y), -1)
        m = s.max(axis=1, keepdims=True)
        return float(np.mean(np.log(np.exp(s - m).sum(axis=1)) + m[:, 0] - s[np.arange(len(y)), y.astype(int)]))
    total, pairs = 0.0, 0
    for g in range(0, len(y), GROUP):
        yy, ss = y[g:g + GROUP], s[g:g + GROUP]
        hi, lo = yy > 0.5, yy <= 0.5
        d = ss[lo][None, :] - ss[hi][:, None]
        total += float(np.logaddexp(0.0, d).sum())
        pairs += d.size
    return total / max(pairs, 1)


def constant_loss(task, ytr, yte):
    if task == "rank":
        return math.log(2.0)
    if task == "multiclass":
        k = int(max(ytr.max(), yte.max())) + 1
        p = np.array([max(np.mean(ytr == c), 1e-6) for c in range(k)])
        return loss(task, yte, np.tile(np.log(p), len(yte)))
    m = float(np.mean(ytr))
    c = m if task == "regression" else math.log(m / (1 - m)) if task == "binary" else math.log(m)
    return loss(task, yte, np.full(len(yte), c))


def quorvel_scores(task, xtr, ytr, xte, cat, options, binned=False, model=None):
    kw = dict(options, task=task)
    if cat:
        kw["cat_features"] = [True, False, False]
    m = QuorvelModel(**kw)
    if binned:
        m.fit_binned(QuorvelDataset(xtr, ytr, cat_features=[True, False, False]), ROUNDS)
    else:
        m.fit(xtr, ytr, ROUNDS)
    if model is not None:
        model.append(m)
    s = np.asarray(m.predict(xte), dtype=float)
    return np.log(s) if task == "poisson" else s


def best_round(task, m, xte, yte):
    """(round, held-out loss) of the round whose first trees give the lowest held-out loss."""
    rounds = list(range(1, ROUNDS + 1))
    s = np.asarray(m.predict_checkpoints(xte, rounds), dtype=float).reshape(len(rounds), -1)
    losses = [loss(task, yte, np.log(r) if task == "poisson" else r) for r in s]
    i = int(np.argmin(losses))
    return rounds[i], losses[i]


def lightgbm_scores(task, xtr, ytr, xte, one_column=False, rounds=ROUNDS):
    if lgb is None:
        return None
    params = dict(max_depth=6, learning_rate=0.3, verbose=-1, seed=0, num_threads=1)
    params["objective"] = {"regression": "regression", "binary": "binary", "poisson": "poisson",
                           "rank": "lambdarank", "multiclass": "multiclass"}[task]
    if task == "multiclass":
        params["num_class"] = int(ytr.max()) + 1
    if one_column:  # the thin cases: lightgbm at its defaults
        del params["max_depth"], params["learning_rate"]
    ds = lgb.Dataset(xtr, ytr, categorical_feature=[0], free_raw_data=False)
    if task == "rank":
        ds.set_group([GROUP] * (len(ytr) // GROUP))
    b = lgb.train(params, ds, rounds)
    return np.asarray(b.predict(xte, raw_score=True), dtype=float)


# Cases of thin levels (--thin).
def draw(task, f, f2, rng, sd):
    n = len(f)
    if task == "regression":
        return f + sd * rng.normal(size=n)
    if task == "binary":
        return (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    if task == "poisson":
        return rng.poisson(np.exp(0.5 * f)).astype(float)
    if task == "rank":
        return np.digitize(2 * f + rng.logistic(size=n), [-1.0, 0.5, 2.0]).astype(float)
    logits = 2 * np.stack([np.zeros(n), f, f2], axis=1)
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    return (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(float)


def zipf_head(task, seed=0, levels=500, n=6000):
    rng = np.random.default_rng(seed)
    w = 1.0 / np.arange(1, levels + 1) ** 1.6
    rank = rng.choice(levels, size=n, p=w / w.sum())
    eff = np.zeros(levels)
    eff[:3] = [1.0, -1.0, 0.6]
    code = rng.permutation(levels)[rank]
    y = draw(task, eff[rank], np.zeros(n), rng, 0.7)
    x = code.astype(float)[:, None]
    return x[:n // 2], y[:n // 2], x[n // 2:], y[n // 2:]


def ordinal(task, seed=0, levels=2000, n=8000):
    rng = np.random.default_rng(seed)
    code = rng.integers(0, levels, n)
    y = draw(task, 0.5 * np.sin(code / levels * 2 * np.pi), np.zeros(n), rng, 1.0)
    x = code.astype(float)[:, None]
    return x[:n // 2], y[:n // 2], x[n // 2:], y[n // 2:]


def thin_metric(task, y, s):
    return auc(y, s) if task == "rank" else loss(task, y, s)


def thin_constant(task, ytr, yte):
    return 0.5 if task == "rank" else constant_loss(task, ytr, yte)


def xgboost_scores(task, xtr, ytr, xte, rounds):
    if xgb is None:
        return None
    obj = {"regression": "reg:squarederror", "binary": "binary:logistic", "poisson": "count:poisson",
           "rank": "rank:pairwise", "multiclass": "multi:softprob"}[task]
    params = dict(objective=obj, max_depth=6, eta=0.3, nthread=1, tree_method="hist", seed=0)
    if task == "multiclass":
        params["num_class"] = int(ytr.max()) + 1
    types = ["c"] * xtr.shape[1]
    d = xgb.DMatrix(xtr, ytr, feature_types=types, enable_categorical=True)
    if task == "rank":
        d.set_group([GROUP] * (len(ytr) // GROUP) + ([len(ytr) % GROUP] if len(ytr) % GROUP else []))
    b = xgb.train(params, d, rounds)
    return np.asarray(b.predict(xgb.DMatrix(xte, feature_types=types, enable_categorical=True), output_margin=True),
                      dtype=float)


def thin_quorvel(task, xtr, ytr, xte, cat, options, rounds, binned=False):
    kw = dict(options, task=task)
    flags = [cat] * xtr.shape[1]
    if cat:
        kw["cat_features"] = flags
    m = QuorvelModel(**kw)
    if binned:
        m.fit_binned(QuorvelDataset(xtr, ytr, cat_features=flags), rounds)
    else:
        m.fit(xtr, ytr, rounds)
    return np.asarray(m.predict(xte), dtype=float)  # means for "poisson", margins otherwise


def margins(task, s):
    return np.log(s) if task == "poisson" else s


BIG_ROUNDS = 20
BIG_VARIANTS = {"depthwise": ({}, False), "leafwise": ({"grow_policy": "leafwise"}, False),
                "oblivious": ({"grow_policy": "oblivious"}, False), "adaptive": ({"grow_policy": "adaptive"}, False),
                "extra_trees": ({"extra_trees": True}, False), "multi_output": ({"multi_output_tree": True}, False),
                "fit_binned": ({}, True)}


def big_mean(task, s, rows):
    if task == "multiclass":  # the probability of class 2
        z = s.reshape(len(rows), -1)
        p = np.exp(z - z.max(axis=1, keepdims=True))
        return float((p[:, 2] / p.sum(axis=1))[rows].mean())
    return float(s[rows].mean())


def thin_main(args, before):
    saved, stored = {}, []
    print("| case | task | variant | before | after | xgboost | lightgbm | codes as numbers | constant |")
    print("|---|---|---|---|---|---|---|---|---|")

    def row(k, case, task, variant, q, xg, lg, num, const):
        saved[k] = q
        stored.append(dict(key=k, case=case, task=task, variant=variant, quorvel=q, xgboost=xg, lightgbm=lg,
                         codes_as_numbers=num, constant=const))
        b = before.get(k)
        f = lambda v: "" if v is None or v != v else f"{v:.4f}"
        print(f"| {case} | {task} | {variant} | {f(b)} | {q:.4f} | {f(xg)} | {f(lg)} | {f(num)} | {f(const)} |", flush=True)

    for task in ("regression", "binary", "poisson", "multiclass"):
        for thin, rows in ((20, 8), (60, 4), (200, 3)):
            x, y, big = big_level(task, thin, rows)
            case = f"big level beside {thin} x {rows}"
            if args.only not in f"big/{task}":
                continue
            num = big_mean(task, thin_quorvel(task, x, y, x, False, {}, BIG_ROUNDS), big)
            s = xgboost_scores(task, x, y, x, BIG_ROUNDS)
            xg = big_mean(task, s if task != "poisson" else np.exp(s), big) if s is not None else None
            s = lightgbm_scores(task, x, y, x, one_column=True, rounds=BIG_ROUNDS)
            lg = big_mean(task, s if task != "poisson" else np.exp(s), big) if s is not None else None
            for name, (opts, binned) in BIG_VARIANTS.items():
                if name == "multi_output" and task != "multiclass":
                    continue
                q = big_mean(task, thin_quorvel(task, x, y, x, True, opts, BIG_ROUNDS, binned), big)
                row(f"big/{thin}x{rows}/{task}/{name}", case, task, name, q, xg, lg, num, None)
    for name, maker, tasks in (
            ("users, effect", lambda t: users(t, True), ("regression", "binary", "poisson", "multiclass", "rank")),
            ("users, no effect", lambda t: users(t, False), ("regression", "binary", "poisson", "multiclass", "rank")),
            ("zipf head", zipf_head, ("regression", "binary", "poisson")),
            ("ordinal 2,000", ordinal, ("regression", "binary", "poisson"))):
        for task in tasks:
            k = f"{name}/{task}"
            if args.only not in k:
                continue
            xtr, ytr, xte, yte = maker(task)
            q = thin_metric(task, yte, margins(task, thin_quorvel(task, xtr, ytr, xte, True, {}, ROUNDS)))
            num = thin_metric(task, yte, margins(task, thin_quorvel(task, xtr, ytr, xte, False, {}, ROUNDS)))
            s = xgboost_scores(task, xtr, ytr, xte, ROUNDS)
            xg = thin_metric(task, yte, s) if s is not None else None
            s = lightgbm_scores(task, xtr, ytr, xte, one_column=True) if task != "rank" else None
            lg = thin_metric(task, yte, s) if s is not None else None
            row(k, name, task, "default", q, xg, lg, num, thin_constant(task, ytr, yte))
    if args.json:
        write(args.json, "many_levels_thin", stored, rounds_big_level=BIG_ROUNDS, rounds=ROUNDS, data_seed=0,
              metric="the big level's mean prediction (a margin for binary, the probability of class 2 for "
                     "multiclass, a mean for poisson); held-out loss (AUC for rank) for the other cases")
    return saved


LEVELS = [30, 200, 1000, 3000, 5000]
TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
VARIANTS = {
    "leafwise": ({"grow_policy": "leafwise"}, False),
    "oblivious": ({"grow_policy": "oblivious"}, False),
    "adaptive": ({"grow_policy": "adaptive"}, False),
    "multi_output": ({"multi_output_tree": True}, False),
    "fit_binned": ({}, True),
}


def cells(quick):
    levels = [30, 1000, 5000] if quick else LEVELS
    for dist, effect in (("uniform", True), ("zipf", True), ("uniform", False)):
        for lv in levels:
            for task in TASKS:
                if (dist, effect) != ("uniform", True) and task not in ("regression", "binary", "multiclass"):
                    continue
                yield dict(levels=lv, dist=dist, effect=effect, task=task, variant="default")
    for lv in levels:
        for name in VARIANTS:
            for task in ("multiclass",) if name == "multi_output" else ("regression", "binary", "multiclass"):
                yield dict(levels=lv, dist="uniform", effect=True, task=task, variant=name)


def key(c):
    return f"{c['levels']}/{c['dist']}/{'effect' if c['effect'] else 'none'}/{c['task']}/{c['variant']}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--save", help="write this run's quorvel losses to a JSON file")
    ap.add_argument("--before", help="JSON of an earlier run (--save) to print as the 'before' column")
    ap.add_argument("--quick", action="store_true", help="levels 30, 1,000 and 5,000 only")
    ap.add_argument("--only", default="", help="keep the cells whose key contains this text")
    ap.add_argument("--thin", action="store_true", help="the cases of thin levels instead (see above)")
    ap.add_argument("--json", default="", help="also write every column as a results file")
    args = ap.parse_args()
    before = json.load(open(args.before)) if args.before else {}
    if args.thin:
        saved = thin_main(args, before)
        if args.save:
            with open(args.save, "w") as f:
                json.dump(saved, f, indent=0, sort_keys=True)
        return
    saved, bad, rows = {}, 0, []
    print("| levels | dist | effect | task | variant | before | after | lightgbm | ratio | codes as numbers | constant |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    t0 = time.time()
    peer_cache = {}
    for c in cells(args.quick):
        k = key(c)
        if args.only not in k:
            continue
        task = c["task"]
        xtr, ytr, xte, yte = make_data(c["levels"], c["dist"], c["effect"], task)
        opts, binned = VARIANTS.get(c["variant"], ({}, False))
        fitted = []
        q = loss(task, yte, quorvel_scores(task, xtr, ytr, xte, True, opts, binned, fitted))
        base = (c["levels"], c["dist"], c["effect"], task)
        if base not in peer_cache:
            s = lightgbm_scores(task, xtr, ytr, xte)
            peer = loss(task, yte, s) if s is not None else float("nan")
            num = loss(task, yte, quorvel_scores(task, xtr, ytr, xte, False, {}))
            peer_cache[base] = (peer, num, constant_loss(task, ytr, yte))
        peer, num, const = peer_cache[base]
        saved[k] = q
        rows.append(dict(key=k, **c, quorvel=q, lightgbm=peer if peer == peer else None, codes_as_numbers=num,
                         constant=const))
        if task == "rank" and c["variant"] == "default":
            rows[-1]["best_round"], rows[-1]["best_round_loss"] = best_round(task, fitted[0], xte, yte)
        ratio = q / peer if peer == peer else float("nan")
        flag = "" if q < const and not ratio > 1.15 else " !"
        bad += bool(flag)
        b = before.get(k)
        bs = f"{b:.4f}" if b is not None else ""
        print(f"| {c['levels']} | {c['dist']} | {'yes' if c['effect'] else 'no'} | {task} | {c['variant']} | {bs} | "
              f"{q:.4f}{flag} | {peer:.4f} | {ratio:.2f} | {num:.4f} | {const:.4f} |", flush=True)
    print(f"\n{len(saved)} cells, {bad} marked, {time.time() - t0:.0f} s", file=sys.stderr)
    if args.json:
        write(args.json, "many_levels", rows, rows_train=N, rows_held_out=N, rounds=ROUNDS, data_seed=0,
              lightgbm="max_depth 6, learning_rate 0.3, its default categorical handling, one thread")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(saved, f, indent=0, sort_keys=True)


if __name__ == "__main__":
    main()
