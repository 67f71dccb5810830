"""The purpose cases, shared by tests/python/test_purpose.py and bench/bench_purpose.py: for every
option, the kind of data it is for, made by a small seeded generator, and the fit it is measured on;
the held-out loss (the task's own; for "poisson" its deviance) of the option over that of the same fit without it ("plain", or a
stated base) says whether the option still does its job. Options that have no data of their own are
listed in NO_DATA with the reason.
"""
import json
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

from quorvel import QuorvelModel
from soundness import constant_held_out_loss, loss

TASKS = ("regression", "binary", "poisson", "rank", "multiclass")
ALL = TASKS
NOT_MULTICLASS = ("regression", "binary", "poisson", "rank")
REG_BIN = ("regression", "binary")
N_VALID, N_TEST = 600, 2000
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "purpose_table.json")


# ---------------------------------------------------------------------------------------------------
# Signals: each takes (rng, n) and returns (x, f, categorical flags), f of about unit spread.

def _num(rng, n, k):
    return rng.standard_normal((n, k))


def _centred_table(rng, shape):
    """A random table with every marginal mean removed (an effect of the whole tuple only)."""
    t = rng.standard_normal(shape)
    for axis in range(len(shape)):
        t = t - t.mean(axis=axis, keepdims=True)
    return t / t.std()


def _noisy(rng, n):
    x = _num(rng, n, 8)
    return x, np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3], [False] * 8


def _sparse(rng, n):
    x = _num(rng, n, 20)
    return x, x[:, 0] + np.sin(2 * x[:, 1]), [False] * 20


def _interactions(rng, n):
    x = _num(rng, n, 6)
    return x, x[:, 0] * x[:, 1] + x[:, 2] * x[:, 3], [False] * 6


def _xor(rng, n):
    x = _num(rng, n, 6)
    return x, np.sign(x[:, 0]) * np.sign(x[:, 1]), [False] * 6


def _linear(rng, n):
    x = _num(rng, n, 6)
    return x, x[:, 0] + 0.7 * x[:, 1] - 0.5 * x[:, 2] + 0.3 * x[:, 3], [False] * 6


def _quadratic(rng, n):
    x = _num(rng, n, 6)
    return x, x[:, 0] * x[:, 1] + 0.5 * x[:, 2] ** 2 - 0.5 * x[:, 3] * x[:, 0], [False] * 6


def _oblique(rng, n):
    x = _num(rng, n, 6)
    return x, np.where(x[:, 0] + x[:, 1] > 0, 1.0, -1.0) + 0.5 * np.where(x[:, 2] - x[:, 3] > 0.5, 1.0, -1.0), \
        [False] * 6


def _bands(rng, n):
    x = _num(rng, n, 6)
    return x, 2.0 * (np.abs(x[:, 0]) < 0.5) + 1.5 * ((x[:, 1] > 0.3) & (x[:, 1] < 1.0)) - 1.0, [False] * 6


def _monotone(rng, n):
    x = _num(rng, n, 6)
    return x, x[:, 0] + 0.5 * np.tanh(2 * x[:, 0]) - np.exp(0.5 * x[:, 1]), [False] * 6


def _smooth(rng, n):
    x = _num(rng, n, 4)
    return x, np.sin(1.5 * x[:, 0]) + np.cos(x[:, 1]) + 0.5 * x[:, 2], [False] * 4


def _additive(rng, n):
    x = _num(rng, n, 8)
    f = (np.sin(2 * x[:, 0]) + (x[:, 1] > 0.3) + np.abs(x[:, 2]) + 0.5 * x[:, 3] ** 2 - 0.6 * x[:, 4]
         + np.tanh(3 * x[:, 5]))
    return x, f, [False] * 8


def _additive_pair(rng, n):
    x, f, cats = _additive(rng, n)
    return x, f + 1.5 * x[:, 0] * x[:, 1], cats


def _wide(rng, n):
    x = _num(rng, n, 16)
    coef = np.linspace(1.0, 0.4, 16)
    return x, (np.sin(1.5 * x) * coef).sum(axis=1), [False] * 16


def _single_index(rng, n):
    x = _num(rng, n, 6)
    return x, 2 * np.tanh(x[:, 0] + x[:, 1] + x[:, 2] - x[:, 3]), [False] * 6


def _steps(rng, n):
    x = _num(rng, n, 4)
    return x, 1.0 * (x[:, 0] > 0.31) - 1.0 * (x[:, 0] > 1.13) + 1.0 * (x[:, 1] > -0.67), [False] * 4


def _ratios(rng, n):
    x = _num(rng, n, 6)
    return x, np.maximum(x[:, 0] - x[:, 1], 0.0) + x[:, 2] / (np.abs(x[:, 3]) + 1.0), [False] * 6


def _views(rng, n):
    """A shared column, then two views (three noisy copies each) of the same hidden column."""
    z = rng.standard_normal((n, 2))
    x = np.concatenate([z[:, [0]], z[:, [1]] + 0.5 * rng.standard_normal((n, 6))], axis=1)
    return x, z[:, 0] + np.sin(2 * z[:, 1]), [False] * 7


def _main_effect(rng, n):
    """One column whose effect leads all others, and a weaker interaction."""
    x = _num(rng, n, 6)
    return x, 2.0 * np.sin(1.5 * x[:, 0]) + 0.5 * x[:, 1] * x[:, 2], [False] * 6


def _cat_pairs(rng, n):
    """Four categorical columns of 20 levels: the label is a table of the first two columns' pair,
    without an effect of either column alone; the other two carry nothing."""
    levels = 20
    c = rng.integers(0, levels, (n, 4))
    t = _centred_table(rng, (levels, levels))
    x = np.concatenate([c.astype(float), _num(rng, n, 2)], axis=1)
    return x, t[c[:, 0], c[:, 1]], [True] * 4 + [False] * 2


def _cat_tuples(rng, n):
    levels = 4
    c = rng.integers(0, levels, (n, 4))
    t = _centred_table(rng, (levels,) * 3)
    x = np.concatenate([c.astype(float), _num(rng, n, 2)], axis=1)
    return x, 1.5 * t[c[:, 0], c[:, 1], c[:, 2]], [True] * 4 + [False] * 2


