"""Levels of few rows keep their signal in category-set splits: a well-filled level beside a thin
tail is split off, and a column all of whose levels are thin is used where its levels carry an
effect, and left harmless where they carry none."""
import functools
import math

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _big_level(task, thin, rows, seed=0):
    """One level of 100 rows (label 8, 95 % positive, mean 8 or 90 % class 2) beside `thin`
    levels of `rows` rows each (label +-1, 20 % positive, mean 1 or classes uniform)."""
    rng = np.random.default_rng(seed)
    code = np.concatenate([np.zeros(100, int), np.repeat(np.arange(1, thin + 1), rows)])
    n, big = len(code), code == 0
    if task == "regression":
        y = np.where(big, 8.0, rng.choice([-1.0, 1.0], n))
    elif task == "binary":
        y = (rng.random(n) < np.where(big, 0.95, 0.2)).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.where(big, 8.0, 1.0)).astype(float)
    else:
        other = rng.integers(0, 2, n)
        y = np.where(big, np.where(rng.random(n) < 0.9, 2, other), rng.integers(0, 3, n)).astype(float)
    return code.astype(float)[:, None], y, big


def _big_prediction(task, x, y, big, cat, options, binned=False):
    m = QuorvelModel(task=task, **options, **({"cat_features": [True]} if cat else {}))
    if binned:
        m.fit_binned(QuorvelDataset(x, y, cat_features=[cat]), 20)
    else:
        m.fit(x, y, 20)
    s = np.asarray(m.predict(x), dtype=float)
    if task == "multiclass":  # the probability of class 2
        z = s.reshape(len(x), -1)
        p = np.exp(z - z.max(axis=1, keepdims=True))
        return float((p[:, 2] / p.sum(axis=1))[big].mean())
    return float(s[big].mean())


GROWERS = [({}, False), ({"grow_policy": "leafwise"}, False), ({"grow_policy": "oblivious"}, False),
           ({"grow_policy": "adaptive"}, False), ({"grow_policy": "trunk1_balanced"}, False),
           ({"extra_trees": True}, False), ({}, True)]


# Before, the big level was the only category of the column above the floor: no set could be
# formed, and after 20 rounds its prediction was 1.2-4 for a mean of 8 (margins -0.8 to -0.1 for
# 2.9), while the codes as numbers gave 8.0 and 2.4. Under "poisson" the level's hessian grows
# with its prediction, and where only a quarter of the node's hessian let the thin tail be ordered,
# the level stalled at 7.59 for 8.56 beside 20 x 8 thin rows.
BIG_CASES = [(task, options, binned) for task in ("regression", "binary", "poisson", "multiclass")
             for options, binned in GROWERS] + [("multiclass", {"multi_output_tree": True}, False)]


@pytest.mark.parametrize("thin,rows", [(20, 8), (200, 3)])
@pytest.mark.parametrize("task,options,binned", BIG_CASES)
def test_a_well_filled_level_beside_thin_ones_is_split_off(task, thin, rows, options, binned):
    x, y, big = _big_level(task, thin, rows)
    # The split is under test, not the leaves' shrinkage, which slows the reference fit of the codes
    # as numbers over these 20 rounds (the big level's binary margin 2.41 -> 1.64).
    plain = {"stein_leaves": False}
    as_numbers = _big_prediction(task, x, y, big, False, plain)
    rest = _big_prediction(task, x, y, ~big, False, plain)
    got = _big_prediction(task, x, y, big, True, {**options, **plain}, binned)
    # Within a tenth of the gap between the level and the rest as the codes as numbers fit them.
    assert abs(got - as_numbers) < 0.1 * abs(as_numbers - rest)


# At the defaults the big level of noiseless labels (8) beside noisy thin ones stops short of them
# for good: 7.881 beside 60 x 4 and 7.981 beside 200 x 3 at 20, 40 and 100 rounds alike, 8.000 with
# stein_leaves off. Once the level is split off, its leftover step shares a band of depths with the
# thin levels' noisy steps, and the band's shrinkage weighs every step against the tree's pooled
# noise, which the level's own rows do not carry: the step is shrunk to 0 round after round.
@pytest.mark.parametrize("thin,rows", [(60, 4), (200, 3)])
@pytest.mark.xfail(strict=True, reason="stein_leaves weighs a noiseless level's step against the thin levels' noise")
def test_a_noiseless_well_filled_level_reaches_its_label(thin, rows):
    x, y, big = _big_level("regression", thin, rows)
    # Within 0.01 of it, as stein_leaves off reaches in the 20 rounds (7.995 on both).
    assert _big_prediction("regression", x, y, big, True, {}) > 7.99


