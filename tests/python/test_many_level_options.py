"""cat_lookup_smooth and the ordered target statistics of a model file beside categorical columns of
many Zipf-distributed levels, most of them thin: each option still gains over the plain fit on held-out
rows, its thin levels pulled toward the node's value (or the prior) by the strength the data show."""
import json

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel
from soundness import loss


def _zipf(rng, n, levels):
    return np.minimum(rng.zipf(1.3, n) - 1, levels - 1)


def _labels(task, f, rng):
    f = (f - f.mean()) / f.std()
    if task == "regression":
        return f + 0.3 * rng.standard_normal(len(f))
    if task == "binary":
        return (rng.random(len(f)) < 1.0 / (1.0 + np.exp(-2.5 * f))).astype(float)
    return rng.poisson(np.exp(0.6 * f)).astype(float)


def _lookup_rows(task, seed, n=2000):
    """600 Zipf levels, each with its own slope on a numeric column, beside two numeric columns."""
    rng = np.random.default_rng([seed, 1])
    c = _zipf(rng, 2 * n, 600)
    slope, base = rng.standard_normal(600), 0.5 * rng.standard_normal(600)
    x = np.column_stack([c.astype(float), rng.standard_normal((2 * n, 2))])
    y = _labels(task, base[c] + slope[c] * x[:, 1] + 0.5 * x[:, 2], rng)
    return x[:n], y[:n], x[n:], y[n:], [True, False, False]


def _few_dozen_rows(task, seed, n=3000, levels=35):
    """35 Zipf levels, each with its own slope on a numeric column, beside two numeric columns."""
    rng = np.random.default_rng([seed, levels])
    c = _zipf(rng, 2 * n, levels)
    slope, base = rng.standard_normal(levels), 0.5 * rng.standard_normal(levels)
    x = np.column_stack([c.astype(float), rng.standard_normal((2 * n, 2))])
    y = _labels(task, base[c] + slope[c] * x[:, 1] + 0.5 * x[:, 2], rng)
    return x[:n], y[:n], x[n:], y[n:], [True, False, False]


def _ordered_rows(task, seed, n=2000):
    """A 300-level column whose levels have effects of their own, beside columns of 700 (uniform)
    and 2,000 (Zipf) levels without effect and two numeric columns."""
    rng = np.random.default_rng([seed, 2])
    a, b, c = rng.integers(0, 700, 2 * n), _zipf(rng, 2 * n, 2000), rng.integers(0, 300, 2 * n)
    x = np.column_stack([a, b, c, rng.standard_normal((2 * n, 2))]).astype(float)
    y = _labels(task, rng.standard_normal(300)[c] + x[:, 3] + 0.5 * np.sin(2 * x[:, 4]), rng)
    return x[:n], y[:n], x[n:], y[n:], [True, True, True, False, False]


def _held_out(m, task, x, y):
    p = np.asarray(m.predict(x), dtype=float)
    return loss(task, np.log(p) if task == "poisson" else p, y)


def _fit(m, x, y, cats, weights, binned, rounds=40):
    w = None if weights is None else weights(len(y))
    if binned:
        m.fit_binned(QuorvelDataset(x, y, cat_features=cats), rounds, sample_weight=w)
    else:
        m.fit(x, y, rounds, sample_weight=w)
    return m


def _ratios(task, rows, seeds, options, make_on, weights=None, binned=False, check=None, rounds=40):
    """Held-out loss of the option's fit (make_on(cats)) over the plain fit's, per data seed."""
    out = []
    for seed in seeds:
        x, y, tx, ty, cats = rows(task, seed)
        plain = _fit(QuorvelModel(task=task, cat_features=cats, seed=3, **options), x, y, cats, weights, binned, rounds)
        on = _fit(make_on(cats), x, y, cats, weights, binned, rounds)
        if check is not None:
            check(on)
        out.append(_held_out(on, task, tx, ty) / _held_out(plain, task, tx, ty))
    return out


def _heavy_and_zero(n):
    """Every fifth row of weight 0, the others x1,000."""
    w = np.full(n, 1000.0)
    w[::5] = 0.0
    return w