def _cat_quads(rng, n):
    levels = 3
    c = rng.integers(0, levels, (n, 5))
    t = _centred_table(rng, (levels,) * 4)
    x = np.concatenate([c.astype(float), _num(rng, n, 2)], axis=1)
    return x, 1.5 * t[c[:, 0], c[:, 1], c[:, 2], c[:, 3]], [True] * 5 + [False] * 2


def _cat_levels(rng, n, levels=60):
    c = rng.integers(0, levels, n)
    effect = rng.standard_normal(levels)
    x = np.concatenate([c[:, None].astype(float), _num(rng, n, 3)], axis=1)
    return x, effect[c] + 0.7 * np.sin(2 * x[:, 1]), [True, False, False, False]


def _cat_many(rng, n):
    return _cat_levels(rng, n, 300)


def _lookup_levels(rng, n, levels):
    """Lookups: a level's effect that depends on a numeric column."""
    c = rng.integers(0, levels, n)
    low, high = rng.standard_normal(levels), rng.standard_normal(levels)
    x = np.concatenate([c[:, None].astype(float), _num(rng, n, 3)], axis=1)
    return x, np.where(x[:, 1] > 0, high[c], low[c]) + 0.5 * x[:, 2], [True, False, False, False]


def _cat_lookup(rng, n):
    return _lookup_levels(rng, n, 20)


def _graded(rng, n):
    """Five numeric columns and a categorical one of 9 levels: a smooth signal with an interaction
    ("rank" labels are its four quartile grades)."""
    x = _num(rng, n, 6)
    x[:, 5] = rng.integers(0, 9, n)
    f = np.sin(1.5 * x[:, 0]) + 0.8 * x[:, 1] + 0.7 * x[:, 2] * x[:, 3] + 0.4 * np.cos(x[:, 5])
    return x, f, [False] * 5 + [True]


def _cat_effects(rng, n):
    """Three numeric columns and three categorical columns of 40, 25 and 10 levels, each level with
    an effect of its own."""
    x = _num(rng, n, 6)
    f = 0.5 * x[:, 0] + 0.4 * np.sin(2 * x[:, 1]) + 0.3 * x[:, 2]
    for j, levels in enumerate((40, 25, 10)):
        c = rng.integers(0, levels, n)
        x[:, 3 + j] = c
        f = f + 0.8 * rng.standard_normal(levels)[c]
    return x, f, [False] * 3 + [True] * 3


def _cat_rare(rng, n):
    frequent = rng.integers(0, 6, n)
    rare = 6 + rng.integers(0, 400, n)
    c = np.where(rng.random(n) < 0.7, frequent, rare)
    effect = np.concatenate([1.2 * rng.standard_normal(6), np.zeros(400)])
    x = np.concatenate([c[:, None].astype(float), _num(rng, n, 3)], axis=1)
    return x, effect[c] + 0.7 * np.sin(2 * x[:, 1]), [True, False, False, False]


def _cat_noise(rng, n):
    c = rng.integers(0, 200, n)
    x = np.concatenate([c[:, None].astype(float), _num(rng, n, 4)], axis=1)
    return x, np.sin(2 * x[:, 1]) + x[:, 2], [True] + [False] * 4


# Columns of many levels: uniform ones, and Zipf-distributed ones whose levels are mostly rare in
# training or unseen there (held-out rows are drawn alike, so they hold such levels).

def _zipf_levels(rng, n, levels):
    return np.minimum(rng.zipf(1.3, n) - 1, levels - 1)


def _cat_wide(rng, n):
    """Categorical columns of 1,000 levels (uniform) and 2,000 levels (Zipf), each level with an
    effect of its own, beside three numeric columns."""
    a, b = rng.integers(0, 1000, n), _zipf_levels(rng, n, 2000)
    x = np.concatenate([np.stack([a, b], axis=1).astype(float), _num(rng, n, 3)], axis=1)
    f = 0.6 * rng.standard_normal(1000)[a] + 0.6 * rng.standard_normal(2000)[b] + x[:, 2] + 0.5 * np.sin(2 * x[:, 3])
    return x, f, [True, True, False, False, False]


def _cat_noise_many(rng, n):
    """Categorical columns of 500 levels (uniform) and 2,000 levels (Zipf) without effect."""
    x = np.concatenate([np.stack([rng.integers(0, 500, n), _zipf_levels(rng, n, 2000)], axis=1).astype(float),
                        _num(rng, n, 4)], axis=1)
    return x, np.sin(2 * x[:, 2]) + x[:, 3], [True, True] + [False] * 4


def _cat_rare_many(rng, n):
    """Six frequent levels with effects, and 3,000 rare levels (Zipf) without."""
    c = np.where(rng.random(n) < 0.6, rng.integers(0, 6, n), 6 + _zipf_levels(rng, n, 3000))
    effect = np.concatenate([1.2 * rng.standard_normal(6), np.zeros(3000)])
    x = np.concatenate([c[:, None].astype(float), _num(rng, n, 3)], axis=1)
    return x, effect[c] + 0.7 * np.sin(2 * x[:, 1]), [True, False, False, False]


def _cat_lookup_many(rng, n):
    """Lookups over 200 levels."""
    return _lookup_levels(rng, n, 200)


def _cat_pairs_many(rng, n):
    """The pair data (_cat_pairs), its two columns without effect replaced by columns of 500 levels
    (uniform) and 3,000 levels (Zipf)."""
    x, f, cats = _cat_pairs(rng, n)
    x[:, 2], x[:, 3] = rng.integers(0, 500, n), _zipf_levels(rng, n, 3000)
    return x, f, cats


