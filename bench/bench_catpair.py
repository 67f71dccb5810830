"""Categorical-pair splits (jit_catpair_*) on data of pairs: held-out loss ("poisson": deviance,
"binary": log-loss) of the plain fit, of jit_catpair_enabled and of jit_catpair_max_node_depth=4,
over three data seeds, beside lightgbm without and with the pair crossed into one column.

  zipf_pairs:    four categorical columns, two of 30 Zipf levels (exponent 1.3) whose pair carries
                 the effect (a table of the pair with every marginal mean removed), two of 40
                 uniform levels without effect, and two numeric noise columns
  uniform_pairs: the same with the pair's columns of 20 uniform levels (every cell filled)

2,500 training rows, 5,000 held out, 60 rounds, seed=7, jit_catpair_min_node_rows=64. The labels are
the standardised table f: "poisson" counts of rate exp(0.6 f), "binary" Bernoulli of sigmoid(2 f / 0.7).
lightgbm (objective "poisson" / "binary", 60 rounds, its defaults otherwise) reads the four columns
as categorical; "crossed" adds the pair as a fifth categorical column. Ratios are over the plain fit
of the same library (below 1: the option or the crossed column gains).

Usage: PYTHONPATH=build/test python3 bench/bench_catpair.py [--seeds 0 1 2] [--no-lightgbm]
"""
import argparse

import numpy as np

from quorvel import QuorvelModel

ROWS, HELD_OUT, ROUNDS = 2500, 5000, 60
PAIR_OPTIONS = dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=64)
FITS = {"plain": {}, "enabled": PAIR_OPTIONS, "depth 4": {**PAIR_OPTIONS, "jit_catpair_max_node_depth": 4}}
KINDS = {"zipf_pairs": ("zipf", 30), "uniform_pairs": ("uniform", 20)}
TASKS = ("poisson", "binary")


def make(kind, task, seed):
    """(x, y, held-out x, held-out y, the pair crossed into one code per row)."""
    draw, levels = KINDS[kind]
    rng = np.random.default_rng([seed, list(KINDS).index(kind), TASKS.index(task)])
    n = ROWS + HELD_OUT
    if draw == "zipf":
        a, b = (np.minimum(rng.zipf(1.3, n) - 1, levels - 1) for _ in range(2))
    else:
        a, b = rng.integers(0, levels, n), rng.integers(0, levels, n)
    c, d = rng.integers(0, 40, n), rng.integers(0, 40, n)
    t = rng.standard_normal((levels, levels))
    t = t - t.mean(axis=0, keepdims=True)
    t = t - t.mean(axis=1, keepdims=True)
    f = t[a, b]
    f = (f - f.mean()) / f.std()
    x = np.column_stack([a, b, c, d, rng.standard_normal((n, 2))]).astype(float)
    if task == "poisson":
        y = rng.poisson(np.exp(0.6 * f)).astype(float)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * f / 0.7))).astype(float)
    crossed = (a * levels + b).astype(float)
    return x[:ROWS], y[:ROWS], x[ROWS:], y[ROWS:], crossed[:ROWS], crossed[ROWS:]


def held_out_loss(task, mean, y):
    """"poisson": mean deviance of the predicted means; "binary": mean log-loss of the probabilities."""
    mean = np.asarray(mean, dtype=float)
    if task == "poisson":
        with np.errstate(divide="ignore", invalid="ignore"):
            own = np.where(y > 0, y * np.log(y / mean), 0.0)
        return float(np.mean(2.0 * (own - (y - mean))))
    p = np.clip(mean, 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def quorvel_loss(task, options, x, y, tx, ty):
    m = QuorvelModel(task=task, cat_features=[True] * 4 + [False] * 2, seed=7, **options)
    m.fit(x, y, ROUNDS)
    p = np.asarray(m.predict(tx))
    if task == "binary":
        p = 1.0 / (1.0 + np.exp(-p))
    return held_out_loss(task, p, ty)


def lightgbm_loss(task, x, y, tx, ty, extra=None):
    import lightgbm as lgb
    cols = [0, 1, 2, 3]
    if extra is not None:
        x, tx = np.column_stack([x, extra[0]]), np.column_stack([tx, extra[1]])
        cols.append(x.shape[1] - 1)
    m = lgb.LGBMClassifier if task == "binary" else lgb.LGBMRegressor
    model = m(objective=task, n_estimators=ROUNDS, verbose=-1, random_state=7, n_jobs=1)
    model.fit(x, y, categorical_feature=cols)
    p = model.predict_proba(tx)[:, 1] if task == "binary" else model.predict(tx)
    return held_out_loss(task, p, ty)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    ap.add_argument("--kinds", nargs="+", default=list(KINDS))
    ap.add_argument("--no-lightgbm", action="store_true")
    args = ap.parse_args()
    head = "  ".join(f"{name:>8}" for name in FITS)
    print(f"{'data':<14}{'task':<8}{'seed':>5}  {head}  {'ratios':>13}" +
          ("" if args.no_lightgbm else f"  {'lgb':>8}{'crossed':>9}{'ratio':>7}"))
    for kind in args.kinds:
        for task in TASKS:
            ratios, lgb_ratios = [], []
            for seed in args.seeds:
                x, y, tx, ty, cx, ctx = make(kind, task, seed)
                losses = [quorvel_loss(task, o, x, y, tx, ty) for o in FITS.values()]
                r = [v / losses[0] for v in losses[1:]]
                ratios.append(r)
                line = f"{kind:<14}{task:<8}{seed:>5}  " + "  ".join(f"{v:8.4f}" for v in losses)
                line += "  " + " ".join(f"{v:6.3f}" for v in r)
                if not args.no_lightgbm:
                    a, b = lightgbm_loss(task, x, y, tx, ty), lightgbm_loss(task, x, y, tx, ty, (cx, ctx))
                    lgb_ratios.append(b / a)
                    line += f"  {a:8.4f}{b:9.4f}{b / a:7.3f}"
                print(line, flush=True)
            mean = np.mean(ratios, axis=0)
            line = f"{kind:<14}{task:<8}{'mean':>5}  {'':>{len(head)}}  " + " ".join(f"{v:6.3f}" for v in mean)
            if lgb_ratios:
                line += f"  {'':>17}{np.mean(lgb_ratios):7.3f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
