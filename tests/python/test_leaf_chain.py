"""The leaf options of training: honest re-estimation, robust refits, Stein and hierarchical shrinkage."""
import json

import numpy as np
import pytest

from quorvel import QuorvelModel

LEAF = 4294967295


def _data(task="regression", n=400, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    s = np.sin(2 * x[:, 0]) + (x[:, 1] > 0.5) - 0.5
    s[::40] += 20.0  # a few outliers for the robust refits to resist
    if task == "binary":
        return x, (s + 0.3 * rng.normal(size=n) > 0).astype(float)
    return x, s + 0.1 * rng.normal(size=n)


def _trees(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


def _fit(task="regression", rounds=5, max_depth=3, **options):
    x, y = _data(task)
    m = QuorvelModel(task=task, max_depth=max_depth, **options)
    m.fit(x, y, rounds)
    return m, np.asarray(m.predict(x))


OPTIONS = [
    dict(honest=True),
    dict(honest=True, bagging_temperature=1.0),
    dict(honest=True, honest_fraction=0.0, subsample_rate=0.7),
    dict(leaf_trim_pct=0.2),
    dict(leaf_median=True),
    dict(leaf_median_blend=0.5),
    dict(leaf_mad_clip=2.0),
    dict(leaf_adaptive_blend_kappa=1.0),
    dict(hierarchical_shrinkage=5.0),
    dict(stein_leaves=True),
    dict(stein_leaves=True, stein_levels=True),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o))
def test_each_option_trains_and_changes_the_leaves(task, options):
    _, plain = _fit(task)
    model, got = _fit(task, **options)
    assert model.n_trees() == 5
    assert np.all(np.isfinite(got))
    assert not np.array_equal(got, plain)


def test_honest_leaves_come_from_the_held_out_rows(tmp_path):
    # 400 rows, 30% held out: every leaf's row count is its held-out rows, 120 in all, where the
    # grower had counted the 280 fit rows.
    model, _ = _fit(honest=True, honest_fraction=0.3, max_depth=2)
    for tree in _trees(model, tmp_path):
        leaves = [c for f, c in zip(tree["split_features"], tree["node_count"]) if f == LEAF]
        assert sum(leaves) == 120
        assert tree["node_count"][0] == 280  # internal nodes keep the grower's counts


def test_median_follows_the_bulk_where_newton_follows_the_mean():
    # One round from the label mean 10 on labels that are 0 but for 10% outliers at 100: the median
    # step takes the bulk's rows to about 0, the Newton step leaves them near the mean.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 2))
    y = np.zeros(300)
    y[::10] = 100.0
    bulk = y == 0
    preds = {}
    for median in (False, True):
        m = QuorvelModel(max_depth=1, learning_rate=1.0, leaf_median=median)
        m.fit(x, y, 1)
        preds[median] = np.asarray(m.predict(x))[bulk]
    assert np.all(np.abs(preds[True]) < 0.1)
    assert np.all(preds[False] > 5.0)


ROBUST = [dict(leaf_median=True), dict(leaf_median_blend=0.7), dict(leaf_mad_clip=1.5), dict(leaf_trim_pct=0.2),
          dict(leaf_adaptive_blend_kappa=1.0)]
SETTINGS = {"defaults": {}, "lambda 0": dict(lambda_reg=0.0),
            "lambda 0, no child weight": dict(lambda_reg=0.0, min_child_weight=0.0)}


def _noisy(task, weighted, n=1200, seed=5):
    """Labels drawn around a smooth score, so that most leaves hold both labels."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    f = 0.8 * x[:, 0] - 0.5 * x[:, 1]
    if task == "poisson":
        y = rng.poisson(np.exp(0.3 * f)).astype(float)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-f))).astype(float)
    w = None
    if weighted:
        w = 1000.0 * (0.5 + rng.random(n))
        w[rng.random(n) < 0.25] = 0.0
    return x, y, w


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("options", ROBUST, ids=lambda o: ",".join(o))
@pytest.mark.parametrize("task", ["binary", "poisson", "rank"])
def test_robust_leaves_of_other_losses_stay_within_the_newton_step(tmp_path, task, options, setting, weighted):
    """Beyond squared error the rows' steps -g/h are no residuals (1/p or -1/(1-p) for the
    log-loss): their median or trimmed mean would push a mixed leaf toward its majority however
    well it fits. Each robust leaf lies between 0 and the Newton step of the same leaf."""
    x, y, w = _noisy(task, weighted)
    common = dict(task=task, max_depth=2, learning_rate=1.0, seed=1, **SETTINGS[setting])
    trees = {}
    for name, extra in (("plain", {}), ("robust", options)):
        m = QuorvelModel(**common, **extra)
        m.fit(x, y, 1, sample_weight=w)
        trees[name] = _trees(m, tmp_path)[0]
    plain, robust = trees["plain"], trees["robust"]
    assert robust["split_features"] == plain["split_features"]
    leaves = 0
    for f, count, newton, value in zip(plain["split_features"], plain["node_count"], plain["values"],
                                       robust["values"]):
        if f != LEAF or count < 10:  # the ridge of smaller leaves grows with fewer rows
            continue
        leaves += 1
        # The grower's own values are a little shrunk toward 0 (by up to 0.2% here).
        slack = 0.01 * abs(newton) + 1e-9
        assert min(newton, 0.0) - slack <= value <= max(newton, 0.0) + slack
    assert leaves >= 2


@pytest.mark.parametrize("class_weights", [None, [1.0, 3.0, 0.5]], ids=["unweighted", "class weights"])
def test_shrunk_class_trees_update_the_scores_by_their_stored_leaves(tmp_path, class_weights):
    """Hierarchical shrinkage moves each leaf toward its parent, where a leave-one-out value (a
    Newton step of the leaf's other rows) would not follow it: the class scores training reads
    are the model's own. Every second-round class tree holds, as each leaf's hessian sum, that of
    its rows at the probabilities of the first round's trees."""
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 4))
    y = np.digitize(np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.4 * rng.normal(size=600), [-0.4, 0.6]).astype(float)
    m = QuorvelModel(task="multiclass", hierarchical_shrinkage=5.0, learning_rate=1.0, max_depth=3, seed=1,
                     **({"class_weights": class_weights} if class_weights else {}))
    m.fit(x, y, 2)
    trees = _trees(m, tmp_path)
    s = np.array(m.predict_truncated(x, 3)).reshape(len(x), 3)
    p = np.exp(s - s.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    w = np.asarray(class_weights or [1.0] * 3)[y.astype(int)]
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), -1)
    for t in (3, 4, 5):
        h = w * p[:, t % 3] * (1.0 - p[:, t % 3])
        for node in np.unique(leaves[:, t]):
            np.testing.assert_allclose(trees[t]["node_h_sum"][node], h[leaves[:, t] == node].sum(), rtol=1e-9)


def test_stein_is_not_for_honest_trees():
    _, honest = _fit(honest=True)
    _, both = _fit(honest=True, stein_leaves=True)
    assert np.array_equal(honest, both)


def test_leaf_var_shrink_trains_with_leaf_correction():
    _, corrected = _fit(leaf_correction=1)
    _, shrunk = _fit(leaf_correction=1, leaf_var_shrink=1.0)
    assert np.all(np.isfinite(shrunk))
    assert not np.array_equal(corrected, shrunk)
