"""A categorical column whose levels hold only a few rows each is still read for what its levels
carry: an effect per level is learned, a column of no effect costs nothing, an ordinal code
flagged categorical is followed, id columns of thin levels fit like a symmetric grower's, unseen
codes of a thin tail are predicted as the tail, and a Zipf column keeps its head's effect."""

import numpy as np
import pytest

from quorvel import QuorvelModel
from test_thin_levels import _auc, _held_out


def _fit(x, y, xt, task="regression", cat=None, **options):
    m = QuorvelModel(task=task, cat_features=cat or [False] * x.shape[1], **options)
    m.fit(x, y, 100)
    return np.asarray(m.predict(xt), dtype=float)


def _mse(p, y):
    return float(np.mean((p - y) ** 2))


def _ids(task, rows, seed, effect=True):
    """2,000 uniform levels of `rows` rows each on average, each an effect of sd 1 (or none),
    beside a numeric column of no effect: training and held-out rows of the same size."""
    rng = np.random.default_rng(seed)
    L = 2000
    n = int(L * rows)
    eff = rng.standard_normal(L) if effect else np.zeros(L)

    def draw(n):
        c = rng.integers(0, L, n)
        z = rng.standard_normal(n)
        f = eff[c]
        if task == "regression":
            y = f + 0.7 * rng.standard_normal(n)
        elif task in ("binary", "rank"):
            y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * f))).astype(float)
        elif task == "poisson":
            y = rng.poisson(np.exp(0.5 * f)).astype(float)
        else:
            lg = np.column_stack([np.zeros(n), f, -f])
            p = np.exp(lg)
            p /= p.sum(1, keepdims=True)
            y = (rng.random(n)[:, None] > np.cumsum(p, 1)).sum(1).astype(float)
        return np.column_stack([c, z]).astype(float), y

    return draw(n) + draw(n)


def _fit_ids(task, rows, seed, effect=True, with_column=True, **options):
    x, y, xt, yt = _ids(task, rows, seed, effect)
    if not with_column:
        x, xt = x[:, 1:], xt[:, 1:]
    s = _fit(x, y, xt, task, [True, False] if with_column else [False], **options)
    return _held_out(task, yt, np.log(s) if task == "poisson" else s, y)


# Leafwise under its default limits grows the very trees of the default grower here; a leaf budget
# below the depth's makes it pick its own splits.
LEAFWISE = {"grow_policy": "leafwise", "max_leaves": 16, "max_depth": 8}
# An "oblivious" level has no node's rows to read its thin levels by: it takes the tree's reading.
# Its levels order the thin levels wherever a column of many levels holds one, as the node searches
# do: where thin levels had to hold the level, those beside a few of 5 rows or more ("regression")
# or 10 of hessian (multi_output_tree) went with the complement of each set, and the fit stayed
# near the constant model.
OBLIVIOUS = {"grow_policy": "oblivious"}
OBLIVIOUS_JOINT = {"grow_policy": "oblivious", "multi_output_tree": True}
LEARNED = ([("regression", rows, seed, {}) for rows in (1.5, 2.0, 3.0) for seed in (0, 1)]
           + [("regression", 2.0, seed, LEAFWISE) for seed in (0, 1)]
           + [("binary", 2.0, 0, {}), ("rank", 2.0, 0, {})]
           # The effect on a log-mean or on class logits is worth less than the noise column's fit
           # can cost: the default fit's leaves must not fit that noise either.
           + [(task, 1.5, seed, {}) for task in ("poisson", "multiclass") for seed in (0, 1)]
           + [(task, 2.0, 0, OBLIVIOUS) for task in ("binary", "multiclass")]
           + [("regression", rows, seed, OBLIVIOUS) for rows in (1.5, 3.0) for seed in (0, 1)]
           + [("multiclass", 6.0, seed, OBLIVIOUS_JOINT) for seed in (0, 1)])


