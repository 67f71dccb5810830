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


# Every split kind that split_pessimism charges, on a problem with two categorical columns, and
# the other options whose constants are stated for unit label noise.
NOISE_UNIT_OPTIONS = {
    "thresholds": dict(),
    "category sets": dict(cat_features=[False, False, False, True, True]),
    "intervals": dict(interval_splits=True),
    "random": dict(extra_trees=True),
    "oblique": dict(sparse_oblique_splits=True),
    "category pairs": dict(cat_features=[False, False, False, True, True], jit_catpair_enabled=True,
                           jit_catpair_min_node_rows=100),
    "oblivious": dict(grow_policy="oblivious"),
    "leafwise": dict(grow_policy="leafwise"),
}
# cat_audit_strength's charge on categorical splits is the same shrink, alone.
AUDIT = dict(split_pessimism=0.0, cat_audit_strength=1.0, cat_features=[False, False, False, True, True])
NOISE_UNIT_OPTIONS.update({
    "audit, category sets": AUDIT,
    "audit, oblivious": dict(AUDIT, grow_policy="oblivious"),
    "audit, category pairs": dict(AUDIT, jit_catpair_enabled=True, jit_catpair_min_node_rows=100),
    # The contrast bar of split_contrast_penalty and the "adaptive" policy's penalty.
    "contrast": dict(split_pessimism=0.0, split_contrast_penalty=0.5),
    "contrast, oblivious": dict(split_pessimism=0.0, split_contrast_penalty=0.5, grow_policy="oblivious"),
    "adaptive": dict(split_pessimism=0.0, grow_policy="adaptive"),
    # Constants stated for labels of unit variance in the split ranking and the leaf chain.
    "lookahead": dict(split_pessimism=0.0, lookahead_alpha=0.5),
    "leaf_eb": dict(split_pessimism=0.0, leaf_eb=True, leaf_eb_min_trees=3),
    "hierarchical shrinkage": dict(split_pessimism=0.0, hierarchical_shrinkage=5.0),
})


@pytest.mark.parametrize("binned_fit", [False, True])
@pytest.mark.parametrize("scale", [1e-3, 1e3])
@pytest.mark.parametrize("kind", list(NOISE_UNIT_OPTIONS))
def test_noise_unit_options_fit_scaled_labels_to_scaled_predictions(kind, scale, binned_fit):
    """split_pessimism, cat_audit_strength, split_contrast_penalty, the "adaptive" policy,
    lookahead_alpha, leaf_eb and hierarchical_shrinkage take their constants in units of the labels'
    noise: a "regression" fit on scale * y grows the same trees and predicts scale times the fit on
    y, whatever the labels' units."""
    x, y = _problem(3)
    x[:, 4] = np.where(np.isnan(x[:, 4]), np.nan, np.floor(np.abs(x[:, 4])))
    y = y + 0.6 * (np.nan_to_num(x[:, 4]) > 1)
    fits = []
    options = NOISE_UNIT_OPTIONS[kind]
    for labels in (y, scale * y):
        m = QuorvelModel(**{"max_depth": 4, "learning_rate": 0.3, "seed": 5, "split_pessimism": 1.0, **options})
        if binned_fit:
            m.fit_binned(QuorvelDataset(x, labels, cat_features=options.get("cat_features", [False] * 5)), N_TREES)
        else:
            m.fit(x, labels, N_TREES)
        fits.append(m)
    base, scaled = fits
    assert sum(base.feature_split_counts()) > N_TREES  # the charge leaves splits to compare
    assert scaled.feature_split_counts() == base.feature_split_counts()
    np.testing.assert_allclose(scaled.predict(x), scale * np.asarray(base.predict(x)), rtol=1e-9, atol=1e-9 * scale)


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


# Split criteria: "rank", "sign" and "auc" choose a depthwise tree's splits on other vectors than
# the gradients; everything the tree keeps must still be a step on the task's own loss.