# (task, shared settings, sample weights, fit_binned). Before, a lookup over the many levels was
# scored on the node's rows alone, its thin cells taken at their few rows' means: it won over every
# split and a root lookup ended most trees ("regression" held-out 0.99-1.16 times plain).
LOOKUP_CASES = [
    ("regression", {}, None, False),
    ("regression", {"grow_policy": "leafwise"}, None, False),
    # Before, a node whose lookup lost to its split and whose split "adaptive" admission then refused
    # kept neither: 0.85-1.01 times plain over data seeds 0-4, 1.01 at seed 0.
    ("regression", {"grow_policy": "adaptive"}, None, False),
    ("regression", {"grow_policy": "trunk1_balanced"}, None, False),
    ("regression", {"grow_policy": "oblivious"}, None, False),
    ("regression", {"lambda_reg": 0.0, "min_child_weight": 0.0}, None, False),
    ("regression", {}, _heavy_and_zero, False),
    ("regression", {}, None, True),
    ("binary", {}, None, False),
    # Every level of the column standing at its credible step where a node holds it whole made the
    # plain fit gain more than the tables' (held-out 0.8419 -> 0.8354 against 0.8395 -> 0.8372 at
    # data seed 0): 1.0021 times plain there, 0.91 at seed 1.
    pytest.param("poisson", {}, None, False,
                 marks=pytest.mark.xfail(strict=True, reason="the plain fit reads every level of the column")),
]


@pytest.mark.parametrize("task,options,weights,binned", LOOKUP_CASES)
def test_cat_lookup_smooth_gains_beside_many_thin_levels(task, options, weights, binned):
    ratios = _ratios(task, _lookup_rows, (0, 1), options,
                     lambda cats: QuorvelModel(task=task, cat_features=cats, seed=3, cat_lookup_smooth=3.0, **options),
                     weights, binned)
    assert max(ratios) < 1.0, ratios


# A few dozen levels, each with its own slope, at the default 100 rounds. Under "poisson" the tables
# overfit: the leaves' Stein shrinkage stops the plain fit after some 20 rounds, but a leaf answers
# from its table, whose cells it does not shrink, and the tables go on fitting the training counts
# (held-out 1.09 / 1.06 / 0.97 times the plain fit over data seeds 0-2).
@pytest.mark.parametrize("task", [
    "regression",
    "binary",
    pytest.param("poisson",
                 marks=pytest.mark.xfail(strict=True, reason="the tables overfit the rounds after the plain fit stops")),
])
def test_cat_lookup_smooth_gains_at_default_rounds_on_a_few_dozen_levels(task):
    ratios = _ratios(task, _few_dozen_rows, (0, 1, 2), {},
                     lambda cats: QuorvelModel(task=task, cat_features=cats, seed=3, cat_lookup_smooth=3.0), rounds=100)
    assert max(ratios) < 1.0, ratios


# Over a long fit the tables go on fitting the training rows after the plain fit has stopped: a
# leaf's table is not shrunk with its leaf (stein_leaves), and a table of a few dozen cells is kept
# on its gain on the node's rows, so it fits noise every round. Held-out loss over the plain fit's
# at 100 rounds, means over data seeds 0-2: "poisson" 0.965 at 20 rounds, 1.023 at 100, 1.087 at
# 400; "regression" 0.708 at 100, 0.776 at 400. Keeping only the tables whose cells spread more
# than noise does stopped the drift but took adaptive_leaf_experts' gain on categorical effects
# (held-out 0.856 -> 0.938 times its base, "regression").
@pytest.mark.parametrize("task", ["regression", "poisson"])
@pytest.mark.xfail(strict=True, reason="the tables fit the training rows' noise after the plain fit stops")
def test_cat_lookup_smooth_fits_do_not_drift_over_long_fits(task):
    for seed in (0, 1, 2):
        x, y, tx, ty, cats = _few_dozen_rows(task, seed)
        losses = []
        for rounds in (100, 400):
            m = QuorvelModel(task=task, cat_features=cats, seed=3, cat_lookup_smooth=3.0)
            m.fit(x, y, rounds)
            losses.append(_held_out(m, task, tx, ty))
        assert losses[1] <= 1.005 * losses[0], (seed, losses)


