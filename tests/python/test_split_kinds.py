"""Models grown with randomized splits, interval splits and the honest blend: every prediction
method reaches the leaves the saved training codes reach, and the files round-trip."""
import json

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

LEAF = 0xFFFFFFFF
MISSING = 0xFFFF
N_TREES = 8


def _problem(seed, n=900):
    """Feature 0 carries a bump (a middle range of values lifts the target), 1 a step, 3 is
    categorical; about 12% of the cells are missing."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5)) * 3
    x[:, 3] = rng.integers(0, 9, size=n)
    x[rng.random(x.shape) < 0.12] = np.nan
    a = np.nan_to_num(x[:, 0], nan=10.0)
    level = np.nan_to_num(x[:, 3], nan=0.0)
    y = np.where(np.abs(a) < 1.5, 2.0, -0.5) + (np.nan_to_num(x[:, 1]) > 2) + np.isin(level, [2, 5, 7]) * 0.8
    return x, y + rng.normal(scale=0.3, size=n)


def _leaf_by_codes(tree, codes, r):
    """Leaf that training row r reaches when walked on its saved codes: a bitset node (category
    set or interval) tests the code's bit, a threshold node compares the code, a missing code
    takes the node's missing direction."""
    node = 0
    while tree["split_features"][node] != LEAF:
        code = codes[tree["split_features"][node]][r]
        if code == MISSING:
            left = tree["missing_goes_left"][node]
        elif tree["is_cat_split"][node]:
            mask = tree["cat_left_masks"][node]
            left = code // 64 < len(mask) and (mask[code // 64] >> (code % 64)) & 1 == 1
        else:
            left = code <= tree["split_bins"][node]
        node = tree["left_children"][node] if left else tree["right_children"][node]
    return node


OPTIONS = {
    "extra_trees": dict(extra_trees=True),
    "extra_trees, sampled columns": dict(extra_trees=True, colsample_bylevel=0.6, subsample_rate=0.8),
    "interval_splits": dict(interval_splits=True),
    "split_pessimism": dict(split_pessimism=0.2),
    "together": dict(interval_splits=True, split_pessimism=0.1, random_strength=0.3),
}


@pytest.mark.parametrize("binned_fit", [False, True])
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("name", list(OPTIONS))
def test_every_walk_agrees_with_the_training_codes_and_files_round_trip(tmp_path, name, task, binned_fit):
    x, y = _problem(3)
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    cat = [False, False, False, True, False]
    m = QuorvelModel(task=task, max_depth=4, learning_rate=0.3, seed=5, cat_features=cat, **OPTIONS[name])
    if binned_fit:
        m.fit_binned(QuorvelDataset(x, y, cat_features=cat), N_TREES)
    else:
        m.fit(x, y, N_TREES)
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    m.save_model(str(first))
    doc = json.loads(first.read_text())["model"]
    b = doc["binned"]
    n = b["n_rows"]
    codes = [b["bin_indices"][f * n:(f + 1) * n] for f in range(b["n_features"])]
    trees = doc["trees"]
    assert len(trees) == N_TREES

    leaves = np.array(m.leaf_indices(x)).reshape(len(x), N_TREES)
    by_codes = np.array([[_leaf_by_codes(t, codes, r) for t in trees] for r in range(n)])
    np.testing.assert_array_equal(leaves, by_codes)
    raw = np.full(n, doc["base_score"])
    for t, tree in enumerate(trees):
        raw += doc["learning_rate"] * np.array(tree["values"])[by_codes[:, t]]
    p = np.array(m.predict(x))
    np.testing.assert_allclose(p, raw, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), raw, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(m.predict_pruned(x, 0.0), m.predict_with_tree_mask(x, b""))

    if "interval" in name:
        # Interval splits happen (at roots only) and route numeric features by their codes.
        assert m.split_op_counts()[2] > 0
        numeric_bitsets = [(t, i) for t, tree in enumerate(trees) for i, f in enumerate(tree["split_features"])
                           if f != LEAF and tree["is_cat_split"][i] and not b["is_categorical"][f]]
        assert numeric_bitsets and all(i == 0 for _, i in numeric_bitsets)

    loaded = QuorvelModel.load_model(str(first))
    loaded.save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
    np.testing.assert_array_equal(loaded.predict(x), p)


