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


def test_every_tree_of_a_round_gets_its_weight_and_the_dropped_trees_shrink():
    x, y, _, _ = _problem("regression", n=300)
    seen = set()
    for seed in range(12):
        m = QuorvelModel(max_depth=2, n_trees_per_round=2, dart_rate=0.6, seed=seed, learning_rate=0.3)
        m.fit(x, y, 2)
        w = m.tree_weights()
        # Round 0 has nothing to drop; round 1 drops k of its two trees (weight 1 each): they keep
        # k/(k+lr), and the round's two new trees, counted as one, get 1/(k+lr) each.
        k = sum(v < 1 for v in w[:2])
        new = {0: 1.0, 1: 1 / 1.3, 2: 1 / 2.3}[k]
        kept = {0: 1.0, 1: 1 / 1.3, 2: 2 / 2.3}[k]
        assert w[2] == w[3] == pytest.approx(new, rel=1e-15)
        assert sorted(w[:2]) == pytest.approx(sorted([kept] * k + [1.0] * (2 - k)), rel=1e-15)
        seen.add(k)
    assert seen == {0, 1, 2}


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
    # Later rounds shrank some of the best round's trees; their weights are those of the best round.
    assert len(m.tree_weights()) == len(losses)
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