def _cat_rare_filled(rng, n):
    """Six frequent levels with effects (60 % of the rows) and 40 less frequent levels without, each
    of them still filled (about 30 rows in 3,000): enough for the category-set rule to order them,
    so their noise is searched unless pooled."""
    c = np.where(rng.random(n) < 0.6, rng.integers(0, 6, n), 6 + rng.integers(0, 40, n))
    effect = np.concatenate([1.2 * rng.standard_normal(6), np.zeros(40)])
    x = np.concatenate([c[:, None].astype(float), _num(rng, n, 3)], axis=1)
    return x, effect[c] + 0.7 * np.sin(2 * x[:, 1]), [True, False, False, False]


def _heavy_rate(rng, n):
    """A log rate on heavy-tailed columns: 0.5·x0 + 0.3·x1 + 0.8·log1p(x2), x0 Student-t of 3
    degrees (its effect held within ±6, so that the held-out deviance is not one far row's), x2
    log-normal; the "poisson" rate is its exp less 1, unscaled (Data.log_rate)."""
    x = _num(rng, n, 6)
    x[:, 0] = rng.standard_t(3, n)
    x[:, 2] = rng.lognormal(0.0, 1.0, n)
    return x, 0.5 * np.clip(x[:, 0], -12.0, 12.0) + 0.3 * x[:, 1] + 0.8 * np.log1p(x[:, 2]), [False] * 6


@dataclass(frozen=True)
class Data:
    """A signal and how its labels are drawn: noise is the label noise's spread in the signal's
    units (the "binary" and "rank" logits are twice the signal over 0.5 + noise); outliers is the
    share of training rows whose label is gross (the held-out rows stay clean); offset shifts the
    "binary" and "rank" logits; log_rate draws "poisson" counts of rate exp(signal - 1), the signal
    as it is (heavy tails and all), not scaled."""
    signal: object
    noise: float
    outliers: float = 0.0
    offset: float = 0.0
    graded: bool = False
    log_rate: bool = False


DATA = {
    "noisy": Data(_noisy, 1.5),
    "sparse": Data(_sparse, 1.0),
    "interactions": Data(_interactions, 0.3),
    "clean_interactions": Data(_interactions, 0.05),
    "xor": Data(_xor, 0.3),
    "linear": Data(_linear, 0.2),
    "quadratic": Data(_quadratic, 0.2),
    "oblique": Data(_oblique, 0.3),
    "bands": Data(_bands, 0.3),
    "monotone": Data(_monotone, 2.0),
    "smooth": Data(_smooth, 0.1),
    "additive": Data(_additive, 0.5),
    "additive_pair": Data(_additive_pair, 0.5),
    "wide": Data(_wide, 0.5),
    "single_index": Data(_single_index, 0.3),
    "steps": Data(_steps, 0.2),
    "ratios": Data(_ratios, 0.2),
    "views": Data(_views, 0.5),
    "outliers": Data(_interactions, 0.3, outliers=0.05),
    "imbalanced": Data(_interactions, 0.3, offset=-4.0),
    "cat_pairs": Data(_cat_pairs, 0.2),
    "cat_tuples": Data(_cat_tuples, 0.3),
    "cat_quads": Data(_cat_quads, 0.3),
    "cat_levels": Data(_cat_levels, 0.5),
    "cat_many": Data(_cat_many, 0.5),
    "main_effect": Data(_main_effect, 0.5),
    "cat_lookup": Data(_cat_lookup, 0.3),
    "cat_rare": Data(_cat_rare, 0.5),
    "cat_noise": Data(_cat_noise, 0.5),
    "graded": Data(_graded, 0.4, graded=True),
    "cat_effects": Data(_cat_effects, 0.5),
}
# Data added later, seeded after the rest so that the earlier kinds keep their draws.
LATER_DATA = {
    "cat_wide": Data(_cat_wide, 0.5),
    "cat_noise_many": Data(_cat_noise_many, 0.5),
    "cat_rare_many": Data(_cat_rare_many, 0.5),
    "cat_lookup_many": Data(_cat_lookup_many, 0.3),
    "cat_pairs_many": Data(_cat_pairs_many, 0.2),
    "heavy_counts": Data(_heavy_rate, 1.0, log_rate=True),
    "cat_rare_filled": Data(_cat_rare_filled, 0.5),
}
SEED_ORDER = sorted(DATA) + list(LATER_DATA)
DATA.update(LATER_DATA)


def make_data(name, task, n_train, seed):
    """Training, evaluation and held-out rows of a data kind for a task:
    dict(x, y, vx, vy, tx, ty, cats)."""
    spec = DATA[name]
    rng = np.random.default_rng([seed, SEED_ORDER.index(name), TASKS.index(task)])
    n = n_train + N_VALID + N_TEST
    x, f, cats = spec.signal(rng, n)
    rate = np.exp(f - 1.0) if spec.log_rate else None
    f = (f - f.mean()) / f.std()
    eps = rng.standard_normal(n)
    if task == "regression":
        y = f + spec.noise * eps
    elif task == "rank" and spec.graded:
        y = np.digitize(f + spec.noise * eps, np.quantile(f, [0.25, 0.5, 0.75])).astype(float)
    elif task in ("binary", "rank"):
        logit = f / (0.5 + spec.noise) * 2.0 + spec.offset
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.6 * f / max(1.0, spec.noise)) if rate is None else rate).astype(float)
    else:
        z = f + spec.noise * eps
        y = np.digitize(z, np.quantile(f, [1 / 3, 2 / 3])).astype(float)
    if spec.outliers:
        out = np.flatnonzero(rng.random(n_train) < spec.outliers)
        if task == "regression":
            y[out] += rng.choice([-1.0, 1.0], len(out)) * 15.0
        elif task == "poisson":
            y[out] = rng.poisson(40.0, len(out))
        elif task in ("binary", "rank"):
            y[out] = 1.0 - y[out]
        else:
            y[out] = (y[out] + 1 + rng.integers(0, 2, len(out))) % 3
    a, b = n_train, n_train + N_VALID
    return dict(x=x[:a], y=y[:a], vx=x[a:b], vy=y[a:b], tx=x[b:], ty=y[b:], cats=cats)


# ---------------------------------------------------------------------------------------------------
# Cases.

