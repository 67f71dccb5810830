"""The passes after the last round: leaf re-splitting, backfitting with pruning, and the category
offsets of "binary" models."""
import json
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvel

PASSES = [dict(n_refine=2), dict(n_leaf_splits=1), dict(n_leaf_splits=2, n_refine=3, gamma=1.0),
          dict(n_refine=2, leaf_linear=True, leaf_quadratic=True)]
TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]


def _data(task, n=1500, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 4))
    x[:, 3] = rng.integers(0, 6, n)
    x[rng.random((n, 4)) < 0.05] = np.nan
    f = np.nan_to_num(x[:, 0]) + np.sin(3 * np.nan_to_num(x[:, 1]))
    noisy = f + 0.3 * rng.standard_normal(n)
    if task == "regression":
        return x, noisy, f
    if task in ("binary", "rank"):
        return x, (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float), f
    if task == "poisson":
        return x, rng.poisson(np.exp(0.5 * f)).astype(float), f
    return x, np.digitize(noisy, [-0.5, 0.5]).astype(float), f


def _model(task, width=4, **options):
    cat = [False, False, False, True] + [False] * (width - 4)
    return quorvel.QuorvelModel(task=task, seed=1, max_depth=3, cat_features=cat, **options)


def _file(model, path):
    model.save_model(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("options", PASSES, ids=str)
def test_each_pass_changes_predictions_and_the_file_round_trips(tmp_path, task, options):
    x, y, _ = _data(task)
    plain = _model(task)
    plain.fit(x, y, 8)
    model = _model(task, **options)
    model.fit(x, y, 8)
    p = np.asarray(model.predict(x))
    assert np.all(np.isfinite(p))
    assert not np.array_equal(p, np.asarray(plain.predict(x)))
    first = _file(model, tmp_path / "a.json")
    loaded = quorvel.QuorvelModel.load_model(str(tmp_path / "a.json"))
    assert np.array_equal(np.asarray(loaded.predict(x)), p)
    assert _file(loaded, tmp_path / "b.json") == first


# refine_alpha=0 makes the backfit's moves zero, but the pruning after it still runs: however many
# passes, the model is the plain one with some splits merged, every leaf left keeping its value.
@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_zero_refine_alpha_moves_no_leaf_but_still_prunes(task):
    x, y, _ = _data(task)
    # Deep trees on noisy labels: the pruning finds splits to merge. Unshrunk leaves, so that every
    # tree keeps some leaf no merge touches: Stein-shrunk siblings differ so little that some late
    # "multiclass" trees merge into a leaf or a few merged ones.
    unshrunk = dict(stein_leaves=False)
    plain = quorvel.QuorvelModel(task=task, seed=1, max_depth=6, **unshrunk)
    plain.fit(x, y, 8)
    fits = []
    for passes in (1, 3):
        model = quorvel.QuorvelModel(task=task, seed=1, max_depth=6, n_refine=passes, refine_alpha=0.0, **unshrunk)
        model.fit(x, y, 8)
        fits.append(model)
    model = fits[0]
    assert np.array_equal(np.asarray(model.predict(x)), np.asarray(fits[1].predict(x)))
    n = model.n_trees()
    ours = np.asarray(model.leaf_indices(x)).reshape(len(x), n)
    theirs = np.asarray(plain.leaf_indices(x)).reshape(len(x), n)
    reached = lambda ids: sum(len(np.unique(ids[:, t])) for t in range(n))  # noqa: E731
    assert reached(ours) < reached(theirs)
    for t in range(n):
        mask = [i == t for i in range(n)]
        # A leaf no merge touched holds the rows of one plain leaf, and only those (its number
        # may differ: the merged nodes' former children are gone).
        pair = ours[:, t] * (theirs[:, t].max() + 1) + theirs[:, t]
        size = lambda ids: np.unique(ids, return_counts=True)[1][np.unique(ids, return_inverse=True)[1]]  # noqa: E731
        kept = (size(pair) == size(ours[:, t])) & (size(pair) == size(theirs[:, t]))
        assert kept.any()
        one = np.asarray(model.predict_with_tree_mask(x, mask)).reshape(len(x), -1)
        other = np.asarray(plain.predict_with_tree_mask(x, mask)).reshape(len(x), -1)
        np.testing.assert_array_equal(one[kept], other[kept])


def _training_loss(task, y, p):
    if task == "regression":
        return np.mean((p - y) ** 2)
    if task == "binary":
        q = 1 / (1 + np.exp(-p))
        return -np.mean(y * np.log(q) + (1 - y) * np.log(1 - q))
    if task == "poisson":
        return np.mean(p - y * np.log(p))
    z = p.reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return -np.mean(log_p[np.arange(len(y)), y.astype(int)])


# Initial scores that already carry most of the signal: passes that refitted the leaves from
# base_score would add that signal a second time on top of them.
@pytest.mark.parametrize("task,options", [
    ("regression", dict(n_refine=2)),
    ("regression", dict(n_leaf_splits=1)),
    ("binary", dict(n_refine=2)),
    ("binary", dict(n_leaf_splits=1)),
    ("poisson", dict(n_refine=2)),
    ("multiclass", dict(n_leaf_splits=1)),
])
def test_passes_start_from_the_initial_scores(task, options):
    x, y, f = _data(task, n=2000)
    init = {"regression": 0.9 * f, "binary": 1.8 * f, "poisson": 0.45 * f,
            "multiclass": np.stack([-3 * f, 0 * f, 3 * f], axis=1).ravel()}[task]
    losses = []
    for opts in ({}, options):
        m = _model(task, **opts)
        m.fit(x, y, 10, init_score=init)
        losses.append(_training_loss(task, y, np.asarray(m.predict(x, init_score=init))))
    assert losses[1] < losses[0]


# Initial scores far from the labels' start score: the trees first carry the offset back, and a
# refit that loses part of what each tree carries (or solves a tree from where the loss is flat)
# lands far from the labels. Every refit, periodic or after training, must lower the training loss
# of the model it refits, by about as much as it does without the initial scores.
@pytest.mark.parametrize("task,options", [
    ("regression", dict(refine_every=5)),
    ("regression", dict(n_refine=2, learning_rate=0.1)),
    ("binary", dict(refine_every=5)),
    ("multiclass", dict(refine_every=5)),
    ("multiclass", dict(n_refine=2)),
    ("multiclass", dict(n_refine=2, multi_output_tree=True)),
    ("multiclass", dict(n_leaf_splits=1)),
], ids=str)
def test_refits_gain_as_much_with_far_initial_scores(task, options):
    rng = np.random.default_rng(4)
    n = 600
    x = rng.standard_normal((n, 4))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    noisy = f + 0.5 * rng.standard_normal(n)
    y = {"regression": noisy, "binary": (noisy > 0).astype(float),
         "multiclass": np.digitize(noisy, [-0.5, 0.5]).astype(float)}[task]
    far = {"regression": np.full(n, 20.0), "binary": np.full(n, 4.0), "multiclass": np.tile([4.0, 0.0, 0.0], n)}[task]
    plain = {k: v for k, v in options.items() if k in ("learning_rate", "multi_output_tree")}
    gains = []
    for init in (None, far):
        kw = {} if init is None else dict(init_score=init)
        losses = []
        for opts in (plain, options):
            m = quorvel.QuorvelModel(task=task, seed=1, **opts)
            m.fit(x, y, 30, **kw)
            losses.append(_training_loss(task, y, np.asarray(m.predict(x, **kw))))
        gains.append(losses[1] / losses[0])
    without, with_init = gains
    assert with_init < 1.0
    assert with_init < 2 * without + 0.05


# Leaf terms are fitted by the refinement passes only. A target that is a product of two features
# within the leaves of shallow trees: linear terms take much of it and quadratic terms more (they
# are single-output only); with no pass the options change nothing.
@pytest.mark.parametrize("task,passes", [
    ("regression", dict()),
    ("regression", dict(n_refine=2)),
    ("regression", dict(n_leaf_splits=1)),
    ("multiclass", dict(n_refine=2)),
], ids=str)
def test_leaf_terms_are_fitted_by_the_refinement_passes(task, passes):
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, (2000, 3))
    if task == "regression":
        y = x[:, 0] * x[:, 1] + 0.05 * rng.standard_normal(len(x))
    else:
        y = np.digitize(2 * x[:, 0] - 1.5 * x[:, 1] + 0.3 * rng.standard_normal(len(x)), [-1, 1]).astype(float)
    losses, predictions = [], []
    for terms in (dict(), dict(leaf_linear=True), dict(leaf_linear=True, leaf_quadratic=True)):
        m = quorvel.QuorvelModel(task=task, seed=1, max_depth=2, **passes, **terms)
        m.fit(x, y, 5)
        predictions.append(np.asarray(m.predict(x)))
        losses.append(_training_loss(task, y, predictions[-1]))
    plain, linear, quadratic = losses
    if not passes:
        assert all(np.array_equal(p, predictions[0]) for p in predictions)
    elif task == "regression":
        assert linear < 0.5 * plain and quadratic < linear
    else:
        assert linear < 0.99 * plain