def _users(task, effect, n_users=2500, seed=0):
    """Users of 2-6 training rows each and 4,000 held-out rows of the same users; each user an
    effect of sd 1 (or none)."""
    rng = np.random.default_rng(seed)
    code_tr = np.repeat(np.arange(n_users), rng.integers(2, 7, n_users))
    code = np.concatenate([code_tr, rng.integers(0, n_users, 4000)])
    n = len(code)
    e = rng.normal(size=n_users) * effect
    e2 = rng.normal(size=n_users) * effect
    f = e[code]
    if task == "regression":
        y = f + 0.7 * rng.normal(size=n)
    elif task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    elif task == "rank":
        y = np.digitize(2 * f + rng.logistic(size=n), [-1.0, 0.5, 2.0]).astype(float)
    else:
        logits = 2 * np.stack([np.zeros(n), f, e2[code]], axis=1)
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        y = (rng.random(n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(float)
    t = len(code_tr)
    x = code.astype(float)[:, None]
    return x[:t], y[:t], x[t:], y[t:]


def _auc(y, s):
    pos, neg = s[y > 0.5], s[y <= 0.5]
    both = np.concatenate([pos, neg])
    _, inverse, counts = np.unique(both, return_inverse=True, return_counts=True)
    ranks = (np.cumsum(counts) - (counts - 1) / 2.0)[inverse]  # ties share their mean rank
    return float((ranks[: len(pos)].sum() - len(pos) * (len(pos) + 1) / 2) / (len(pos) * len(neg)))


def _held_out(task, yte, s, ytr):
    """(the fit's held-out score, the constant model's): loss, or AUC for "rank"."""
    if task == "rank":
        return _auc(yte, s), 0.5
    if task == "multiclass":
        s = s.reshape(len(yte), -1)
        p = np.array([np.mean(ytr == c) for c in range(3)])
        def ll(z):
            m = z.max(axis=1, keepdims=True)
            return float(np.mean(np.log(np.exp(z - m).sum(axis=1)) + m[:, 0] - z[np.arange(len(yte)), yte.astype(int)]))
        return ll(s), ll(np.tile(np.log(p), (len(yte), 1)))
    m = ytr.mean()
    c = m if task == "regression" else math.log(m / (1 - m)) if task == "binary" else math.log(m)
    def loss(z):
        if task == "regression":
            return float(np.mean((z - yte) ** 2))
        if task == "binary":
            return float(np.mean(np.logaddexp(0.0, z) - yte * z))
        return float(np.mean(np.exp(z) - yte * z))
    return loss(s), loss(np.full(len(yte), c))


@functools.cache
def _fit_users(task, effect, **options):
    """(held-out score, constant's) of a fit on the users; the fits are deterministic, so tests that
    compare growers with the default one share its fit."""
    xtr, ytr, xte, yte = _users(task, effect)
    m = QuorvelModel(task=task, cat_features=[True], **options)
    m.fit(xtr, ytr, 100)
    s = np.asarray(m.predict(xte), dtype=float)
    return _held_out(task, yte, np.log(s) if task == "poisson" else s, ytr)


# The share of the constant model's held-out loss that xgboost's native categorical fit (default
# settings, 100 rounds) gains on these users, measured once (for "rank" its AUC above 0.5); the fit
# must keep half of it. Before, the column was dropped: the constant model exactly.
USER_GAINS = {"regression": 0.548, "binary": 0.121, "poisson": 0.0086, "multiclass": 0.200, "rank": 0.269}


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "multiclass", "rank"])
def test_id_like_levels_with_an_effect_are_learned(task):
    got, const = _fit_users(task, 1.0)
    if task == "rank":
        assert got > const + 0.5 * USER_GAINS[task]
    else:
        assert got < const * (1 - 0.5 * USER_GAINS[task])


# Every grower learns the users as the default one does: an "oblivious" tree takes the levels' steps
# at its first level, whose one node holds the tree's rows, as a node grower's root does. With the
# tree's reading there instead it stopped learning them as that reading fell (held-out
# "regression" 0.696 against the default's 0.621, "binary" 0.563 against 0.540, "multiclass" 0.838
# against 0.811). Under "poisson" the users' gain is small (0.08 of the constant's 0.99) and the
# "oblivious" fit keeps 0.73 of the default's.
@pytest.mark.parametrize("policy", ["leafwise", "oblivious", "adaptive"])
@pytest.mark.parametrize("task", ["regression", "binary", "multiclass", "rank"])
def test_every_grower_learns_id_like_levels(task, policy):
    base, const = _fit_users(task, 1.0)
    got, _ = _fit_users(task, 1.0, grow_policy=policy)
    gain = (lambda v: v - const) if task == "rank" else (lambda v: const - v)
    assert gain(got) >= 0.95 * gain(base)


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "multiclass", "rank"])
def test_id_like_levels_without_an_effect_stay_harmless(task):
    got, const = _fit_users(task, 0.0)
    if task == "rank":
        assert got > const - 0.02
    else:
        assert got < 1.02 * const


def _noise_column(levels=1000, n=3000, seed=0):
    """A column of `levels` uniform levels of no effect beside two numeric columns, 3 classes of
    logits 2 (0, x1 + 0.3 x2, -x1): n training and n held-out rows (the many-level bench's
    data)."""
    rng = np.random.default_rng(seed * 7919 + levels)
    code = rng.integers(0, levels, 2 * n)
    x1, x2 = rng.normal(size=2 * n), rng.normal(size=2 * n)
    logits = 2 * np.stack([np.zeros(2 * n), x1 + 0.3 * x2, -x1], axis=1)
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    y = (rng.random(2 * n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(float)
    x = np.column_stack([code.astype(float), x1, x2])
    return x[:n], y[:n], x[n:], y[n:]


def test_many_thin_levels_without_an_effect_cost_a_confident_fit_nothing():
    # Late in this fit the training rows' gradients no longer follow their hessians: rows of a
    # class probability near 0 or 1 whose label went the other way carry far more noise than
    # their hessian says, and the thin levels' means spread twice as wide as the node's dispersion
    # gave. Read as an effect, sets of some 400 levels were split off in late rounds: held-out
    # 0.866 against 0.798 without the column.
    xtr, ytr, xte, yte = _noise_column()
    fits = []
    for cols, cat in (([0, 1, 2], [True, False, False]), ([1, 2], None)):
        m = QuorvelModel(task="multiclass", **({"cat_features": cat} if cat else {}))
        m.fit(xtr[:, cols], ytr, 100)
        fits.append(_held_out("multiclass", yte, np.asarray(m.predict(xte[:, cols]), dtype=float), ytr)[0])
    with_column, without = fits
    assert with_column < 1.03 * without
