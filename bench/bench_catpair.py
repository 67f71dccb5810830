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
of the same library (below 1: the option or the crossed column gains). The data are those of
tests/python/test_catpair_purpose.py.

Usage: PYTHONPATH=build/test python3 bench/bench_catpair.py [--seeds 0 1 2] [--no-lightgbm]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from quorvel import QuorvelModel  # noqa: E402
from test_catpair_purpose import KINDS, PAIRS, ROUNDS, TASKS, held_out_loss, make  # noqa: E402

FITS = {"plain": {}, "enabled": PAIRS, "depth 4": {**PAIRS, "jit_catpair_max_node_depth": 4}}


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
