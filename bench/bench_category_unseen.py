"""Categories a node never saw, and the categorical options beside them.

  unseen:  8,000 rows, half for training: three levels hold 90 % of the rows (effects -1, 0, 1),
           900 thin levels effects 1.5 + 0.8 z, a numeric slope 0.5, noise 1. Held-out MSE, and the
           mean prediction of the held-out rows whose codes training never saw against their truth;
           beside the codes as numbers and lightgbm's native categorical fit.
  lookup:  cat_lookup_smooth=3 over the plain fit at 35 and 60 Zipf levels, each with its own slope on
           a numeric column (bench_cat_options_many's "lookup" data with fewer levels), 3,000 rows:
           held-out loss on / off, and each side's own.
  extra:   extra_trees over the plain fit beside a 90-level column of filled levels with effects:
           on the noisy data extra_trees is for (eight numeric columns, noise 1.5, 800 rows, 100
           rounds), and on the purpose data of the categorical levels (three numeric columns, noise
           0.5, 1,500 rows, 60 rounds); lightgbm's extra_trees on / off beside it.

Run it with two builds for before / after:
  PYTHONPATH=/work/main/build/test python3 bench/bench_category_unseen.py
  PYTHONPATH=build/test python3 bench/bench_category_unseen.py
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import purpose  # noqa: E402
from test_unseen_codes_and_lookups import _head_and_tail as unseen_case  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_cat_options_many as many  # noqa: E402
from quorvel import QuorvelModel  # noqa: E402

try:
    import lightgbm as lgb
except ImportError:  # the peer is optional
    lgb = None


def run_unseen(seeds):
    print("unseen codes of a thin tail (held-out MSE; unseen rows' mean prediction / truth)")
    print(f"{'seed':>4} {'quorvel':>8} {'unseen':>7} {'truth':>6} {'codes':>7} {'lightgbm':>9}")
    for seed in seeds:
        xtr, ytr, xte, yte, truth = unseen_case(seed)
        m = QuorvelModel(task="regression", cat_features=[True, False])
        m.fit(xtr, ytr, 100)
        p = np.asarray(m.predict(xte), dtype=float)
        c = QuorvelModel(task="regression")
        c.fit(xtr, ytr, 100)
        pc = np.asarray(c.predict(xte), dtype=float)
        unseen = ~np.isin(xte[:, 0], xtr[:, 0])
        peer = float("nan")
        if lgb is not None:
            g = lgb.LGBMRegressor(n_estimators=100, verbose=-1, n_jobs=1)
            g.fit(xtr, ytr, categorical_feature=[0])
            peer = np.mean((g.predict(xte) - yte) ** 2)
        print(f"{seed:>4} {np.mean((p - yte) ** 2):8.3f} {p[unseen].mean():7.2f} {truth[unseen].mean():6.2f} "
              f"{np.mean((pc - yte) ** 2):7.3f} {peer:9.3f}")


def register(name, signal, noise):
    if name not in purpose.DATA:
        purpose.DATA[name] = purpose.Data(signal, noise)
        purpose.SEED_ORDER.append(name)


def noisy_with_levels(rng, n):
    x, f, cats = purpose._noisy(rng, n)
    code = rng.integers(0, 90, n)
    return np.concatenate([code[:, None].astype(float), x], axis=1), f + rng.standard_normal(90)[code], [True] + cats


def option_ratio(data, task, options, seeds, rows=1500, rounds=60):
    case = purpose.Case(options, data, (task,), rows=rows, rounds=rounds)
    base, on = purpose.fit_settings(case, task)
    out = []
    for seed in seeds:
        d = purpose.make_data(data, task, rows, seed)
        out.append(purpose.held_out_loss(case, task, on, d) / purpose.held_out_loss(case, task, base, d))
    return out


def lookup_losses(levels, task, seed, rows=3000, rounds=60):
    def signal(rng, n):
        c = np.minimum(rng.zipf(1.3, n) - 1, levels - 1)
        slope, base = rng.standard_normal(levels), 0.5 * rng.standard_normal(levels)
        x = np.concatenate([c[:, None].astype(float), rng.standard_normal((n, 2))], axis=1)
        return x, base[c] + slope[c] * x[:, 1] + 0.5 * x[:, 2], [True, False, False]

    kind = f"lookup{levels}"
    many.SIGNALS.setdefault(kind, signal)
    x, y, tx, ty, cats = many.make(kind, task, rows, seed)
    losses = []
    for options in ({"cat_lookup_smooth": 3.0}, {}):
        m = QuorvelModel(task=task, cat_features=cats, seed=3, **options)
        m.fit(x, y, rounds)
        losses.append(many.held_out(m, task, tx, ty))
    return losses


def lgb_extra_ratio(data, task, seeds, rows=1500, rounds=60):
    if lgb is None:
        return [float("nan")]
    out = []
    for seed in seeds:
        d = purpose.make_data(data, task, rows, seed)
        losses = []
        for extra in (True, False):
            kw = dict(n_estimators=rounds, verbose=-1, extra_trees=extra, random_state=3, n_jobs=1)
            if task == "regression":
                g = lgb.LGBMRegressor(**kw).fit(d["x"], d["y"], categorical_feature=[0])
                p = g.predict(d["tx"])
            elif task == "poisson":
                g = lgb.LGBMRegressor(objective="poisson", **kw).fit(d["x"], d["y"], categorical_feature=[0])
                p = np.log(np.maximum(g.predict(d["tx"]), 1e-12))
            elif task == "binary":
                g = lgb.LGBMClassifier(**kw).fit(d["x"], d["y"], categorical_feature=[0])
                p = g.predict(d["tx"], raw_score=True)
            else:
                g = lgb.LGBMClassifier(**kw).fit(d["x"], d["y"], categorical_feature=[0])
                p = g.predict(d["tx"], raw_score=True)
            value = purpose.loss(task, p, d["ty"])
            if task == "poisson":
                y = d["ty"]
                with np.errstate(divide="ignore", invalid="ignore"):
                    value -= float(np.mean(np.where(y > 0, y - y * np.log(y), 0.0)))
            losses.append(value)
        out.append(losses[0] / losses[1])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    ap.add_argument("--parts", nargs="+", default=["unseen", "lookup", "extra"])
    args = ap.parse_args()
    if "unseen" in args.parts:
        run_unseen(args.seeds)
    if "lookup" in args.parts:
        # The ratio alone hides which side moved: a better plain fit lowers the option's gain with
        # the option's own fit unchanged, so each side's held-out loss is printed beside it.
        print("\ncat_lookup_smooth=3 on / off (mean of seeds; below 1 gains), then each side's held-out loss")
        for levels in (35, 60):
            for task in ("binary", "rank", "poisson"):
                pairs = [lookup_losses(levels, task, seed) for seed in args.seeds]
                r = [on / off for on, off in pairs]
                on = " ".join(f"{a:.4f}" for a, _ in pairs)
                off = " ".join(f"{b:.4f}" for _, b in pairs)
                print(f"  {levels:>3} levels {task:<10} {np.mean(r):.3f}  ({' '.join(f'{v:.3f}' for v in r)})"
                      f"  on {on}  off {off}")
    if "extra" in args.parts:
        print("\nextra_trees on / off beside 90 filled levels with effects (mean of seeds), lightgbm's beside")
        register("noisy_levels_90", noisy_with_levels, 1.5)
        register("cat_levels_90", lambda rng, n: purpose._cat_levels(rng, n, 90), 0.5)
        for name, rows, rounds in (("noisy_levels_90", 800, 100), ("cat_levels_90", 1500, 60)):
            print(f" {name}, {rows} rows, {rounds} rounds")
            for task in ("regression", "binary", "poisson", "multiclass"):
                r = option_ratio(name, task, dict(extra_trees=True), args.seeds, rows, rounds)
                peer = lgb_extra_ratio(name, task, args.seeds, rows, rounds)
                print(f"  {task:<10} quorvel {np.mean(r):.3f} ({' '.join(f'{v:.3f}' for v in r)})  "
                      f"lightgbm {np.mean(peer):.3f}")


if __name__ == "__main__":
    main()
