"""Default "poisson" fits on counts whose rates are skewed, heavy-tailed or a product of columns:
no leaf steps up past its own optimum, so no held-out prediction runs away from every count the
fit saw, and no fit is refused for scores that overflowed."""
import numpy as np
import pytest

from quorvel import QuorvelModel


def _rows(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "lognormal":
        x = np.column_stack([rng.lognormal(0.0, 1.5, n), rng.normal(size=(n, 3))])
        log_rate = -1.0 + 1.2 * np.log1p(x[:, 0]) + 0.3 * x[:, 1]
    elif kind == "product":
        x = rng.normal(size=(n, 4))
        log_rate = 0.8 * x[:, 0] * x[:, 1]
    else:  # a Student-t(3) column
        x = np.column_stack([rng.standard_t(3, size=n), rng.normal(size=(n, 3))])
        log_rate = 0.5 * x[:, 0] + 0.3 * x[:, 1]
    rate = np.exp(log_rate)
    return x, rng.poisson(rate).astype(float), rate


@pytest.mark.parametrize("kind,rows,seed", [("product", 3000, 0), ("t3", 1000, 2), ("lognormal", 3000, 0)])
def test_held_out_predictions_stay_near_the_counts(kind, rows, seed):
    x, y, rate = _rows(kind, rows + 4000, seed)
    m = QuorvelModel(task="poisson")
    m.fit(x[:rows], y[:rows], 100)
    held = rate[rows:] <= 10.0 * y[:rows].max()  # rows whose true rate the labels reach
    p = np.asarray(m.predict(x[rows:]))
    assert np.all(np.isfinite(p))
    assert p[held].max() <= 10.0 * y[:rows].max()


def test_wide_heavy_tailed_fit_is_not_refused():
    x, y, _ = _rows("t3", 5000, 0)
    x = np.column_stack([x, np.random.default_rng(9).normal(size=(5000, 4))])
    m = QuorvelModel(task="poisson")
    m.fit(x, y, 100)  # refused before: "the scores overflowed"
    assert np.all(np.isfinite(np.asarray(m.predict(x))))


@pytest.mark.parametrize("seed", [1, 2])
def test_rows_of_a_heavy_tail_are_predicted_near_their_own_rate(seed):
    """5,000 rows, a Student-t(3) column: its 20 largest values spread from about 7 to 15 or more,
    where the rate exp(x0 / 2) grows 50-fold and more. Held-out rows among them are predicted
    within a factor of 5 of their rate, not at the rate of rows near the tail's start (before:
    a rate of 636 at x0 = 12.4 predicted 18; 728 times off on seed 1)."""
    rng = np.random.default_rng(seed)
    n = 9000
    x = np.column_stack([rng.standard_t(3, n), rng.normal(size=(n, 7))])
    rate = np.exp(0.5 * x[:, 0] + 0.3 * x[:, 1])
    y = rng.poisson(rate).astype(float)
    m = QuorvelModel(task="poisson")
    m.fit(x[:5000], y[:5000], 100)
    tail = np.sort(x[:5000, 0])[-20:]
    held = 5000 + np.nonzero((x[5000:, 0] > tail[0]) & (x[5000:, 0] < tail[-1]))[0]
    assert len(held) >= 5
    factor = np.exp(np.abs(np.log(np.asarray(m.predict(x[held])) / rate[held])))
    assert factor.max() < 5.0, (x[held, 0], factor)


@pytest.mark.parametrize("weights", [None, "x1000", "zeros"])
@pytest.mark.parametrize("options", [{}, {"lambda_reg": 0.0}, {"min_child_weight": 0.0}, {"leaf_correction": 2}])
def test_one_round_steps_no_leaf_past_its_optimum(options, weights):
    # One depth-1 tree at learning rate 1 from a start score far below a few large counts: no
    # leaf's step passes log(sum w y / sum w mu) of the rows it holds.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 2))
    y = np.where(x[:, 0] > 1.5, 124.0, 0.0) + rng.poisson(0.1, 400)
    w = {None: None, "x1000": np.full(400, 1000.0), "zeros": np.where(np.arange(400) % 4 == 0, 0.0, 1.0)}[weights]
    m = QuorvelModel(task="poisson", learning_rate=1.0, max_depth=1, **options)
    m.fit(x, y, 1, sample_weight=w)
    p = np.asarray(m.predict(x))
    ww = np.ones(400) if w is None else w
    mu0 = np.sum(ww * y) / np.sum(ww)  # the start score's mean
    assert p.max() > 2.0 * mu0  # the large counts' leaf steps up
    for leaf in np.unique(p[p > mu0]):  # one prediction per leaf that stepped up
        rows = p == leaf
        assert leaf <= np.sum(ww[rows] * y[rows]) / np.sum(ww[rows]) * (1 + 1e-9)


@pytest.mark.parametrize("options", [{"n_leaf_splits": 1}, {"n_leaf_splits": 2}, {"n_leaf_splits": 2, "n_refine": 2}])
def test_passes_after_training_step_no_leaf_past_its_optimum(options):
    # The large counts sit in one corner of the grown up-leaf: the re-split child that holds them
    # steps from the leaf's value no further than up to their own mean.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 2))
    y = np.where((x[:, 0] > 1.0) & (x[:, 1] > 0.5), 124.0, 0.0) + rng.poisson(0.1, 400)
    m = QuorvelModel(task="poisson", learning_rate=1.0, max_depth=1, **options)
    m.fit(x, y, 1)
    p = np.asarray(m.predict(x))
    assert p.max() > 10.0 * y.mean()
    for leaf in np.unique(p[p > y.mean()]):
        assert leaf <= y[p == leaf].mean() * (1 + 1e-9)


_CAT = [False, False, True]


@pytest.mark.parametrize("unit,options", [
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "adaptive_cat_lookup_smooth": True}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "grow_policy": "oblivious"}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "adaptive_leaf_experts": True}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "grow_policy": "leafwise"}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "n_refine": 2}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "dart_rate": 0.5}),
    ("cell", {"cat_features": _CAT, "cat_lookup_smooth": 1.0, "goss_top_rate": 0.2, "goss_other_rate": 0.3}),
    ("leaf", {"adaptive_leaf_experts": True}),
])
def test_lookup_cells_and_leaf_models_step_no_further_than_their_rows_optimum(unit, options):
    # The large counts sit in one level of a column inside the grown up-leaf: a lookup cell steps
    # up no further than log(sum y / sum mu) of the rows that read it; a leaf with slopes holds
    # the mean of its rows' steps there, and no row's step passes the optimum of rows that all
    # pull up, log(1 + sum |y - mu| / sum mu), of the tree's most pulled leaf.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(600, 3))
    x[:, 2] = rng.integers(0, 6, 600)
    y = np.where((x[:, 0] > 1.0) & (x[:, 2] == 1), 124.0, 0.0) + rng.poisson(0.1, 600)
    y[x[:, 0] > 1.0] += 0.5 * x[x[:, 0] > 1.0, 1] ** 2  # some spread for the slopes to follow
    y = np.round(y)
    m = QuorvelModel(task="poisson", learning_rate=1.0, max_depth=1, **options)
    m.fit(x, y, 1)
    step = np.log(np.asarray(m.predict(x)) / np.asarray(m.predict_truncated(x, 0)))
    leaf = np.asarray(m.leaf_indices(x)).reshape(600)
    units = leaf * 8 + (x[:, 2].astype(int) if unit == "cell" else 0)
    up, one_way = 0, 0.0
    for u in np.unique(units):
        rows = units == u
        mu0 = np.asarray(m.predict_truncated(x[rows], 0))
        ceiling = np.log(y[rows].sum() / mu0.sum())
        one_way = max(one_way, np.log1p(np.abs(y[rows] - mu0).sum() / mu0.sum()))
        if step[rows].mean() > 1e-12:
            up += 1
            assert step[rows].mean() <= max(ceiling, 0.0) + 1e-9
    assert up >= 1
    if unit == "leaf":
        assert step.max() <= one_way + 1e-9