# With a level's few rows its mean is noisy, yet the levels' spread is real: the fit must gain a
# quarter of the constant's squared error (a fit of the numeric column alone gains nothing), beat
# the constant's log-loss, and rank better than chance by a clear margin.
@pytest.mark.parametrize("task,rows,seed,options", LEARNED,
                         ids=lambda v: ("+".join(f"{w}" for w in v.values() if isinstance(w, str))
                                        + ("+multi_output" if v.get("multi_output_tree") else "") or "default")
                         if isinstance(v, dict) else None)
def test_levels_of_a_few_rows_with_an_effect_are_learned(task, rows, seed, options):
    got, const = _fit_ids(task, rows, seed, **options)
    if task == "rank":
        assert got >= 0.6
    elif task == "regression":
        assert got <= 0.75 * const
    elif options.get("multi_output_tree"):
        # About 6 rows a level: the one-output fits gain 0.08-0.10 of the constant's 1.09.
        assert got <= 0.97 * const
    else:
        assert got < const


# Thin levels of no effect look like an effect by chance; read as one, sets of them are split off
# and the held-out loss rises above the fit that never saw the column.
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("rows", [1.5, 3.0])
@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_levels_of_a_few_rows_without_an_effect_cost_nothing(task, rows, seed):
    with_column = _fit_ids(task, rows, seed, effect=False)[0]
    without = _fit_ids(task, rows, seed, effect=False, with_column=False)[0]
    assert with_column <= 1.02 * without


# 2,000 levels of 4 rows each on average: a few levels reach the floor's rows and the rest are thin.
# Where a column of many levels holds both, its thin levels are still ordered by their credible
# means (not left with the complement of every set): the held-out loss falls below half the
# constant model's (0.55 of it where they were not).
@pytest.mark.parametrize("seed", [0, 1, 3])
def test_thin_levels_beside_orderable_ones_are_read(seed):
    got, const = _fit_ids("regression", 4, seed)
    assert got <= 0.5 * const


def _ordinal(seed):
    """8,000 rows of 2,000 codes of effect sin(c / 300), noise 0.58; halves for training and held out."""
    rng = np.random.default_rng(seed)
    n = 8000
    c = rng.integers(0, 2000, n)
    y = np.sin(c / 300) + 0.58 * rng.standard_normal(n)
    x = c[:, None].astype(float)
    tr = np.arange(n) < n // 2
    return x[tr], y[tr], x[~tr], y[~tr]


def _two_ids(seed):
    """Uniform users (1,500) and Zipf items (600), each an effect of sd 1, a numeric column, noise 1."""
    rng = np.random.default_rng(seed)
    n = 16000
    u = rng.integers(0, 1500, n)
    w = 1 / np.arange(1, 601) ** 1.3
    it = rng.choice(600, n, p=w / w.sum())
    eu = rng.standard_normal(1500)
    ei = rng.standard_normal(600)
    z = rng.standard_normal(n)
    y = eu[u] + ei[it] + z + rng.standard_normal(n)
    x = np.column_stack([u, it, z]).astype(float)
    tr = np.arange(n) < n // 2
    return x[tr], y[tr], x[~tr], y[~tr]


def _users_1_10(seed):
    """3,000 users of 1 to 10 training rows and 2 held-out rows each, effect sd 1.2, logistic label."""
    rng = np.random.default_rng(seed)
    U = 3000
    k = rng.integers(1, 11, U)
    eff = 1.2 * rng.standard_normal(U)
    ut = np.repeat(np.arange(U), k)
    uv = np.repeat(np.arange(U), 2)

    def draw(u):
        a = rng.standard_normal(len(u))
        b = rng.standard_normal(len(u))
        f = eff[u] + 0.7 * a + 0.3 * b
        y = (rng.random(len(u)) < 1 / (1 + np.exp(-(1.5 * f - 0.5)))).astype(float)
        return np.column_stack([u, a, b]).astype(float), y

    x, y = draw(ut)
    xt, yt = draw(uv)
    return x, y, xt, yt


