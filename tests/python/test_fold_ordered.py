"""Fold-ordered predictions of the single-output tasks: each round's gradients are taken at the rows'
own-fold predictions, which every tree moves by leaf values fitted on the other folds only."""
import json

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _tree_values(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return [t["values"] for t in json.loads(path.read_text())["model"]["trees"]]


def _fit(model, how, x, y, n_rounds, init_score):
    if how == "fit":
        model.fit(x, y, n_rounds, init_score=init_score)
    else:
        model.fit_binned(QuorvelDataset(x, y), n_rounds, init_score=init_score)


def _gradient(task, t):
    if task == "binary":
        s = 1.0 / (1.0 + np.exp(-t))
        return s - 1.0, max(s * (1.0 - s), 1e-16)
    return t - 1.0, 1.0


# Every label 1 and every start score 0: all rows share one gradient, so no split gains and every
# tree is one leaf, and with K equal folds each row's out-of-fold value is the same number. The
# own-fold prediction t then follows t <- t - lr (K-1)/K G / ((K-1)/K H + lambda), and tree r must
# be the tree a plain fit grows in its first round from start scores t_r. Frozen own-fold
# predictions would give every round the first round's tree.
@pytest.mark.parametrize("how", ["fit", "fit_binned"])
@pytest.mark.parametrize("task,options", [
    ("regression", {}),              # the plain update
    ("binary", {}),                  # the leave-one-out update
    ("binary", {"honest": True}),    # the plain update of "binary"
])
def test_each_round_takes_its_gradients_at_the_out_of_fold_predictions(tmp_path, how, task, options):
    n, k, rounds, lr, lam = 60, 3, 5, 0.3, 1.0
    x = np.random.default_rng(0).normal(size=(n, 3))
    y = np.ones(n)
    model = QuorvelModel(task=task, fold_ordered=k, **options)
    _fit(model, how, x, y, rounds, np.zeros(n))
    got = _tree_values(model, tmp_path)
    assert len(got) == rounds
    t, rest = 0.0, n - n // k
    for r in range(rounds):
        plain = QuorvelModel(task=task, **options)
        _fit(plain, how, x, y, 1, np.full(n, t))
        assert got[r] == pytest.approx(_tree_values(plain, tmp_path)[0], rel=1e-12, abs=0), r
        g, h = _gradient(task, t)
        t -= lr * g * rest / (h * rest + lam)


def _problem(task, n=600, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[rng.random(x.shape) < 0.05] = np.nan
    signal = np.nan_to_num(x[:, 0]) + 0.5 * np.nan_to_num(x[:, 1]) ** 2 + rng.normal(scale=0.8, size=n)
    y = (signal > 0.4).astype(float) if task == "binary" else signal
    return x, y


@pytest.mark.parametrize("task,options", [
    ("regression", {}),
    ("binary", {}),
    ("poisson", {}),
    ("regression", {"grow_policy": "leafwise", "max_leaves": 12}),
    ("regression", {"n_trees_per_round": 2}),
])
def test_fold_ordering_changes_the_model_and_round_trips(tmp_path, task, options):
    x, y = _problem(task)
    if task == "poisson":
        y = np.abs(y)
    base = dict(task=task, max_depth=4, **options)
    plain = QuorvelModel(**base)
    plain.fit(x, y, 8)
    folded = QuorvelModel(fold_ordered=4, **base)
    folded.fit(x, y, 8)
    assert not np.array_equal(folded.predict(x), plain.predict(x))
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    folded.save_model(str(first))
    loaded = QuorvelModel.load_model(str(first))
    loaded.save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
    np.testing.assert_array_equal(loaded.predict(x), folded.predict(x))


# Fold ordering is off below 4 rows per fold and under ordered boosting: the model is the one
# grown without it.
@pytest.mark.parametrize("n,options", [
    (11, {}),
    (600, {"ordered_boost": True, "subsample_rate": 0.7}),
])
def test_fold_ordering_stays_off_where_it_does_not_apply(tmp_path, n, options):
    x, y = _problem("regression", n=n)
    plain = QuorvelModel(max_depth=3, **options)
    plain.fit(x, y, 4)
    folded = QuorvelModel(max_depth=3, fold_ordered=3, **options)
    folded.fit(x, y, 4)
    assert _tree_values(folded, tmp_path) == _tree_values(plain, tmp_path)
    np.testing.assert_array_equal(folded.predict(x), plain.predict(x))
