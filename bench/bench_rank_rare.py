""""rank" on rare positives: held-out AUC of the default "rank" fit beside quorvel's own "binary" fit
and xgboost's pairwise ranking over one group, with the mean leaves a tree and the training pair loss
of the first and last rounds. 30,000 rows of 4 normal features; the label is the top share of
s * (1.5 x0 + x1) plus logistic noise (strong signal s = 1, weak s = 0.3); 20,000 training rows,
100 rounds, defaults otherwise. The AUC of a few dozen held-out positives is noisy: --held-out
200000 reads it on more rows (the training rows stay the same 20,000).

    PYTHONPATH=build/test python3 bench/bench_rank_rare.py
    PYTHONPATH=build/test python3 bench/bench_rank_rare.py --no-xgboost --seeds 0,1,2 --held-out 200000
    PYTHONPATH=build/test python3 bench/bench_rank_rare.py --no-xgboost --options "{'max_depth': 3}"

--criterion compares split_criterion "rank" with "newton" under the "rank" task instead, held-out
AUC per seed and their mean: on rare positives (2,500 training rows of 8 normal columns, y Bernoulli
of sigmoid(1.33 f - 4.2) with f = sin 2x0 + x1 x2 + 0.5 x3 standardised, about 3 % positives, 10,000
held-out rows, 60 rounds, data seeds 7-9, seed=7) and on flipped labels (the purpose cases' "outliers"
data for "rank": 1,500 training rows, a twentieth of their labels flipped, 60 rounds, data seeds
0-2, seed=3, min_child_weight=20), beside xgboost's rank:pairwise over one group (8 pairs drawn a row).

    PYTHONPATH=build/test python3 bench/bench_rank_rare.py --criterion
    PYTHONPATH=build/test python3 bench/bench_rank_rare.py --criterion --options "{'lambda_reg': 0}"
"""
import argparse
import ast
import math

import os
import sys

import numpy as np
import quorvel
from sklearn.metrics import roc_auc_score

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_rank_rare_label import _flipped_labels as flipped_labels, _rare_positives as rare_positives  # noqa: E402


def data(share, strength, seed, held_out=10000):
    rng = np.random.default_rng(seed)
    n = 20000 + held_out
    x = rng.standard_normal((n, 4))
    u = rng.uniform(1e-12, 1 - 1e-12, n)
    z = strength * (1.5 * x[:, 0] + x[:, 1]) + np.log(u / (1 - u))
    y = (z >= np.quantile(z, 1 - share)).astype(float)
    return x[:20000], y[:20000], x[20000:], y[20000:]


def pair_loss(y, s):
    """Mean logistic loss over the (positive, negative) pairs (an even stride of the negatives when
    there are more than 40 million pairs)."""
    pos, neg = s[y > 0.5], s[y <= 0.5]
    if len(pos) * len(neg) > 4e7:
        neg = neg[:: int(math.ceil(len(pos) * len(neg) / 4e7))]
    return float(np.mean(np.logaddexp(0.0, neg[None, :] - pos[:, None])))


def tree_leaves(model):
    """Mean leaves a tree."""
    return float(np.mean([leaves for leaves, _ in model.tree_info()]))


def staged_pair_loss(model, x, y, n_trees):
    return pair_loss(y, np.asarray(model.predict_truncated(x, n_trees)))


def run_quorvel(task, xt, yt, xe, ye, rounds, **options):
    m = quorvel.QuorvelModel(task=task, **options)
    m.fit(xt, yt, rounds)
    return m, roc_auc_score(ye, np.asarray(m.predict(xe)))


CRITERION_CASES = (
    ("rare positives", rare_positives, (7, 8, 9), dict(seed=7)),
    ("flipped labels", flipped_labels, (0, 1, 2), dict(seed=3, min_child_weight=20.0)),
)


def criterion(a):
    """split_criterion "rank" beside "newton" under the "rank" task: held-out AUC per seed."""
    extra = ast.literal_eval(a.options)
    print("case            seed  newton-AUC  rank-AUC  (1-AUC) rank/newton  xgb-pairwise-AUC")
    for name, make, seeds, options in CRITERION_CASES:
        rows = []
        for seed in seeds:
            xt, yt, xe, ye = make(seed)
            aucs = [run_quorvel("rank", xt, yt, xe, ye, 60, split_criterion=c, **{**options, **extra})[1]
                    for c in ("newton", "rank")]
            auc_x = float("nan")
            if not a.no_xgboost:
                import xgboost as xgb
                d = xgb.DMatrix(xt, label=yt)
                d.set_group([len(yt)])
                # Pairs drawn over the whole group (8 a row): its default pairs only the top of the
                # ranking, which on one group of every row reaches AUC 0.52-0.57 on flipped labels.
                b = xgb.train({"objective": "rank:pairwise", "verbosity": 0, "seed": options["seed"],
                               "lambdarank_pair_method": "mean", "lambdarank_num_pair_per_sample": 8}, d, 60)
                auc_x = roc_auc_score(ye, b.predict(xgb.DMatrix(xe)))
            rows.append(aucs + [(1 - aucs[1]) / (1 - aucs[0]), auc_x])
            print(f"{name:15s} {seed:4d}  {aucs[0]:10.3f}  {aucs[1]:8.3f}  {rows[-1][2]:19.3f}  {auc_x:16.3f}",
                  flush=True)
        m = np.mean(rows, axis=0)
        print(f"{name:15s} mean  {m[0]:10.3f}  {m[1]:8.3f}  {m[2]:19.3f}  {m[3]:16.3f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0")
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--no-xgboost", action="store_true")
    ap.add_argument("--held-out", type=int, default=10000, help="held-out rows (the report's 10,000)")
    ap.add_argument("--options", default="{}", help="options of the \"rank\" fit, as a Python dict")
    ap.add_argument("--criterion", action="store_true", help="split_criterion \"rank\" against \"newton\"")
    a = ap.parse_args()
    if a.criterion:
        return criterion(a)
    seeds = [int(s) for s in a.seeds.split(",")]
    print("signal positives  rank-AUC leaves pairloss(r1->rN)  binary-AUC  xgb-pairwise-AUC")
    for strength, name in ((1.0, "strong"), (0.3, "weak")):
        for share in (0.003, 0.01, 0.05):
            for seed in seeds:
                xt, yt, xe, ye = data(share, strength, seed, a.held_out)
                m, auc_r = run_quorvel("rank", xt, yt, xe, ye, a.rounds, **ast.literal_eval(a.options))
                leaves = tree_leaves(m)
                first = staged_pair_loss(m, xt, yt, 1)
                last = pair_loss(yt, np.asarray(m.predict(xt)))
                _, auc_b = run_quorvel("binary", xt, yt, xe, ye, a.rounds)
                auc_x = float("nan")
                if not a.no_xgboost:
                    import xgboost as xgb
                    d = xgb.DMatrix(xt, label=yt)
                    d.set_group([len(yt)])
                    b = xgb.train({"objective": "rank:pairwise", "verbosity": 0}, d, a.rounds)
                    auc_x = roc_auc_score(ye, b.predict(xgb.DMatrix(xe)))
                print(f"{name:6s} {share*100:5.1f}%  {auc_r:8.3f} {leaves:6.2f} {first:.4f}->{last:.4f}"
                      f"  {auc_b:9.3f}  {auc_x:9.3f}  (seed {seed})", flush=True)


if __name__ == "__main__":
    main()