def _doc(model, tmp_path):
    model.save_model(str(tmp_path / "m.json"))
    return json.loads((tmp_path / "m.json").read_text())["model"]


def _offsets_by_hand(labels, cats, margin, smooth, passes):
    maps = {}
    margin = margin.copy()
    for _ in range(passes):
        for k in np.unique(cats):
            rows = cats == k
            p = 1 / (1 + np.exp(-margin[rows]))
            g, h = np.sum(p - labels[rows]), np.sum(np.maximum(p * (1 - p), 1e-12))
            o = np.clip(-g / (h + smooth), -2, 2)
            maps[int(k)] = maps.get(int(k), 0.0) + o
            margin[rows] += o
    return maps


@pytest.mark.parametrize("passes", [1, 2])
def test_category_offsets_are_newton_passes_on_the_margins(tmp_path, passes):
    # learning_rate 0: the trees add nothing, so the margins are the start score.
    x, y, _ = _data("binary")
    x[:, 3] = np.nan_to_num(x[:, 3], nan=5.0)
    m = _model("binary", learning_rate=0.0, cat_offset_smooth=3.0, cat_offset_passes=passes)
    m.fit(x, y, 3)
    doc = _doc(m, tmp_path)
    expected = _offsets_by_hand(y, x[:, 3], np.full(len(y), doc["base_score"]), 3.0, passes)
    got = {int(k): v for k, v in doc["cat_offset_maps"][3].items()}
    assert got.keys() == expected.keys()
    for k in expected:
        assert got[k] == pytest.approx(expected[k], rel=1e-12, abs=1e-14)
    assert doc["cat_offset_maps"][:3] == [{}, {}, {}]
    p = np.asarray(m.predict(x))
    assert np.allclose(p, doc["base_score"] + np.array([got[int(k)] for k in x[:, 3]]), rtol=0, atol=1e-12)
    # A value training never saw as a category (not an integer) gets no offset.
    odd = x[:5].copy()
    odd[:, 3] = 2.5
    assert np.array_equal(np.asarray(m.predict(odd)), np.full(5, doc["base_score"]))


def test_category_offsets_start_from_the_initial_scores(tmp_path):
    x, y, _ = _data("binary")
    x[:, 3] = np.nan_to_num(x[:, 3], nan=5.0)
    rate = {k: y[x[:, 3] == k].mean() for k in np.unique(x[:, 3])}
    init = np.array([np.log(rate[k] / (1 - rate[k])) for k in x[:, 3]])
    m = _model("binary", learning_rate=0.0, cat_offset_smooth=1.0, cat_offset_passes=1)
    m.fit(x, y, 3, init_score=init)
    offsets = list(_doc(m, tmp_path)["cat_offset_maps"][3].values())
    assert all(abs(v) < 1e-9 for v in offsets)


@pytest.mark.parametrize("value, shown", [(2.5, "2.5"), (-0.5, "-0.5"), (1e300, "1e+300"),
                                          (2.0**70, "1.1805916207174113e+21")])
def test_category_offsets_refuse_non_integer_categories(value, shown):
    x, y, _ = _data("binary", n=200)
    x[7, 3] = value
    message = ("^cat_offset_smooth needs integer category values; categorical column 3 holds "
               f"{re.escape(shown)} at row 7$")
    with pytest.raises(ValueError, match=message):
        _model("binary", cat_offset_smooth=1.0, cat_offset_passes=1).fit(x, y, 2)
    dataset = quorvel.QuorvelDataset(x, y, cat_features=[False, False, False, True])
    with pytest.raises(ValueError, match=message):
        _model("binary", cat_offset_smooth=1.0, cat_offset_passes=1).fit_binned(dataset, 2)
    # Without offsets, or for another task, the same data trains.
    _model("binary").fit(x, y, 2)
    _model("regression", cat_offset_smooth=1.0, cat_offset_passes=1).fit(x, y, 2)


