"""DART (dart_rate): trees dropped and re-weighted each round, through fit and fit_binned."""
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _problem(task, n=1500, n_eval=600, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n + n_eval, 5))
    x[rng.random(x.shape) < 0.05] = np.nan
    signal = np.nan_to_num(x[:, 0]) * 1.5 + np.sin(np.nan_to_num(x[:, 1]) * 2) + 0.5 * np.nan_to_num(x[:, 2])
    noisy = signal + rng.normal(scale=0.8, size=len(x))
    if task == "regression":
        y = noisy
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * signal)).astype(float)
    else:
        y = (noisy > 0).astype(float)
    return x[:n], y[:n], x[n:], y[n:]


def _eval_loss(task, y, margin):
    """The evaluation loss of the training loop, on margins."""
    if task == "regression":
        return np.mean((margin - y) ** 2)
    if task == "poisson":
        mu = np.maximum(np.exp(margin), 1e-15)
        safe = np.where(y > 0, y, 1.0)
        return 2 * np.mean(np.where(y > 0, y * np.log(safe / mu) - (y - mu), mu))
    if task == "rank":
        pos, neg = margin[y > 0.5], margin[y <= 0.5]
        return np.mean(np.logaddexp(0.0, neg[None, :] - pos[:, None]))
    p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))


def _margin(task, model, x):
    p = model.predict(x)
    return np.log(p) if task == "poisson" else p


def test_dart_drops_trees_and_moves_their_weight_to_the_new_ones():
    x, y, _, _ = _problem("regression")
    plain = QuorvelModel(max_depth=3, seed=4)
    plain.fit(x, y, 30)
    assert plain.tree_weights() == [1.0] * 30
    dart = QuorvelModel(max_depth=3, seed=4, dart_rate=0.3)
    dart.fit(x, y, 30)
    w = np.array(dart.tree_weights())
    assert len(w) == dart.n_trees() == 30
    assert np.all((w > 0) & (w <= 1)) and np.sum(w < 1) > 20
    assert not np.allclose(dart.predict(x), plain.predict(x))
    # The same weights are used by every prediction over all trees.
    np.testing.assert_array_equal(dart.predict(x), dart.predict_truncated(x, dart.n_trees()))


def _rule_weights(drops, lr):
    """Per-round tree weights after rounds that drop the earlier rounds listed in `drops`."""
    w = []
    for dropped in drops:
        k = len(dropped)
        for u in dropped:
            w[u] *= k / (k + lr)
        w.append(1 / (k + lr) if k else 1.0)
    return w


def _drop_patterns(rounds):
    """Every list of dropped earlier rounds a fit of `rounds` rounds can draw."""
    import itertools
    patterns = [[[]]]  # round 0 has nothing to drop
    for r in range(1, rounds):
        subsets = [list(c) for n in range(r + 1) for c in itertools.combinations(range(r), n)]
        patterns = [p + [s] for p in patterns for s in subsets]
    return patterns


@pytest.mark.parametrize("options", [
    dict(),
    dict(subsample_rate=0.7),  # members that differ
    dict(subsample_rate=0.7, ordered_boost=True),
    dict(bagging_temperature=1.0),  # members one after another
])
def test_a_round_is_dropped_and_weighed_as_one_tree(options):
    x, y, _, _ = _problem("regression", n=300)
    lr, per_round, rounds = 0.3, 3, 3
    patterns = [(p, _rule_weights(p, lr)) for p in _drop_patterns(rounds)]
    seen = set()
    for seed in range(16):
        m = QuorvelModel(max_depth=2, n_trees_per_round=per_round, dart_rate=0.6, seed=seed, learning_rate=lr,
                         **options)
        m.fit(x, y, rounds)
        w = np.array(m.tree_weights()).reshape(rounds, per_round)
        # The members of a round share their round's weight: rounds are dropped and shrunk whole,
        # and the round's new members together weigh 1 / (k + lr) after k dropped rounds.
        assert np.all(w == w[:, :1])
        match = [p for p, want in patterns if np.allclose(w[:, 0], want, rtol=1e-15, atol=0)]
        assert match, w[:, 0]
        seen.update(len(d) for d in match[0][1:])
    assert seen == {0, 1, 2}