def test_the_options_change_the_trees_and_interval_splits_fit_a_bump_better():
    x, y = _problem(4)
    fits = {}
    for name, opts in [("default", {})] + list(OPTIONS.items()):
        m = QuorvelModel(max_depth=3, learning_rate=0.3, seed=5, **opts)
        m.fit(x, y, N_TREES)
        fits[name] = m
    base = np.array(fits["default"].predict(x))
    for name in OPTIONS:
        assert not np.array_equal(np.array(fits[name].predict(x)), base), name
    mse = {k: float(np.mean((np.array(v.predict(x)) - y) ** 2)) for k, v in fits.items()}
    assert mse["interval_splits"] < mse["default"]


def test_the_running_score_column_never_carries_an_interval_split(tmp_path):
    """Prediction rewrites only threshold splits on the running-score column, so a fit that asks
    for both keeps the interval splits and adds no such column."""
    x, y = _problem(6)
    x = np.nan_to_num(x[:, :3])
    m = QuorvelModel(max_depth=3, self_score_splits=True, interval_splits=True)
    m.fit(x, y, 4)
    m.save_model(str(tmp_path / "m.json"))
    doc = json.loads((tmp_path / "m.json").read_text())["model"]
    assert doc["binned"]["n_features"] == x.shape[1]
    assert m.split_op_counts()[2] > 0


def _scored_problem(task, weighted, n=800, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    f = x[:, 0] + np.sin(2 * x[:, 1])
    if task == "regression":
        y = f + 0.3 * rng.normal(size=n)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * f))).astype(float)
    w = None
    if weighted:
        w = 1000.0 * (0.5 + rng.random(n))
        w[rng.random(n) < 0.25] = 0.0
    return x, y, w


SCORE_SETTINGS = {
    "defaults": {},
    "lambda 0, no child weight": dict(lambda_reg=0.0, min_child_weight=0.0),
    "three trees a round": dict(n_trees_per_round=3),
}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
@pytest.mark.parametrize("setting", SCORE_SETTINGS)
@pytest.mark.parametrize("task", ["regression", "binary", "rank"])
def test_prediction_routes_training_rows_by_score_as_training_did(tmp_path, task, setting, weighted):
    """A score split is chosen on the running score of the training rows; prediction must send
    each training row where training did, or the leaf values (Newton steps of the rows training
    sent there) land on other rows. Each tree's output on the training rows is read from
    predict_truncated and matched to its leaf; every leaf must get as many rows as training
    counted in it."""
    x, y, w = _scored_problem(task, weighted)
    lr = 0.3
    m = QuorvelModel(task=task, max_depth=3, learning_rate=lr, self_score_splits=True, seed=1,
                     **SCORE_SETTINGS[setting])
    m.fit(x, y, 8, sample_weight=w)
    m.save_model(str(tmp_path / "m.json"))
    trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    weights = m.tree_weights()
    before = np.asarray(m.predict_truncated(x, 0))
    score_trees = 0
    for t, tree in enumerate(trees):
        after = np.asarray(m.predict_truncated(x, t + 1))
        leaves = [i for i, f in enumerate(tree["split_features"]) if f == LEAF]
        values = np.array([tree["values"][i] for i in leaves]) * lr * weights[t]
        # Distinct leaf values, so that each output names its leaf.
        assert len(np.unique(values)) == len(values)
        reached = np.argmin(np.abs((after - before)[:, None] - values[None, :]), axis=1)
        counted = [tree["node_count"][i] for i in leaves]
        assert np.bincount(reached, minlength=len(leaves)).tolist() == counted, t
        score_trees += 0xFFFFFFFE in tree["split_features"]
        before = after
    assert score_trees >= 3
