"""Oblivious multi-output trees of "multiclass": one split per level for every node of the level,
stored as complete breadth-first trees (nodes without rows included), K class copies each;
prediction, files, fit_binned and determinism."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

LEAF = 4294967295
RULE = ("split_features", "split_bins", "missing_goes_left", "is_cat_split", "cat_left_masks")
CATS = [False] * 4 + [True]


def _problem(n=900, k=4, d=5, seed=11, missing=0.05):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[:, d - 1] = rng.integers(0, 6, size=n)  # a categorical column
    score = np.stack([x[:, c % (d - 1)] + 0.7 * (x[:, d - 1] == c) for c in range(k)], axis=1)
    y = np.argmax(score + rng.normal(scale=0.5, size=score.shape), axis=1).astype(float)
    x[rng.random(x.shape) < missing] = np.nan
    return x, y


def _model(**options):
    base = dict(task="multiclass", multi_output_tree=True, grow_policy="oblivious", max_depth=4, cat_features=CATS)
    base.update(options)
    return QuorvelModel(**base)


def _trees(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


def _levels(tree):
    """The number of split levels of a complete breadth-first tree, checking its layout: node i's
    children are 2i+1 and 2i+2, and every node of a level carries the same rule."""
    nodes = len(tree["split_features"])
    depth = (nodes + 1).bit_length() - 2
    assert nodes == 2 ** (depth + 1) - 1
    for i in range(nodes):
        internal = i < 2 ** depth - 1
        assert (tree["split_features"][i] != LEAF) == internal, i
        if internal:
            assert (tree["left_children"][i], tree["right_children"][i]) == (2 * i + 1, 2 * i + 2)
    for level in range(depth):
        first = 2 ** level - 1
        for i in range(first, 2 * first + 1):
            assert all(tree[f][i] == tree[f][first] for f in RULE), (level, i)
    return depth


# Member rounds beside the plain one: several members from subsamples, honest members, and a
# main-effect round whose first member keeps the general grower, ordered rounds, and coupled class
# values (levels chosen with the full class hessian).
PATHS = [dict(), dict(ordered_boost=True), dict(n_trees_per_round=2, subsample_rate=0.7, split_pessimism=0.5, gain_penalty=0.1),
         dict(n_trees_per_round=2, honest=True, honest_fraction=0.25, cat_audit_strength=0.5),
         dict(n_trees_per_round=2, main_effect_interval=2, main_effect_depth=2, signal_gate=0.5),
         dict(multiclass_coupled_leaves=True, n_trees_per_round=2, signal_gate=0.5)]
LEAF_MODELS = dict(adaptive_leaf_experts=True, cat_lookup_smooth=2.0, n_trees_per_round=2)


@pytest.mark.parametrize("options", PATHS + [LEAF_MODELS])
def test_every_level_takes_one_split_in_the_file_and_in_tree_info(tmp_path, options):
    x, y = _problem()
    k, rounds = 4, 3
    m = _model(**options)
    m.fit(x, y, rounds)
    per = options.get("n_trees_per_round", 1) * (4 if options.get("ordered_boost") else 1)  # 4 buckets
    trees = _trees(m, tmp_path)
    info = m.tree_info()
    assert len(trees) == len(info) == rounds * k * per
    for t, tree in enumerate(trees):
        r, j = t // (k * per), t % per
        if options.get("main_effect_interval") and r % 2 == 1 and j == 0:
            continue  # the main-effect member is grown by the general grower
        levels = _levels(tree)
        assert 1 <= levels <= 4
        assert info[t] == (2 ** levels, 2 ** levels - 1)
        copies = [trees[t - (t // per) % k * per + c * per] for c in range(k)]
        assert all(c[f] == tree[f] for c in copies for f in RULE + ("node_count",))


def test_nodes_without_rows_are_split_into_empty_leaves_of_value_zero_also_without_lambda(tmp_path):
    # Four bands of one feature: the second level cuts the same feature again, so one node of it
    # sends every row to one side and the tree holds nodes without rows; lambda 0 gave them -0/0.
    rng = np.random.default_rng(2)
    x = rng.uniform(-1.0, 1.0, size=(400, 2))
    y = np.digitize(x[:, 0], [-0.5, 0.0, 0.5]).astype(float)
    m = QuorvelModel(task="multiclass", multi_output_tree=True, grow_policy="oblivious", max_depth=3,
                     lambda_reg=0.0, min_child_weight=0.0)
    m.fit(x, y, 3)
    trees = _trees(m, tmp_path)
    empty = 0
    for tree in trees:
        assert _levels(tree) == 3
        for i, count in enumerate(tree["node_count"]):
            assert np.isfinite(tree["values"][i]) and np.isfinite(tree["node_h_sum"][i])
            if count == 0:
                empty += 1
                assert tree["values"][i] == 0.0 and tree["node_h_sum"][i] == 0.0
                if tree["split_features"][i] != LEAF:
                    assert tree["node_count"][2 * i + 1] == tree["node_count"][2 * i + 2] == 0
    assert empty > 0
    assert np.all(np.isfinite(m.predict(x)))
    assert np.mean(np.argmax(np.asarray(m.predict(x)).reshape(-1, 4), axis=1) == y) > 0.95


@pytest.mark.parametrize("options", PATHS)
def test_every_prediction_method_agrees_with_the_binned_walk(tmp_path, options):
    x, y = _problem()
    m = _model(**{"n_trees_per_round": 2, "learning_rate": 0.2, **options})
    m.fit(x, y, 4)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    record = json.loads(path.read_text())["model"]
    n, k, per = len(x), 4, record["multiclass_trees_per_class"]
    step = record["learning_rate"] * record["multiclass_tree_lr_scale"]
    leaves = np.asarray(m.leaf_indices(x)).reshape(n, m.n_trees())
    walk = np.tile(record["class_base_scores"], (n, 1))
    for t, tree in enumerate(record["trees"]):
        walk[:, (t // per) % k] += step * np.asarray(tree["values"])[leaves[:, t]]
    methods = [m.predict(x), m.predict_truncated(x, m.n_trees()), m.predict_with_tree_mask(x, [True] * m.n_trees()),
               m.predict_pruned(x, 0.0)]
    for scores in methods:
        np.testing.assert_allclose(np.asarray(scores).reshape(n, k), walk, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("options", PATHS + [LEAF_MODELS])
def test_save_load_save_is_byte_identical_and_fit_binned_gives_the_same_model(tmp_path, options):
    x, y = _problem()
    options = {"seed": 5, **options}
    a = _model(**options)
    a.fit(x, y, 3, eval_x=x[:100], eval_y=y[:100])
    b = _model(**options)
    b.fit_binned(QuorvelDataset(x, y, cat_features=CATS, eval_x=x[:100], eval_y=y[:100],
                                split_pessimism=options.get("split_pessimism", 0.0)), 3)
    first, second, binned = tmp_path / "a.json", tmp_path / "b.json", tmp_path / "c.json"
    a.save_model(str(first))
    QuorvelModel.load_model(str(first)).save_model(str(second))
    b.save_model(str(binned))
    assert first.read_bytes() == second.read_bytes() == binned.read_bytes()


def test_coupled_class_values_choose_the_levels_with_the_full_class_hessian(tmp_path):
    # The first round's structure (before coupled values change any score), from uneven start
    # scores: coupled values score its levels by the full K x K class hessian, which chooses other
    # splits than the diagonal one.
    x, y = _problem()
    start = np.random.default_rng(4).normal(scale=1.5, size=(len(x), 4)).ravel()

    def first_rules(**options):
        m = _model(**options)
        m.fit(x, y, 1, init_score=start)
        return [_trees(m, tmp_path)[0][f] for f in RULE]

    assert first_rules(multiclass_coupled_leaves=True) != first_rules()


def test_training_learns_and_evaluation_losses_are_those_of_predict():
    x, y = _problem(n=1500)
    m = _model(learning_rate=0.3)
    m.fit(x[:1000], y[:1000], 15, eval_x=x[1000:], eval_y=y[1000:])
    losses = m.val_loss_history()
    assert losses[-1] < 0.8 * losses[0]
    s = np.asarray(m.predict(x[1000:])).reshape(-1, 4)
    s = s - s.max(axis=1, keepdims=True)
    logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
    assert losses[-1] == pytest.approx(float(-np.mean(logp[np.arange(500), y[1000:].astype(int)])), rel=1e-12)


_CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import numpy as np
import quorvel
data = np.load(sys.argv[2])
m = quorvel.QuorvelModel(**OPTIONS)
m.fit(data["x"], data["y"], 3)
m.save_model(sys.argv[3])
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
@pytest.mark.parametrize("path", [dict(), dict(signal_gate=0.5, n_trees_per_round=2, subsample_rate=0.8),
                                  dict(hetero_trees=True, n_trees_per_round=3),
                                  dict(multiclass_coupled_leaves=True, signal_gate=0.5)])
def test_a_fit_on_one_core_is_bit_identical(tmp_path, path):
    # Wide enough (rows x features x classes >= 100000) for the level search's features side by side.
    x, y = _problem(n=6000, k=5, d=9)
    np.savez(tmp_path / "data.npz", x=x, y=y)
    options = dict(task="multiclass", multi_output_tree=True, grow_policy="oblivious", max_depth=5,
                   split_pessimism=0.3, cat_features=[False] * 8 + [True], **path)
    m = QuorvelModel(**options)
    m.fit(x, y, 3)
    m.save_model(str(tmp_path / "full.json"))
    cpu = min(os.sched_getaffinity(0))
    subprocess.run([sys.executable, "-c", _CHILD.replace("OPTIONS", repr(options)), str(cpu),
                    str(tmp_path / "data.npz"), str(tmp_path / "one.json")], check=True, env=dict(os.environ),
                   timeout=300)
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "full.json").read_bytes()


def _depth(tree):
    depth, stack = 0, [(0, 0)]
    while stack:
        i, d = stack.pop()
        depth = max(depth, d)
        if tree["split_features"][i] != LEAF:
            stack += [(tree["left_children"][i], d + 1), (tree["right_children"][i], d + 1)]
    return depth


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_mixed_policy_members_take_the_other_grower_one_level_less_and_one_more(tmp_path, policy):
    # Members 0, 1, 2 of each round: the policy's grower at depth 3; the other grower at depth 2
    # with twice the lambda; the general grower at depth 4 with half of it.
    x, y = _problem()
    k, per, rounds = 4, 3, 2
    m = _model(grow_policy=policy, max_depth=3, hetero_trees=True, n_trees_per_round=per)
    m.fit(x, y, rounds)
    trees = _trees(m, tmp_path)
    assert len(trees) == rounds * k * per
    oblivious = {0: policy == "oblivious", 1: policy != "oblivious", 2: False}
    limit = {0: 3, 1: 2, 2: 4}
    for t, tree in enumerate(trees):
        j = t % per
        assert _depth(tree) <= limit[j]
        if oblivious[j]:
            assert _levels(tree) == limit[j]
    assert max(_depth(tree) for t, tree in enumerate(trees) if t % per == 2) == 4
    general = [tree for t, tree in enumerate(trees) if not oblivious[t % per]]
    complete = [len(tree["split_features"]) == 2 ** (_depth(tree) + 1) - 1 for tree in general]
    assert not all(complete)
