"""The leaf options of training: honest re-estimation, robust refits, Stein and hierarchical shrinkage."""
import json
import pathlib
import tempfile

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
    dict(stein_leaves=True, stein_levels=False),
    dict(stein_leaves=True, stein_levels=True),
]


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(k if v is not False else f"{k}=False"
                                                                     for k, v in o.items()))
def test_each_option_trains_and_changes_the_leaves(task, options):
    # Stein is on by default: its own reference is the unshrunk Newton leaves.
    _, plain = _fit(task, **(dict(stein_leaves=False) if "stein_leaves" in options else {}))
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
    # The reference is the unshrunk Newton step.
    for name, extra in (("plain", dict(stein_leaves=False)), ("robust", options)):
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


@pytest.mark.parametrize("options", [dict(), dict(complement_debias_mode=1), dict(adaptive_leaf_experts=True)],
                         ids=["plain", "debias", "leaf models"])
@pytest.mark.parametrize("task", ["binary", "poisson"])
def test_honest_leaves_stay_within_the_newton_step_of_all_their_rows(task, options):
    """An honest leaf takes its value from its held-out rows, but moves every row it reaches: at
    lambda_reg 0 a leaf of one held-out row of little hessian (a probability near 0 or 1) asked
    for a step of thousands. Each leaf's step (the hessian-weighted mean of its rows' moves, its
    value when it has no leaf model) lies between 0 and the Newton step of all its rows; a leaf
    with a leaf model moves its rows no further than the Newton step along its own moves."""
    x, y, w = _noisy(task, weighted=True, n=600)
    m = QuorvelModel(task=task, max_depth=6, learning_rate=1.0, seed=2, lambda_reg=0.0, min_child_weight=0.0,
                     honest=True, honest_fraction=0.3, **options)
    m.fit(x, y, 1, sample_weight=w)
    leaf = np.asarray(m.leaf_indices(x), dtype=np.int64).reshape(len(y), -1)[:, 0]
    start, after = np.asarray(m.predict_truncated(x, 0)), np.asarray(m.predict_truncated(x, 1))
    if task == "binary":
        p = 1.0 / (1.0 + np.exp(-start))
        g, h, move = w * (p - y), w * p * (1.0 - p), after - start
    else:
        g, h, move = w * (start - y), w * start, np.log(after) - np.log(start)
    n_nodes = leaf.max() + 1
    big_g, big_h = np.bincount(leaf, g, n_nodes), np.bincount(leaf, h, n_nodes)
    moved = np.bincount(leaf, h * move, n_nodes)
    checked = 0
    for i in np.unique(leaf):
        if not big_h[i] > 0.0:
            continue
        if options.get("adaptive_leaf_experts"):
            along_g, along_h = np.bincount(leaf, g * move, n_nodes)[i], np.bincount(leaf, h * move * move, n_nodes)[i]
            if along_h > 0.0:
                assert -along_g / along_h >= 1.0 - 1e-9, (i, along_g, along_h)
                checked += 1
            continue
        t, step = -big_g[i] / big_h[i], moved[i] / big_h[i]
        slack = 1e-9 * (1.0 + abs(t))
        assert min(t, 0.0) - slack <= step <= max(t, 0.0) + slack, (i, step, t)
        checked += 1
    assert checked >= 10