@dataclass(frozen=True)
class Case:
    """An option's settings on the data it is for, the tasks it acts on there, the base fit it is
    measured against (plain: every option at its default, with the fit settings), the fit settings
    (training rows, rounds and constructor settings shared by both fits), whether both fits get an
    evaluation set, and the loss the held-out rows are scored by ("task": the task's own; "rank":
    the pairwise logistic loss of the scores, for options that are for the ordering)."""
    options: dict
    data: str
    tasks: tuple
    base: dict = field(default_factory=dict)
    rows: int = 1500
    rounds: int = 60
    fit: dict = field(default_factory=dict)
    eval_set: bool = False
    metric: str = "task"


def _c(options, data, tasks=ALL, **kw):
    return Case(options, data, tuple(tasks), **kw)


NOISY = dict(rows=800, rounds=80)
CFE = dict(cat_fold_evidence=True)
ALE_LOOKUP = dict(adaptive_leaf_experts=True, cat_lookup_smooth=10.0)
JIT = dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=64)
CYC = dict(cyclic_features=True)
RF = dict(residual_focus_alpha=1.0)
CORR = dict(corrective_block_refit=True)
UNDERFIT = dict(rows=1500, rounds=30, fit=dict(learning_rate=0.1))
SHALLOW = dict(rounds=20, fit=dict(max_depth=3))
COARSE = dict(rounds=20, fit=dict(max_depth=2, learning_rate=0.1))
# One-column trees share a round's step, so they need the rounds to get there.
ADDITIVE = dict(rounds=100, fit=dict(max_depth=3))


def _robust(options):
    """Robust leaves on outliers: leaves of at least 20 rows ("poisson": the default), so that an
    outlier shares its leaf with clean rows instead of getting a leaf of its own."""
    return (_c(options, "outliers", ("regression", "binary", "rank"), fit=dict(min_child_weight=20.0)),
            _c(options, "outliers", ("poisson",)))