def _weights_zero_and_heavy(n):
    w = np.ones(n)
    w[::7], w[3::11] = 0.0, 1000.0
    return w


@pytest.mark.parametrize("task,options,fit", [
    ("regression", dict(), dict()),
    ("regression", dict(lambda_reg=0.0), dict()),
    ("regression", dict(), dict(sample_weight=_weights_zero_and_heavy)),
    ("regression", dict(early_stopping_rounds=3, learning_rate=0.5), dict(eval_set=True)),
    ("binary", dict(), dict()),
    ("poisson", dict(), dict()),
    ("rank", dict(), dict()),
])
def test_rounds_of_equal_trees_train_as_rounds_of_one(task, options, fit):
    # Nothing varies the members of a round: a round of k trees is one tree split k ways, and
    # DART drops and weighs it as that one tree. Predictions are compared on training rows: a
    # threshold anywhere in a range of bins that holds none of a node's rows splits them alike,
    # and rounding may pick another one there. (Rounding can also tip a near tie between two
    # splits after enough rounds: the data and round count are ones where it does not.)
    x, y, _, _ = _problem(task, n=1200, n_eval=0, seed=5)
    extra = {}
    if "sample_weight" in fit:
        extra["sample_weight"] = fit["sample_weight"](len(y))
    if fit.get("eval_set"):
        extra.update(eval_x=x[:500], eval_y=y[:500])
    fitted = {}
    for k in (1, 3, 5):
        m = QuorvelModel(task=task, max_depth=3, dart_rate=0.2, n_trees_per_round=k, seed=7, **options)
        m.fit(x, y, 20, **extra)
        fitted[k] = m
    one = fitted[1]
    w1 = np.array(one.tree_weights())
    assert np.sum(w1 < 1) > 10  # rounds were dropped
    for k in (3, 5):
        m = fitted[k]
        assert m.n_trees() == k * one.n_trees()
        assert m.best_tree_count() == k * one.best_tree_count()
        # Each member weighs what the round's one tree weighs; its values carry its 1/k share.
        np.testing.assert_allclose(np.array(m.tree_weights()).reshape(-1, k), np.repeat(w1[:, None], k, axis=1),
                                   rtol=1e-12)
        np.testing.assert_allclose(m.predict(x), one.predict(x), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(m.val_loss_history(), one.val_loss_history(), rtol=1e-9)


def _wave(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 8))
    return x, np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.5 * rng.standard_normal(n)


def test_dart_keeps_learning_over_many_rounds():
    x, y = _wave(3000, 0)
    xt, yt = _wave(1500, 1)
    mse, mean_weight = {}, {}
    for rounds in (30, 100):
        m = QuorvelModel(learning_rate=0.1, max_depth=4, dart_rate=0.1)
        m.fit(x, y, rounds)
        mse[rounds] = np.mean((m.predict(xt) - yt) ** 2)
        mean_weight[rounds] = np.mean(m.tree_weights())
    # New trees weighed as small as the shrunken dropped ones left the 100-round model no better
    # than the 30-round one, its mean tree weight near 0.1.
    assert mse[100] < 0.97 * mse[30]
    assert mean_weight[100] > 0.25


def test_a_dart_model_saved_earlier_loads_and_predicts_as_before(tmp_path):
    import pathlib
    here = pathlib.Path(__file__).parent / "fixtures" / "dart"
    rng = np.random.default_rng(11)
    x = rng.normal(size=(200, 4))
    m = QuorvelModel.load_model(str(here / "saved.json"))
    assert m.predict(x).tobytes() == np.load(here / "saved.pred.npy").tobytes()
    w = m.tree_weights()
    assert len(w) == 24 and len(set(w)) > 10  # its weights as trained, not renormalised
    m.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == (here / "saved.json").read_bytes()


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
def test_each_rounds_loss_is_the_loss_of_prediction_on_the_eval_rows(task):
    x, y, ex, ey = _problem(task)
    m = QuorvelModel(task=task, max_depth=3, dart_rate=0.25, seed=1)
    m.fit(x, y, 25, eval_x=ex, eval_y=ey)
    losses = m.val_loss_history()
    assert len(losses) == 25 == m.n_trees()
    # The last round's loss belongs to the final model, which has re-weighted earlier trees.
    np.testing.assert_allclose(losses[-1], _eval_loss(task, ey, _margin(task, m, ex)), rtol=1e-10)


