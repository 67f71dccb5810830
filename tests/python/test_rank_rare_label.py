"""A "rank" fit learns where one label is rare. With each row's gradient taken against one partner
of the other label and counted at the row that drew the partner alone, the gradients summed to
(negatives - positives) / 2 whatever the scores, every tree spent itself on moving every score
alike, which no pair sees, and at 0.3% or 1% positives the trees stopped splitting: every row scored
the same and the pair loss stayed at ln 2. The data: 4 normal columns, the label the top share of
s (1.5 x0 + x1) plus logistic noise; 20,000 training rows, 100 rounds; the held-out AUC is read on
100,000 rows, so that the rare positives give it a few hundred of theirs."""
import json
import math

import numpy as np
import pytest

from purpose import make_data
from quorvel import QuorvelDataset, QuorvelModel

N_TRAIN, N_EVAL, ROUNDS = 20000, 100000, 100


def _data(share, strength, seed=0):
    rng = np.random.default_rng(seed)
    n = N_TRAIN + N_EVAL
    x = rng.standard_normal((n, 4))
    u = rng.uniform(1e-12, 1 - 1e-12, n)
    z = strength * (1.5 * x[:, 0] + x[:, 1]) + np.log(u / (1 - u))
    y = (z >= np.quantile(z, 1 - share)).astype(float)
    return x[:N_TRAIN], y[:N_TRAIN], x[N_TRAIN:], y[N_TRAIN:]


def _auc(y, s):
    """The chance a positive scores above a negative, ties counting half."""
    _, inverse, counts = np.unique(s, return_inverse=True, return_counts=True)
    ranks = (np.cumsum(counts) - (counts - 1) / 2.0)[inverse]
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _pair_loss(y, s, w=None):
    """The mean logistic loss over the (positive, negative) pairs of rows of positive weight, each
    pair weighing the product of their weights."""
    w = np.ones(len(y)) if w is None else w
    pos, neg = (y > 0.5) & (w > 0), (y <= 0.5) & (w > 0)
    pair_w = w[pos][:, None] * w[neg][None, :]
    return float(np.sum(pair_w * np.logaddexp(0.0, s[neg][None, :] - s[pos][:, None])) / np.sum(pair_w))


def _fit(task, options, x, y, w=None, binned=False):
    m = QuorvelModel(task=task, **options)
    if binned:
        m.fit_binned(QuorvelDataset(x, y), ROUNDS, sample_weight=w)
    else:
        m.fit(x, y, ROUNDS, sample_weight=w)
    return m


def _check_rank_learns(options, share, strength, w=None, binned=False):
    x, y, ex, ey = _data(share, strength)
    m = _fit("rank", options, x, y, w, binned)
    binary = _fit("binary", options, x, y, w, binned)
    auc, auc_binary = _auc(ey, np.asarray(m.predict(ex))), _auc(ey, np.asarray(binary.predict(ex)))
    assert auc >= auc_binary - 0.03, (auc, auc_binary)
    # The trees split (the first ones: "adaptive" trees stop splitting once no split passes its test).
    leaves = np.mean([leaves for leaves, _ in m.tree_info()[:20]])
    assert leaves >= 4.0, leaves
    early, late = (_pair_loss(y, np.asarray(m.predict_truncated(x, t)), w) for t in (10, ROUNDS))
    assert late < early < math.log(2.0) - 0.02, (early, late)
    # No drift of every score alike: the held-out scores stay about where they start.
    assert abs(float(np.median(m.predict(ex)))) < 10.0


@pytest.mark.parametrize("strength", [1.0, 0.3], ids=["strong", "weak"])
@pytest.mark.parametrize("share", [0.003, 0.01, 0.05])
def test_rank_with_a_rare_label_ranks_as_well_as_binary(share, strength):
    _check_rank_learns({}, share, strength)


def _weights(kind):
    rng = np.random.default_rng(5)
    if kind == "zeros":  # a quarter of the rows at 0, the rest at 1,000 times their weight
        return np.where(rng.random(N_TRAIN) < 0.25, 0.0, 1000.0 * (0.5 + rng.random(N_TRAIN)))
    return None