CASES = {
    # Shrinkage, sampling and regularisation: for noisy labels a plain fit chases.
    "learning_rate": _c(dict(learning_rate=0.1), "noisy", **NOISY),
    "subsample_rate": _c(dict(subsample_rate=0.5), "noisy", **NOISY),
    "lambda_reg": _c(dict(lambda_reg=20.0), "noisy", **NOISY),
    "gamma": _c(dict(gamma=2.0), "noisy", **NOISY),
    "min_child_weight": _c(dict(min_child_weight=20.0), "noisy", **NOISY),
    "colsample_bytree": _c(dict(colsample_bytree=0.5), "noisy", **NOISY),
    "colsample_bylevel": _c(dict(colsample_bylevel=0.5), "noisy", **NOISY),
    "num_bins": _c(dict(num_bins=16), "noisy", **NOISY),
    "max_depth": _c(dict(max_depth=2), "additive", rows=1500, rounds=80),
    "grow_policy": _c(dict(grow_policy="oblivious"), "noisy", **NOISY),
    "max_leaves": _c(dict(grow_policy="leafwise", max_leaves=8), "noisy", **NOISY),
    "n_trees_per_round": _c(dict(n_trees_per_round=4), "noisy", base=dict(subsample_rate=0.6), **NOISY),
    "random_strength": _c(dict(random_strength=1.0), "noisy", **NOISY),
    "bagging_temperature": _c(dict(bagging_temperature=1.0), "noisy", NOT_MULTICLASS, **NOISY),
    "use_bootstrap": _c(dict(use_bootstrap=True, subsample_rate=0.7), "noisy", **NOISY),
    "extra_trees": _c(dict(extra_trees=True), "noisy", **NOISY),
    "lambda_schedule": _c(dict(lambda_schedule=5.0), "noisy", NOT_MULTICLASS, **NOISY),
    "l1_reg": _c(dict(l1_reg=2.0), "sparse", NOT_MULTICLASS, **NOISY),
    "gain_penalty": _c(dict(gain_penalty=2.0), "noisy", **NOISY),
    "split_pessimism": _c(dict(split_pessimism=1.0), "sparse", **NOISY),
    "split_contrast_penalty": _c(dict(split_contrast_penalty=0.5), "sparse", **NOISY),
    "signal_gate": _c(dict(signal_gate=1.0), "sparse", **NOISY),
    "leaf_var_shrink": _c(dict(leaf_var_shrink=1.0), "noisy", NOT_MULTICLASS, **NOISY),
    "grad_momentum": _c(dict(grad_momentum=0.5), "noisy", NOT_MULTICLASS, **NOISY),
    "dart_rate": _c(dict(dart_rate=0.1), "noisy", NOT_MULTICLASS, **NOISY),
    "thermal": _c(dict(thermal=0.5), "noisy", NOT_MULTICLASS, **NOISY),
    "thermal_n_exp": _c(dict(thermal=0.5, thermal_n_exp=0.8), "noisy", NOT_MULTICLASS, **NOISY),
    "thermal_depth_gamma": _c(dict(thermal=0.5, thermal_depth_gamma=0.7), "noisy", NOT_MULTICLASS, **NOISY),
    "fold_ordered": _c(dict(fold_ordered=3), "noisy", **NOISY),
    "ordered_boost": _c(dict(ordered_boost=True, subsample_rate=0.7), "noisy", **NOISY),
    "goss_top_rate": _c(dict(goss_top_rate=0.2, goss_other_rate=0.3), "noisy", NOT_MULTICLASS, **NOISY),
    "goss_other_rate": _c(dict(goss_top_rate=0.3, goss_other_rate=0.2), "noisy", NOT_MULTICLASS, **NOISY),
    "hetero_trees": _c(dict(hetero_trees=True), "noisy", NOT_MULTICLASS, base=dict(n_trees_per_round=3), **NOISY),
    "feature_view_groups": _c(dict(feature_view_groups=[0, 1, 1, 1, 2, 2, 2]), "views",
                              base=dict(n_trees_per_round=2), **NOISY),
    "feature_gain_prior": _c(dict(feature_gain_prior=[3.0, 3.0] + [0.3] * 18), "sparse", NOT_MULTICLASS, **NOISY),
    "early_stopping_rounds": _c(dict(early_stopping_rounds=10), "noisy", eval_set=True, rows=800, rounds=150),
    "eval_metric": _c(dict(eval_metric="auc", early_stopping_rounds=10), "noisy", ("binary", "rank"),
                      eval_set=True, rows=800, rounds=150, metric="rank"),
    # Honest and shrinking leaves: for leaves fitted to noise.
    "honest": _c(dict(honest=True), "noisy", **NOISY),
    "honest_fraction": _c(dict(honest=True, honest_fraction=0.3), "noisy", **NOISY),
    "honest_arbitration": _c(dict(honest=True, honest_arbitration=True), "noisy", NOT_MULTICLASS, **NOISY),
    "complement_debias_mode": _c(dict(honest=True, complement_debias_mode=1), "noisy", NOT_MULTICLASS, **NOISY),
    # Stein shrinkage is on by default (by depth bands): each form is measured against no shrinkage.
    "stein_leaves": _c(dict(stein_leaves=True, stein_levels=False), "noisy",
                       base=dict(subsample_rate=0.7, stein_leaves=False), **NOISY),
    "stein_levels": _c(dict(stein_leaves=True, stein_levels=True), "noisy", base=dict(stein_leaves=False), **NOISY),
    "leaf_eb": _c(dict(leaf_eb=True), "noisy", **NOISY),
    "leaf_eb_min_trees": _c(dict(leaf_eb=True, leaf_eb_min_trees=20), "noisy", **NOISY),
    "leaf_eb_scale": _c(dict(leaf_eb=True, leaf_eb_scale=3.0), "noisy", **NOISY),
    "leaf_sibling_smooth": _c(dict(leaf_sibling_smooth=0.3), "noisy", **NOISY),
    "hierarchical_shrinkage": _c(dict(hierarchical_shrinkage=5.0), "noisy", **NOISY),
    "sign_confidence_gamma": _c(dict(sign_confidence_gamma=1.0), "noisy", ("binary",), **NOISY),
    "n_refine": _c(dict(n_refine=1), "noisy", **NOISY),
    "refine_alpha": _c(dict(n_refine=2, refine_alpha=0.5), "noisy", **NOISY),
    # Passes that fit harder: for a fit that stops short of a clean signal.
    "n_leaf_splits": _c(dict(n_leaf_splits=1), "clean_interactions", **UNDERFIT),
    "refine_every": _c(dict(refine_every=5), "clean_interactions", **UNDERFIT),
    "leaf_correction": _c(dict(leaf_correction=2), "clean_interactions", NOT_MULTICLASS, **UNDERFIT),
    "corrective_block_refit": _c(CORR, "clean_interactions", REG_BIN, **UNDERFIT),
    "corrective_blocks": _c({**CORR, "corrective_blocks": 4}, "clean_interactions", REG_BIN, **UNDERFIT),
    "corrective_lambda": _c({**CORR, "corrective_lambda": 0.1}, "clean_interactions", REG_BIN, **UNDERFIT),
    "corrective_blend": _c({**CORR, "corrective_blend": 0.5}, "clean_interactions", REG_BIN, **UNDERFIT),
    "corrective_audit_fraction": _c({**CORR, "corrective_audit_fraction": 0.25}, "clean_interactions", REG_BIN,
                                    **UNDERFIT),
    "ortho_alpha": _c(dict(ortho_alpha=0.5), "interactions", NOT_MULTICLASS),
    "lookahead_alpha": _c(dict(lookahead_alpha=1.0), "xor", rounds=20, fit=dict(max_depth=2)),
    "phase_schedule": _c(dict(phase_schedule="0.5:2,1.0:full"), "additive_pair", NOT_MULTICLASS),
    # Robust losses and leaves: for gross outliers among the training labels.
    "huber_delta": _c(dict(huber_delta=1.0), "outliers", ("regression",)),
    "grad_clip": _c(dict(grad_clip=1.0), "outliers", ("regression", "poisson")),
    "split_criterion": _c(dict(split_criterion="rank"), "outliers", ("regression", "poisson")),
    "adam_beta2": _c(dict(adam_beta2=0.9), "outliers", ("regression", "poisson")),
    "adam_eps": _c(dict(adam_beta2=0.9, adam_eps=1e-3), "outliers", ("regression", "poisson")),
    "residual_focus_redescend_tau": _c({**RF, "residual_focus_redescend_tau": 1.0}, "outliers", REG_BIN),
    "leaf_trim_pct": _robust(dict(leaf_trim_pct=0.1)),
    "leaf_median": _robust(dict(leaf_median=True)),
    "leaf_median_blend": _robust(dict(leaf_median_blend=0.7)),
    "leaf_mad_clip": _robust(dict(leaf_mad_clip=2.0)),
    "leaf_adaptive_blend_kappa": _robust(dict(leaf_adaptive_blend_kappa=1.0)),
    # Rows the model still gets wrong.
    "residual_focus_alpha": _c(RF, "interactions", REG_BIN),
    "residual_focus_max_scale": _c({**RF, "residual_focus_max_scale": 4.0}, "interactions", REG_BIN),
    "residual_focus_mode": _c({**RF, "residual_focus_mode": "split"}, "interactions", REG_BIN),
    "residual_focus_hessian_mode": _c({**RF, "residual_focus_hessian_mode": "raw"}, "interactions", REG_BIN),
    # Leaf models: for signals linear or quadratic within a leaf.
    "leaf_linear": _c(dict(leaf_linear=True, n_refine=1), "linear", **SHALLOW),
    "leaf_quadratic": _c(dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), "quadratic", NOT_MULTICLASS,
                         **SHALLOW),
    "adaptive_leaf_experts": (_c(dict(adaptive_leaf_experts=True), "linear", ("regression", "binary", "poisson",
                                                                               "multiclass"), **SHALLOW),
                              _c(dict(adaptive_leaf_experts=True), "graded", ("rank",), rows=3000, rounds=80)),
    "expert_leaf_admission": _c(dict(expert_leaf_admission=True), "linear", REG_BIN, **SHALLOW),
    "expert_min_leaf": _c(dict(expert_leaf_admission=True, expert_min_leaf=32), "linear", REG_BIN, **SHALLOW),
    # Split kinds, on trees small enough that the kind of split matters: oblique boundaries, bands
    # (a bump one threshold does not isolate), steps between coarse bins.
    "sparse_oblique_splits": _c(dict(sparse_oblique_splits=True), "oblique", rounds=20, fit=dict(max_depth=2)),
    "interval_splits": _c(dict(interval_splits=True), "bands", rounds=20, fit=dict(max_depth=1)),
    "supervised_bins": _c(dict(supervised_bins=True), "steps", base=dict(num_bins=8)),
    "self_score_splits": _c(dict(self_score_splits=True), "single_index", ("regression", "binary", "rank")),
    "monotone_constraints": _c(dict(monotone_constraints=[1, -1, 0, 0, 0, 0]), "monotone", NOT_MULTICLASS,
                               rows=500, rounds=60),
    "max_delta_step": _c(dict(max_delta_step=0.7), "imbalanced", ("binary", "poisson")),
    "newton_decrement_cap": _c(dict(newton_decrement_cap=2.0), "imbalanced", ("binary",)),
    "soft_predict_bandwidth": _c(dict(soft_predict_bandwidth=0.5), "smooth"),
    "soft_leaf_bandwidth": _c(dict(soft_leaf_bandwidth=0.5), "smooth", REG_BIN, **SHALLOW),
    "soft_leaf_passes": _c(dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=3), "smooth", REG_BIN, **SHALLOW),
    "jit_ltso_enabled": _c(dict(jit_ltso_enabled=True), "ratios", REG_BIN, eval_set=True),
    # Products of numeric columns, which shallow trees fit only piece by piece.
    "auto_interactions": _c(dict(auto_interactions=True), "interactions", **SHALLOW),
    "max_interaction_features": _c(dict(auto_interactions=True, max_interaction_features=2), "interactions",
                                   **SHALLOW),
    # Additive data: a prior of one step function per column, one-column trees (and, with a partner,
    # an interaction of two columns besides).
    "vertical_init": _c(dict(vertical_init=True), "additive", REG_BIN),
    "vertical_init_cycles": _c(dict(vertical_init=True, vertical_init_cycles=4), "additive", REG_BIN),
    "main_effect_interval": _c(dict(main_effect_interval=2), "main_effect", NOT_MULTICLASS),
    "main_effect_depth": _c(dict(main_effect_interval=2, main_effect_depth=2), "main_effect", NOT_MULTICLASS),
    "cyclic_features": _c(CYC, "additive", NOT_MULTICLASS, **ADDITIVE),
    "cyclic_max_features_per_round": _c({**CYC, "cyclic_max_features_per_round": 3}, "additive", NOT_MULTICLASS,
                                        **ADDITIVE),
    "adaptive_cyclic_order": _c({**CYC, "adaptive_cyclic_order": True}, "additive", NOT_MULTICLASS, **ADDITIVE),
    "cyclic_feature_reuse": _c({**CYC, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True}, "additive",
                               NOT_MULTICLASS, **ADDITIVE),
    "cyclic_revisit_trees": _c({**CYC, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True,
                                "cyclic_revisit_trees": 2}, "additive", NOT_MULTICLASS, **ADDITIVE),
    "cyclic_partner_features": _c({**CYC, "cyclic_partner_features": True}, "additive_pair", NOT_MULTICLASS,
                                  **ADDITIVE),
    "cyclic_partner_min_pressure_ratio": _c({**CYC, "cyclic_partner_features": True,
                                             "cyclic_partner_min_pressure_ratio": 0.5}, "additive_pair",
                                            NOT_MULTICLASS, **ADDITIVE),
    "cyclic_partner_bins": _c({**CYC, "cyclic_partner_features": True, "cyclic_partner_bins": 4}, "additive_pair",
                              NOT_MULTICLASS, **ADDITIVE),
    # Negative correlation among the members of a round: for many columns with signal.
    "ncl_lambda": _c(dict(ncl_lambda=0.5), "wide", base=dict(n_trees_per_round=3)),
    "adaptive_root_anchor": _c(dict(ncl_lambda=0.5, adaptive_root_anchor=True), "wide", NOT_MULTICLASS,
                               base=dict(n_trees_per_round=3)),
    # Categorical columns: levels with effects of their own, rare levels, levels without effect.
    "cat_smooth": _c(dict(cat_smooth=10.0), "cat_many"),
    "cat_lookup_smooth": _c(dict(cat_lookup_smooth=3.0), "cat_lookup"),
    "adaptive_cat_lookup_smooth": _c({**ALE_LOOKUP, "adaptive_cat_lookup_smooth": True}, "cat_lookup"),
    "cat_offset_smooth": _c(dict(cat_offset_smooth=2.0, cat_offset_passes=2), "cat_many", ("binary",), **COARSE),
    "cat_offset_passes": _c(dict(cat_offset_smooth=2.0, cat_offset_passes=4), "cat_many", ("binary",), **COARSE),
    # Rare levels of a few rows each (cat_rare) now take no part in category sets by default, so
    # pooling is measured where the levels beyond the kept ones are filled enough to be searched.
    "max_cat_bins": _c(dict(max_cat_bins=8), "cat_rare_filled", rows=3000, rounds=80),
    "cat_audit_strength": _c(dict(cat_audit_strength=1.0), "cat_noise", **NOISY),
    # Categorical pairs and tuples without main effects.
    "cat_fold_evidence": _c(CFE, "cat_pairs", rows=3000),
    "cfe_max_pairs": _c({**CFE, "cfe_max_pairs": 12}, "cat_pairs", base={**CFE, "cfe_max_pairs": 0}, rows=3000),
    "cfe_max_triples": _c({**CFE, "cfe_max_triples": 8}, "cat_tuples", base={**CFE, "cfe_max_triples": 0},
                          rows=3000),
    "cfe_max_quads": _c({**CFE, "cfe_max_quads": 6}, "cat_quads", base={**CFE, "cfe_max_quads": 0}, rows=3000),
    "cfe_smooth": _c({**CFE, "cfe_smooth": 5.0}, "cat_pairs", rows=3000),
    # Demotion acts on columns of cfe_demote_min_card (64) levels or more: the pair data beside columns
    # of 500 and 3,000 levels, against the same fit keeping them.
    "cfe_demote_raw": _c({**CFE, "cfe_demote_raw": True}, "cat_pairs_many", base={**CFE, "cfe_demote_raw": False},
                         rows=3000),
    "cfe_demote_min_card": _c({**CFE, "cfe_demote_min_card": 4}, "cat_pairs", rows=3000),
    "auto_cat_interactions": _c(dict(auto_cat_interactions=True), "cat_pairs", ("binary", "rank", "multiclass"),
                                rows=3000),
    "jit_catpair_enabled": _c(JIT, "cat_pairs", rows=3000),
    "jit_catpair_top_k": _c({**JIT, "jit_catpair_top_k": 2}, "cat_pairs", rows=3000),
    "jit_catpair_k_buckets": _c({**JIT, "jit_catpair_k_buckets": 4}, "cat_pairs", rows=3000),
    "jit_catpair_min_node_rows": _c({**JIT, "jit_catpair_min_node_rows": 32}, "cat_pairs", rows=3000),
    "jit_catpair_max_node_depth": _c({**JIT, "jit_catpair_max_node_depth": 4}, "cat_pairs", rows=3000),
    "jit_catpair_gain_margin": _c({**JIT, "jit_catpair_gain_margin": 1.0}, "cat_pairs", rows=3000),
    # Binary: the ordering, rare positives.
    "rank_mix_alpha": _c(dict(rank_mix_alpha=0.5), "noisy", ("binary",), metric="rank", **NOISY),
    "rank_mix_start_frac": _c(dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.5), "noisy", ("binary",),
                              metric="rank", **NOISY),
    "rank_pair_temperature": _c(dict(rank_mix_alpha=0.5, rank_pair_temperature=3.0), "noisy", ("binary",),
                                metric="rank", **NOISY),
    "binary_focus_gamma": _c(dict(binary_focus_gamma=1.0), "imbalanced", ("binary",), metric="rank"),
    "binary_focus_end_frac": _c(dict(binary_focus_gamma=1.0, binary_focus_end_frac=0.5), "imbalanced",
                                ("binary",), metric="rank"),
    # Multiclass.
    "label_smooth": _c(dict(label_smooth=0.1), "noisy", ("multiclass",), **NOISY),
    "multi_output_tree": _c(dict(multi_output_tree=True), "noisy", ("multiclass",), **NOISY),
    "multiclass_coupled_leaves": _c(dict(multiclass_coupled_leaves=True), "noisy", ("multiclass",),
                                    base=dict(multi_output_tree=True), **NOISY),
    "multiclass_pair_sequence": _c(dict(multiclass_pair_sequence=True), "noisy", ("multiclass",), **NOISY),
    "jensen_train_temp": _c(dict(jensen_train_temp=2.0), "noisy", ("multiclass",), **NOISY),
}

