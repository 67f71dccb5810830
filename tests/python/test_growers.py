"""The grow policies through fit and fit_binned: tree shapes, every prediction walk, file round
trips and worker counts."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

LEAF = 0xFFFFFFFF

# policy: (options, shape check of one tree of the model file)
def _leaf_limit(limit):
    def check(tree, options):
        leaves = sum(f == LEAF for f in tree["split_features"])
        assert leaves <= limit
        assert len(tree["split_features"]) == 2 * leaves - 1
    return check


def _levels(tree):
    """The node ids of each depth, root first."""
    sf, left, right = tree["split_features"], tree["left_children"], tree["right_children"]
    out, level = [], [0]
    while level:
        out.append(level)
        level = [c for i in level if sf[i] != LEAF for c in (left[i], right[i])]
    return out


def _one_rule_per_level(tree, options):
    """Every split node of a depth carries the same rule; the tree is complete, nodes without rows
    split too, and at most 16 levels deep."""
    sf = tree["split_features"]
    levels = _levels(tree)
    for depth, level in enumerate(levels):
        splits = [i for i in level if sf[i] != LEAF]
        rules = {(sf[i], tree["split_bins"][i], tree["missing_goes_left"][i], tree["is_cat_split"][i],
                  tuple(tree["cat_left_masks"][i])) for i in splits}
        assert len(rules) <= 1
        assert len(level) == 2 ** depth
        assert len(splits) == (len(level) if depth + 1 < len(levels) else 0)
    assert len(levels) <= min(options["max_depth"], 16) + 1


def _depth_limit(tree, options):
    assert len(_levels(tree)) <= options["max_depth"] + 1


POLICIES = {
    "leafwise": ({"grow_policy": "leafwise", "max_leaves": 5, "max_depth": 8}, _leaf_limit(5)),
    "trunk1_balanced": ({"grow_policy": "trunk1_balanced", "max_leaves": 9, "max_depth": 3}, _leaf_limit(8)),
    "leafwise_default_limit": ({"grow_policy": "leafwise", "max_depth": 2}, _leaf_limit(4)),
    "oblivious": ({"grow_policy": "oblivious", "max_depth": 5}, _one_rule_per_level),
    "oblivious_lookups": ({"grow_policy": "oblivious", "max_depth": 3, "cat_lookup_smooth": 2.0},
                          _one_rule_per_level),
    # Honest trees whose held-out rows arbitrate their splits (class trees are not arbitrated).
    "arbitrated": ({"honest": True, "complement_debias_mode": 1, "max_depth": 4}, _depth_limit),
    "arbitrated_lookups": ({"honest": True, "complement_debias_mode": 2, "max_depth": 3, "cat_lookup_smooth": 2.0},
                           _depth_limit),
}


def _data(task, n=1500, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 5))
    x[:, 3] = rng.integers(0, 7, n)
    x[rng.random(x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    signal = np.sin(2 * z[:, 0]) + z[:, 1] * (z[:, 2] > 0) + 0.3 * (z[:, 3] % 3)
    if task == "binary":
        y = (signal + 0.3 * rng.standard_normal(n) > 0.3).astype(float)
    elif task == "multiclass":
        y = np.digitize(signal, [-0.5, 0.5]).astype(float)
    else:
        y = signal + 0.1 * rng.standard_normal(n)
    return x, y


def _fit(options, task, binned, rounds=6):
    x, y = _data(task)
    m = QuorvelModel(task=task, learning_rate=0.2, cat_features=[False, False, False, True, False], **options)
    if binned:
        m.fit_binned(QuorvelDataset(x, y, cat_features=[False, False, False, True, False]), rounds)
    else:
        m.fit(x, y, rounds)
    return m, x


CASES = [(p, t, b) for p in POLICIES for t in ("regression", "binary", "multiclass") for b in (False, True)]


@pytest.mark.parametrize("policy,task,binned", CASES)
def test_shapes_walks_and_round_trip(tmp_path, policy, task, binned):
    options, check = POLICIES[policy]
    m, x = _fit(options, task, binned)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    assert len(doc["trees"]) == m.n_trees() > 0
    for tree, (leaves, internal) in zip(doc["trees"], m.tree_info()):
        check(tree, options)
        assert leaves == sum(f == LEAF for f in tree["split_features"])
        assert leaves + internal == len(tree["split_features"])
    assert any(internal > 0 for _, internal in m.tree_info())

    p = np.asarray(m.predict(x)).ravel()
    np.testing.assert_array_equal(np.asarray(m.predict_truncated(x, m.n_trees())).ravel(), p)
    # Raw walks against the binned one.
    np.testing.assert_allclose(np.asarray(m.predict_with_tree_mask(x, b"")).ravel(), p, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(np.asarray(m.predict_pruned(x, 0.0)).ravel(), p, rtol=1e-12, atol=1e-12)
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), m.n_trees())
    for t, tree in enumerate(doc["trees"]):
        assert all(tree["split_features"][i] == LEAF for i in leaves[:, t])

    loaded = QuorvelModel.load_model(str(path))
    again = tmp_path / "again.json"
    loaded.save_model(str(again))
    assert again.read_bytes() == path.read_bytes()
    np.testing.assert_array_equal(np.asarray(loaded.predict(x)).ravel(), p)


def test_oblivious_leaves_take_lookup_tables():
    m, x = _fit(POLICIES["oblivious_lookups"][0], "regression", False)
    assert m.lookup_op_counts()[0] > 0
    plain, _ = _fit(POLICIES["oblivious"][0], "regression", False)
    assert plain.lookup_op_counts()[0] == 0


@pytest.mark.parametrize("max_depth", [6, 19])
def test_oblivious_nodes_without_rows_split(tmp_path, max_depth):
    m, x = _fit({"grow_policy": "oblivious", "max_depth": max_depth, "min_child_weight": 0.0, "lambda_reg": 0.0},
                "regression", False, rounds=3)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    empty_splits = 0
    for tree, (leaves, internal) in zip(trees, m.tree_info()):
        _one_rule_per_level(tree, {"max_depth": max_depth})
        assert leaves == 2 ** (len(_levels(tree)) - 1) and internal == leaves - 1
        for i, f in enumerate(tree["split_features"]):
            if tree["node_count"][i] == 0:
                assert tree["values"][i] == 0.0
                empty_splits += f != LEAF
    assert empty_splits > 0
    # The raw walk sends every training row to the leaf the binned partition counted it in.
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), m.n_trees())
    for t, tree in enumerate(trees):
        counts = np.bincount(leaves[:, t], minlength=len(tree["node_count"]))
        leaf = np.array(tree["split_features"]) == LEAF
        np.testing.assert_array_equal(counts[leaf], np.array(tree["node_count"])[leaf])


# Every level of an oblivious tree splits all its nodes, rows or none, so its leaves double whatever
# the data: the oblivious growers stop at depth 16, 65,536 leaves, however deep max_depth asks (20
# took 1.9 GB over 20 rounds of 2,000 rows, 2**62 grew past 67,000 leaves a tree). Alternating runs
# of one column keep a cut paying at every level; the other trees keep their depth limit. The
# ceiling is the one help() lists.
@pytest.mark.parametrize("max_depth", [20, 2**62])
@pytest.mark.parametrize(
    "options",
    [
        {"grow_policy": "oblivious"},
        {"grow_policy": "oblivious", "task": "multiclass"},
        {"grow_policy": "oblivious", "task": "multiclass", "multi_output_tree": True},
        # Every third tree of a round is oblivious, one level shallower.
        {"hetero_trees": True, "n_trees_per_round": 3},
        {"hetero_trees": True, "n_trees_per_round": 3, "task": "multiclass", "multi_output_tree": True},
    ],
)
def test_oblivious_trees_stop_at_depth_16(options, max_depth):
    n = 256
    x = np.arange(n, dtype=float).reshape(-1, 1)
    classes = 3 if options.get("task") == "multiclass" else 2
    y = (np.arange(n) // 4 % classes).astype(float)
    ceiling = int(re.search(r"\n    max_depth at most (\d+) for oblivious trees ", QuorvelModel.__doc__)[1])
    assert ceiling == 16
    m = QuorvelModel(max_depth=max_depth, min_child_weight=0.0, **options)
    m.fit(x, y, 1)
    leaves = [shape[0] for shape in m.tree_info()]
    assert max(leaves) == 2 ** ceiling
    if options.get("hetero_trees"):
        assert min(leaves) <= n
    np.testing.assert_array_less(np.array(m.leaf_indices(x)), 2 ** (ceiling + 1) - 1)


def test_the_oblivious_ceiling_reads_alike_in_the_reference_and_the_readme():
    import pathlib

    from conftest import option_entry

    ceiling = int(re.search(r"\n    max_depth at most (\d+) for oblivious trees ", QuorvelModel.__doc__)[1])
    assert f"stop at depth {ceiling}, {2 ** ceiling:,} leaves" in option_entry("max_depth")
    assert f"at most {ceiling} levels" in option_entry("grow_policy")
    readme = " ".join((pathlib.Path(__file__).parents[2] / "README.md").read_text().split())
    assert f"acts as {ceiling} for oblivious trees" in readme and f"at most {2 ** ceiling:,}." in readme


def test_leaf_limit_binds_and_best_first_differs_from_depth_first():
    x, y = _data("regression", n=4000)
    infos = {}
    for policy in ("depthwise", "leafwise"):
        m = QuorvelModel(grow_policy=policy, max_depth=6, max_leaves=12)
        m.fit(x, y, 3)
        infos[policy] = m.tree_info()
    assert all(leaves == 12 for leaves, _ in infos["leafwise"])
    assert all(leaves > 12 for leaves, _ in infos["depthwise"])  # depthwise ignores max_leaves


_CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import numpy as np
import quorvel
data = np.load(sys.argv[2])
m = quorvel.QuorvelModel(**OPTIONS)
m.fit(data["x"], data["y"], 20)
m.save_model(sys.argv[3])
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
@pytest.mark.parametrize("policy", list(POLICIES))
def test_one_worker_and_many_give_the_same_file(tmp_path, policy):
    # 12000 rows x 5 features x 20 trees: the work estimate asks for several workers, and the
    # best-first grower searches from histograms.
    x, y = _data("binary", n=12000, seed=8)
    options = dict(POLICIES[policy][0], task="binary", seed=4, subsample_rate=0.8, colsample_bylevel=0.8)
    np.savez(tmp_path / "data.npz", x=x, y=y)
    m = QuorvelModel(**options)
    m.fit(x, y, 20)
    m.save_model(str(tmp_path / "full.json"))
    cpu = min(os.sched_getaffinity(0))
    script = _CHILD.replace("OPTIONS", repr(options))
    subprocess.run([sys.executable, "-c", script, str(cpu), str(tmp_path / "data.npz"), str(tmp_path / "one.json")],
                   check=True, env=dict(os.environ), timeout=120)
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "full.json").read_bytes()


def _categorical_data(n=600, seed=1):
    """Two categorical columns of 40 levels among 8: enough for the fit to hold rows out."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 8))
    x[:, 0] = rng.integers(0, 40, n)
    x[:, 1] = rng.integers(0, 40, n)
    y = np.sin(x[:, 2]) + 0.3 * (x[:, 0] % 3 == 0) + 0.1 * rng.standard_normal(n)
    return x, y, [True, True] + [False] * 6