COMBINATIONS = {
    "weights 0 and x1000": ({}, "zeros", False),
    "lambda_reg 0": (dict(lambda_reg=0.0), None, False),
    "min_child_weight 0": (dict(min_child_weight=0.0), None, False),
    "lambda_reg 0, min_child_weight 0, weighted": (dict(lambda_reg=0.0, min_child_weight=0.0), "zeros", False),
    "leafwise": (dict(grow_policy="leafwise", max_leaves=16), None, False),
    "oblivious": (dict(grow_policy="oblivious"), None, False),
    "adaptive": (dict(grow_policy="adaptive"), None, False),
    "trunk1_balanced": (dict(grow_policy="trunk1_balanced", max_leaves=16), None, False),
    "fit_binned": ({}, None, True),
    "fit_binned weighted": ({}, "zeros", True),
    # The pair options of "binary" leave a "rank" fit as it is.
    "rank_mix_alpha and rank_pair_temperature": (dict(rank_mix_alpha=0.5, rank_pair_temperature=3.0), None, False),
}


@pytest.mark.parametrize("case", COMBINATIONS)
def test_rank_with_a_rare_label_learns_in_combination(case):
    options, weights, binned = COMBINATIONS[case]
    _check_rank_learns(options, 0.01, 1.0, _weights(weights), binned)