def test_category_offsets_only_for_binary(tmp_path):
    x, y, _ = _data("regression")
    m = _model("regression", cat_offset_smooth=3.0, cat_offset_passes=2)
    m.fit(x, y, 3)
    assert _doc(m, tmp_path)["cat_offset_maps"] == []


_CHILD = r"""
import os, sys
cpus = int(sys.argv[1])
if cpus:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
sys.path.insert(0, sys.argv[2])
import numpy as np
from test_post_passes import _data, _model
out = []
for task, options in [("binary", dict(n_refine=2, n_leaf_splits=1, cat_offset_smooth=2.0, cat_offset_passes=2)),
                      ("multiclass", dict(n_refine=2, n_leaf_splits=1)),
                      ("regression", dict(n_refine=2, n_leaf_splits=1, leaf_linear=True, leaf_quadratic=True)),
                      ("multiclass", dict(n_refine=2, leaf_linear=True))]:
    # Enough work (rounds x rows x columns) for the fit to size its pool to several workers.
    x, y, _ = _data(task, n=8000)
    x[:, 3] = np.nan_to_num(x[:, 3], nan=5.0)
    x = np.hstack([x, np.random.default_rng(5).standard_normal((len(y), 8))])
    m = _model(task, width=12, subsample_rate=0.8, **options)
    m.fit(x, y, 20)
    path = sys.argv[3] + task
    m.save_model(path)
    out.append(open(path, "rb").read().hex())
sys.stdout.write("\n".join(out))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
def test_passes_are_bit_identical_on_one_cpu_and_on_all(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    outs = [subprocess.run([sys.executable, "-c", _CHILD, str(cpus), here, str(tmp_path / str(cpus))],
                           capture_output=True, text=True, check=True, timeout=300).stdout
            for cpus in (1, 0)]
    assert outs[0] and outs[0] == outs[1]


def _product_data(n=600):
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, (n, 4))
    return x, 4 * x[:, 0] * x[:, 1] + x[:, 0] + 0.1 * rng.standard_normal(n)


def _training_mse(x, y, rounds, **options):
    m = quorvel.QuorvelModel(max_depth=2, seed=1, **options)
    m.fit(x, y, rounds)
    return np.mean((np.asarray(m.predict(x)) - y) ** 2)


# A refinement pass (with its pruning) must not make the training fit much worse than the model it
# starts from, whatever terms the leaves carry: expert ramps and pair terms stay in the scores and
# in the tree, and leaves whose output depends on the row are not merged by their values.
@pytest.mark.parametrize("rounds", [8, 50])
@pytest.mark.parametrize("terms", [dict(), dict(adaptive_leaf_experts=True),
                                   dict(adaptive_leaf_experts=True, leaf_linear=True), dict(leaf_linear=True)], ids=str)
def test_refinement_keeps_the_training_fit(rounds, terms):
    x, y = _product_data()
    assert _training_mse(x, y, rounds, n_refine=1, **terms) < 1.5 * _training_mse(x, y, rounds, **terms)


# The backfit re-solves leaves that were chosen on the training rows: taken in full, tree after
# tree, it fits their noise. On a small noisy training set it must keep the held-out fit of the
# model it starts from (deep default trees, 600 rows to fit and 600 to check).
@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_refinement_keeps_the_held_out_fit(task):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((1200, 5))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    y = {"regression": f + 0.5 * rng.standard_normal(1200),
         "binary": (rng.random(1200) < 1 / (1 + np.exp(-3 * f))).astype(float),
         "multiclass": np.digitize(f + 0.3 * rng.standard_normal(1200), [-0.5, 0.5]).astype(float)}[task]
    held_out = []
    for passes in (0, 2):
        m = quorvel.QuorvelModel(task=task, seed=1, n_refine=passes)
        m.fit(x[:600], y[:600], 15)
        held_out.append(_training_loss(task, y[600:], np.asarray(m.predict(x[600:]))))
    assert held_out[1] < 1.12 * held_out[0]


# A pass re-solves each leaf on its rows again, noise and all; where the fit's leaves were shrunk
# (stein_leaves, the default) the re-solved ones are shrunk alike. Unshrunk, the passes undid the
# shrinkage (each option's purpose data, mean of five seeds, held-out loss over the default fit's:
# n_refine "binary" 1.23, "poisson" 1.16; refine_alpha 1.06; n_leaf_splits "binary" 1.36).
@pytest.mark.parametrize("name,task,bar", [("n_refine", "binary", 1.12), ("n_refine", "poisson", 1.12),
                                           ("refine_alpha", "binary", 1.0), ("n_leaf_splits", "binary", 1.1)])
def test_passes_keep_the_shrinkage_of_the_leaves(name, task, bar):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import purpose
    case = purpose.CASES[name]
    base, on = purpose.fit_settings(case, task)
    ratios = []
    for seed in range(5):
        d = purpose.make_data(case.data, task, case.rows, seed)
        ratios.append(purpose.held_out_loss(case, task, on, d) / purpose.held_out_loss(case, task, base, d))
    assert np.mean(ratios) < bar, ratios


# A least-squares re-solve with linear terms per leaf fits the training rows at least as well as
# one with constant leaves.
@pytest.mark.parametrize("rounds", [8, 50])
def test_linear_leaf_refinement_fits_at_least_as_well_as_constants(rounds):
    x, y = _product_data()
    assert _training_mse(x, y, rounds, n_refine=1, leaf_linear=True) <= _training_mse(x, y, rounds, n_refine=1)


def _auc(score, y):
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(score))
    ranks[order] = np.arange(1, len(score) + 1)
    pos = y.sum()
    return (ranks[y == 1].sum() - pos * (pos + 1) / 2) / (pos * (len(y) - pos))


# "rank" scores only order the rows: the passes refine them by the rank loss, not by squared
# error against the labels, and keep the ranking the rounds built.
@pytest.mark.parametrize("passes,options", [(dict(n_refine=2), dict()), (dict(n_leaf_splits=1), dict()),
                                            (dict(n_refine=2), dict(n_trees_per_round=3))], ids=str)
def test_rank_passes_keep_the_ranking(passes, options):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((900, 4))
    y = (x[:, 0] + 0.5 * x[:, 1] ** 2 + 0.5 * rng.standard_normal(900) > 0.5).astype(float)
    aucs = []
    for extra in (dict(), passes):
        m = quorvel.QuorvelModel(task="rank", seed=1, **options, **extra)
        m.fit(x, y, 30)
        aucs.append(_auc(np.asarray(m.predict(x)), y))
    assert aucs[1] > aucs[0] - 0.03


def _all_pairs_loss(score, y):
    """The mean logistic loss of every (positive, negative) pair of rows: what "rank" trains on."""
    d = score[y > 0.5][:, None] - score[y <= 0.5][None, :]
    return float(np.mean(np.logaddexp(0.0, -d)))


# The backfit of "rank" re-solves each tree on the loss the rounds fitted, every pair of rows of
# different class: re-solved against one partner a row, the partner's draw read as the leaves'
# noise and the shrinkage pulled the trees apart, and n_refine raised the training loss it is for
# (ratios 1.05 at both ridges here).
@pytest.mark.parametrize("ridge", [dict(), dict(lambda_reg=0.0)], ids=str)
def test_rank_refinement_lowers_the_all_pairs_training_loss(ridge):
    x, y, _ = _data("rank", n=600)
    losses = []
    for passes in (0, 1):
        m = _model("rank", n_refine=passes, **ridge)
        m.fit(x, y, 30)
        losses.append(_all_pairs_loss(np.asarray(m.predict(x)), y))
    assert losses[1] < losses[0]


def _monotone_data(task):
    rng = np.random.default_rng(0)
    x = rng.uniform(-2, 2, (600, 4))
    f = np.sin(2 * x[:, 0]) + x[:, 1] + 0.2 * rng.standard_normal(600)
    return x, (np.digitize(f, [-0.5, 0.5]).astype(float) if task == "multiclass" else f)


# The passes keep monotone constraints as the growers do: every split on the constrained feature
# whose children are both leaves has them in order, and leaf slopes in it are not negative.
@pytest.mark.parametrize("task,options", [("regression", dict(n_leaf_splits=1)),
                                          ("regression", dict(n_refine=2)),
                                          ("multiclass", dict(n_leaf_splits=1))], ids=str)
def test_passes_keep_monotone_constraints(tmp_path, task, options):
    x, y = _monotone_data(task)
    m = quorvel.QuorvelModel(task=task, seed=1, monotone_constraints=[1, 0, 0, 0], **options)
    m.fit(x, y, 30)
    out_of_order, negative = 0, 0
    for t in _doc(m, tmp_path)["trees"]:
        feature, values, left, right = t["split_features"], t["values"], t["left_children"], t["right_children"]
        leaf = 2 ** 32 - 1
        for i, f in enumerate(feature):
            if f == 0 and not t["is_cat_split"][i] and feature[left[i]] == leaf and feature[right[i]] == leaf:
                out_of_order += values[left[i]] > values[right[i]]
        negative += sum(s < 0 for f, s in zip(t["ramp_features"], t["ramp_slopes"]) if f == 0)
    assert (out_of_order, negative) == (0, 0)


# Leaf terms that the passes refit are not kept in the constraint's order: the fit refuses them
# before it touches the model.
@pytest.mark.parametrize("options", [dict(leaf_linear=True, n_refine=2), dict(leaf_quadratic=True, n_leaf_splits=1)],
                         ids=str)
def test_refined_leaf_terms_refuse_monotone_constraints(options):
    x, y = _monotone_data("regression")
    m = quorvel.QuorvelModel(seed=1, max_depth=1, monotone_constraints=[1, 0, 0, 0], **options)
    with pytest.raises(ValueError, match="monotone_constraints cannot be kept by leaf_linear or leaf_quadratic"):
        m.fit(x, y, 30)
    with pytest.raises(RuntimeError):
        m.predict(x)


def _weighted_data(task, n=1200):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n, 4))
    f = x[:, 0] + np.sin(3 * x[:, 1])
    bad = rng.random(n) < 0.45
    if task == "regression":
        y = f + 0.3 * rng.standard_normal(n) + np.where(bad, 4.5, 0.0)
    else:
        y = np.where(bad, 1.0, (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float))
    return x, y, np.where(bad, 0.0, 1.0), f


# Rows of weight 0 are rows the rounds never fitted; their labels here lie far off. The passes must
# see the rows as the rounds did: on the rows of weight 1, the passes leave the model as unbiased as
# the rounds made it.
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", [dict(n_refine=2), dict(n_leaf_splits=1), dict(n_leaf_splits=1, n_refine=1)],
                         ids=str)
def test_passes_weigh_the_rows_as_training_did(task, options):
    x, y, w, f = _weighted_data(task)
    kept = w > 0
    bias = []
    for opts in (dict(), options):
        m = quorvel.QuorvelModel(task=task, seed=1, max_depth=4, learning_rate=0.2, **opts)
        m.fit(x, y, 25, sample_weight=w)
        p = np.asarray(m.predict(x[kept]))
        bias.append(np.mean(p - f[kept]) if task == "regression" else np.mean(1 / (1 + np.exp(-p)) - y[kept]))
    assert abs(bias[1]) < abs(bias[0]) + (0.05 if task == "regression" else 0.02)


# The scale of the weights carries no information: with almost no ridge, weights of 1/n train the
# rounds of weights of 1, and the pruning after the passes must merge the same leaves.
@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_pruning_does_not_depend_on_the_scale_of_the_weights(task):
    x, y, _ = _data(task, n=1000)
    leaves, losses = [], []
    for w in (1.0, 1.0 / len(y)):
        m = _model(task, lambda_reg=1e-6, min_child_weight=0.0, n_refine=1)
        m.fit(x, y, 20, sample_weight=np.full(len(y), w))
        leaves.append(sum(n for n, _ in m.tree_info()))
        losses.append(_training_loss(task, y, np.asarray(m.predict(x))))
    assert leaves[1] == pytest.approx(leaves[0], rel=0.05)
    assert losses[1] == pytest.approx(losses[0], rel=0.05)


# Each tree of a round of k trees carries 1/k of the round's step: a re-split pass and its backfit
# that moved each of them as far as a whole round's tree would move the round k times as far
# (held-out ratio 1.65 here against 1.38 for one tree a round). The pass splits every leaf of
# three times as many trees, room that costs a few hundredths of the ratio on its own (1.45).
def test_passes_move_rounds_of_several_trees_about_as_far_as_one():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((3000, 5))
    f = x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    y = (rng.random(3000) < 1 / (1 + np.exp(-2 * f))).astype(float)
    ratio = {}
    for k in (1, 3):
        held_out = []
        for opts in (dict(), dict(n_leaf_splits=1)):
            m = quorvel.QuorvelModel(task="binary", seed=3, max_depth=4, n_trees_per_round=k, **opts)
            m.fit(x[:1000], y[:1000], 30)
            held_out.append(_training_loss("binary", y[1000:], np.asarray(m.predict(x[1000:]))))
        ratio[k] = held_out[1] / held_out[0]
    assert ratio[3] < max(ratio[1], 1.0) + 0.1


# The periodic refit during training moves each tree of a round of k trees by its 1/k share too.
def test_periodic_refits_move_rounds_of_several_trees_about_as_far_as_one():
    rng = np.random.default_rng(4)
    x = rng.standard_normal((3000, 5))
    y = x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.5 * rng.standard_normal(3000)
    ratio = {}
    for k in (1, 8):
        held_out = []
        for opts in (dict(), dict(refine_every=5)):
            m = quorvel.QuorvelModel(seed=3, max_depth=4, learning_rate=0.2, n_trees_per_round=k, **opts)
            m.fit(x[:1000], y[:1000], 30)
            held_out.append(np.mean((np.asarray(m.predict(x[1000:])) - y[1000:]) ** 2))
        ratio[k] = held_out[1] / held_out[0]
    assert ratio[8] < ratio[1] + 0.05


def _resplit_data(task, n=2000):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n, 6))
    u = rng.random(n)
    z = x[:, 0] + np.log(u / (1 - u))
    y = {"regression": z, "binary": (z > 0).astype(float), "rank": (z > 0).astype(float),
         "poisson": rng.poisson(np.exp(0.5 * z.clip(-4, 4))).astype(float),
         "multiclass": np.digitize(z, [-0.5, 0.5]).astype(float)}[task]
    return x, y, 1000.0 * (0.5 + rng.random(n))


def _splitmix64(z):
    for shift, mul in ((30, 0xBF58476D1CE4E5B9), (27, 0x94D049BB133111EB)):
        z = (z ^ (z >> np.uint64(shift))) * np.uint64(mul)
    return z ^ (z >> np.uint64(31))


# Each row's partner under weights w: among the positive-weight rows of the other label, slot
# (i x 0x9E3779B1) mod m of them, or, when their weights differ, the row whose share of their summed
# weight holds a point hashed into that slot; a row of weight 0 pairs with itself.
def _rank_partners(y, w):
    i = np.arange(len(y), dtype=np.uint64)
    slot = i * np.uint64(0x9E3779B1)
    frac = ((_splitmix64(i) >> np.uint64(11)).astype(float) + 0.5) * 2.0 ** -53
    partner = np.arange(len(y))
    for mine, other in ((y > 0.5, y <= 0.5), (y <= 0.5, y > 0.5)):
        rows = np.flatnonzero(other & (w > 0))
        m, upto = len(rows), np.cumsum(w[rows])
        q = (slot % np.uint64(m)).astype(np.int64)
        if not np.all(w[rows] == w[rows[0]]):
            q = np.minimum(np.searchsorted(upto, (q + frac) / m * upto[-1], side="right"), m - 1)
        at = mine & (w > 0)
        partner[at] = rows[q[at]]
    return partner


# The loss each task trains on, on the raw scores, weighted by w; "rank" is each row's logistic loss
# against its partner row of the other class.
def _raw_loss(task, y, s, w):
    if task == "multiclass":
        return _training_loss(task, y, s.ravel())
    if task == "rank":
        s = s - s[_rank_partners(y, w)]
        y = (y > 0.5).astype(float)
    rows = {"regression": lambda: 0.5 * (s - y) ** 2, "poisson": lambda: np.exp(s) - y * s}.get(
        task, lambda: np.logaddexp(0.0, s) - y * s)()
    return np.sum(w * rows) / np.sum(w)


RESPLIT_SETTINGS = {"no ridge": dict(lambda_reg=0.0, min_child_weight=0.0), "weights x1000": dict(),
                    "rounds of 3": dict(n_trees_per_round=3), "fold ordered": dict(fold_ordered=3)}


# A re-split pass solves its new leaves as whole Newton steps: on a leaf of few rows the model
# already fits with confidence the hessian sum is near zero (and nothing else holds the step without
# a ridge, or with weights that dwarf it), and the passes ran to scores of 1e16. Each pass, with its
# backfit, must lower the weighted training loss of the model it starts from (the trees of the
# rounds are the same with the passes off), and keep the scores in the range boosting reaches.
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("setting", list(RESPLIT_SETTINGS), ids=str)
def test_resplit_passes_never_raise_the_training_loss(task, setting):
    x, y, w = _resplit_data(task)
    kw = dict(sample_weight=w) if setting == "weights x1000" and task != "multiclass" else {}
    w = kw.get("sample_weight", np.ones(len(y)))
    losses, largest = [], []
    for passes in (0, 1, 2):
        m = quorvel.QuorvelModel(task=task, seed=1, learning_rate=0.1, max_depth=4, n_leaf_splits=passes,
                                 **RESPLIT_SETTINGS[setting])
        m.fit(x, y, 30, **kw)
        p = np.asarray(m.predict(x), dtype=float)
        assert np.all(np.isfinite(p))
        s = np.log(p) if task == "poisson" else p.reshape(len(y), -1)
        s = s.ravel() if task != "multiclass" else s
        losses.append(_raw_loss(task, y, s, w))
        largest.append(np.max(np.abs(s)))
    assert losses[1] <= losses[0] * (1 + 1e-9)
    assert losses[2] <= losses[1] * (1 + 1e-9)
    assert max(largest[1:]) <= 15 * largest[0]


def _largest_tree_move(model, x, classes):
    """The largest change one tree makes to a score of the rows in x."""
    t = model.n_trees()
    base = np.asarray(model.predict_with_tree_mask(x, [0] * t)).reshape(-1, classes)
    return max(float(np.max(np.abs(np.asarray(model.predict_with_tree_mask(x, [int(i == j) for i in range(t)]))
                                   .reshape(-1, classes) - base))) for j in range(t))


STEP_CAP_PASSES = [dict(n_leaf_splits=1), dict(refine_every=5), dict(n_refine=1), dict(leaf_correction=2),
                   dict(soft_leaf_bandwidth=0.5)]
# The soft refit runs for "regression" and "binary" only, the correction passes for single outputs.
STEP_CAP_CASES = (
    [("regression", {}, p) for p in STEP_CAP_PASSES]
    + [("binary", dict(lambda_reg=0.0), p) for p in STEP_CAP_PASSES + [dict(n_leaf_splits=2)]]
    + [(task, {}, p) for task in ("poisson", "rank") for p in STEP_CAP_PASSES[:4]]
    + [("multiclass", {}, p) for p in STEP_CAP_PASSES[:3]]
    + [("regression", dict(n_trees_per_round=2), dict(n_refine=1)),
       ("multiclass", dict(n_trees_per_round=2), dict(n_refine=1)),
       ("multiclass", dict(multi_output_tree=True), dict(refine_every=5))])


# max_delta_step bounds what one tree adds to a score: a grown leaf holds at most the cap before the
# learning rate (a class tree of a round of M trees per class 1/M of it). The passes that re-solve
# leaves must keep to it too: a re-solved leaf of few rows, or without a ridge, took steps of up to
# 90 times the bound here.
@pytest.mark.parametrize("task,setting,options", STEP_CAP_CASES, ids=str)
def test_passes_keep_leaf_values_within_max_delta_step(task, setting, options):
    x, y, _ = _data(task, n=2000)
    x = np.nan_to_num(x[:, :3])
    model = quorvel.QuorvelModel(task=task, seed=1, max_depth=4, learning_rate=0.3, max_delta_step=0.5,
                                 **setting, **options)
    model.fit(x, y, 20)
    classes = 3 if task == "multiclass" else 1
    share = 1 / setting["n_trees_per_round"] if task == "multiclass" and "n_trees_per_round" in setting else 1
    assert _largest_tree_move(model, x, classes) <= 0.5 * 0.3 * share * (1 + 1e-12)


def _reached(tree):
    """The nodes of a saved tree on some path from its root."""
    leaf = 2 ** 32 - 1
    seen, stack = {0}, [0]
    while stack:
        i = stack.pop()
        if tree["split_features"][i] != leaf:
            for c in (tree["left_children"][i], tree["right_children"][i]):
                if c not in seen:
                    seen.add(c)
                    stack.append(c)
    return seen


def _pruning_data(n=1000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 6))
    x[:, 5] = rng.integers(0, 8, n)
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * (x[:, 5] % 3)
    return x, f + rng.standard_normal(n), rng, f


PRUNED_FITS = {
    "regression": ("regression", dict()),
    "two passes, three trees a round, weights": ("regression", dict(n_refine=2, n_trees_per_round=3)),
    "categorical": ("regression", dict(cat_features=[False] * 5 + [True])),
    "interval splits": ("regression", dict(interval_splits=True, cat_features=[False] * 5 + [True])),
    "oblique splits": ("binary", dict(sparse_oblique_splits=True)),
    "multiclass": ("multiclass", dict()),
    "multi-output": ("multiclass", dict(multi_output_tree=True)),
    "multi-output oblivious": ("multiclass", dict(multi_output_tree=True, grow_policy="oblivious")),
}


def _pruned_fit(name):
    task, options = PRUNED_FITS[name]
    x, y, rng, f = _pruning_data()
    if task == "binary":
        y = (rng.random(len(y)) < 1 / (1 + np.exp(-2 * f))).astype(float)
    elif task == "multiclass":
        y = np.digitize(y, [-0.7, 0.7]).astype(float)
    weights = None
    if "weights" in name:
        weights = rng.choice([0.0, 1.0, 3.0], len(y))
    options = dict(dict(n_refine=1), **options)
    m = quorvel.QuorvelModel(task=task, seed=3, max_depth=6, **options)
    m.fit(x, y, 20, sample_weight=weights)
    return m, x


# The pruning after the passes merges splits: what a merged node held below it is no part of the
# tree any more. tree_info() counts only the nodes a row reaches (i internal nodes, i + 1 leaves),
# the file keeps only those, and the other per-node queries read them alone.
@pytest.mark.parametrize("name", list(PRUNED_FITS))
def test_pruned_trees_hold_only_the_nodes_a_row_reaches(tmp_path, name):
    m, x = _pruned_fit(name)
    shapes = m.tree_info()
    trees = _doc(m, tmp_path)["trees"]
    assert len(shapes) == len(trees) == m.n_trees()
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), -1)
    counts = np.zeros(len(m.feature_split_counts()))
    kinds = 0
    for t, (tree, (n_leaves, n_internal)) in enumerate(zip(trees, shapes)):
        n = len(tree["split_features"])
        assert n_leaves == n_internal + 1, t
        assert n_leaves + n_internal == n == len(_reached(tree)), t
        for key, value in tree.items():
            if isinstance(value, list) and value and key != "quad_pairs":
                assert len(value) % n == 0, (t, key)
        split = [i for i in range(n) if tree["split_features"][i] != 2 ** 32 - 1]
        assert set(np.unique(leaves[:, t])) <= set(range(n)) - set(split), t
        kinds += len(split)
        for i in split:
            used = tree["oblique_features"][2 * i:2 * i + 2] if tree["is_oblique_split"][i] \
                else [tree["split_features"][i]]
            for feature in used:
                if feature < len(counts):  # not the mark of an unused oblique slot
                    counts[feature] += 1
    assert sum(m.split_op_counts()) == kinds
    np.testing.assert_array_equal(m.feature_split_counts(), counts)


def _with_unreached_nodes(tree):
    """The saved tree with three more nodes no row reaches (a split and its two leaves, of large
    values), as files of fits that pruning left such nodes in hold them."""
    n = len(tree["split_features"])
    for key, value in tree.items():
        if isinstance(value, list) and value and key != "quad_pairs":
            k = len(value) // n
            value.extend(value[:k] * 3)
    tree["split_features"][n:] = [0, 2 ** 32 - 1, 2 ** 32 - 1]
    tree["is_oblique_split"][n:] = [False] * 3
    tree["left_children"][n:] = [n + 1, 0, 0]
    tree["right_children"][n:] = [n + 2, 0, 0]
    tree["values"][n:] = [0.0, 1e3, -1e3]
    return n + 1


# Files written before the pruning dropped the merged nodes still hold them: such a file loads and
# predicts as before, and its queries count the nodes a row reaches, as the compact file's do.
@pytest.mark.parametrize("name", ["regression", "oblique splits", "multi-output"])
def test_files_with_unreached_nodes_load_and_answer_as_the_compact_ones(tmp_path, name):
    m, x = _pruned_fit(name)
    m.save_model(str(tmp_path / "compact.json"))
    doc = json.loads((tmp_path / "compact.json").read_text())
    unreached = [_with_unreached_nodes(tree) for tree in doc["model"]["trees"]]
    (tmp_path / "old.json").write_text(json.dumps(doc))
    old = quorvel.QuorvelModel.load_model(str(tmp_path / "old.json"))
    assert np.array_equal(np.asarray(old.predict(x)), np.asarray(m.predict(x)))
    assert np.array_equal(np.asarray(old.predict_pruned(x, 1.0)), np.asarray(m.predict_pruned(x, 1.0)))
    assert old.leaf_indices(x) == m.leaf_indices(x)
    for query in ("tree_info", "feature_split_counts", "split_op_counts", "lookup_op_counts"):
        assert getattr(old, query)() == getattr(m, query)(), query
    # A node no row reaches is no leaf of its tree.
    with pytest.raises(ValueError, match=f"node {unreached[1]} of tree 1 is not a leaf"):
        old.add_leaf_corrections([1], [unreached[1]], [0.5])
    # Saved again, the file keeps its nodes (leaf numbers stay those the loaded model reports).
    old.save_model(str(tmp_path / "again.json"))
    assert json.loads((tmp_path / "again.json").read_text()) == doc


def _largest_round_move(model, x, per_round, classes=1):
    """The largest change the trees of one round (per_round trees, per class) make together to a
    score of the rows in x, each tree at its weight."""
    t, size = model.n_trees(), per_round * classes
    base = np.asarray(model.predict_with_tree_mask(x, [0] * t)).reshape(-1, classes)
    weights = model.tree_weights() or [1.0] * t
    moves = [(np.asarray(model.predict_with_tree_mask(x, [int(i == j) for i in range(t)])).reshape(-1, classes)
              - base) * weights[j] for j in range(t)]
    return max(float(np.max(np.abs(sum(moves[r:r + size])))) for r in range(0, t, size))


# A round of k trees shares one step: each tree holds 1/k of the cap, so the round moves a score no
# further than the one tree of a round of one (max_delta_step x learning_rate). Capping each tree
# after its 1/k share let a round of 3 move 3 times as far, grown or refitted by a pass.
ROUND_CAP_CASES = (
    [(task, {}) for task in ("regression", "binary", "poisson", "rank", "multiclass")]
    + [("regression", dict(weights=True)), ("binary", dict(weights=True, lambda_reg=0.0, min_child_weight=0.0)),
       ("regression", dict(dart_rate=0.3)), ("binary", dict(hetero_trees=True)),
       ("regression", dict(ordered_boost=True)), ("regression", dict(subsample_rate=0.7, use_bootstrap=True))]
    + [(task, p) for task in ("regression", "binary") for p in STEP_CAP_PASSES]
    + [("multiclass", dict(n_refine=1))])


@pytest.mark.parametrize("task,options", ROUND_CAP_CASES, ids=str)
def test_a_round_of_several_trees_moves_a_score_at_most_max_delta_step(task, options):
    x, y, _ = _data(task, n=1000)
    x = np.nan_to_num(x[:, :3])
    options = dict(options)
    kw = {}
    if options.pop("weights", False):
        w = np.random.default_rng(5).uniform(0.5, 1.5, len(y)) * 1000.0
        w[::4] = 0.0
        kw = dict(sample_weight=w)
    # Unshrunk leaves, so that the cap binds (the Stein shrinkage would keep most steps below it).
    model = quorvel.QuorvelModel(task=task, seed=1, max_depth=4, learning_rate=0.3, max_delta_step=0.1,
                                 n_trees_per_round=3, stein_leaves=False, **options)
    model.fit(x, y, 6, **kw)
    bound = 0.1 * 0.3
    # Above half the bound: the cap binds (a round of one tree moves some score by all of it).
    assert 0.5 * bound < _largest_round_move(model, x, 3, 3 if task == "multiclass" else 1) <= bound * (1 + 1e-12)



# A model file may carry sibling_block_correction, which multiplies the trees of a round by up to
# 2.5 after they are grown: the multipliers keep each tree within its share of the cap (rounds moved
# scores 2.5 times the bound).
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_sibling_block_correction_keeps_a_round_within_max_delta_step(tmp_path, task):
    x, y, _ = _data(task, n=1000)
    x = np.nan_to_num(x[:, :3])
    model = quorvel.QuorvelModel(task=task, seed=1, max_depth=4, learning_rate=0.3, max_delta_step=0.1,
                                 n_trees_per_round=3)
    model.fit(x, y, 1)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["sibling_block_correction"] = 1.0
    path.write_text(json.dumps(doc))
    loaded = quorvel.QuorvelModel.load_model(str(path))
    loaded.fit(x, y, 6)
    assert 0.5 * 0.03 < _largest_round_move(loaded, x, 3) <= 0.03 * (1 + 1e-12)

# A symmetric tree doubles its leaves at every level whatever the data, so it grows at most 16
# levels (65,536 leaves); the re-split passes keep it there, where they split the leaves of a full
# tree once more (65,572 leaves at depth 20). Below the ceiling they still split.
@pytest.mark.parametrize("task,options", [
    ("regression", dict(grow_policy="oblivious", max_depth=16)),
    ("binary", dict(grow_policy="oblivious", max_depth=20, n_leaf_splits=2)),
    ("regression", dict(n_trees_per_round=3, hetero_trees=True, max_depth=17)),
    ("multiclass", dict(grow_policy="oblivious", max_depth=16)),
], ids=str)
def test_re_splits_keep_oblivious_trees_within_their_ceiling(task, options):
    x, y, _ = _data(task, n=3000)
    options = dict(dict(n_leaf_splits=1, lambda_reg=0.0, min_child_weight=0.0), **options)
    model = quorvel.QuorvelModel(task=task, seed=1, **options)
    model.fit(np.nan_to_num(x), y, 1)
    leaves = [info[0] for info in model.tree_info()]
    assert max(leaves) == 65536
    assert all(count <= 65536 for count in leaves)


def test_re_splits_still_split_shallow_oblivious_trees():
    x, y, _ = _data("regression", n=3000)
    model = quorvel.QuorvelModel(seed=1, grow_policy="oblivious", max_depth=3, n_leaf_splits=2)
    model.fit(np.nan_to_num(x), y, 3)
    assert max(info[0] for info in model.tree_info()) > 8


# The child fits with its progress lines on: once to the end, then `attempts` times with Ctrl-C
# sent as the last round's line comes (the passes begin). It reports the time each fit ended and
# whether each interrupted fit left the model as it was.
_INTERRUPT_CHILD = r"""
import json, sys, time
import numpy as np
import quorvel