@pytest.mark.parametrize(
    "options",
    [dict(goss_top_rate=0.2, goss_other_rate=0.3), dict(goss_top_rate=0.05, goss_other_rate=0.05),
     dict(subsample_rate=0.6, bagging_temperature=1.0), dict(subsample_rate=0.6), dict(use_bootstrap=True)],
    ids=["goss", "goss small", "bagging", "subsample", "bootstrap"],
)
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
@pytest.mark.parametrize("task", ["binary", "poisson"])
def test_sampled_leaves_stay_within_the_newton_step_of_all_their_rows(task, weighted, options):
    """A tree fitted on a row sample moves every row it reaches. Gradient-based sampling and
    bootstrap weights weigh the sampled rows' gradients in place, and the bound read those weighted
    vectors: 626 of 1,170 "binary" leaves of gradient-based samples lay outside the step of their
    rows, some 485 times beyond it. At lambda_reg 0 the training scores are the model's, so every
    leaf of every tree lies between 0 and the Newton step of all the rows it reaches, at the
    scores of the trees before it."""
    x, y, w = _noisy(task, weighted, n=800)
    m = QuorvelModel(task=task, max_depth=5, learning_rate=0.5, seed=4, lambda_reg=0.0, min_child_weight=0.0,
                     **options)
    rounds = 6
    m.fit(x, y, rounds, sample_weight=w)
    wt = np.ones(len(y)) if w is None else w
    with tempfile.TemporaryDirectory() as d:
        trees = _trees(m, pathlib.Path(d))
    leaves = np.asarray(m.leaf_indices(x), dtype=np.int64).reshape(len(y), -1)
    checked = 0
    for t in range(rounds):
        s = np.asarray(m.predict_truncated(x, t))
        if task == "binary":
            p = 1.0 / (1.0 + np.exp(-s))
            g, h = wt * (p - y), wt * p * (1.0 - p)
        else:
            g, h = wt * (s - y), wt * s
        n_nodes = len(trees[t]["values"])
        big_g, big_h = np.bincount(leaves[:, t], g, n_nodes), np.bincount(leaves[:, t], h, n_nodes)
        for i in np.unique(leaves[:, t]):
            if not big_h[i] > 0.0:
                continue
            step, value = -big_g[i] / big_h[i], trees[t]["values"][i]
            slack = 1e-9 * (1.0 + abs(step))
            assert min(step, 0.0) - slack <= value <= max(step, 0.0) + slack, (t, i, value, step)
            checked += 1
    assert checked >= 40


@pytest.mark.parametrize("options", [dict(honest_fraction=0.3), dict(honest_arbitration=True)],
                         ids=["fraction", "arbitration"])
def test_fold_ordered_honest_leaves_are_steps_on_the_training_scores(tmp_path, options):
    """Under fold ordering the trees split on the gradients at the rows' own-fold scores; an honest
    tree's leaves without held-out rows kept the grower's values from those, far from any step on
    the training scores (held-out loss 1.9 times plain). Each leaf of "regression" at lambda_reg 0
    is a mean residual at the training scores before it, of held-out or fit rows: within the
    range of its rows' residuals."""
    x, y = _data(n=400)
    m = QuorvelModel(max_depth=6, learning_rate=0.5, seed=2, lambda_reg=0.0, min_child_weight=0.0,
                     fold_ordered=3, honest=True, **options)
    m.fit(x, y, 8)
    trees = _trees(m, tmp_path)
    leaves = np.asarray(m.leaf_indices(x), dtype=np.int64).reshape(len(y), -1)
    for t, tree in enumerate(trees):
        residual = y - np.asarray(m.predict_truncated(x, t))
        for i in np.unique(leaves[:, t]):
            r = residual[leaves[:, t] == i]
            slack = 1e-9 * (1.0 + np.abs(r).max())
            assert r.min() - slack <= tree["values"][i] <= r.max() + slack, (t, i)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
def test_leaf_corrections_keep_within_the_step_from_the_scores_without_the_tree(weighted):
    """A correction re-fits a leaf at the scores that hold the tree but replaces the tree's value,
    so it enters from the scores without it. At learning rate 0.6 a "poisson" leaf of a few counts
    overshoots; its refit then points back past the start, and pass after pass the leaf swung
    from side to side, each swing wider (training loss 6e161 with weights). Kept between 0 and
    the leaf's Newton step from there, the fit stays sound."""
    from soundness import REGULARISATION, constant_loss, faults, fit, loss, make_data, make_weights
    data = make_data("poisson", 400, 400)
    w = make_weights(400, weighted)
    reg = REGULARISATION["lambda0_mcw0"]
    _, plain, _ = fit("poisson", dict(learning_rate=0.6), data, w, 20, reg)
    _, corrected, _ = fit("poisson", dict(learning_rate=0.6, leaf_correction=2), data, w, 20, reg)
    assert faults("poisson", corrected, data[1], w, plain) == []
    assert loss("poisson", corrected, data[1], w) < 0.5 * constant_loss("poisson", data[1], w)