def _zipf_head(seed):
    """500 Zipf codes whose three most frequent carry effects 2, -1.5, 1, a numeric column, noise 0.7."""
    rng = np.random.default_rng(seed)
    n = 6000
    w = 1 / np.arange(1, 501) ** 1.6
    c = rng.choice(500, n, p=w / w.sum())
    eff = np.zeros(500)
    eff[:3] = [2, -1.5, 1]
    z = rng.standard_normal(n)
    y = eff[c] + 0.5 * z + 0.7 * rng.standard_normal(n)
    x = np.column_stack([c, z]).astype(float)
    tr = np.arange(n) < n // 2
    return x[tr], y[tr], x[~tr], y[~tr]


# 2,000 codes of 2 training rows each whose effect is a smooth function of the code: the codes
# flagged categorical must still be ordered by their means and grouped, not dropped as thin.
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_an_ordinal_column_of_2000_levels_flagged_categorical(seed):
    x, y, xt, yt = _ordinal(seed)
    got = _mse(_fit(x, y, xt, cat=[True]), yt)
    const = _mse(np.full(len(yt), y.mean()), yt)
    assert got <= 0.8 * const


# Two id columns (uniform users, Zipf items) and a numeric one, all additive: the oblivious grower
# fits them level by level; the growers of nodes must not fall far behind it on the thin levels.
# Read from the residuals of the rows that share a user, the users' spread fell to 0 within ten
# rounds and the default grower stayed 1.104 times the oblivious one (seed 1).
# Since the oblivious trees take the levels' steps at their first level (held-out 1.355 / 1.377 ->
# 1.271 / 1.272), the default grower is 1.060 / 1.124 times them: its trees hold 30 % of their rows
# out to check their splits, where a user of about 5 rows has a row or two, and without those
# checks it reaches 1.358 / 1.340, as "leafwise" does.
TWO_ID_CASES = [
    ("depthwise", 0),
    pytest.param("depthwise", 1, marks=pytest.mark.xfail(
        strict=True, reason="the depthwise held-out checks read a thin user by its one or two held-out rows")),
    ("leafwise", 0), ("leafwise", 1), ("adaptive", 0), ("adaptive", 1),
]


@pytest.mark.parametrize("policy,seed", TWO_ID_CASES)
def test_two_id_columns_node_growers_close_to_oblivious(policy, seed):
    x, y, xt, yt = _two_ids(seed)
    cat = [True, True, False]
    grown = _mse(_fit(x, y, xt, cat=cat, grow_policy=policy), yt)
    oblivious = _mse(_fit(x, y, xt, cat=cat, grow_policy="oblivious"), yt)
    assert grown <= 1.10 * oblivious


# The same users are still learned after the first ten rounds: each level's step is read against
# the spread the column showed before the fit moved it, less how far the fit has moved the level,
# so it stops at the level's credible value and not where in-sample pairs read no spread left
# (held-out 1.540 after 10 trees and 1.520 after 100 on seed 1).
@pytest.mark.parametrize("seed", [0, 1])
def test_thin_levels_are_still_learned_after_ten_rounds(seed):
    x, y, xt, yt = _two_ids(seed)
    m = QuorvelModel(task="regression", cat_features=[True, True, False])
    m.fit(x, y, 100)
    early = _mse(np.asarray(m.predict_truncated(xt, 10), dtype=float), yt)
    late = _mse(np.asarray(m.predict(xt), dtype=float), yt)
    assert late <= 0.95 * early


# Rounds of several trees grown side by side learn the thin levels as rounds of one tree do. Their
# trees took the node's own reading before, and the two ID columns stayed behind the one-tree fit
# (held-out 1.448 / 1.505 for n_trees_per_round 2 against 1.423 / 1.427 for 1, seeds 0 / 1); the
# ordinal column too (0.508 / 0.521 / 0.564 against 0.504 / 0.517 / 0.534, seeds 0-2).
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("case", ["two ids", "ordinal"])
def test_rounds_of_several_trees_learn_thin_levels_as_rounds_of_one(case, seed):
    x, y, xt, yt = _two_ids(seed) if case == "two ids" else _ordinal(seed)
    cat = [True, True, False] if case == "two ids" else [True]
    one, two = (_mse(_fit(x, y, xt, cat=cat, seed=3, n_trees_per_round=k), yt) for k in (1, 2))
    assert two <= one, (one, two)