@pytest.mark.parametrize("binned", [False, True])
def test_categorical_samples_hold_rows_out_to_arbitrate_then_refit_on_all(tmp_path, binned):
    x, y, cat = _categorical_data()
    n = len(x)
    # The leaves are checked against the unshrunk Newton step.
    m = QuorvelModel(cat_features=cat, stein_leaves=False)
    if binned:
        m.fit_binned(QuorvelDataset(x, y, cat_features=cat), 3)
    else:
        m.fit(x, y, 3)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    ids = np.array(m.leaf_indices(x)).reshape(n, m.n_trees())
    for t, tree in enumerate(doc["trees"]):
        count = np.array(tree["node_count"])
        leaf = np.array(tree["split_features"]) == LEAF
        # The splits were found on the fit rows only (0.3 or 0.22 of the sample held out)...
        assert count[0] in (n - round(0.3 * n), n - round(0.22 * n))
        # ...and every leaf re-fitted on all rows that reach it, held-out ones included.
        np.testing.assert_array_equal(np.bincount(ids[:, t], minlength=len(leaf))[leaf], count[leaf])
    # The first tree's leaves take the Newton step of the start score's gradients over all rows.
    first = doc["trees"][0]
    leaf = np.array(first["split_features"]) == LEAF
    g = np.bincount(ids[:, 0], weights=doc["base_score"] - y, minlength=len(leaf))
    h = np.bincount(ids[:, 0], minlength=len(leaf)).astype(float)
    expected = -g / (h + np.maximum(10.0 / np.maximum(h, 1.0), 1.0) * doc["lambda_reg"])
    np.testing.assert_allclose(np.array(first["values"])[leaf], expected[leaf], rtol=1e-12, atol=1e-15)