def _poisson_with_outliers(seed, n=1500):
    """Counts around a smooth score, with 5 % of the training rows recorded ten times over plus 20;
    the held-out rows are clean."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 5))
    f = 0.5 * x[:, 0] - 0.4 * x[:, 1] + 0.3 * np.sin(2 * x[:, 2]) + 0.5
    y = rng.poisson(np.exp(f)).astype(float)
    train_y = y[:n].copy()
    outlier = rng.random(n) < 0.05
    train_y[outlier] = 10.0 * train_y[outlier] + 20.0
    return x[:n], train_y, x[n:], y[n:]


def _poisson_deviance(mu, y):
    """Mean Poisson loss above the loss of predicting every count exactly."""
    exact = np.where(y > 0, y - y * np.log(np.where(y > 0, y, 1.0)), 0.0)
    return np.mean(mu - y * np.log(mu) - exact)


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("options", [dict(leaf_median=True), dict(leaf_trim_pct=0.1), dict(leaf_mad_clip=3.0)],
                         ids=lambda o: ",".join(o))
def test_robust_leaves_resist_outlying_counts(options, seed):
    """Beyond squared error a robust leaf stays within a Newton step; bounded by the step of all
    its rows, one count recorded ten times over set that step alone, and the robust leaves fitted
    the outliers nearly as plain leaves do (held-out deviance 0.73-0.87 x plain here). On the
    clean held-out rows they beat plain leaves clearly."""
    x, y, ex, ey = _poisson_with_outliers(seed)
    deviance = {}
    for name, extra in (("plain", {}), ("robust", options)):
        m = QuorvelModel(task="poisson", max_depth=3, learning_rate=0.1, **extra)
        m.fit(x, y, 100)
        deviance[name] = _poisson_deviance(np.asarray(m.predict(ex)), ey)
    assert deviance["robust"] < 0.7 * deviance["plain"]


def _counts_with_gross_draws(seed, n=1500):
    """Counts averaging about 1.2, with 5 % of the training labels replaced by Poisson(40) draws;
    the held-out rows are clean."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 6))
    f = 0.5 * x[:, 0] - 0.4 * x[:, 1] + 0.4 * x[:, 2] * x[:, 3] + 0.3 * np.sin(2 * x[:, 4])
    y = rng.poisson(np.exp(f)).astype(float)
    train_y = y[:n].copy()
    gross = rng.random(n) < 0.05
    train_y[gross] = rng.poisson(40.0, gross.sum())
    return x[:n], train_y, x[n:], y[n:]


@pytest.mark.parametrize("options", [dict(leaf_median=True), dict(leaf_trim_pct=0.1), dict(leaf_mad_clip=3.0),
                                     dict(leaf_median_blend=0.5), dict(leaf_adaptive_blend_kappa=1.0)],
                         ids=lambda o: ",".join(o))
def test_robust_leaves_resist_gross_draws_among_small_counts(options):
    """Gross counts among small ones: the trees isolate them in leaves of their own and overshoot
    the rows beside them. Robust leaves that left out every count their score made implausible
    (below it too) never pulled an overshot row back, and leaves of gross counts alone chased
    them: held-out deviance 1.0-4.6 x plain here. Counts far above both the score and the start
    score left out, and a leaf of them alone not moved, the robust leaves beat plain ones on
    every seed: 0.67-0.87 x the plain fit's deviance, whose leaves step up no further than their
    own optimum (against plain leaves that overshot the gross counts' neighbours: 0.40-0.52)."""
    ratios = []
    for seed in range(4):
        x, y, ex, ey = _counts_with_gross_draws(seed)
        deviance = {}
        for name, extra in (("plain", {}), ("robust", options)):
            m = QuorvelModel(task="poisson", **extra)
            m.fit(x, y, 60)
            deviance[name] = _poisson_deviance(np.asarray(m.predict(ex)), ey)
        ratios.append(deviance["robust"] / deviance["plain"])
    assert max(ratios) < 0.9, ratios


def _noisy_classes(task, seed, n=1500):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2 * n, 8))
    s = 0.8 * x[:, 0] - 0.6 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.4 * np.sin(2 * x[:, 4])
    noisy = s + 1.5 * rng.normal(size=2 * n)
    y = (noisy > 0).astype(float) if task == "binary" else np.digitize(noisy, [-0.6, 0.6]).astype(float)
    return x[:n], y[:n], x[n:], y[n:]