def _counts(seed, n=600):
    # Counts near 0.1 and, in two categorical columns, a few levels of large ones: level 3 of a
    # 20-level column (about 124 each, some 30 rows) and level 7 of a 200-level column (300 each,
    # about three rows). A start score near their mean sits far below both.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 2] = rng.integers(0, 20, n)
    x[:, 3] = rng.integers(0, 200, n)
    y = rng.poisson(0.1, n).astype(float)
    three = x[:, 2] == 3
    y[three] += rng.poisson(124.0, three.sum())
    y[x[:, 3] == 7] += 300.0
    return x, y


def _unit_excess(m, x, y, w, unit, members, frame):
    # The most any unit's up-step passes its rows' optimum log(sum w y / sum w mu), over every
    # tree. A unit is the rows of one leaf that take one value (a plain leaf, a lookup cell) or,
    # for leaves with slopes, all the leaf's rows by their mean step. Steps are taken from the
    # scores the tree's round started at (a round of several trees: each carries its share), or
    # for a pass after training from the predictions of the same fit without the pass.
    n = len(y)
    leaves = np.asarray(m.leaf_indices(x)).reshape(n, -1)
    worst = -np.inf
    for t in range(m.n_trees()):
        if frame is None:
            start = np.log(np.asarray(m.predict_truncated(x, t - t % members)))
            step = members * np.log(np.asarray(m.predict_truncated(x, t + 1)) / np.asarray(m.predict_truncated(x, t)))
        else:
            start = np.log(np.asarray(frame.predict(x)))
            step = np.log(np.asarray(m.predict(x))) - start
        mu = w * np.exp(start)
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            units = [rows] if unit == "slopes" else [
                rows & (np.abs(step - s) <= 1e-9 * max(1.0, abs(s))) for s in np.unique(step[rows])]
            for u in units:
                if not mu[u].sum() > 0.0:
                    continue  # rows of weight 0 only: no curvature, nothing to hold
                s = np.sum(mu[u] * step[u]) / mu[u].sum()
                wy = np.sum(w[u] * y[u])
                optimum = np.log(wy / mu[u].sum()) if wy > 0.0 else -np.inf
                if s > 1e-12:
                    worst = max(worst, s - max(optimum, 0.0))
    return worst


