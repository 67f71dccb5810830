"""Rare positives: "binary" leaves step no further than their rows' optimum.

Rows whose score puts them at a probability of 0.005 carry a hessian of about 0.005 each; a leaf
that holds many of the few positives then has a Newton value of about its share of positives over
that probability, far past the optimum on its own rows (the log of the odds ratio). Such a step
drops the leaf's negatives far down, the next tree drops the positives with them, and the fit ends
worse than the constant model. Each unit (a leaf, a lookup cell, a leaf with slopes by its rows'
mean step) is held where its rows' summed gradient changes sign, so no round raises the training
loss."""
import numpy as np
import pytest

from quorvel import QuorvelModel


def _rows(n, threshold, seed):
    # x standard normal, y = x0 + e > threshold with e of sd 1: 3.64 gives about 0.5 % positives.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 3))
    y = (x[:, 0] + rng.normal(size=2 * n) > threshold).astype(float)
    return x[:n], y[:n], x[n:], y[n:]


def _sigmoid(s):
    return 1.0 / (1.0 + np.exp(-s))


def _log_loss(y, s, w=None):
    p = np.clip(_sigmoid(s), 1e-300, 1.0)
    q = np.clip(_sigmoid(-s), 1e-300, 1.0)
    terms = -(y * np.log(p) + (1.0 - y) * np.log(q))
    return float(np.average(terms, weights=w))


def _auc(y, s):
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    pos = y > 0.5
    n1, n0 = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n1 * (n1 + 1) / 2) / (n1 * n0)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rare_positives_beat_the_constant_model(seed):
    # 100,000 rows, about 0.5 % positives, 40 rounds (before: held-out log-loss 0.0387 and 0.0755
    # against the constant's 0.0336 at seed 2, AUC 0.67 and 0.68).
    x, y, xt, yt = _rows(100_000, 3.64, seed)
    constant = _log_loss(yt, np.full(len(yt), np.log(y.mean() / (1.0 - y.mean()))))
    for depth in (6, 2):
        m = QuorvelModel(task="binary", max_depth=depth)
        m.fit(x, y, 40)
        s = np.asarray(m.predict(xt))
        assert _log_loss(yt, s) < 0.8 * constant, (depth, _log_loss(yt, s), constant)
        assert _auc(yt, s) >= 0.9, depth


_WEIGHTS = {None: None, "zeros": lambda n: np.where(np.arange(n) % 4 == 0, 0.0, 1.0),
            "x1000": lambda n: np.where(np.arange(n) % 3 == 0, 1000.0, 1.0)}


@pytest.mark.parametrize("options,weights", [
    ({}, None),
    ({"max_depth": 2}, None),
    ({}, "zeros"),
    ({}, "x1000"),
    ({"lambda_reg": 0.0}, None),
    ({"min_child_weight": 0.0}, None),
    ({"lambda_reg": 0.0, "min_child_weight": 0.0}, "x1000"),
    ({"grow_policy": "leafwise"}, None),
    ({"grow_policy": "oblivious"}, None),
    ({"grow_policy": "adaptive"}, None),
    ({"honest": True}, None),
    ({"subsample_rate": 0.5}, None),
    ({"dart_rate": 0.3}, None),
    ({"n_trees_per_round": 3}, None),
])
def test_no_round_raises_the_training_loss(options, weights):
    # 50,000 rows, about 0.5 % positives, 30 rounds: the model's weighted training log-loss after
    # each tree is no higher than before it (before: rises of 0.005-0.036 on the defaults, depth 2,
    # leafwise, oblivious and lambda_reg 0).
    x, y, _, _ = _rows(50_000, 3.64, 0)
    w = None if weights is None else _WEIGHTS[weights](len(y))
    m = QuorvelModel(task="binary", **options)
    m.fit(x, y, 30, sample_weight=w)
    rounds = list(range(0, m.n_trees() + 1, options.get("n_trees_per_round", 1)))
    scores = np.asarray(m.predict_checkpoints(x, rounds)).reshape(-1, len(y))
    losses = np.array([_log_loss(y, s, w) for s in scores])
    assert losses[-1] < 0.8 * losses[0]
    # Rounds near convergence move the loss by its rounding alone.
    assert np.all(np.diff(losses) <= 1e-8 * losses[0]), np.max(np.diff(losses))


def _excess(grad_at, step, units, w):
    # The most any unit's step along its rows' descent passes the point where their summed
    # gradient changes sign, as a share of their gradient at the start: > 0 when the summed
    # gradient at the step points back against it. (A value against the rows' gradient, which a
    # lookup cell smoothed toward its leaf can take, is no step toward their optimum.)
    worst = -np.inf
    for u in units:
        s = np.average(step[u])
        if abs(s) < 1e-12 or not w[u].sum() > 0:
            continue
        g0 = np.sum(w[u] * grad_at(u, 0.0))
        if not np.sign(s) * g0 < 0:
            continue
        g1 = np.sum(w[u] * grad_at(u, step[u]))
        worst = max(worst, np.sign(s) * g1 / abs(g0))
    return worst


def _units(leaves, step):
    # Rows of one leaf that take one step (a plain leaf, a lookup cell); a leaf with slopes is
    # split into its steps too, each a lower bound of the leaf's excess.
    out = []
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        for s in np.unique(np.round(step[rows], 12)):
            out.append(rows & (np.abs(step - s) <= 1e-9 * max(1.0, abs(s))))
    return out


_CAT = [False, False, False, True]


@pytest.mark.parametrize("options,weights", [
    ({}, None),
    ({}, "zeros"),
    ({}, "x1000"),
    ({"lambda_reg": 0.0, "min_child_weight": 0.0}, None),
    ({"grow_policy": "leafwise"}, None),
    ({"grow_policy": "oblivious"}, None),
    ({"grow_policy": "adaptive"}, None),
    ({"honest": True}, None),
    ({"dart_rate": 0.5}, None),
    ({"cat_features": _CAT, "cat_lookup_smooth": 1.0}, None),
])
def test_one_binary_round_steps_no_leaf_past_its_optimum(options, weights):
    # One depth-2 tree at learning rate 1 from the base rate: the leaf of the large x0 holds most
    # positives at a probability of about 0.005 (before: steps of 15-200 against optima of 3-5).
    rng = np.random.default_rng(5)
    n = 20_000
    x = np.column_stack([rng.normal(size=(n, 3)), rng.integers(0, 4, n)])
    y = (x[:, 0] + rng.normal(size=n) > 3.64).astype(float)
    w = np.ones(n) if weights is None else _WEIGHTS[weights](n)
    m = QuorvelModel(task="binary", learning_rate=1.0, max_depth=2, **options)
    m.fit(x, y, 1, sample_weight=None if weights is None else w)
    start = np.asarray(m.predict_truncated(x, 0))
    step = np.asarray(m.predict(x)) - start
    leaves = np.asarray(m.leaf_indices(x)).reshape(n, -1)[:, 0]
    assert step.max() > 1.0  # the positives' leaf steps up

    def grad_at(u, shift):
        return _sigmoid(start[u] + shift) - y[u]

    assert _excess(grad_at, step, _units(leaves, step), w) <= 1e-6
