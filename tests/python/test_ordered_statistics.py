"""Ordered target statistics: `ordered_ctr` is no keyword, so only a model file switches them on. A
refit of such a file trains with their columns, measures its evaluation rows on the columns
prediction builds, saves tables prediction can read back, and `fit_binned` refuses it."""
import json
import math

import numpy as np
import pytest

import quorvel
from test_engineered_columns import _ordered_ctr_model, _record, _rows
from test_multiclass import _logloss


def test_tables_hold_the_training_categories_and_their_counts(tmp_path):
    m, x, y = _ordered_ctr_model(tmp_path, "binary", coarse=True)
    m.fit(x, y, 5)
    doc = _record(m, tmp_path)["model"]
    singles, pairs, triples = doc["ordered_ctr_features"], doc["ordered_ctr_pair_features"], doc["ordered_ctr_triple_features"]
    assert singles and pairs and triples
    # Raw columns, then two columns per single and three per pair or triple.
    assert doc["binned"]["n_features"] == 5 + 2 * len(singles) + 3 * len(pairs) + 3 * len(triples)
    assert doc["ordered_ctr_prior"] == pytest.approx(y.mean(), rel=1e-15)
    assert doc["ordered_ctr_priors"] == [doc["ordered_ctr_prior"]] * len(singles)
    for i, col in enumerate(singles):
        levels, counts = np.unique(x[:, col].astype(np.int64), return_counts=True)
        stat, count = doc["ordered_ctr_maps"][i], doc["ordered_ctr_count_maps"][i]
        assert sorted(int(k) for k in stat) == sorted(levels.tolist()) == sorted(int(k) for k in count)
        # New rows read 4/5 of each category's rows, as a training row read those outside its fold of 5.
        for level, n in zip(levels, counts):
            assert count[str(level)] == pytest.approx(math.log1p(0.8 * n), rel=1e-15)
            assert 0.0 < stat[str(level)] < 1.0
    for table in doc["ordered_ctr_pair_count_maps"] + doc["ordered_ctr_triple_count_maps"]:
        assert sum(math.expm1(v) for v in table.values()) == pytest.approx(0.8 * len(x), rel=1e-12)


@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_evaluation_losses_match_fresh_predictions(tmp_path, task):
    m, x, y = _ordered_ctr_model(tmp_path, task)
    ex, _ = _rows(300, 9, unseen=True)
    ey = y[:300]
    m.fit(x, y, 8, eval_x=ex, eval_y=ey)
    assert m.n_trees() > 0 and _record(m, tmp_path)["model"]["ordered_ctr_features"]
    per_round = m.n_trees() // 8
    for r, loss in enumerate(m.val_loss_history()):
        pred = np.asarray(m.predict_truncated(ex, (r + 1) * per_round))
        want = _logloss(pred.reshape(len(ex), 3), ey) if task == "multiclass" else np.mean((pred - ey) ** 2)
        assert loss == pytest.approx(want, rel=1e-12, abs=1e-12), r


def test_multiclass_statistics_predict_alike_after_save_and_load(tmp_path):
    m, x, y = _ordered_ctr_model(tmp_path, "multiclass")
    m.fit(x, y, 6)
    doc = _record(m, tmp_path)["model"]
    features = doc["ordered_ctr_features"]
    # Each kept column once per class, with the class priors in class order.
    assert features and len(features) % 3 == 0
    assert all(features[i] == features[i - i % 3] for i in range(len(features)))
    assert doc["ordered_ctr_priors"][:3] == pytest.approx([np.mean(y == c) for c in range(3)], rel=1e-15)
    path = tmp_path / "again.json"
    m.save_model(str(path))
    loaded = quorvel.QuorvelModel.load_model(str(path))
    x_new, _ = _rows(200, 9, unseen=True)
    n = m.n_trees()
    for call in (lambda k: k.predict(x_new), lambda k: k.predict_truncated(x_new, n // 2),
                 lambda k: k.predict_with_tree_mask(x_new, bytes([1, 0] * n)), lambda k: k.predict_pruned(x_new, 0.5),
                 lambda k: k.leaf_indices(x_new)):
        assert np.asarray(call(m)).tobytes() == np.asarray(call(loaded)).tobytes()


def test_fit_binned_refuses_them_and_leaves_the_model_as_it_was(tmp_path):
    m, x, y = _ordered_ctr_model(tmp_path, "binary")
    m.fit(x, y, 3)
    before = np.asarray(m.predict(x))
    with pytest.raises(ValueError) as err:
        m.fit_binned(quorvel.QuorvelDataset(x, y, cat_features=[True, True, True, False, False]), 2)
    assert str(err.value) == ("fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
                              "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs")
    assert np.asarray(m.predict(x)).tobytes() == before.tobytes()


def _codes_model(tmp_path, task, weighted):
    """A model with ordered statistics on column 0, codes 0-9 with an effect each and a tenth of the
    rows missing it, beside a small categorical column and a numeric one; `weighted`: rows of weight
    0 and of weight 1,000 among rows of weight 1."""
    rng = np.random.default_rng(5)
    n = 1500
    a = rng.integers(0, 10, n).astype(float)
    a[rng.random(n) < 0.1] = np.nan
    b = rng.integers(0, 4, n).astype(float)
    u = rng.standard_normal(n)
    s = np.where(np.isnan(a), 1.5, np.sin(1.3 * np.nan_to_num(a))) + 0.4 * b + 0.3 * u
    y = {"regression": s + 0.3 * rng.standard_normal(n), "binary": (s + 0.3 * rng.standard_normal(n) > 0.3) * 1.0,
         "poisson": rng.poisson(np.exp(0.7 * s)) * 1.0, "multiclass": np.digitize(s, [0.0, 0.8]) * 1.0}[task]
    x = np.column_stack([a, b, u])
    w = None
    if weighted:
        w = np.ones(n)
        w[rng.random(n) < 0.1] = 0.0
        w[rng.random(n) < 0.05] = 1000.0
    m = quorvel.QuorvelModel(task=task, cat_features=[True, True, False], seed=3)
    m.fit(x, y, 1)
    doc = _record(m, tmp_path, f"plain-{task}.json")
    doc["model"]["ordered_ctr"] = True
    path = tmp_path / f"ordered-{task}.json"
    path.write_text(json.dumps(doc))
    m = quorvel.QuorvelModel.load_model(str(path))
    m.fit(x, y, 8, sample_weight=w)
    return m, x


# Codes no training row holds: a fraction, integers beyond the levels, values past the 64-bit integers
# either way, and the infinities. The trees read each of them as a category training never saw.
NOT_LEVELS = [2.5, 9.000001, 11.0, -3.0, 1e6, 1e19, -9.3e18, -1e300, math.inf, -math.inf]


@pytest.mark.parametrize("task,weighted", [("regression", False), ("binary", True), ("poisson", False),
                                           ("poisson", True), ("multiclass", False)])
def test_codes_that_are_no_level_read_the_unseen_statistic(tmp_path, task, weighted):
    m, x = _codes_model(tmp_path, task, weighted)
    assert 0 in _record(m, tmp_path)["model"]["ordered_ctr_features"]
    probe = x[:60].copy()

    def predict(value):
        rows = probe.copy()
        rows[:, 0] = value
        return np.asarray(m.predict(rows))

    unseen = predict(37.0)
    for value in NOT_LEVELS:
        np.testing.assert_array_equal(predict(value), unseen, err_msg=str(value))
    # A level reads its own statistic, and a missing code the missing rows' own.
    assert not np.array_equal(predict(2.0), unseen)
    assert not np.array_equal(predict(math.nan), predict(-math.inf))