# Users of 1 to 10 training rows, each an effect of sd 1.2 beside two numeric columns: the two
# numeric columns alone reach an AUC of 0.65-0.67; the user's effect must lift it well past that.
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("task", ["binary", "rank"])
def test_id_levels_of_1_to_10_rows_binary_and_rank(task, seed):
    x, y, xt, yt = _users_1_10(seed)
    assert _auc(yt, _fit(x, y, xt, task, [True, False, False])) >= 0.755


def _head_and_tail(seed):
    """Three well-filled head codes (-1, 0, 1) and 900 thin tail codes of mean 1.5 (10 % of the
    rows), a numeric column beside: halves for training and held out, and the held-out rows'
    truth and whether their code was seen in training."""
    rng = np.random.default_rng(seed)
    n = 8000
    head = rng.random(n) < 0.9
    c = np.where(head, rng.integers(0, 3, n), 3 + rng.integers(0, 900, n))
    eff = np.concatenate([[-1, 0, 1], 1.5 + 0.8 * rng.standard_normal(900)])
    z = rng.standard_normal(n)
    y = eff[c] + 0.5 * z + rng.standard_normal(n)
    tr = np.arange(n) < n // 2
    seen = np.zeros(903, bool)
    seen[c[tr]] = True
    x = np.column_stack([c, z]).astype(float)
    return x[tr], y[tr], x[~tr], y[~tr], eff[c[~tr]], seen[c[~tr]]


# A code unseen in training belongs to the tail here (the head is always seen): it must be
# predicted near the tail's mean, not the head's or the overall mean, and the fit as a whole must
# do at least as well as the codes as numbers, which put the whole tail above code 2 by order.
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_unseen_codes_of_a_thin_tail_read_as_the_tail(seed):
    x, y, xt, yt, truth, seen = _head_and_tail(seed)
    p = _fit(x, y, xt, cat=[True, False])
    as_numbers = _mse(_fit(x, y, xt), yt)
    assert (~seen).sum() > 50
    assert abs(p[~seen].mean() - truth[~seen].mean()) < 0.5
    assert _mse(p, yt) <= as_numbers + 0.01
    # The noise alone costs 1: the head's means, the tail's and the slope are held within 15 % of it
    # (not the numeric column's noise at the head's rows, which cost 20-22 %).
    assert _mse(p, yt) <= 1.15


# A Zipf column of 500 codes of which only the three most frequent carry an effect: the codes as
# numbers isolate them in a few splits; the categorical fit must not lose that to its thin tail.
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_zipf_column_whose_head_carries_the_effect(seed):
    x, y, xt, yt = _zipf_head(seed)
    got = _mse(_fit(x, y, xt, cat=[True, False]), yt)
    as_numbers = _mse(_fit(x, y, xt), yt)
    assert got <= 1.10 * as_numbers


# multi_output_tree orders a column's levels along the node's (or level's) direction over the
# classes: thin levels of an effect read by the rows that share them gain over the fit without the
# column (they took no split at all) and over the constant model, and thin levels without one are
# not cut along their noise (its "oblivious" levels once did, at three times the loss of the fit
# without the column). Before its class trees were shrunk as one-output trees are, every one of
# these fits lost to the constant model: their leaves fitted the noise column, the fit without the
# thin levels most (1.13-1.15 against the constant's 1.09), so the gain over it read larger.
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("rows", [2.0, 3.0])
@pytest.mark.parametrize("grow_policy", ["depthwise", "oblivious"])
def test_multi_output_trees_read_thin_levels(grow_policy, rows, seed):
    options = {"multi_output_tree": True, "grow_policy": grow_policy}
    learned, const = _fit_ids("multiclass", rows, seed, **options)
    assert learned <= 0.985 * _fit_ids("multiclass", rows, seed, with_column=False, **options)[0]
    assert learned <= 0.99 * const
    noise = _fit_ids("multiclass", rows, seed, effect=False, **options)[0]
    assert noise <= 1.02 * _fit_ids("multiclass", rows, seed, effect=False, with_column=False, **options)[0]
