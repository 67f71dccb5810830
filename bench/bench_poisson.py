"""Default "poisson" fits on count data whose rates are skewed, heavy-tailed or a product of columns.

Each cell draws training and held-out rows of one rate shape and seed, fits the default model for
100 rounds, and reports the held-out mean Poisson deviance, the largest held-out prediction against
the largest training label (and the largest true held-out rate), and the same deviance for
xgboost's default `count:poisson` fit (depth 6, learning rate 0.3, 100 rounds; its Poisson steps
are guarded) when xgboost is installed. A fit that refuses ("the scores overflowed") is shown as
"refused".

    python3 bench/bench_poisson.py                       # the table of this build
    python3 bench/bench_poisson.py --save before.json    # keep this build's figures
    python3 bench/bench_poisson.py --before before.json  # before -> after beside the peer
Checks, printed at the end: no refusal, no held-out prediction beyond 10 x the largest training
label where the true rates stay within it, deviance within 1.3 x the peer's, and no worse than
before where nothing exploded before (largest prediction within 10 x the largest label).
"""
import argparse
import json
import os
import sys

import numpy as np

from quorvel import QuorvelModel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results_file import write  # noqa: E402


def _t3(rng, n):
    return rng.standard_t(3, size=n)


# name: (rows, columns, features, log-rate)
SHAPES = {
    "lognormal": (3000, 4, lambda r, n: np.column_stack([r.lognormal(0.0, 1.5, n), r.normal(size=n),
                                                          r.normal(size=n), r.normal(size=n)]),
                  lambda x: -1.0 + 1.2 * np.log1p(x[:, 0]) + 0.3 * x[:, 1]),
    "product": (3000, 4, lambda r, n: r.normal(size=(n, 4)), lambda x: 0.8 * x[:, 0] * x[:, 1]),
    "student_t": (1000, 4, lambda r, n: np.column_stack([_t3(r, n), r.normal(size=(n, 3))]),
                  lambda x: 0.5 * x[:, 0] + 0.3 * x[:, 1]),
    "student_t_wide": (5000, 8, lambda r, n: np.column_stack([_t3(r, n), r.normal(size=(n, 7))]),
                       lambda x: 0.5 * x[:, 0] + 0.3 * x[:, 1]),
}


def make(shape, seed, held_out=4000):
    rows, _, features, log_rate = SHAPES[shape]
    rng = np.random.default_rng(seed)
    x = features(rng, rows + held_out)
    rate = np.exp(np.clip(log_rate(x), -30.0, 30.0))
    y = rng.poisson(rate).astype(float)
    return x[:rows], y[:rows], x[rows:], y[rows:], rate[rows:]


def deviance(y, mu):
    mu = np.maximum(mu, 1e-300)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(y > 0, y * np.log(y / mu), 0.0)
    return float(np.mean(2.0 * (t - (y - mu))))


def ours(x, y, xt, yt):
    m = QuorvelModel(task="poisson")
    try:
        m.fit(x, y, 100)
    except Exception as e:  # the overflow refusal is a result of the cell, not a crash of the bench
        return {"refused": str(e)[:80]}
    p = np.asarray(m.predict(xt), dtype=float)
    return {"deviance": deviance(yt, p), "max_pred": float(np.max(p))}


def peer(x, y, xt, yt):
    try:
        import xgboost as xgb
    except ImportError:
        return None
    m = xgb.XGBRegressor(objective="count:poisson", n_estimators=100, max_depth=6, learning_rate=0.3,
                         n_jobs=2, random_state=0)
    m.fit(x, y)
    return deviance(yt, m.predict(xt))


def fmt(r):
    if r is None:
        return "-"
    if "refused" in r:
        return "refused"
    return f"{r['deviance']:.4g} ({r['max_pred']:.3g})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--save", default="", help="write this build's figures to a JSON file")
    ap.add_argument("--before", default="", help="a JSON file saved by --save on the old build")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--json", default="", help="also write the figures as a results file (bench/results_file.py)")
    args = ap.parse_args()
    before = {}
    if args.before:
        with open(args.before) as f:
            before = json.load(f)
    saved, faults, rows = {}, [], []
    print(f"{'cell':<20} {'rows':>5} {'max y':>6} {'max rate':>9} | {'before dev (max pred)':>24} | "
          f"{'after dev (max pred)':>24} | {'xgboost dev':>11} | after/peer")
    for shape in args.shapes.split(","):
        for seed in range(args.seeds):
            x, y, xt, yt, rate = make(shape, seed)
            cell = f"{shape}/{seed}"
            r = ours(x, y, xt, yt)
            saved[cell] = r
            p = None if args.no_peer else peer(x, y, xt, yt)
            b = before.get(cell)
            ratio = r["deviance"] / p if p and "deviance" in r else float("nan")
            rows.append(dict(cell=cell, shape=shape, seed=seed, rows=len(y), max_label=float(y.max()),
                             max_rate=float(rate.max()), **r, xgboost=p))
            print(f"{cell:<20} {len(y):>5} {y.max():>6.0f} {rate.max():>9.3g} | {fmt(b):>24} | {fmt(r):>24} | "
                  f"{'-' if p is None else f'{p:.4g}':>11} | {ratio:.3f}")
            cap = 10.0 * y.max()
            if "refused" in r:
                faults.append(f"{cell}: refused")
                continue
            if rate.max() <= cap and r["max_pred"] > cap:
                faults.append(f"{cell}: held-out prediction {r['max_pred']:.3g} beyond 10 x the largest label")
            if p is not None and ratio > 1.3:
                faults.append(f"{cell}: deviance {ratio:.3f} x the peer's")
            if b and "deviance" in b and b["max_pred"] <= cap and r["deviance"] > b["deviance"] * (1 + 1e-9):
                faults.append(f"{cell}: deviance {r['deviance']:.4g} above before's {b['deviance']:.4g}")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(saved, f, indent=1)
    print("\n".join(["checks:"] + (faults or ["all pass"])))
    if args.json:
        write(args.json, "poisson", rows, rounds=100, checks=faults or ["all pass"],
              xgboost="count:poisson, max_depth 6, learning_rate 0.3, 100 rounds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