# Leaf lookups of adaptive_leaf_experts: a second case of the option, on the categorical data.
EXTRA_CASES = {
    "adaptive_leaf_experts+lookup": ("adaptive_leaf_experts", _c(ALE_LOOKUP, "cat_effects", rows=3000, rounds=100)),
}
# The categorical options again on columns of hundreds to thousands of levels, and the step
# options on heavy-tailed counts: each keeps what it is for there too.
MANY = "+many_levels"
# The data whose base fits (the fits at the defaults that cells are measured against) must themselves
# beat the constant model on held-out rows, and predict no "poisson" count past 10 times the largest
# training label: data where a default fit once did worse than predicting the mean.
SOUND_BASE_DATA = ("cat_wide", "cat_noise_many", "cat_rare_many", "cat_lookup_many", "cat_pairs_many",
                   "heavy_counts")
EXTRA_CASES.update({
    "cat_smooth" + MANY: ("cat_smooth", _c(dict(cat_smooth=10.0), "cat_wide", rows=3000)),
    "cat_audit_strength" + MANY: ("cat_audit_strength", _c(dict(cat_audit_strength=1.0), "cat_noise_many")),
    "max_cat_bins" + MANY: ("max_cat_bins", _c(dict(max_cat_bins=8), "cat_rare_many")),
    "cat_lookup_smooth" + MANY: ("cat_lookup_smooth", _c(dict(cat_lookup_smooth=3.0), "cat_lookup_many", rows=3000)),
    "cat_offset_smooth" + MANY: ("cat_offset_smooth", _c(dict(cat_offset_smooth=2.0, cat_offset_passes=2),
                                                         "cat_wide", ("binary",), **{**COARSE, "rows": 3000})),
    "cat_fold_evidence" + MANY: ("cat_fold_evidence", _c(CFE, "cat_pairs_many", rows=3000)),
    "auto_cat_interactions" + MANY: ("auto_cat_interactions", _c(dict(auto_cat_interactions=True), "cat_pairs_many",
                                                                 ("binary", "rank", "multiclass"), rows=3000)),
    "jit_catpair_enabled" + MANY: ("jit_catpair_enabled", _c(JIT, "cat_pairs_many", rows=3000)),
    "learning_rate+heavy_counts": ("learning_rate", _c(dict(learning_rate=0.1), "heavy_counts", ("poisson",),
                                                       rows=2000, rounds=100)),
    "max_delta_step+heavy_counts": ("max_delta_step", _c(dict(max_delta_step=0.7), "heavy_counts", ("poisson",),
                                                         rows=2000, rounds=100)),
})