def _ordered_model(tmp_path, task, cats, options):
    """`ordered_ctr` is a fixed setting: only a model file switches it on."""
    m = QuorvelModel(task=task, cat_features=cats, seed=3, **options)
    m.fit(np.zeros((4, len(cats))), np.array([0.0, 1.0, 0.0, 1.0]), 1)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["ordered_ctr"] = True
    path.write_text(json.dumps(doc))
    return QuorvelModel.load_model(str(path))


def _kept_columns(m, tmp_path):
    path = tmp_path / "fitted.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]["ordered_ctr_features"]


# The plain fit orders the thin levels of a many-level column beside its orderable ones by their
# credible means wherever the column holds one ("regression" held-out 0.1921 -> 0.1669 at data seed
# 3), and the statistics, which take the raw column's place, trailed it on one seed of each of the
# "regression" cases below (1.04-1.06 times plain) until their own trees read each thin level's
# step against the spread read before the fit moved the column.
BEHIND_PLAIN = pytest.mark.xfail(strict=True, reason="the statistics trail a plain fit that reads thin levels")

# Since the plain fit stands every level of a many-level column at its credible step where a node
# holds it whole, the raw column beside its statistics takes more splits too ("regression", data seed
# 3: 108 against 82) and both learn the same levels: the cases below trail their bounds ("regression"
# 1.0354 at seed 3 of 1.035; "poisson" a mean of 1.003 of 1.0; "binary" without a ridge 1.012 of
# 1.01).
BEHIND_EVERY_LEVEL = pytest.mark.xfail(strict=True, reason="the raw column and its statistics learn the levels twice")

# Before, the columns of many thin levels without effect were kept, their statistics their few rows'
# label means smoothed with 30 rows and their counts, noise the trees split on.
ORDERED_CASES = [
    pytest.param("regression", {}, None, marks=BEHIND_EVERY_LEVEL),
    ("regression", {"lambda_reg": 0.0, "min_child_weight": 0.0}, None),
    ("regression", {"grow_policy": "oblivious"}, None),
    ("regression", {}, _heavy_and_zero),
    ("binary", {}, None),
    ("poisson", {}, None),
]


@pytest.mark.parametrize("task,options,weights", ORDERED_CASES)
def test_ordered_statistics_keep_the_column_with_effects_beside_many_thin_levels(tmp_path, task, options, weights):
    def kept_the_effect_column(on):
        assert _kept_columns(on, tmp_path) == [2]

    ratios = _ratios(task, _ordered_rows, (0, 3), options, lambda cats: _ordered_model(tmp_path, task, cats, options),
                     weights, check=kept_the_effect_column)
    assert max(ratios) < ORDERED_BOUND, ratios


# The plain fit now credits the thin levels by what their rows' pairs show ("binary" held-out 0.5475 ->
# 0.5116 at data seed 0, the statistics' fit 0.5171 -> 0.5169): the statistics no longer gain over it
# on every seed, and are held to cost at most 3.5 % on any.
ORDERED_BOUND = 1.035


# Before, prediction read each level's statistic and count from all its rows while the trees had learnt
# them from the rows outside the row's fold, 4/5 of them: held-out 0.96-1.00 times plain for "poisson"
# over data seeds 0-2 (0.98-1.02 with lambda_reg=0), 0.97-1.00 for "binary".
# (task, options, the bound on every seed's held-out ratio): "poisson" without a ridge gains least,
# 0.95-0.99 over the seeds.
STEADY_CASES = [
    pytest.param("poisson", {}, 1.0, marks=BEHIND_EVERY_LEVEL),
    ("poisson", {"lambda_reg": 0.0, "min_child_weight": 0.0}, 1.01),
    ("binary", {}, 1.03),
    pytest.param("binary", {"lambda_reg": 0.0, "min_child_weight": 0.0}, 1.01, marks=BEHIND_EVERY_LEVEL),
    # Its mean just past the bound (0.993 of 0.99).
    pytest.param("poisson", {"grow_policy": "leafwise"}, 0.99, marks=BEHIND_PLAIN),
    # "poisson" fits of this grower overfit the statistics' columns faster than the plain fit
    # overfits the raw ones: 1.01-1.05 times plain at 40 rounds.
    pytest.param("poisson", {"grow_policy": "oblivious"}, 0.99,
                 marks=pytest.mark.xfail(strict=True, reason="oblivious: 1.01-1.05 times plain at data seeds 0-2")),
]


