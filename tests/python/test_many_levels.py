"""Category-set splits on columns of many levels: held-out fits no worse than the constant model,
and categories a node never saw go with its heavier child in every walk."""
import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

CAT = [True, False, False]


def _data(levels, task, n=3000, seed=5):
    """n training and n held-out rows; f = 0.5 * effect[level] + x1 + 0.3 * x2."""
    rng = np.random.default_rng(seed)
    code = rng.integers(0, levels, 2 * n)
    eff = rng.normal(size=levels)
    x1, x2 = rng.normal(size=2 * n), rng.normal(size=2 * n)
    f = 0.5 * eff[code] + x1 + 0.3 * x2
    if task == "regression":
        y = f + 0.3 * rng.normal(size=2 * n)
    elif task == "binary":
        y = (rng.random(2 * n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    else:
        y = np.digitize(2 * f + rng.logistic(size=2 * n), [-1.0, 1.0]).astype(float)
    x = np.column_stack([code.astype(float), x1, x2])
    return x[:n], y[:n], x[n:], y[n:]


def _loss(task, y, s):
    if task == "regression":
        return float(np.mean((s - y) ** 2))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, s) - y * s))
    s = s.reshape(len(y), -1)
    m = s.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(s - m).sum(axis=1)) + m[:, 0] - s[np.arange(len(y)), y.astype(int)]))


def _constant(task, ytr, yte):
    if task == "regression":
        return _loss(task, yte, np.full(len(yte), ytr.mean()))
    if task == "binary":
        return _loss(task, yte, np.full(len(yte), np.log(ytr.mean() / (1 - ytr.mean()))))
    p = np.log([np.mean(ytr == c) for c in range(3)])
    return _loss(task, yte, np.tile(p, len(yte)))


# (levels, task, options, fit_binned, the held-out loss at most this share of the constant's).
# Before the rule these fits overfit the column: held-out 1.3-6 times the constant's for binary.
CASES = [
    (200, "binary", {}, False, 0.9),
    (1000, "binary", {}, False, 0.9),
    (1000, "regression", {}, False, 0.35),
    (1000, "binary", {"grow_policy": "leafwise"}, False, 0.9),
    (1000, "binary", {"grow_policy": "oblivious"}, False, 0.9),
    (1000, "binary", {"grow_policy": "adaptive"}, False, 0.9),
    (1000, "binary", {}, True, 0.9),
    (1000, "multiclass", {"multi_output_tree": True}, False, 0.99),
    (1000, "binary", {"extra_trees": True}, False, 0.9),
    (1000, "regression", {"extra_trees": True}, False, 0.35),
    (1000, "multiclass", {"extra_trees": True}, False, 1.0),
]


@pytest.mark.parametrize("levels,task,options,binned,share", CASES)
def test_many_levels_fit_beats_the_constant_on_held_out_rows(levels, task, options, binned, share):
    xtr, ytr, xte, yte = _data(levels, task)
    m = QuorvelModel(task=task, cat_features=CAT, **options)
    if binned:
        m.fit_binned(QuorvelDataset(xtr, ytr, cat_features=CAT), 100)
    else:
        m.fit(xtr, ytr, 100)
    held_out = _loss(task, yte, np.asarray(m.predict(xte), dtype=float))
    assert held_out < share * _constant(task, ytr, yte)


def _skewed(n_light=60, n_heavy=600, seed=3):
    """Categories 0-9 (few rows) have a high label, 10-39 (most rows) a low one."""
    rng = np.random.default_rng(seed)
    code = np.concatenate([rng.integers(0, 10, n_light), rng.integers(10, 40, n_heavy)]).astype(float)
    y = np.where(code < 10, 5.0, 0.0) + 0.01 * rng.normal(size=code.size)
    x = np.column_stack([code, rng.normal(size=code.size)])
    return x, y


@pytest.mark.parametrize("policy", ["depthwise", "leafwise", "oblivious"])
def test_unseen_and_missing_categories_go_with_the_heavier_child(policy):
    x, y = _skewed()
    m = QuorvelModel(cat_features=[True, False], max_depth=1, grow_policy=policy, learning_rate=1.0)
    m.fit(x, y, 1)
    probe = np.array([[3.0, 0.0], [20.0, 0.0], [99.0, 0.0], [np.nan, 0.0]])
    p = np.asarray(m.predict(probe))
    leaves = np.asarray(m.leaf_indices(probe)).ravel()
    assert p[0] > 4.0 and p[1] < 1.0  # the split separates the two groups
    # A level never seen in training and a missing value (no missing rows in training) take the
    # heavier child, the low one: before, the tie sent them to the light, extreme child.
    assert p[2] == p[1] and p[3] == p[1]
    assert leaves[2] == leaves[1] and leaves[3] == leaves[1]


def test_a_category_absent_from_a_node_goes_with_its_heavier_child():
    # The root splits on x2 > 0; categories 0-9 appear only where x2 > 0, so the left node (x2 <= 0)
    # never sees them and must send them where most of its rows go.
    rng = np.random.default_rng(8)
    n = 2000
    x2 = rng.normal(size=n)
    code = np.where(x2 > 0, rng.integers(0, 40, n), rng.integers(10, 40, n)).astype(float)
    light = code >= 36
    y = 20.0 * (x2 > 0) - np.where(light, 3.0, 0.0) + 0.01 * rng.normal(size=n)
    x = np.column_stack([code, x2])
    m = QuorvelModel(cat_features=[True, False], max_depth=2, learning_rate=1.0, min_child_weight=1.0)
    m.fit(x, y, 1)
    probe = np.array([[5.0, -1.0], [30.0, -1.0], [38.0, -1.0]])
    p = np.asarray(m.predict(probe))
    assert p[2] < p[1] - 2.0  # the left node splits the light categories off
    assert p[0] == p[1]
    assert np.asarray(m.leaf_indices(probe)).ravel()[0] == np.asarray(m.leaf_indices(probe)).ravel()[1]


