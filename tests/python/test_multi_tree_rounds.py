"""Rounds of several trees: parallel members with streams of their own, negative correlation
between members grown one after another, mixed-policy members and the adaptive root anchor,
through fit and fit_binned."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

from conftest import assert_sound, sound_fit_figures

LEAF = 0xFFFFFFFF


def _data(n=1200, seed=0):
    """Ten features of slowly falling weight and two of none: a signal spread over many features."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 12))
    w = np.array([1.0, 0.95, 0.9, 0.85, 0.8, 0.75, 0.7, 0.65, 0.6, 0.55, 0.0, 0.0])
    return x, x @ w + 0.1 * rng.standard_normal(n)


def _fit(options, rounds=3, binned=False, x=None, y=None):
    if x is None:
        x, y = _data()
    m = QuorvelModel(**options)
    if binned:
        m.fit_binned(QuorvelDataset(x, y), rounds)
    else:
        m.fit(x, y, rounds)
    return m


def _trees(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


def _levels(tree):
    sf, left, right = tree["split_features"], tree["left_children"], tree["right_children"]
    out, level = [], [0]
    while level:
        out.append(level)
        level = [c for i in level if sf[i] != LEAF for c in (left[i], right[i])]
    return out


@pytest.mark.parametrize("binned", [False, True])
def test_parallel_members_draw_from_streams_of_their_own(tmp_path, binned):
    # Member 1's stream is keyed before any member runs, so what member 0 draws cannot move it: a
    # main-effect member 0 (which draws no mask) leaves member 1's tree as it is.
    x, y = _data()
    y = y + 1.5 * x[:, 0]  # a dominant feature for the main-effect member
    base = dict(n_trees_per_round=2, colsample_bytree=0.5, max_depth=3, seed=2)
    plain = _trees(_fit(base, 1, binned, x, y), tmp_path)
    main_effect = _trees(_fit(dict(base, main_effect_interval=1), 1, binned, x, y), tmp_path)
    assert set(main_effect[0]["split_features"]) == {0, LEAF} and plain[0] != main_effect[0]
    assert plain[1] == main_effect[1]


@pytest.mark.parametrize("binned", [False, True])
def test_negative_correlation_grows_members_on_blended_gradients(tmp_path, binned):
    # With no random choice, parallel members all see the round's gradients and come out equal;
    # under negative correlation each later member sees gradients blended toward the ensemble
    # that holds the members before it.
    parallel = _trees(_fit(dict(n_trees_per_round=2, max_depth=3), 1, binned), tmp_path)
    assert len(parallel) == 2 and parallel[0] == parallel[1]
    ncl = _trees(_fit(dict(n_trees_per_round=2, max_depth=3, ncl_lambda=0.8), 1, binned), tmp_path)
    assert len(ncl) == 2 and ncl[0]["split_features"] == parallel[0]["split_features"]
    assert ncl[1]["values"] != ncl[0]["values"]


def test_negative_correlation_sizes_rounds_by_the_features_carrying_signal():
    # About ten features of equal weight: n_eff near 10 gives rounds of floor(sqrt(5)) = 2 of
    # the 4 trees; labels without signal give single-tree rounds; without ncl_lambda all 4.
    assert _fit(dict(n_trees_per_round=4, max_depth=2)).n_trees() == 12
    assert _fit(dict(n_trees_per_round=4, max_depth=2, ncl_lambda=0.5)).n_trees() == 6
    x, _ = _data()
    flat = _fit(dict(n_trees_per_round=4, max_depth=2, ncl_lambda=0.5), x=x, y=np.full(len(x), 2.0))
    assert flat.n_trees() == 3


@pytest.mark.parametrize("binned", [False, True])
def test_mixed_policy_members_vary_policy_depth_and_lambda(tmp_path, binned):
    opts = dict(n_trees_per_round=3, max_depth=2, hetero_trees=True)
    trees = _trees(_fit(opts, 2, binned), tmp_path)
    plain = _trees(_fit(dict(opts, hetero_trees=False), 2, binned), tmp_path)
    for r in range(2):
        first, symmetric, deep = trees[3 * r: 3 * r + 3]
        if r == 0:
            assert first == plain[0]  # member 0 keeps the round's policy, depth and lambda
        # Member 1: symmetric at depth max(2 - 1, 2) = 2, one rule per level.
        levels = _levels(symmetric)
        assert len(levels) == 3
        rule = {(symmetric["split_features"][i], symmetric["split_bins"][i]) for i in levels[1]}
        assert len(rule) == 1
        # Member 2: one level deeper than the round.
        assert len(_levels(deep)) == 4
        assert max(len(_levels(t)) for t in plain) == 3
    # Two members per round take no variants.
    two = dict(n_trees_per_round=2, max_depth=2)
    np.testing.assert_array_equal(_fit(dict(two, hetero_trees=True), 2, binned).predict(_data()[0]),
                                  _fit(two, 2, binned).predict(_data()[0]))


@pytest.mark.parametrize("binned", [False, True])
def test_adaptive_root_anchor_moves_later_members_off_anchored_features(tmp_path, binned):
    opts = dict(n_trees_per_round=4, max_depth=3, ncl_lambda=0.5)
    free = _trees(_fit(opts, 3, binned), tmp_path)
    anchored = _trees(_fit(dict(opts, adaptive_root_anchor=True), 3, binned), tmp_path)
    assert len(free) == len(anchored) == 6  # two members a round (see the sizing test)
    roots = [t["split_features"][0] for t in anchored]
    free_roots = [t["split_features"][0] for t in free]
    # Each member of a round is anchored on its own feature: the second one's key for the first's
    # anchor is divided by 1.5, and another feature of close signal then ranks first. Left to
    # themselves, the members of some round share their root.
    assert all(roots[i] != roots[i + 1] for i in range(0, 6, 2))
    assert any(free_roots[i] == free_roots[i + 1] for i in range(0, 6, 2))


def test_adaptive_feature_mask_of_a_loaded_model_offers_each_tree_its_top_features(tmp_path):
    # adaptive_feature_mask is a record setting that only a model file sets.
    x, y = _data()
    m = QuorvelModel(n_trees_per_round=4, max_depth=3, ncl_lambda=0.5, colsample_bytree=0.25)
    m.fit(x, y, 1)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["adaptive_feature_mask"] = True
    path.write_text(json.dumps(doc))
    masked = QuorvelModel.load_model(str(path))
    masked.fit(x, y, 2)
    trees = _trees(masked, tmp_path)
    used = [{f for f in t["split_features"] if f != LEAF} for t in trees]
    assert len(trees) == 4 and all(len(u) <= 3 for u in used)  # k = ceil(0.25 x 12)
    # The second tree of a round loses the first one's features to the penalty unless their
    # signal still leads; the round's two trees are offered different sets.
    assert used[0] != used[1] and used[2] != used[3]
    plain = QuorvelModel.load_model(str(tmp_path / "m.json"))
    assert plain.n_trees() == 4


def _check_signed_splits(trees, constraints):
    """Every split on a constrained feature whose children are leaves orders them by the sign."""
    checked = 0
    for t in trees:
        sf, v, left, right = t["split_features"], t["values"], t["left_children"], t["right_children"]
        for i, f in enumerate(sf):
            if f < len(constraints) and constraints[f] != 0 and sf[left[i]] == LEAF and sf[right[i]] == LEAF:
                checked += 1
                assert (v[right[i]] - v[left[i]]) * constraints[f] >= 0
    return checked


ROUTES = {
    "depthwise": {},
    "leafwise": {"grow_policy": "leafwise", "max_leaves": 6},
    "adaptive": {"grow_policy": "adaptive"},
    "extra_trees": {"extra_trees": True},
    "arbitrated": {"cat_features": [False] * 6 + [True] * 2},
    "hetero": {"hetero_trees": True},
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("sign", [-1, 1])
def test_monotone_constraints_keep_their_sign_on_every_member_route(tmp_path, route, sign):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((1500, 8))
    x[:, 6], x[:, 7] = rng.integers(0, 40, 1500), rng.integers(0, 40, 1500)
    y = sign * (-2 * x[:, 0] + x[:, 1] + np.sin(3 * x[:, 0])) + 0.3 * (x[:, 6] % 3 == 0) + 0.3 * rng.standard_normal(1500)
    constraints = [-sign, sign] + [0] * 6
    opts = dict(ROUTES[route], n_trees_per_round=3, max_depth=3, subsample_rate=0.8, seed=3,
                monotone_constraints=constraints)
    for binned in (False, True):
        model = QuorvelModel(**opts)
        if binned:
            model.fit_binned(QuorvelDataset(x, y, cat_features=opts.get("cat_features", [])), 6)
        else:
            model.fit(x, y, 6)
        assert _check_signed_splits(_trees(model, tmp_path), constraints) > 10


# Labels that fall and rise along the constrained feature: a member that took no constraint (the
# symmetric member of a mixed round would) splits it both ways.
def test_mixed_members_keep_constraints_the_labels_fight(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.uniform(-2, 2, (900, 4))
    y = np.sin(2 * x[:, 0]) + x[:, 1] + 0.1 * rng.standard_normal(900)
    constraints = [1, 0, 0, 0]
    model = QuorvelModel(n_trees_per_round=3, hetero_trees=True, max_depth=3, seed=1, monotone_constraints=constraints)
    model.fit(x, y, 8)
    assert _check_signed_splits(_trees(model, tmp_path), constraints) > 10


CONFIGS = {
    "plain": dict(n_trees_per_round=4, subsample_rate=0.7, colsample_bytree=0.6),
    "hetero": dict(n_trees_per_round=3, hetero_trees=True, subsample_rate=0.8, use_bootstrap=True),
    "honest": dict(n_trees_per_round=3, honest=True, subsample_rate=0.7, grow_policy="leafwise"),
    "cyclic": dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_partner_features=True),
    "ncl": dict(n_trees_per_round=4, ncl_lambda=0.5, adaptive_root_anchor=True, subsample_rate=0.8),
    "multiclass": dict(task="multiclass", n_trees_per_round=2, ncl_lambda=0.5),
}

_CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import numpy as np
import quorvel
data = np.load(sys.argv[2])
for name, options in CONFIGS.items():
    y = data["yc"] if options.get("task") == "multiclass" else data["y"]
    m = quorvel.QuorvelModel(seed=5, max_depth=4, **options)
    m.fit(data["x"], y, 8)
    m.save_model(os.path.join(sys.argv[3], name + ".json"))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
def test_one_worker_and_many_give_the_same_files_and_files_round_trip(tmp_path):
    # 12000 rows x 12 features x 8 rounds of several trees: the work estimate asks for every worker.
    x, y = _data(12000, seed=3)
    yc = np.digitize(y, [-1.0, 1.0]).astype(float)
    np.savez(tmp_path / "data.npz", x=x, y=y, yc=yc)
    (tmp_path / "one").mkdir()
    script = _CHILD.replace("CONFIGS", repr(CONFIGS))
    subprocess.run([sys.executable, "-c", script, str(min(os.sched_getaffinity(0))), str(tmp_path / "data.npz"),
                    str(tmp_path / "one")], check=True, env=dict(os.environ), timeout=300)
    for name, options in CONFIGS.items():
        m = QuorvelModel(seed=5, max_depth=4, **options)
        m.fit(x, yc if options.get("task") == "multiclass" else y, 8)
        full = tmp_path / (name + ".json")
        m.save_model(str(full))
        assert full.read_bytes() == (tmp_path / "one" / (name + ".json")).read_bytes(), name
        again = tmp_path / (name + ".again.json")
        QuorvelModel.load_model(str(full)).save_model(str(again))
        assert again.read_bytes() == full.read_bytes(), name


@pytest.mark.parametrize("multi_output", [False, True])
def test_negative_correlation_of_multiclass_members(tmp_path, multi_output):
    x, y = _data()
    yc = np.digitize(y, [-1.0, 1.0]).astype(float)
    opts = dict(task="multiclass", n_trees_per_round=2, max_depth=3, multi_output_tree=multi_output)
    plain = _fit(opts, 3, x=x, y=yc)
    ncl = _fit(dict(opts, ncl_lambda=0.5), 3, x=x, y=yc)
    assert ncl.n_trees() == plain.n_trees() == 18
    # The first member of the first round grows before any blend. Class trees take the blend
    # from the next member on; multi-output members, all grown first, in their class leaves.
    a, b = _trees(plain, tmp_path), _trees(ncl, tmp_path)
    assert a[0]["split_features"] == b[0]["split_features"]
    assert (a[0]["values"] == b[0]["values"]) != multi_output
    assert not np.allclose(plain.predict(x), ncl.predict(x))


def _share_data(n=1000, seed=2):
    """Five features, a signal with a step, a wave and an interaction; labels for every task."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 5))
    f = x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    return x, {
        "regression": f + 0.3 * rng.standard_normal(n),
        "binary": (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float),
        "poisson": rng.poisson(np.exp(0.5 * f)).astype(float),
        "multiclass": np.digitize(f, [-0.7, 0.7]).astype(float),
    }, rng.uniform(0.2, 3.0, n)


def _training_loss(task, y, p, w):
    if task in ("binary", "rank"):
        loss = np.logaddexp(0, p) - y * p
    elif task == "poisson":
        loss = p - y * np.log(p)
    elif task == "multiclass":
        s = p.reshape(len(y), -1)
        s = s - s.max(axis=1, keepdims=True)
        loss = np.log(np.exp(s).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]
    else:
        loss = (p - y) ** 2
    return np.average(loss, weights=w)


SHARE_CASES = {
    "binary": dict(task="binary"),
    "binary-weighted": dict(task="binary", weighted=True),
    "binary-subsample": dict(task="binary", subsample_rate=0.8),
    "binary-fold-ordered": dict(task="binary", fold_ordered=3),
    "binary-colsample": dict(task="binary", colsample_bytree=0.6),
    "binary-one-after-another": dict(task="binary", bagging_temperature=1.0),  # members grown in turn
    "binary-leaf-correction": dict(task="binary", leaf_correction=1),
    "regression-leaf-correction": dict(task="regression", leaf_correction=1),
    "poisson-leaf-correction": dict(task="poisson", leaf_correction=1),
    "poisson": dict(task="poisson", subsample_rate=0.8),
    "rank": dict(task="rank", weighted=True),
    "multiclass": dict(task="multiclass", colsample_bytree=0.6),
}


@pytest.mark.parametrize("case", list(SHARE_CASES))
def test_a_round_of_eight_trees_moves_the_model_as_far_as_one_tree(case):
    # Each member of a round carries 1/8 of the round's step in every value that reaches the
    # predictions (its leaves, the leave-one-out values of "binary", re-fitted leaves), so eight
    # trees a round train about like one; eight whole steps a round overshoot, and "binary"
    # diverged far above its start loss.
    opts = dict(SHARE_CASES[case])
    weighted = opts.pop("weighted", False)
    x, labels, w = _share_data()
    y = labels["binary" if opts["task"] == "rank" else opts["task"]]
    weights = w if weighted else None
    losses = []
    for k, rounds in ((1, 0), (1, 30), (8, 30)):
        m = QuorvelModel(seed=3, max_depth=4, n_trees_per_round=k, **opts)
        if weighted:
            m.fit(x, y, rounds, sample_weight=weights)
        else:
            m.fit(x, y, rounds)
        assert m.n_trees() == rounds * k * (3 if opts["task"] == "multiclass" else 1)
        losses.append(_training_loss(opts["task"], y, np.asarray(m.predict(x)), weights))
    start, one, eight = losses
    assert one < 0.7 * start
    assert eight < start
    assert abs(eight - one) < 0.1 * (start - one), losses
    # A model that moved several times as far fits its training rows far closer than one tree a
    # round does (a squared error of 0.04 against 0.19 for regression with corrected leaves).
    assert 0.8 < eight / one < 1.25, losses


NO_RIDGE = dict(lambda_reg=0.0)
NO_FLOOR = dict(lambda_reg=0.0, min_child_weight=0.0)
# (task, negative-correlation options, settings, weighted). The members of a class grew on their
# class gradient plus ncl_lambda / 3 times the earlier members' outputs, and kept the Newton values
# of that sum: where the class hessian is small, that term alone made the next leaf many times
# the last, and "multiclass" rounds of three reached scores of 1e5 at ncl_lambda=1 and 1e44 without
# a ridge.
NCL_CASES = {
    "multiclass 0.5": ("multiclass", dict(ncl_lambda=0.5), {}, False),
    "multiclass 1.0": ("multiclass", dict(ncl_lambda=1.0), {}, False),
    "multiclass 0.8 no ridge": ("multiclass", dict(ncl_lambda=0.8), NO_RIDGE, False),
    "multiclass 0.8 no floor": ("multiclass", dict(ncl_lambda=0.8), NO_FLOOR, False),
    "multiclass 2.0 no floor": ("multiclass", dict(ncl_lambda=2.0), NO_FLOOR, False),
    "multiclass multi-output 0.8": ("multiclass", dict(ncl_lambda=0.8, multi_output_tree=True), {}, False),
    "multiclass hierarchical shrinkage 0.5 no floor": ("multiclass", dict(ncl_lambda=0.5, hierarchical_shrinkage=5.0),
                                                       NO_FLOOR, False),
    "multiclass bootstrap 0.8 no floor": ("multiclass", dict(ncl_lambda=0.8, subsample_rate=0.7, use_bootstrap=True),
                                          NO_FLOOR, False),
    "regression 1.0 no floor": ("regression", dict(ncl_lambda=1.0), NO_FLOOR, True),
    "binary 1.0 no floor": ("binary", dict(ncl_lambda=1.0), NO_FLOOR, True),
    "poisson 1.0 no floor": ("poisson", dict(ncl_lambda=1.0), NO_FLOOR, True),
    "rank 1.0 no floor": ("rank", dict(ncl_lambda=1.0), NO_FLOOR, True),
    "rank 0.8 bootstrap and ortho": ("rank", dict(ncl_lambda=0.8, subsample_rate=0.7, use_bootstrap=True,
                                                  ortho_alpha=0.5), NO_FLOOR, True),
}


@pytest.mark.parametrize("case", list(NCL_CASES))
def test_negative_correlation_rounds_train_sound_models(case):
    # Rounds of three with negative correlation train better than a constant model, with scores
    # within 10 times those of rounds of three without it: the members' leaves are Newton steps on
    # the task's own loss (the correlation term only steers their splits) or damped by it.
    task, options, settings, weighted = NCL_CASES[case]
    base = dict(settings, n_trees_per_round=3, max_depth=6, learning_rate=0.3)
    if options.get("multi_output_tree"):
        base["multi_output_tree"] = True
    assert_sound(sound_fit_figures(task, dict(base, **options), base, weighted))


CYCLIC_CASES = {
    "one feature a tree": dict(cyclic_features=True),
    "adaptive order with reuse": dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True),
    "two features a round": dict(cyclic_features=True, cyclic_max_features_per_round=2),
    "revisits": dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True, n_trees_per_round=3,
                     cyclic_revisit_trees=2),
    "grown one after another": dict(cyclic_features=True, bagging_temperature=1.0),
}


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("task", ["binary", "poisson", "rank"])
@pytest.mark.parametrize("case", list(CYCLIC_CASES))
def test_cyclic_rounds_train_sound_models_without_ridge(case, task, weighted):
    # Trees of one feature each cut it into small leaves: without lambda and minimum child weight
    # their leaves must still be Newton steps on the model's own loss, taken at the model's scores,
    # for a fit better than a constant one with scores within 10 times the plain fit's.
    base = dict(lambda_reg=0.0, min_child_weight=0.0)
    assert_sound(sound_fit_figures(task, dict(base, **CYCLIC_CASES[case]), base, weighted))