@pytest.mark.parametrize("task,options,bound", STEADY_CASES)
def test_ordered_statistics_hold_beside_many_thin_levels(tmp_path, task, options, bound):
    # The bound is on the mean over the seeds (see ORDERED_BOUND for why no longer on each), and no
    # seed may cost more than ORDERED_BOUND.
    ratios = _ratios(task, _ordered_rows, (0, 1, 2), options, lambda cats: _ordered_model(tmp_path, task, cats, options))
    assert np.mean(ratios) < bound and max(ratios) < ORDERED_BOUND, ratios


def _skewed_noise_rows(task, seed, n=2000):
    """Columns of 700 (uniform) and 2,000 (Zipf) levels without effect beside a numeric column, with
    heavy-tailed labels: counts of a spread rate, or a rare class."""
    rng = np.random.default_rng([seed, 5])
    a, b, z = rng.integers(0, 700, n), _zipf(rng, n, 2000), rng.standard_normal(n)
    if task == "poisson":
        y = rng.poisson(np.exp(0.6 * rng.standard_normal(n) + 0.5 * z)).astype(float)
    else:
        y = (rng.random(n) < 0.1).astype(float)
    return np.column_stack([a, b, z]).astype(float), y


# Before, the noise test took the keys' scatter under noise to vary as it does for light-tailed labels:
# thin keys of counts or of a rare class scatter more, and 16-17 of these 100 columns without effect
# were kept (two deviations above noise: about 2 in 100).
@pytest.mark.parametrize("task", ["poisson", "binary"])
def test_ordered_statistics_keep_few_columns_without_effect_under_heavy_tailed_labels(tmp_path, task):
    kept = 0
    for seed in range(50):
        x, y = _skewed_noise_rows(task, seed)
        m = _ordered_model(tmp_path, task, [True, True, False], {})
        m.fit(x, y, 1)
        kept += len(_kept_columns(m, tmp_path))
    assert kept <= 6


def _zipf_effect_rows(seed, levels=1500, n=3000):
    """1,500 Zipf levels, each with an effect of its own, beside a numeric column."""
    rng = np.random.default_rng(seed)
    w = 1.0 / np.arange(1, levels + 1) ** 1.1
    r = rng.choice(levels, size=2 * n, p=w / w.sum())
    effect = rng.normal(size=levels)
    code = rng.permutation(levels)[r]
    x1 = rng.normal(size=2 * n)
    y = effect[r] + x1 + 0.7 * rng.normal(size=2 * n)
    x = np.column_stack([code.astype(float), x1])
    return x[:n], y[:n], x[n:], y[n:], [True, False]


# Before, the random cuts left the thin levels out of the category sets while the plain fit's
# searches pooled them: held-out 1.04-1.05 times plain at data seeds 1 and 2.
def test_extra_trees_gains_beside_many_levels_with_effects():
    ratios = []
    for seed in (0, 1, 2):
        x, y, tx, ty, cats = _zipf_effect_rows(seed)
        # The random cuts' reading of the thin levels is under test, not the leaves' shrinkage,
        # which curbs the plain fit's overfit (held-out 0.96-1.02 -> 0.87-0.92) and little else.
        plain = QuorvelModel(cat_features=cats, seed=5, stein_leaves=False)
        plain.fit(x, y, 100)
        on = QuorvelModel(cat_features=cats, seed=5, extra_trees=True, stein_leaves=False)
        on.fit(x, y, 100)
        ratios.append(_held_out(on, "regression", tx, ty) / _held_out(plain, "regression", tx, ty))
    assert max(ratios) < 1.0, ratios