def _criterion_problem(task, n=800, seed=11):
    """Five numeric columns and a 12-level categorical one (column 5) that carries much of the
    signal; labels for the task."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 6))
    level = rng.integers(0, 12, n)
    x[:, 5] = level
    f = np.sin(x[:, 0]) + 0.5 * x[:, 1] + 1.5 * np.sin(1.7 * level) + 0.3 * x[:, 2] * x[:, 3]
    if task == "regression":
        y = f + 0.3 * rng.standard_normal(n)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * f))).astype(float)
    return x, y


def _heavy_weights(n, seed=12):
    """Weights x1,000 of which about a quarter are 0."""
    w = np.full(n, 1000.0)
    w[np.random.default_rng(seed).random(n) < 0.25] = 0.0
    return w


def _scores(task, m, x):
    p = np.array(m.predict(x))
    return np.log(p) if task == "poisson" else p


def _task_loss(task, s, y, w):
    """The task's own weighted training loss ("rank": pairwise logistic over all pairs of
    different labels, each weighed by w_i * w_j)."""
    if task == "regression":
        return float(np.sum(w * (y - s) ** 2) / w.sum())
    if task == "binary":
        return float(np.sum(w * (np.logaddexp(0.0, s) - y * s)) / w.sum())
    if task == "poisson":
        return float(np.sum(w * (np.exp(s) - y * s)) / w.sum())
    pos = y > 0.5
    ww = w[pos][:, None] * w[~pos][None, :]
    return float(np.sum(ww * np.logaddexp(0.0, s[~pos][None, :] - s[pos][:, None])) / ww.sum())


def _constant_loss(task, y, w):
    mean = np.sum(w * y) / w.sum()
    if task == "regression":
        c = mean
    elif task == "binary":
        c = np.log(mean / (1.0 - mean))
    elif task == "poisson":
        c = np.log(mean)
    else:
        return float(np.log(2.0))
    return _task_loss(task, np.full(len(y), c), y, w)


SETTINGS = {"defaults": {}, "lambda 0": dict(lambda_reg=0.0), "lambda 0, no child weight": dict(lambda_reg=0.0, min_child_weight=0.0)}


# At lambda 0 without a child weight an empty cell scores 0 / 0 and no table is ever kept.
CELL_SETTINGS = {"defaults": {}, "lambda 0": dict(lambda_reg=0.0), "no child weight": dict(min_child_weight=0.0)}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000, a quarter 0"])
@pytest.mark.parametrize("setting", list(CELL_SETTINGS))
@pytest.mark.parametrize("criterion", ["rank", "sign"])
def test_lookup_cells_under_a_split_criterion_are_newton_steps_on_the_loss(tmp_path, criterion, setting, weighted):
    """A regression tree grown on a criterion's vectors: each leaf's lookup cells are the cells'
    Newton steps on the residuals, -G_c / (H_c + lambda), pulled toward the leaf's own step with
    weight cat_lookup_smooth (cells below min_child_weight take the leaf's step), as the leaf
    values are; a row of weight 0 adds nothing."""
    x, y = _criterion_problem("regression")
    w = _heavy_weights(len(y)) if weighted else np.ones(len(y))
    settings = CELL_SETTINGS[setting]
    m = QuorvelModel(task="regression", split_criterion=criterion, cat_lookup_smooth=3.0, learning_rate=1.0, max_depth=3,
                     cat_features=[False] * 5 + [True], seed=3, **settings)
    m.fit(x, y, 1, **(dict(sample_weight=w) if weighted else {}))
    lam, mcw, s = settings.get("lambda_reg", 1.0), settings.get("min_child_weight", 1.0), 3.0
    m.save_model(str(tmp_path / "m.json"))
    doc = json.loads((tmp_path / "m.json").read_text())["model"]
    lookups = doc["trees"][0]["cat_lookups"]
    base = doc["base_score"]
    leaf = np.array(m.leaf_indices(x)).ravel()
    p = np.array(m.predict(x))
    u = w / w[w > 0].mean()  # training reads the weights in units of their mean positive weight
    g, h = u * (base - y), u
    tables = [node for node in np.unique(leaf) if lookups[node] is not None]
    assert tables
    for node in tables:
        rows = leaf == node
        G, H, n = g[rows].sum(), h[rows].sum(), rows.sum()
        own = -G / (H + lam + lam / np.sqrt(n)) if H > 0 else 0.0
        for c in np.unique(x[rows, 5]):
            cell = rows & (x[:, 5] == c)
            gc, hc = g[cell].sum(), h[cell].sum()
            want = (s * own - hc * gc / (hc + lam)) / (hc + s) if hc >= mcw and hc + lam > 0 else own
            np.testing.assert_allclose(p[cell], base + want, rtol=1e-9, atol=1e-9 * max(1.0, abs(want)))


CRITERION_TASKS = [("rank", "regression"), ("rank", "binary"), ("rank", "poisson"), ("rank", "rank"),
                   ("sign", "regression"), ("sign", "binary"), ("sign", "poisson"), ("sign", "rank"),
                   ("auc", "binary")]
CRITERION_EXTRAS = {"alone": {}, "lookups": dict(cat_lookup_smooth=3.0),
                    "3 trees a round": dict(n_trees_per_round=3, cat_lookup_smooth=3.0),
                    "hierarchical shrinkage": dict(hierarchical_shrinkage=5.0)}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000, a quarter 0"])
@pytest.mark.parametrize("setting", list(SETTINGS))
@pytest.mark.parametrize("extra", list(CRITERION_EXTRAS))
@pytest.mark.parametrize("criterion,task", CRITERION_TASKS)
def test_split_criteria_train_sound_models(criterion, task, extra, setting, weighted):
    """Under every criterion a fit ends below the best constant model's training loss, with finite
    scores within 10 times those of the same fit under "newton"."""
    x, y = _criterion_problem(task, n=500)
    w = _heavy_weights(len(y)) if weighted else np.ones(len(y))
    fit_kw = dict(sample_weight=w) if weighted else {}
    common = dict(task=task, cat_features=[False] * 5 + [True], seed=7, **CRITERION_EXTRAS[extra], **SETTINGS[setting])
    plain = QuorvelModel(**common)
    plain.fit(x, y, 40, **fit_kw)
    m = QuorvelModel(split_criterion=criterion, **common)
    m.fit(x, y, 40, **fit_kw)
    s = _scores(task, m, x)
    assert np.all(np.isfinite(s))
    assert _task_loss(task, s, y, w) < _constant_loss(task, y, w)
    assert np.abs(s).max() <= 10.0 * np.abs(_scores(task, plain, x)).max()


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000, a quarter 0"])
@pytest.mark.parametrize("lam", [1.0, 0.0])
@pytest.mark.parametrize("criterion", ["rank", "sign", "auc"])
def test_binary_leaves_under_a_split_criterion_are_damped_newton_steps(criterion, lam, weighted):
    """"binary" leaves of a criterion's tree: sign(-G) ln(1 + |G| / (H + max(10 / n, 1) lambda)) from
    the log-loss sums of their rows, never past the Newton step; a leaf whose rows all weigh 0
    takes no step. The default fit's Stein shrinkage keeps each leaf between 0 and that step."""
    x, y = _criterion_problem("binary")
    w = _heavy_weights(len(y)) if weighted else np.ones(len(y))
    fit_kw = dict(sample_weight=w) if weighted else {}
    common = dict(task="binary", split_criterion=criterion, learning_rate=1.0, max_depth=4, lambda_reg=lam,
                  cat_features=[False] * 5 + [True], seed=3)
    # The hand-computed value is the unshrunk step.
    m = QuorvelModel(stein_leaves=False, **common)
    m.fit(x, y, 1, **fit_kw)
    shrunk = QuorvelModel(**common)
    shrunk.fit(x, y, 1, **fit_kw)
    base = float(np.array(m.predict_truncated(x, 0))[0])
    q = 1.0 / (1.0 + np.exp(-base))
    u = w / w[w > 0].mean()  # training reads the weights in units of their mean positive weight
    g, h = u * (q - y), u * q * (1.0 - q)
    leaf = np.array(m.leaf_indices(x)).ravel()
    step = np.array(m.predict(x)) - base
    for node in np.unique(leaf):
        rows = leaf == node
        G, H, n = g[rows].sum(), h[rows].sum(), rows.sum()
        want = 0.0 if H == 0 else -np.sign(G) * np.log1p(abs(G) / (H + max(10.0 / n, 1.0) * lam))
        np.testing.assert_allclose(step[rows], want, rtol=1e-9, atol=1e-12)
        if H > 0:
            assert abs(want) <= abs(G) / (H + max(10.0 / n, 1.0) * lam)
    # Shrinkage changes no split: the default fit's leaves damp these steps toward 0.
    np.testing.assert_array_equal(np.array(shrunk.leaf_indices(x)).ravel(), leaf)
    damped = np.array(shrunk.predict(x)) - np.array(shrunk.predict_truncated(x, 0))
    assert np.all(damped * step >= 0.0)
    assert np.all(np.abs(damped) <= np.abs(step) * (1.0 + 1e-12))
    assert np.any(np.abs(damped) < np.abs(step) - 1e-9)  # the shrinkage acts


def _subtree_leaves(tree, node):
    """The leaves under a node of a saved tree."""
    if tree["split_features"][node] == 4294967295:
        return [node]
    return _subtree_leaves(tree, tree["left_children"][node]) + _subtree_leaves(tree, tree["right_children"][node])


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000, a quarter 0"])
@pytest.mark.parametrize("lam", [1.0, 0.0])
@pytest.mark.parametrize("criterion,task", [("rank", "regression"), ("sign", "regression"), ("rank", "binary"),
                                            ("auc", "binary"), ("rank", "poisson"), ("sign", "poisson")])
def test_inner_nodes_under_a_split_criterion_are_steps_on_the_loss(tmp_path, criterion, task, lam, weighted):
    """Shrinkage toward a parent and pruned prediction read a tree's inner nodes: under a
    criterion each holds the step of all its rows on the task's own loss, in the form its leaves
    take (the Newton step for "regression", the damped one for the log-losses), and their hessian
    sum and row count."""
    x, y = _criterion_problem(task)
    w = _heavy_weights(len(y)) if weighted else np.ones(len(y))
    m = QuorvelModel(task=task, split_criterion=criterion, learning_rate=1.0, max_depth=4, lambda_reg=lam,
                     cat_features=[False] * 5 + [True], seed=3)
    m.fit(x, y, 1, **(dict(sample_weight=w) if weighted else {}))
    m.save_model(str(tmp_path / "m.json"))
    tree = json.loads((tmp_path / "m.json").read_text())["model"]["trees"][0]
    base = float(np.array(m.predict_truncated(x[:1], 0))[0])
    if task == "poisson":
        base = np.log(base)
    u = w / w[w > 0].mean()  # training reads the weights in units of their mean positive weight
    if task == "regression":
        g, h = u * (base - y), u
    elif task == "binary":
        q = 1.0 / (1.0 + np.exp(-base))
        g, h = u * (q - y), u * q * (1.0 - q)
    else:
        g, h = u * (np.exp(base) - y), u * np.exp(base)
    leaf = np.array(m.leaf_indices(x)).ravel()
    inner = [i for i, f in enumerate(tree["split_features"]) if f != 4294967295]
    assert len(inner) >= 3
    for node in inner:
        rows = np.isin(leaf, _subtree_leaves(tree, node))
        G, H, n = g[rows].sum(), h[rows].sum(), rows.sum()
        den = H + max(10.0 / n, 1.0) * lam
        want = -G / den if task == "regression" else -np.sign(G) * np.log1p(abs(G) / den)
        np.testing.assert_allclose(tree["values"][node], want, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(tree["node_h_sum"][node], H, rtol=1e-9)
        assert tree["node_count"][node] == n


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
    score_trees = 0
    # Leaf values need not differ (the Stein damping sends several leaves to 0), so each tree's
    # leaves are first moved to distinct marks. Last tree first: a tree's marks change the running
    # score only of the trees after it, which are already checked.
    for t in reversed(range(len(trees))):
        tree = trees[t]
        leaves = [i for i, f in enumerate(tree["split_features"]) if f == LEAF]
        marks = np.arange(1.0, len(leaves) + 1.0)
        m.add_leaf_corrections([t] * len(leaves), leaves, (marks - np.array([tree["values"][i] for i in leaves])).tolist())
        assert weights[t] > 0.0
        out = (np.asarray(m.predict_truncated(x, t + 1)) - np.asarray(m.predict_truncated(x, t))) / (lr * weights[t])
        reached = np.rint(out).astype(int) - 1
        np.testing.assert_allclose(out, reached + 1, atol=1e-6)
        counted = [tree["node_count"][i] for i in leaves]
        assert np.bincount(reached, minlength=len(leaves)).tolist() == counted, t
        score_trees += 0xFFFFFFFE in tree["split_features"]
    assert score_trees >= 3
