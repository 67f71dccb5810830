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
# tree is one leaf. The own-fold predictions only steer the splits; the leaf values are the Newton
# values of the round's gradient at the training predictions t, -n g / (n h + lambda) (n >= 10
# rows), and t follows t <- t + lr x that value (the plain update, "binary" too: its
# leave-one-out update is not taken under fold ordering). Leaves fitted at the own-fold
# predictions (which lag behind, moved only by the other folds' (K-1)/K share) give other values
# from the first round on.
@pytest.mark.parametrize("how", ["fit", "fit_binned"])
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_leaf_values_come_from_the_gradients_at_the_training_predictions(tmp_path, how, task):
    n, rounds, lr, lam = 60, 5, 0.3, 1.0
    x = np.random.default_rng(0).normal(size=(n, 3))
    y = np.ones(n)
    model = QuorvelModel(task=task, fold_ordered=3)
    _fit(model, how, x, y, rounds, np.zeros(n))
    got = _tree_values(model, tmp_path)
    assert len(got) == rounds
    t = 0.0
    for r in range(rounds):
        g, h = _gradient(task, t)
        value = -n * g / (n * h + lam)
        assert got[r] == pytest.approx([value], rel=1e-12, abs=0), r
        t += lr * value


def _poisson_deviance(y, mu):
    mu = np.maximum(mu, 1e-300)
    safe = np.where(y > 0, y, 1.0)
    return 2.0 * np.mean(np.where(y > 0, y * np.log(safe / mu), 0.0) - (y - mu))


def _auc(y, score):
    pos, neg = score[y > 0.5], score[y <= 0.5]
    return np.mean(pos[:, None] > neg[None, :]) + 0.5 * np.mean(pos[:, None] == neg[None, :])


def _log_loss(y, margins):
    z = np.asarray(margins).reshape(len(y), -1)
    if z.shape[1] == 1:
        z = np.hstack([np.zeros_like(z), z])
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return -np.mean(log_p[np.arange(len(y)), y.astype(int)])


def _loss(task, y, pred):
    pred = np.asarray(pred)
    if task == "poisson":
        return _poisson_deviance(y, pred)
    if task == "rank":
        return 1.0 - _auc(y, pred)
    if task in ("binary", "multiclass"):
        return _log_loss(y, pred)
    return np.mean((pred - y) ** 2)