def _class_loss(task, s, y):
    if task == "binary":
        return np.mean(np.logaddexp(0.0, s) - y * s)
    s = s.reshape(len(y), -1)
    top = s.max(axis=1, keepdims=True)
    lse = top[:, 0] + np.log(np.exp(s - top).sum(axis=1))
    return np.mean(lse - s[np.arange(len(y)), y.astype(int)])


@pytest.mark.parametrize("task", ["binary", "multiclass"])
def test_stein_leaves_gain_on_trees_fitted_on_a_sample(task):
    """A tree fitted on a row sample keeps each leaf within the Newton step of all its rows; Stein
    shrinkage taken before that bound had its pull toward the pooled value cut back leaf by leaf
    (held-out loss 0.97-0.98 x subsampling alone here, over three data seeds). Shrunk after it,
    toward a pooled value within the Newton step of every row, the leaves keep their gain on
    noisy labels. (A gain of 0.95 was once measured while the training scores took the unshrunk
    leave-one-out values of "binary" trees; with the scores taking the shrunk values the model
    stores, it is 0.97-0.99.)"""
    ratios = []
    for seed in (0, 1, 2):
        x, y, ex, ey = _noisy_classes(task, seed)
        losses = {}
        for stein in (False, True):
            # Single-level shrinkage, the one taken after the sample bound.
            m = QuorvelModel(task=task, subsample_rate=0.7, stein_leaves=stein, stein_levels=False)
            m.fit(x, y, 60)
            losses[stein] = _class_loss(task, np.asarray(m.predict(ex)), ey)
        ratios.append(losses[True] / losses[False])
    assert np.mean(ratios) < 0.99, ratios


@pytest.mark.parametrize("levels", [False, True], ids=["single level", "depth bands"])
@pytest.mark.parametrize("scale", [1e-7, 1e-6, 1e4])
def test_stein_shrinkage_does_not_depend_on_the_labels_unit(levels, scale):
    """The shrinkage weighs the leaves' spread against the gradients' noise, both in the labels'
    units: a "regression" fit of labels in another unit is the same fit in that unit. (Fixed floors
    on the noise and the spread once let exact leaves of small labels keep their whole step: at
    1e-6 the fit differed by 0.37 of the labels' spread.)"""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1000, 5))
    y = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * rng.normal(size=1000)
    fits = []
    for s in (1.0, scale):
        m = QuorvelModel(seed=3, stein_leaves=True, stein_levels=levels)
        m.fit(x, s * y, 40)
        fits.append(np.asarray(m.predict(x)) / s)
    np.testing.assert_allclose(fits[1], fits[0], rtol=0, atol=1e-9 * np.ptp(y))


def _sibling_leaves_out_of_order(model, tmp_path, constraints):
    model.save_model(str(tmp_path / "m.json"))
    trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
    leaf, out = 2 ** 32 - 1, 0
    for t in trees:
        f, v, left, right = t["split_features"], t["values"], t["left_children"], t["right_children"]
        for i, fi in enumerate(f):
            if fi < len(constraints) and constraints[fi] and not t["is_cat_split"][i] \
                    and f[left[i]] == leaf and f[right[i]] == leaf:
                out += (v[right[i]] - v[left[i]]) * constraints[fi] < 0
    return out


# The growers keep the two leaves of a split on a constrained feature in order; the Stein damping
# of each by its own factor crossed them (a default "regression" fit: 1 pair of 30 trees).
@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
@pytest.mark.parametrize("options", [{}, {"stein_levels": False}, {"n_trees_per_round": 3}], ids=str)
def test_shrunk_leaves_keep_monotone_constraints(tmp_path, task, options):
    rng = np.random.default_rng(0)
    x = rng.uniform(-2, 2, (600, 4))
    f = np.sin(2 * x[:, 0]) + x[:, 1] + 0.2 * rng.standard_normal(600)
    y = {"regression": f, "binary": (f > 0.3).astype(float), "poisson": rng.poisson(np.exp(0.5 * f)).astype(float)}[task]
    for sign in (1, -1):
        constraints = [sign, 0, 0, 0]
        m = QuorvelModel(task=task, seed=1, monotone_constraints=constraints, **options)
        m.fit(x if sign > 0 else -x, y, 30)
        assert _sibling_leaves_out_of_order(m, tmp_path, constraints) == 0
