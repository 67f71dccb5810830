"""Default "binary" fits on rare positives: about 0.1 % of a few hundred thousand rows.

Each cell draws `x` standard normal (3 columns) and `y = x0 + e > t`, `e` normal of sd 1, with
the threshold `t` giving the cell's positive rate (4.35 for about 0.1 %), as many held-out rows
as training rows, and fits 100 rounds at the default depth 6 and at depth 2 (learning rate 0.3
for every fit). It reports the held-out log-loss and AUC of quorvel, of xgboost's
`binary:logistic` and lightgbm's `binary` fits of the same depth and rounds, and of the constant
model (the training rows' positive rate), and for quorvel the largest rise of the training
log-loss from one round to the next (0 when no round raises it).

    python3 bench/bench_rare_binary.py                       # 0.1 % positives, 300k and 1M rows
    python3 bench/bench_rare_binary.py --cells all           # also 0.05 % and 0.5 %, 100k rows
    python3 bench/bench_rare_binary.py --save before.json    # keep this build's figures
    python3 bench/bench_rare_binary.py --before before.json  # before -> after beside the peers
Checks, printed at the end: quorvel's held-out log-loss below the constant's, its AUC at least
0.9, and no training round raising the training log-loss.
"""
import argparse
import json
import sys

import numpy as np

from quorvel import QuorvelModel

# name: (training rows, positive threshold)
CELLS = {
    "300k/0.1%": (300_000, 4.35),
    "1M/0.1%": (1_000_000, 4.35),
}
EXTRA = {
    "100k/0.05%": (100_000, 4.66),
    "100k/0.5%": (100_000, 3.64),
    "300k/0.5%": (300_000, 3.64),
}
DEPTHS = (6, 2)
ROUNDS = 100


def make(rows, threshold, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * rows, 3))
    y = (x[:, 0] + rng.normal(size=2 * rows) > threshold).astype(float)
    return x[:rows], y[:rows], x[rows:], y[rows:]


def log_loss(y, p):
    p = np.clip(np.asarray(p, dtype=float), 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log1p(-p)))


def auc(y, s):
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    # ties share their mean rank
    _, inv, counts = np.unique(s, return_inverse=True, return_counts=True)
    sums = np.bincount(inv, weights=ranks)
    ranks = (sums / counts)[inv]
    pos = y > 0.5
    n1, n0 = pos.sum(), (~pos).sum()
    if n1 == 0 or n0 == 0:
        return float("nan")
    return float((ranks[pos].sum() - n1 * (n1 + 1) / 2) / (n1 * n0))


def sigmoid(s):
    return 1.0 / (1.0 + np.exp(-s))


def ours(x, y, xt, yt, depth):
    m = QuorvelModel(task="binary", max_depth=depth)
    m.fit(x, y, ROUNDS)
    s = np.asarray(m.predict(xt), dtype=float)
    steps = np.asarray(m.predict_checkpoints(x, list(range(m.n_trees() + 1))), dtype=float).reshape(-1, len(y))
    train = [log_loss(y, sigmoid(r)) for r in steps]
    rise = max(0.0, max(b - a for a, b in zip(train, train[1:])))
    return {"logloss": log_loss(yt, sigmoid(s)), "auc": auc(yt, s), "rise": rise}


def xgboost_fit(x, y, xt, yt, depth):
    try:
        import xgboost as xgb
    except ImportError:
        return None
    m = xgb.XGBClassifier(objective="binary:logistic", n_estimators=ROUNDS, max_depth=depth, learning_rate=0.3,
                          n_jobs=2, random_state=0)
    m.fit(x, y)
    p = m.predict_proba(xt)[:, 1]
    return {"logloss": log_loss(yt, p), "auc": auc(yt, p)}


def lightgbm_fit(x, y, xt, yt, depth):
    try:
        import lightgbm as lgb
    except ImportError:
        return None
    m = lgb.LGBMClassifier(n_estimators=ROUNDS, max_depth=depth, num_leaves=min(31, 2 ** depth), learning_rate=0.3,
                           n_jobs=2, random_state=0, verbose=-1)
    m.fit(x, y)
    p = m.predict_proba(xt)[:, 1]
    return {"logloss": log_loss(yt, p), "auc": auc(yt, p)}


def fmt(r):
    return "-" if not r else f"{r['logloss']:.4f} / {r['auc']:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", default="main", help="'main', 'all' or a comma list of cell names")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--save", default="", help="write this build's figures to a JSON file")
    ap.add_argument("--before", default="", help="a JSON file saved by --save on the old build")
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    cells = dict(CELLS) if args.cells in ("main", "all") else {}
    if args.cells == "all":
        cells.update(EXTRA)
    elif args.cells != "main":
        every = {**CELLS, **EXTRA}
        cells = {c: every[c] for c in args.cells.split(",")}
    before = {}
    if args.before:
        with open(args.before) as f:
            before = json.load(f)
    saved, faults = {}, []
    print("held-out log-loss / AUC; rise: quorvel's largest round-on-round rise of the training log-loss")
    print(f"{'cell':<12} {'depth':>5} {'pos':>5} | {'constant':>8} | {'quorvel before':>15} | {'quorvel':>15} "
          f"{'rise':>8} | {'xgboost':>15} | {'lightgbm':>15}")
    for cell, (rows, threshold) in cells.items():
        x, y, xt, yt = make(rows, threshold, args.seed)
        const = log_loss(yt, np.full(len(yt), y.mean()))
        for depth in DEPTHS:
            key = f"{cell}/d{depth}"
            r = ours(x, y, xt, yt, depth)
            saved[key] = r
            xg = None if args.no_peer else xgboost_fit(x, y, xt, yt, depth)
            lg = None if args.no_peer else lightgbm_fit(x, y, xt, yt, depth)
            print(f"{cell:<12} {depth:>5} {int(y.sum()):>5} | {const:>8.4f} | {fmt(before.get(key)):>15} | "
                  f"{fmt(r):>15} {r['rise']:>8.2g} | {fmt(xg):>15} | {fmt(lg):>15}", flush=True)
            if not r["logloss"] < const:
                faults.append(f"{key}: held-out log-loss {r['logloss']:.4f} not below the constant's {const:.4f}")
            if not r["auc"] >= 0.9:
                faults.append(f"{key}: AUC {r['auc']:.3f} below 0.9")
            if r["rise"] > 0.0:
                faults.append(f"{key}: a round raised the training log-loss by {r['rise']:.3g}")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(saved, f, indent=1)
    print("\n".join(["checks:"] + (faults or ["all pass"])))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