_C4 = [False, False, True, True]
_LOOKUPS = {"cat_features": _C4, "cat_lookup_smooth": 1.0}
_BARE = {"lambda_reg": 0.0, "min_child_weight": 0.0}
_PASSES = ("n_refine", "n_leaf_splits")


@pytest.mark.parametrize("options,rounds,unit,weights", [
    # A tree that is one lookup at the root (before: cells of two rows, labels 0 and 126, at 7.8).
    pytest.param(_LOOKUPS, 1, "cells", None, id="root-lookup"),
    pytest.param({**_LOOKUPS, **_BARE}, 1, "cells", "zeros", id="lookup-bare-zeros"),
    pytest.param(_LOOKUPS, 1, "cells", "x1000", id="lookup-x1000"),
    pytest.param({**_LOOKUPS, "grow_policy": "leafwise"}, 1, "cells", None, id="leafwise"),
    pytest.param({**_LOOKUPS, "grow_policy": "oblivious"}, 1, "cells", None, id="oblivious"),
    pytest.param({**_LOOKUPS, "grow_policy": "adaptive"}, 1, "cells", None, id="adaptive"),
    pytest.param({**_LOOKUPS, "grow_policy": "trunk1_balanced"}, 1, "cells", None, id="trunk1_balanced"),
    pytest.param({**_LOOKUPS, "honest": True}, 1, "cells", None, id="lookup-honest"),
    pytest.param({**_LOOKUPS, "n_trees_per_round": 3}, 1, "cells", None, id="trees-per-round"),
    pytest.param({**_LOOKUPS, "dart_rate": 0.5, "leaf_sibling_smooth": 1.0, "hierarchical_shrinkage": 1.0}, 1, "cells", None, id="dart-sibling-hier"),
    # Honest leaves, re-estimated on the rows their splits never saw (before: +28.6 on 8 rows).
    pytest.param({"cat_features": _C4, "honest": True}, 4, "cells", None, id="honest"),
    pytest.param({"cat_features": _C4, "honest": True, **_BARE}, 4, "cells", "x1000", id="honest-bare-x1000"),
    pytest.param({"cat_features": _C4, "subsample_rate": 0.5, "stein_leaves": True}, 1, "cells", None, id="subsample-stein"),
    pytest.param({"cat_features": _C4, "goss_top_rate": 0.2, "goss_other_rate": 0.3}, 1, "cells", None, id="goss"),
    pytest.param({"cat_features": _C4, "use_bootstrap": True}, 1, "cells", None, id="bootstrap"),
    pytest.param({"cat_features": _C4, "bagging_temperature": 1.0}, 1, "cells", None, id="bagging"),
    pytest.param({"cat_features": _C4, "leaf_correction": 2}, 1, "cells", None, id="leaf-correction"),
    # Leaf models (before: a row labelled 0 stepped 7.5).
    pytest.param({"cat_features": _C4, "adaptive_leaf_experts": True}, 1, "slopes", None, id="experts"),
    pytest.param({"cat_features": _C4, "adaptive_leaf_experts": True, **_BARE}, 1, "slopes", "zeros", id="experts-bare-zeros"),
    pytest.param({**_LOOKUPS, "adaptive_leaf_experts": True, "adaptive_cat_lookup_smooth": True}, 1, "slopes", None, id="experts-lookups"),
    pytest.param({"cat_features": _C4, "adaptive_leaf_experts": True, "leaf_correction": 2}, 1, "slopes", None, id="experts-correction"),
    # Passes after training.
    pytest.param({"cat_features": _C4, "n_refine": 2}, 1, "cells", None, id="n-refine"),
    pytest.param({"cat_features": _C4, "n_leaf_splits": 1}, 1, "cells", None, id="n-leaf-splits"),
    pytest.param({**_LOOKUPS, "n_refine": 2}, 1, "cells", None, id="lookup-refine"),
    pytest.param({"cat_features": _C4, "leaf_linear": True, "n_refine": 1}, 1, "slopes", None, id="linear-refine"),
    pytest.param({"cat_features": _C4, "leaf_linear": True, "leaf_quadratic": True, "n_leaf_splits": 1}, 1, "slopes", None, id="quadratic-resplit"),
])
def test_no_unit_steps_past_its_rows_optimum(options, rounds, unit, weights):
    # At learning rate 1, whichever unit gives rows a value steps up no further than the optimum
    # of the rows it moves, and no training prediction runs past the counts.
    members = options.get("n_trees_per_round", 1)
    for seed in range(30):
        x, y = _counts(seed)
        w = {None: None, "x1000": np.full(len(y), 1000.0),
             "zeros": np.where(np.arange(len(y)) % 4 == 0, 0.0, 1.0)}[weights]
        m = QuorvelModel(task="poisson", learning_rate=1.0, seed=seed, **options)
        m.fit(x, y, rounds, sample_weight=w)
        frame = None
        if any(k in options for k in _PASSES):
            frame = QuorvelModel(task="poisson", learning_rate=1.0, seed=seed,
                                 **{k: v for k, v in options.items() if k not in _PASSES})
            frame.fit(x, y, rounds, sample_weight=w)
        p = np.asarray(m.predict(x))
        assert p.max() <= 1.5 * y.max(), seed
        excess = _unit_excess(m, x, y, np.ones(len(y)) if w is None else w, unit, members, frame)
        assert excess <= 1e-9, (seed, excess)