# Options that have no data of their own, and why.
NO_DATA = {
    "task": "chooses the loss; every case runs on the tasks its option acts on",
    "seed": "chooses the random draws; no data is better served by one seed than another",
    "verbose": "prints progress lines; trains the same model",
    "cat_features": "marks the categorical columns; every case on categorical data sets it",
    "base_score": "the start score is kept only for \"rank\", whose pairwise loss does not see a shift of every score",
    "keep_all_trees": "undoes early stopping's cut back to the best round; it is for keeping the trees, not for "
                      "a lower held-out loss",
    "class_weights": "re-weighs the classes of the loss: it trades the task's own held-out loss for the weighted "
                     "one by design",
}


def all_cases():
    """(cell name, option, case) of every case; a cell name is the option, or option+variant."""
    for option, case in CASES.items():
        for one in case if isinstance(case, tuple) else (case,):
            yield option, option, one
    for name, (option, case) in EXTRA_CASES.items():
        yield name, option, case


def fit_settings(case, task):
    """Constructor settings of the base fit and of the option's fit."""
    base = {"seed": 3, **case.fit, **case.base}
    return base, {**base, **case.options}


def held_out_loss(case, task, options, data):
    """The held-out loss of a fit of `options` on `data`: the task's own, or the pairwise loss."""
    return held_out(case, task, options, data)[0]