@pytest.mark.parametrize("options", [dict(), dict(keep_all_trees=True)])
def test_early_stopping_keeps_the_model_whose_loss_was_the_best(options):
    x, y, ex, ey = _problem("regression", n=400, seed=8)
    m = QuorvelModel(max_depth=5, learning_rate=0.6, dart_rate=0.3, early_stopping_rounds=4, seed=2, **options)
    m.fit(x, y, 300, eval_x=ex, eval_y=ey)
    losses = m.val_loss_history()
    best = m.best_tree_count()
    assert 1 <= best < len(losses) < 300
    # Later rounds shrank some of the best round's trees; their weights are those of the best round,
    # one per kept tree, and they go back as they came.
    assert len(m.tree_weights()) == m.n_trees()
    before = m.predict(ex)
    m.set_tree_weights(m.tree_weights())
    np.testing.assert_array_equal(m.predict(ex), before)
    if options:
        assert m.n_trees() == len(losses)
        np.testing.assert_allclose(losses[-1], _eval_loss("regression", ey, m.predict(ex)), rtol=1e-10)
    else:
        assert m.n_trees() == best
        np.testing.assert_allclose(min(losses), _eval_loss("regression", ey, m.predict(ex)), rtol=1e-10)
    np.testing.assert_array_equal(m.predict(ex), m.predict_truncated(ex, m.n_trees()))


def test_fit_binned_trains_the_same_dart_model_as_fit():
    x, y, ex, ey = _problem("binary")
    options = dict(task="binary", max_depth=3, dart_rate=0.2, subsample_rate=0.8, seed=6)
    a = QuorvelModel(**options)
    a.fit(x, y, 15)
    b = QuorvelModel(**options)
    b.fit_binned(QuorvelDataset(x, y), 15)
    assert b.tree_weights() == a.tree_weights()
    np.testing.assert_array_equal(b.predict(ex), a.predict(ex))


_CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import numpy as np
import quorvel
d = np.load(sys.argv[2])
m = quorvel.QuorvelModel(**OPTIONS)
m.fit(d["x"], d["y"], 25, eval_x=d["ex"], eval_y=d["ey"])
m.save_model(sys.argv[3])
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
@pytest.mark.parametrize("options", [
    dict(dart_rate=0.3, max_depth=4, early_stopping_rounds=5),
    dict(task="binary", dart_rate=0.15, subsample_rate=0.7, max_depth=3),
])
def test_one_thread_and_many_train_the_same_bytes_and_files_round_trip(tmp_path, options):
    # 6000 training and 5000 evaluation rows: drops and restores run on the pool.
    x, y, ex, ey = _problem(options.get("task", "regression"), n=6000, n_eval=5000, seed=9)
    np.savez(tmp_path / "data.npz", x=x, y=y, ex=ex, ey=ey)
    m = QuorvelModel(**options)
    m.fit(x, y, 25, eval_x=ex, eval_y=ey)
    m.save_model(str(tmp_path / "many.json"))
    cpu = min(os.sched_getaffinity(0))
    subprocess.run([sys.executable, "-c", _CHILD.replace("OPTIONS", repr(options)), str(cpu),
                    str(tmp_path / "data.npz"), str(tmp_path / "one.json")], check=True, timeout=120)
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "many.json").read_bytes()
    loaded = QuorvelModel.load_model(str(tmp_path / "many.json"))
    loaded.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "many.json").read_bytes()
    assert loaded.tree_weights() == m.tree_weights()
    np.testing.assert_array_equal(loaded.predict(ex), m.predict(ex))