def _small_problem(task, n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    if task == "poisson":
        return x, rng.poisson(np.exp(x[:, 0] + 0.5 * x[:, 1])).astype(float)
    y = x[:, 0] + 0.3 * rng.normal(size=n)
    if task == "multiclass":
        return x, np.digitize(y, [-0.5, 0.5]).astype(float)
    return x, (y > 0).astype(float) if task in ("rank", "binary") else y


def _fit_and_score(task, x, y, rounds, **options):
    model = QuorvelModel(task=task, **options)
    model.fit(x, y, rounds)
    pred = model.predict(x)
    return _loss(task, y, pred), np.ptp(pred)


# A tree's out-of-fold leaf values on few rows must not run away from the model: on small data,
# and over many rounds, the fold-ordered fit stays near the plain one in held-out loss and in the
# spread of its predictions, and its training loss does not climb again in the second half of the
# rounds. (Fold ordering fits the training rows less closely over many rounds: that is what it is
# for, so their loss is not compared with the plain fit's.)
@pytest.mark.parametrize("task,n,seed,options,rounds", [
    ("poisson", 400, 0, dict(max_depth=3, learning_rate=0.1, fold_ordered=4), 40),
    ("poisson", 400, 2, dict(max_depth=3, learning_rate=0.1, fold_ordered=4), 40),
    ("poisson", 600, 1, dict(max_depth=3, learning_rate=0.1, fold_ordered=4), 40),
    ("poisson", 600, 2, dict(max_depth=3, learning_rate=0.1, fold_ordered=4), 40),
    ("poisson", 600, 0, dict(max_depth=4, fold_ordered=2), 20),
    ("poisson", 600, 0, dict(max_depth=3, learning_rate=0.1, fold_ordered=4), 150),
    ("regression", 600, 0, dict(max_depth=4, fold_ordered=2), 60),
    ("regression", 600, 0, dict(max_depth=4, fold_ordered=4), 80),
    ("rank", 600, 0, dict(max_depth=4, fold_ordered=2), 100),
    ("binary", 600, 0, dict(max_depth=4, fold_ordered=2), 300),
    ("multiclass", 600, 0, dict(max_depth=4, fold_ordered=2), 20),
    ("multiclass", 600, 0, dict(max_depth=4, fold_ordered=2), 200),
])
def test_fold_ordered_fits_stay_near_the_plain_fit(task, n, seed, options, rounds):
    x, y = _small_problem(task, n, seed)
    x_out, y_out = _small_problem(task, 2000, 99)
    plain = QuorvelModel(task=task, **{k: v for k, v in options.items() if k != "fold_ordered"})
    plain.fit(x, y, rounds)
    folded = QuorvelModel(task=task, **options)
    folded.fit(x, y, rounds)
    assert _loss(task, y_out, folded.predict(x_out)) <= 1.25 * _loss(task, y_out, plain.predict(x_out))
    assert np.ptp(folded.predict(x)) <= 1.5 * np.ptp(plain.predict(x))
    halfway = folded.predict_truncated(x, folded.n_trees() // 2)
    assert _loss(task, y, folded.predict(x)) <= 1.5 * _loss(task, y, halfway)


# Several trees a round each carry their share of the round, and so must the out-of-fold values
# that move the fold track: the pair stays close to either option alone.
@pytest.mark.parametrize("trees", [2, 3])
@pytest.mark.parametrize("task,options", [
    ("regression", {}),
    ("poisson", {}),
    ("rank", {}),
    ("regression", dict(subsample_rate=0.8)),  # members that differ
])
def test_several_trees_a_round_under_fold_ordering_stay_near_either_option_alone(task, options, trees):
    x, y = _small_problem(task, 600)
    base = dict(max_depth=4, **options)
    folded = _fit_and_score(task, x, y, 20, fold_ordered=2, **base)
    several = _fit_and_score(task, x, y, 20, n_trees_per_round=trees, **base)
    both = _fit_and_score(task, x, y, 20, fold_ordered=2, n_trees_per_round=trees, **base)
    assert both[0] <= 1.5 * max(folded[0], several[0])
    assert both[1] <= 1.5 * max(folded[1], several[1])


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


# Fold ordering is off below 4 rows per fold, under ordered boosting and under negative
# correlation (whose own rule shifts the later trees' gradients; "multiclass" too): the model is
# the one grown without it.
@pytest.mark.parametrize("task,n,options", [
    ("regression", 11, {}),
    ("regression", 600, {"ordered_boost": True, "subsample_rate": 0.7}),
    ("regression", 600, {"ncl_lambda": 0.5, "n_trees_per_round": 2}),
    ("multiclass", 600, {"ncl_lambda": 0.5, "n_trees_per_round": 2}),
])
def test_fold_ordering_stays_off_where_it_does_not_apply(tmp_path, task, n, options):
    x, y = _problem("regression", n=n)
    if task == "multiclass":
        y = np.digitize(y, [0.0, 1.0]).astype(float)
    plain = QuorvelModel(task=task, max_depth=3, **options)
    plain.fit(x, y, 4)
    folded = QuorvelModel(task=task, max_depth=3, fold_ordered=3, **options)
    folded.fit(x, y, 4)
    assert _tree_values(folded, tmp_path) == _tree_values(plain, tmp_path)
    np.testing.assert_array_equal(folded.predict(x), plain.predict(x))


def _refit_problem(task, n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    s = np.sin(2 * x[:, 0]) + 0.7 * x[:, 1] * x[:, 2] + 0.5 * (x[:, 3] > 0.3) + 0.5 * rng.normal(size=n)
    if task == "binary":
        return x, (s > 0.3).astype(float)
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * s)).astype(float)
    if task == "multiclass":
        return x, np.digitize(s, [-0.3, 0.6]).astype(float)
    return x, s


# refine_every refits every tree's leaves during training; the fold tracks the next splits are
# chosen on must take those refits too. Tracks left behind steer the splits toward residuals the
# refit has already taken out, and the pair fitted the training rows worse than fold ordering
# alone. With sample weights and with rounds of several trees too.
@pytest.mark.parametrize("task,options,weighted", [
    ("regression", {}, False),
    ("regression", {}, True),
    ("regression", {"n_trees_per_round": 3}, False),
    ("binary", {"n_trees_per_round": 3}, False),
    ("poisson", {}, False),
    ("poisson", {"n_trees_per_round": 3}, True),
    ("multiclass", {}, False),
])
def test_refits_during_training_keep_the_fold_tracks_in_step(task, options, weighted):
    x, y = _refit_problem(task, 1000, 0)
    w = np.random.default_rng(5).uniform(0.2, 3.0, size=len(y)) if weighted else None

    def train_loss(**more):
        m = QuorvelModel(task=task, **options, **more)
        m.fit(x, y, 30, sample_weight=w)
        return _loss(task, y, m.predict(x))

    folded = train_loss(fold_ordered=3)
    both = train_loss(fold_ordered=3, refine_every=1)
    assert both <= folded