_W = {None: None, "x1000": lambda n: np.full(n, 1000.0), "zeros": lambda n: np.where(np.arange(n) % 4 == 0, 0.0, 1.0)}


@pytest.mark.parametrize("options,weights", [
    pytest.param({"cat_features": _C4, "honest": True}, None, id="honest"),
    pytest.param({"honest": True}, None, id="honest-numeric"),
    pytest.param({"cat_features": _C4, "honest": True, **_BARE}, "x1000", id="honest-bare-x1000"),
    pytest.param({"cat_features": _C4, "honest": True, **_BARE}, "zeros", id="honest-bare-zeros"),
    pytest.param({"cat_features": _C4, "honest": True, "grow_policy": "leafwise"}, None, id="honest-leafwise"),
    pytest.param({"cat_features": _C4, "honest": True, "grow_policy": "oblivious"}, None, id="honest-oblivious"),
    pytest.param({"cat_features": _C4, "honest": True, "grow_policy": "oblivious", **_BARE}, "zeros",
                 id="honest-oblivious-bare-zeros"),
    pytest.param({"cat_features": _C4, "honest": True, "n_trees_per_round": 3}, None, id="honest-trees-per-round"),
    pytest.param({**_LOOKUPS, "honest": True}, None, id="honest-lookups"),
    pytest.param({"cat_features": _C4, "honest": True, "adaptive_leaf_experts": True}, None, id="honest-experts"),
    pytest.param({"cat_features": _C4, "honest": True, "leaf_correction": 2}, None, id="honest-correction"),
    pytest.param({"cat_features": _C4, "honest": True, "n_refine": 2}, None, id="honest-refine-prune"),
    pytest.param({"cat_features": _C4, "honest": True, "n_leaf_splits": 1}, None, id="honest-resplit"),
    # Trees on these categorical columns are grown on part of the rows and set on the rest too.
    pytest.param({"cat_features": _C4}, None, id="arbitrated"),
    pytest.param({"cat_features": _C4, **_BARE}, "zeros", id="arbitrated-bare-zeros"),
])
def test_no_training_prediction_passes_the_largest_label(options, weights):
    # Four rounds at learning rate 1, model seeds 0-4 on data seeds 0-19. A unit held at the
    # optimum of all its rows together takes a row near its count (294, count 302) up with rows
    # far below theirs (near 5, counts of 300): the leaf's step of 0.97 carried it to 780. An honest
    # leaf, re-estimated on rows its splits never saw, holds such rows most often (before: up to
    # 27 x the largest label with rows of weight 0). No training row, of weight 0 or not, ends past
    # the largest label of the rows of positive weight.
    for model_seed in range(5):
        for seed in range(20):
            x, y = _counts(seed)
            w = None if weights is None else _W[weights](len(y))
            m = QuorvelModel(task="poisson", learning_rate=1.0, seed=model_seed, **options)
            m.fit(x, y, 4, sample_weight=w)
            p = np.asarray(m.predict(x))
            top = y.max() if w is None else y[w > 0.0].max()
            assert p.max() <= top * (1 + 1e-9), (model_seed, seed, p.max() / top)