task, rows, rounds, attempts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
options = json.loads(sys.argv[5])
rng = np.random.default_rng(0)
x = rng.standard_normal((rows + 500, 3))
f = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(len(x))
y = np.digitize(f, [-0.5, 0.5]).astype(float) if task == "multiclass" else f
fit = lambda m: m.fit(x[:rows], y[:rows], rounds, eval_x=x[rows:], eval_y=y[rows:])
m = quorvel.QuorvelModel(task=task, verbose=1, **options)
fit(m)
print(json.dumps({"ended": time.monotonic()}), flush=True)
m.fit(x[:300], y[:300], 2)
trees, before = m.n_trees(), m.predict(x[:300])
for _ in range(attempts):
    try:
        fit(m)
        time.sleep(60)  # a fit that ended before the signal meets it here
    except KeyboardInterrupt:
        stopped = time.monotonic()
        kept = m.n_trees() == trees and np.array_equal(m.predict(x[:300]), before)
        print(json.dumps({"ended": stopped, "kept": bool(kept)}), flush=True)
"""


def _last_round_line(proc, rounds):
    for line in proc.stderr:
        if line.startswith(f"[{rounds}]\t"):
            return time.monotonic()
    raise AssertionError("no progress line for the last round")


# Ctrl-C as the passes after the rounds begin: they first walked every row through every tree (for
# the training loss a re-split pass is checked against, the scores the passes start from, the
# backfitting's leaf of every row in every tree) without asking whether to stop: a fifth to a half
# of the passes' time here, 2.5 s on 1M rows. It must stop within moments and leave the model as it
# was. The wait is measured against the passes' own time, on the same machine a moment before, so
# that its speed cancels out; the shortest of three waits counts, so that a moment the process
# waits for a busy processor does not (without the polls every wait takes the walks' time).
@pytest.mark.parametrize("task,options,rows", [("regression", dict(n_leaf_splits=1), 100_000),
                                               ("regression", dict(n_refine=1), 300_000),
                                               ("multiclass", dict(n_refine=1), 100_000)], ids=str)
def test_ctrl_c_as_the_passes_begin_stops_them_and_keeps_the_model(task, options, rows):
    import signal

    rounds, attempts = 60, 3
    proc = subprocess.Popen([sys.executable, "-c", _INTERRUPT_CHILD, task, str(rows), str(rounds), str(attempts),
                             json.dumps(options)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    waits = []
    try:
        rounds_ended = _last_round_line(proc, rounds)
        passes = json.loads(proc.stdout.readline())["ended"] - rounds_ended
        for _ in range(attempts):
            sent = _last_round_line(proc, rounds)
            proc.send_signal(signal.SIGINT)
            result = json.loads(proc.stdout.readline())
            assert result["kept"]
            waits.append(result["ended"] - sent)
        proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert min(waits) < 0.1 * passes, (waits, passes)


@pytest.mark.parametrize("task,weighted,options", [
    ("binary", True, dict(refine_every=3, n_refine=1, refine_alpha=0.5)),
    ("binary", True, dict(refine_every=3, n_refine=1)),
    ("rank", False, dict(n_leaf_splits=1, n_refine=1)),
    ("rank", False, dict(n_leaf_splits=1, n_refine=2, refine_alpha=0.5)),
], ids=["periodic refits, refine_alpha 0.5", "periodic refits", "re-split", "re-split, refine_alpha 0.5"])
def test_pruning_weighs_every_node_by_masses_of_one_scale(task, weighted, options):
    """Pruning weighs each leaf by its hessian mass. The periodic refits overwrote the masses of
    the leaves they refitted, and the re-split passes gave their new leaves and the leaf they
    split, masses at their later, nearly separated scores (tiny), beside the grown masses of the
    tree's other nodes: almost every split then failed the test, and merging the trees, which
    compensate each other, undid the fit (training loss 0.74 "binary", 1.10 "rank", against the
    constant model's 0.69)."""
    from soundness import REGULARISATION, faults, fit, loss, make_data, make_weights
    data = make_data(task, 400, 400)
    w = make_weights(400, weighted)
    reg = REGULARISATION["lambda0_mcw0"]
    before_pruning = {k: v for k, v in options.items() if k != "n_refine"}
    _, before, _ = fit(task, before_pruning, data, w, 20, reg)
    _, pruned, _ = fit(task, options, data, w, 20, reg)
    assert faults(task, pruned, data[1], w, before) == []
    # Far below the constant model's 0.69: the backfit's leaves whose rows have lost their
    # curvature take no step (at lambda_reg 0), which leaves a few hundredths of loss behind
    # ("rank" 0.053: its rows' gradients, holding those of the pairs that drew them, separate the
    # training pairs within fewer trees, and the pruning flattens more of the later ones).
    assert loss(task, pruned, data[1], w) < (0.06 if task == "rank" else 0.05)


# A backfitting pass never leaves the model worse on the training loss than it found it, however
# far refine_alpha asks its Newton steps to go: "multiclass" as "binary". "multiclass" also when
# learning_rate is past 2, where a full Newton step overshoots.
@pytest.mark.parametrize("n_refine", [1, 3])
@pytest.mark.parametrize("task, learning_rate, refine_alpha",
                         [(task, 0.3, 10.0) for task in ("binary", "multiclass")]
                         + [(task, 0.3, 1e300) for task in ("binary", "multiclass")]
                         + [(task, 1.0, 3.0) for task in ("binary", "multiclass")]
                         + [("multiclass", 2.5, 1.0)])
def test_refinement_passes_do_not_raise_the_training_loss(task, n_refine, learning_rate, refine_alpha):
    x, y, _ = _data(task)
    losses = []
    for passes in (0, n_refine):
        m = _model(task, learning_rate=learning_rate, n_refine=passes, refine_alpha=refine_alpha)
        m.fit(x, y, 8)
        s = np.asarray(m.predict(x)).reshape(len(y), -1)
        assert np.all(np.isfinite(s))
        if task == "binary":
            losses.append(np.mean(np.logaddexp(0.0, s[:, 0]) - y * s[:, 0]))
        else:
            top = s.max(axis=1)
            losses.append(np.mean(top + np.log(np.exp(s - top[:, None]).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]))
    # The pruning after the passes may give back a little of what they gained.
    assert losses[1] < 1.05 * losses[0]