@pytest.mark.parametrize("weighted", [False, True])
def test_rank_tree_that_cannot_split_moves_no_score(weighted):
    """The rows' gradients sum to 0: a tree of one leaf (gamma forbids every split) leaves every score
    where it was, where it once moved them all alike by the pairs' summed offset."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((5000, 3))
    y = (rng.random(5000) < 0.02).astype(float)
    w = np.where(rng.random(5000) < 0.2, 0.0, rng.uniform(0.5, 3.0, 5000)) if weighted else None
    m = QuorvelModel(task="rank", gamma=1e12)
    m.fit(x, y, 5, sample_weight=w)
    assert [leaves for leaves, _ in m.tree_info()] == [1] * 5
    assert np.abs(np.asarray(m.predict(x))).max() < 1e-12


def _graded_levels(levels, n=3000):
    """The many-level bench's "rank" case: grades 0-3 of 2 (0.5 effect[level] + x1 + 0.3 x2) plus
    logistic noise, a level column of `levels` uniform levels beside two normal columns; about 64 %
    of the rows are graded above 0.5. Training and held-out halves."""
    rng = np.random.default_rng(levels)
    code = rng.integers(0, levels, 2 * n)
    effect = rng.normal(size=levels)
    rng.normal(size=levels)  # the bench's second effect, drawn to keep its stream
    x1, x2 = rng.normal(size=2 * n), rng.normal(size=2 * n)
    f = 0.5 * effect[code] + x1 + 0.3 * x2
    y = np.digitize(2 * f + rng.logistic(size=2 * n), [-1.0, 0.5, 2.0]).astype(float)
    x = np.column_stack([code.astype(float), x1, x2])
    return x[:n], y[:n], x[n:], y[n:]


def _group_pair_loss(y, s, group=20):
    """The mean logistic loss of the pairs of rows graded above 0.5 against those at or below, within
    consecutive groups of 20 rows."""
    total, pairs = 0.0, 0
    for g in range(0, len(y), group):
        yy, ss = y[g:g + group], s[g:g + group]
        d = ss[yy <= 0.5][None, :] - ss[yy > 0.5][:, None]
        total += float(np.logaddexp(0.0, d).sum())
        pairs += d.size
    return total / pairs


# Against one drawn partner a row, the trees fitted the drawn pairs: the held-out loss was lowest
# at round 11 and 9 (0.331 and 0.412) and rose to 0.423 and 0.510 by round 100, 1.11 times lightgbm's
# lambdarank (0.383, 0.461). On every pair it ends at 0.385 and 0.477.
@pytest.mark.parametrize("levels, bound", [(30, 0.405), (1000, 0.495)])
def test_rank_beside_a_many_level_column_keeps_its_held_out_loss(levels, bound):
    x, y, ex, ey = _graded_levels(levels)
    m = QuorvelModel(task="rank", cat_features=[True, False, False])
    m.fit(x, y, ROUNDS)
    assert _group_pair_loss(ey, np.asarray(m.predict(ex))) < bound


# split_criterion="rank" under "rank". The criterion once ranked every row's gradient with each row
# counting once and unit hessians: where one class was rare its few rows took the bottom ranks and
# the common class's own order, its current scores, filled the rest, so the trees split on those
# scores (held-out AUC 0.64 where "newton" reached 0.73 on 3.7 % positives); and min_child_weight
# read row counts where "newton" reads hessian sums, so leaves of 20 rows fitted flipped labels.

def _rare_positives(seed, n_train=2500, n_eval=10000):
    """8 normal columns, f = sin 2x0 + x1 x2 + 0.5 x3 standardised, y Bernoulli of
    sigmoid(1.33 f - 4.2): about 3 % positives."""
    rng = np.random.default_rng(seed)

    def draw(n):
        x = rng.standard_normal((n, 8))
        f = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3]
        f = (f - f.mean()) / f.std()
        return x, (rng.random(n) < 1.0 / (1.0 + np.exp(-(1.33 * f - 4.2)))).astype(float)

    (x, y), (ex, ey) = draw(n_train), draw(n_eval)
    return x, y, ex, ey


def _flipped_labels(seed):
    """The purpose cases' data of gross training labels for "rank": two products of normal pairs,
    a twentieth of the 1,500 training labels flipped, the held-out labels clean."""
    d = make_data("outliers", "rank", 1500, seed)
    return d["x"], d["y"], d["tx"], d["ty"]


def _imbalanced(seed, n_train=1500, n_eval=10000):
    """Two products of normal pairs, f standardised, logit 2.5 f - 4: about 8 % positives."""
    rng = np.random.default_rng([seed, 7])
    x = rng.standard_normal((n_train + n_eval, 6))
    f = x[:, 0] * x[:, 1] + x[:, 2] * x[:, 3]
    f = (f - f.mean()) / f.std()
    y = (rng.random(len(f)) < 1.0 / (1.0 + np.exp(-(2.5 * f - 4.0)))).astype(float)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


CRITERION_CASES = {
    # 2,500 rows, 60 rounds, seed 7 (and the next two seeds).
    "rare positives": (_rare_positives, (7, 8, 9), dict(seed=7), None),
    "rare positives, weights 0 and x1000": (_rare_positives, (7, 8, 9), dict(seed=7), "zeros"),
    "rare positives, lambda_reg 0": (_rare_positives, (7, 8, 9), dict(seed=7, lambda_reg=0.0), None),
    "flipped labels, min_child_weight 20": (_flipped_labels, (0, 1, 2), dict(seed=3, min_child_weight=20.0), None),
    "flipped labels, weights 0 and x1000": (_flipped_labels, (0, 1, 2), dict(seed=3, min_child_weight=20.0),
                                            "zeros"),
    "8 % positives": (_imbalanced, (0, 1, 2), dict(seed=3), None),
}


@pytest.mark.parametrize("case", CRITERION_CASES)
def test_rank_split_criterion_ranks_as_well_as_newton(case):
    """Over three data seeds, the held-out 1 - AUC of split_criterion="rank" over that of "newton"
    stays within noise of 1 (0.97-1.04 over these cases; ranks counting each row once gave
    1.06-1.60)."""
    make, seeds, options, weights = CRITERION_CASES[case]
    ratios = []
    for seed in seeds:
        x, y, ex, ey = make(seed)
        w = None
        if weights:
            rng = np.random.default_rng(seed)
            w = np.where(rng.random(len(y)) < 0.25, 0.0, 1000.0 * (0.5 + rng.random(len(y))))
        miss = []
        for criterion in ("newton", "rank"):
            m = QuorvelModel(task="rank", split_criterion=criterion, **options)
            m.fit(x, y, 60, sample_weight=w)
            miss.append(1.0 - _auc(ey, np.asarray(m.predict(ex))))
        ratios.append(miss[1] / miss[0])
    assert np.mean(ratios) <= 1.05, ratios


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights 0 and x1000"])
@pytest.mark.parametrize("task", ["rank", "binary", "poisson"])
def test_rank_split_criterion_leaves_hold_min_child_weight_in_hessian(tmp_path, task, weighted):
    """min_child_weight bounds a leaf's hessian sum under split_criterion="rank" as under "newton"."""
    x, y, _, _ = _imbalanced(4, n_train=3000, n_eval=0)
    if task == "poisson":
        y = np.random.default_rng(4).poisson(np.exp(0.5 * x[:, 0] * x[:, 1] - 1.0)).astype(float)
    rng = np.random.default_rng(1)
    w = np.where(rng.random(len(y)) < 0.25, 0.0, 1000.0 * (0.5 + rng.random(len(y)))) if weighted else None
    m = QuorvelModel(task=task, split_criterion="rank", min_child_weight=5.0, max_depth=8, seed=1)
    m.fit(x, y, 5, sample_weight=w)
    m.save_model(str(tmp_path / "m.json"))
    trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    leaves = [h for t in trees for f, h in zip(t["split_features"], t["node_h_sum"]) if f == 4294967295]
    assert sum(len(t["split_features"]) > 1 for t in trees) >= 3  # the trees split
    assert min(leaves) >= 5.0 * (1.0 - 1e-9), min(leaves)