@pytest.mark.parametrize("options", [
    pytest.param({"cat_features": _C4, "honest": True}, id="honest"),
    pytest.param({"honest": True}, id="honest-numeric"),
    pytest.param({"cat_features": _C4, "subsample_rate": 0.5}, id="subsample"),
    pytest.param({"cat_features": _C4, "n_trees_per_round": 3, "subsample_rate": 0.5}, id="trees-per-round"),
    pytest.param({"cat_features": _C4, "n_refine": 2}, id="refine"),
    pytest.param({"cat_features": _C4, "leaf_correction": 2, "leaf_linear": True}, id="correction-slopes"),
    pytest.param({**_LOOKUPS, "leaf_correction": 2, "adaptive_leaf_experts": True, "adaptive_cat_lookup_smooth": True},
                 id="correction-experts"),
])
def test_the_ceiling_reads_no_label_of_a_row_of_weight_0(options):
    # The largest label bounds the training predictions; a row of weight 0 takes no part in the fit,
    # so a count of 10,000 on each such row leaves every prediction as it was (before: the ceiling
    # rose to log 10,000 and the fits differed on 1 to 6 of these 10 data seeds).
    for seed in range(10):
        x, y = _counts(seed)
        w = _W["zeros"](len(y))
        predictions = []
        for labels in (y, np.where(w > 0.0, y, 1e4)):
            m = QuorvelModel(task="poisson", learning_rate=1.0, seed=seed, **options)
            m.fit(x, labels, 4, sample_weight=w)
            predictions.append(np.asarray(m.predict(x)))
        assert np.array_equal(predictions[0], predictions[1]), seed