@pytest.mark.parametrize("task,options", [("binary", {}), ("regression", {"grow_policy": "leafwise"}),
                                          ("multiclass", {"multi_output_tree": True})])
def test_cat_smooth_of_ten_or_less_still_smooths_a_column_of_many_levels(task, options):
    """On a column of many levels the ordering is smoothed with 10 plus cat_smooth: a user's value at
    or below the rule's own 10 changes the model."""
    x, y, tx, _ = _data(100, task, n=6000)
    preds = {}
    for smooth in (0.0, 5.0, 10.0):
        m = QuorvelModel(task=task, cat_features=CAT, seed=1, cat_smooth=smooth, **options)
        m.fit(x, y, 20)
        preds[smooth] = np.asarray(m.predict(tx))
    assert not np.array_equal(preds[5.0], preds[0.0])
    assert not np.array_equal(preds[10.0], preds[5.0])


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("options", [{}, {"multi_output_tree": True}], ids=["class_trees", "multi_output"])
def test_category_pair_splits_beside_columns_of_many_levels_beat_the_constant(seed, options):
    """Category-pair splits bucket a column's categories by their order: thin categories of a column of
    many levels sit among the middle buckets, so a pair of such columns does not fit their noise (the
    "multiclass" fits once reached held-out loss 1.1-1.3 times the constant's, 1.6-2.6 times the fit
    without pairs)."""
    from purpose import make_data
    from soundness import constant_held_out_loss, loss
    d = make_data("cat_pairs_many", "multiclass", 3000, seed)
    held = {}
    for jit in (False, True):
        m = QuorvelModel(task="multiclass", cat_features=d["cats"], seed=3, jit_catpair_enabled=jit,
                         jit_catpair_min_node_rows=64, **options)
        m.fit(d["x"], d["y"], 60)
        held[jit] = loss("multiclass", np.asarray(m.predict(d["tx"])).reshape(len(d["tx"]), -1), d["ty"])
    assert held[True] < constant_held_out_loss("multiclass", d["y"], d["ty"])
    assert held[True] < 1.05 * held[False]


# An oblivious tree orders a level's categories by their totals over all the level's nodes, so a
# level keeps its ~7.5 rows a category at every depth; at the node searches' floor (10 of hessian)
# most of them took no part in any level of any tree: held-out 0.83 of the constant before.
def test_oblivious_levels_order_categories_of_few_rows():
    rng = np.random.default_rng(4)
    n, levels = 3000, 400
    code = rng.integers(0, levels, 2 * n)
    x1, x2 = rng.normal(size=2 * n), rng.normal(size=2 * n)
    y = rng.normal(size=levels)[code] + 0.3 * x1 + 0.3 * rng.normal(size=2 * n)
    x = np.column_stack([code.astype(float), x1, x2])
    m = QuorvelModel(cat_features=CAT, grow_policy="oblivious")
    m.fit(x[:n], y[:n], 100)
    held_out = _loss("regression", y[n:], np.asarray(m.predict(x[n:]), dtype=float))
    assert held_out < 0.4 * _constant("regression", y[:n], y[n:])


def _level_data(task, levels=200, n=3000, seed=11):
    """n training and n held-out rows whose signal is mostly a level's effect (~15 rows a level),
    beside two numeric columns of little signal; a "binary" logit or three "multiclass" logits."""
    rng = np.random.default_rng(seed)
    code = rng.integers(0, levels, 2 * n)
    eff, eff2 = rng.normal(size=levels), rng.normal(size=levels)
    x1, x2 = rng.normal(size=2 * n), rng.normal(size=2 * n)
    f = 1.5 * eff[code] + 0.3 * x1
    if task == "binary":
        y = (rng.random(2 * n) < 1 / (1 + np.exp(-f))).astype(float)
    else:
        logits = np.column_stack([np.zeros(2 * n), f, 1.5 * eff2[code]])
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        y = (rng.random(2 * n)[:, None] > np.cumsum(p, axis=1)).sum(axis=1).astype(float)
    x = np.column_stack([code.astype(float), x1, x2])
    return x[:n], y[:n], x[n:], y[n:]


# A level of ~15 rows holds 15 of hessian under squared error but only ~3 under log-loss; the
# categories take part by their rows, so log-loss fits use the column as squared-error ones do.
# Before, no level reached the floor, the column was never split, and the fit on the numeric
# columns alone was worse than the constant: held-out 1.10 ("binary") and 1.15 ("multiclass") of it.
@pytest.mark.parametrize("task", ["binary", "multiclass"])
def test_levels_of_few_rows_take_part_under_every_task(task):
    xtr, ytr, xte, yte = _level_data(task)
    m = QuorvelModel(task=task, cat_features=CAT)
    m.fit(xtr, ytr, 60)
    held_out = _loss(task, yte, np.asarray(m.predict(xte), dtype=float))
    assert held_out < 0.98 * _constant(task, ytr, yte)