def held_out(case, task, options, data):
    """(held-out loss of a fit of `options` on `data`, that of the constant model of the training
    labels, the largest held-out prediction over the largest training label for "poisson", else 0)."""
    m = QuorvelModel(task=task, cat_features=data["cats"], **options)
    kw = dict(eval_x=data["vx"], eval_y=data["vy"]) if case.eval_set else {}
    m.fit(data["x"], data["y"], case.rounds, **kw)
    p = np.asarray(m.predict(data["tx"]))
    if task == "poisson":
        with np.errstate(divide="ignore"):
            p = np.log(p)
    if task == "multiclass":
        p = p.reshape(len(data["tx"]), -1)
    metric = task if case.metric == "task" else case.metric
    y = data["ty"]
    value = loss(metric, p, y)
    constant = constant_held_out_loss(metric, data["y"], y)
    top = float(np.exp(p).max() / data["y"].max()) if task == "poisson" else 0.0
    if metric == "poisson":
        # Less the loss of the labels themselves: the deviance, which is 0 at a perfect fit, so that a
        # ratio of two fits' losses means the same whatever the counts' size.
        with np.errstate(divide="ignore", invalid="ignore"):
            own = float(np.mean(np.where(y > 0, y - y * np.log(y), 0.0)))
        value, constant = value - own, constant - own
    return value, constant, top


def cells():
    """(cell name, option, task, case) of every cell."""
    for name, option, case in all_cases():
        for task in case.tasks:
            yield name, option, task, case


def jobs(seed):
    """Every fit the cells need on one data seed, keyed so that a base fit shared by cells runs once:
    {key: (case, task, options, data key)}, and per cell its (option key, base key)."""
    fits, pairs = {}, {}
    for name, option, task, case in cells():
        base, opts = fit_settings(case, task)
        data_key = (case.data, task, case.rows, seed)
        shape = (case.rounds, case.eval_set, case.metric)
        bkey = (data_key, shape, json.dumps(base, sort_keys=True))
        okey = (data_key, shape, json.dumps(opts, sort_keys=True))
        fits.setdefault(bkey, (case, task, base, data_key))
        fits.setdefault(okey, (case, task, opts, data_key))
        pairs[name, task] = (okey, bkey)
    return fits, pairs


def base_keys(seed):
    """The keys of run_with_bases()'s base fits on SOUND_BASE_DATA, without running them."""
    _, pairs = jobs(seed)
    keys = set()
    for _, bkey in pairs.values():
        (data, task, rows, seed_), (rounds, _, _), settings = bkey
        if data in SOUND_BASE_DATA:
            keys.add((data, task, rows, rounds, settings, seed_))
    return sorted(keys)


def run(seeds, threads, only=None):
    """{(cell name, task): [held-out loss over base's, one per seed]}; fits run side by side on threads
    (fit releases the interpreter lock). only: cell names to run (None: all)."""
    return run_with_bases(seeds, threads, only)[0]


def run_with_bases(seeds, threads, only=None):
    """run()'s figures, and {(data, task, rows, rounds, base settings, seed): (held-out loss of the
    base fit, the constant model's, largest "poisson" prediction over largest label)} of every base
    fit the cells are measured against (a refused fit: its message)."""
    datasets, fits, pairs, bases = {}, {}, {}, set()
    for seed in seeds:
        f, p = jobs(seed)
        for k, v in p.items():
            if only is None or k[0] in only:
                pairs.setdefault(k, []).append(v)
                bases.add(v[1])
                for key in v:
                    fits[key] = f[key]
    for case, task, _, data_key in fits.values():
        if data_key not in datasets:
            datasets[data_key] = make_data(case.data, task, case.rows, data_key[3])

    def one(item):
        key, (case, task, options, data_key) = item
        try:
            return key, held_out(case, task, options, datasets[data_key])
        except Exception as e:  # a refused fit is reported as the cell's figure
            return key, f"{type(e).__name__}: {e}"

    def cost(item):  # the longest fits first, so that no long one starts last
        case, task = item[1][0], item[1][1]
        return -case.rows * case.rounds * (3 if task == "multiclass" else 1)

    items = sorted(fits.items(), key=cost)
    with ThreadPoolExecutor(threads) as pool:
        losses = dict(pool.map(one, items))
    out = {}
    for cell, runs in pairs.items():
        figures = []
        for okey, bkey in runs:
            a, b = losses[okey], losses[bkey]
            figures.append(a if isinstance(a, str) else b if isinstance(b, str) else a[0] / b[0])
        out[cell] = figures
    base_facts = {}
    for key in bases:
        (data, task, rows, seed), (rounds, _, _), settings = key
        base_facts[data, task, rows, rounds, settings, seed] = losses[key]
    return out, base_facts


def load_table(path=TABLE):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def constructor_options():
    import inspect
    return set(inspect.signature(QuorvelModel).parameters)


def covered_options():
    return {option for _, option, _ in all_cases()}