# A hessian floor that the fitting rows' children reach but that the held-out rows, a slice of the
# node, could not reach on both sides: per task, with its hessian per row (1, and at most 1/4).
FLOOR_CASES = {"regression": 100.0, "binary": 15.0}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
@pytest.mark.parametrize("task", sorted(FLOOR_CASES))
def test_held_out_rows_arbitrate_splits_under_a_large_min_child_weight(tmp_path, task, weighted):
    x, y, cat = _categorical_data()
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    w = None
    if weighted:
        w = 1000.0 * np.random.default_rng(3).uniform(0.5, 2.0, len(y))
        w[: len(y) // 4] = 0.0

    def fit(**options):
        m = QuorvelModel(task=task, cat_features=cat, max_depth=2, seed=4, **options)
        m.fit(x, y, 8, sample_weight=w)
        ww = np.ones(len(y)) if w is None else w
        keep = ww > 0.0
        p, yy, ww = np.asarray(m.predict(x), dtype=float)[keep], y[keep], ww[keep]
        if task == "binary":
            per_row = np.logaddexp(0.0, p) - yy * p  # predict gives the margin
            q = np.average(yy, weights=ww)
            constant = -np.average(yy * np.log(q) + (1 - yy) * np.log1p(-q), weights=ww)
        else:
            per_row = (yy - p) ** 2
            constant = np.average((yy - np.average(yy, weights=ww)) ** 2, weights=ww)
        return m, np.average(per_row, weights=ww), constant

    m, floored, constant = fit(min_child_weight=FLOOR_CASES[task])
    path = tmp_path / "m.json"
    m.save_model(str(path))
    trees = json.loads(path.read_text())["model"]["trees"]
    # The sample holds rows out (the fit rows alone reach the root)...
    assert all(t["node_count"][0] < len(y) for t in trees)
    # ...and the floor, which the fitting rows' children meet, lets the trees split.
    assert all(t["split_features"][0] != LEAF for t in trees)
    _, plain, _ = fit()
    assert constant - floored >= 0.2 * (constant - plain)


def test_complement_debias_mode_arbitrates_honest_trees_only(tmp_path):
    x, y = _data("regression", n=2000)
    files = {}
    for honest in (False, True):
        for mode in (0, 1, 2, 3):
            m = QuorvelModel(honest=honest, complement_debias_mode=mode, max_depth=4, seed=2)
            m.fit(x, y, 4)
            path = tmp_path / f"{honest}{mode}.json"
            m.save_model(str(path))
            files[honest, mode] = json.loads(path.read_text())["model"]["trees"]
    # Without honest the mode changes nothing; with it each mode grows other trees.
    assert all(files[False, mode] == files[False, 0] for mode in (1, 2, 3))
    honest_trees = [files[True, mode] for mode in (0, 1, 2, 3)]
    assert all(a != b for i, a in enumerate(honest_trees) for b in honest_trees[i + 1:])


# A constraint is kept by the split test of the trees that take one; a fit that could not keep
# one it was given is refused before it trains anything.
MONOTONE_REFUSED = [
    ({"grow_policy": "oblivious"}, [1, 0, 0, 0, 0], r'cannot be kept by grow_policy="oblivious"'),
    ({"task": "multiclass", "multi_output_tree": True}, [0, -1, 0, 0, 0], "cannot be kept by multi_output_tree=True"),
    ({}, [0, 0, 0, 1, 0], r"^monotone_constraints\[3\] constrains a categorical feature"),
    ({}, [0, 0, 0, 0, 0, -1],
     r"^monotone_constraints\[5\] constrains a column the training data does not have \(5 columns\)$"),
]


@pytest.mark.parametrize("options,constraints,message", MONOTONE_REFUSED)
@pytest.mark.parametrize("binned", [False, True])
def test_constraints_a_fit_cannot_keep_are_refused(options, constraints, message, binned):
    task = options.get("task", "regression")
    others = {k: v for k, v in options.items() if k != "task"}
    with pytest.raises(ValueError, match=message):
        _fit(dict(others, monotone_constraints=constraints), task, binned, rounds=2)
    # A list of zeros constrains nothing: the same fit trains.
    m, _ = _fit(dict(others, monotone_constraints=[0] * len(constraints)), task, binned, rounds=2)
    assert m.n_trees() > 0
