"""Multi-output trees of "multiclass": one structure per member grown from every class's gradients,
stored as K class trees with their own leaves; prediction, files, fit_binned, determinism."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

STRUCTURE = ("split_features", "split_bins", "left_children", "right_children", "missing_goes_left",
             "is_cat_split", "cat_left_masks", "node_count")


def _problem(n=900, k=4, d=5, seed=11, missing=0.05):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[:, d - 1] = rng.integers(0, 6, size=n)  # a categorical column
    score = np.stack([x[:, c % (d - 1)] + 0.7 * (x[:, d - 1] == c) for c in range(k)], axis=1)
    y = np.argmax(score + rng.normal(scale=0.5, size=score.shape), axis=1).astype(float)
    x[rng.random(x.shape) < missing] = np.nan
    return x, y


def _model(**options):
    base = dict(task="multiclass", multi_output_tree=True, max_depth=4, cat_features=[False] * 4 + [True])
    base.update(options)
    return QuorvelModel(**base)


def _record(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


def _logloss(scores, y):
    s = scores - scores.max(axis=1, keepdims=True)
    logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
    return float(-np.mean(logp[np.arange(len(y)), y.astype(int)]))


# Member rounds beyond the plain one: honest members (leaves from held-out rows) and rounds whose
# first member splits on the round's dominant feature alone.
PATHS = [dict(n_trees_per_round=2, honest=True, honest_fraction=0.25),
         dict(n_trees_per_round=2, honest=True, honest_fraction=0.0, subsample_rate=0.6),
         dict(n_trees_per_round=2, main_effect_interval=2, main_effect_depth=2)]

# Coupled class values with splits scored on the full class hessian, plain and honest.
COUPLED = [dict(multiclass_coupled_leaves=True),
           dict(multiclass_coupled_leaves=True, honest=True, honest_fraction=0.3, subsample_rate=0.8)]


@pytest.mark.parametrize("options", [dict(n_trees_per_round=1), dict(n_trees_per_round=2, subsample_rate=0.7),
                                     dict(grow_policy="adaptive", colsample_bylevel=0.6, signal_gate=1.0)] + PATHS)
def test_each_member_structure_is_stored_once_per_class_with_its_own_leaves(tmp_path, options):
    x, y = _problem()
    k, rounds = 4, 3
    m = _model(**options)
    m.fit(x, y, rounds)
    per = options.get("n_trees_per_round", 1)
    trees = _record(m, tmp_path)["trees"]
    assert m.n_trees() == len(trees) == rounds * k * per
    for r in range(rounds):
        for j in range(per):
            copies = [trees[(r * k + c) * per + j] for c in range(k)]
            assert len(copies[0]["split_features"]) > 1
            for c in range(1, k):
                assert all(copies[c][f] == copies[0][f] for f in STRUCTURE), (r, j, c)
            leaves = [i for i, f in enumerate(copies[0]["split_features"]) if f == 4294967295]
            assert len({tuple(t["values"][i] for i in leaves) for t in copies}) == k


def _subtree_leaves(tree, node):
    if tree["split_features"][node] == 4294967295:
        return [node]
    return _subtree_leaves(tree, tree["left_children"][node]) + _subtree_leaves(tree, tree["right_children"][node])


# Three classes of pure noise beside two noise columns: each class tree's leaves are shrunk on its
# own class's gradients, as a one-output tree's are, so the joint fit stays as near the constant model
# as the one-output fit. Unshrunk, its leaves kept fitting the noise round after round (held-out
# log-loss 1.42-1.52 depthwise, 1.32-1.39 oblivious, against the constant's 1.10-1.11).
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("grow_policy", ["depthwise", "oblivious"])
def test_class_trees_are_shrunk_so_noise_is_not_fitted(grow_policy, seed):
    rng = np.random.default_rng(seed)
    n = 1000
    x, y = rng.standard_normal((2 * n, 2)), rng.integers(0, 3, 2 * n).astype(float)
    losses = []
    for joint in (True, False):
        m = QuorvelModel(task="multiclass", multi_output_tree=joint, grow_policy=grow_policy)
        m.fit(x[:n], y[:n], 100)
        losses.append(_logloss(np.array(m.predict(x[n:])).reshape(n, 3), y[n:]))
    prior = np.bincount(y[:n].astype(int), minlength=3) / n
    const = _logloss(np.tile(np.log(prior), (n, 1)), y[n:])
    assert losses[0] <= 1.03 * const
    assert losses[0] <= 1.01 * losses[1]


@pytest.mark.parametrize("options", [dict(), dict(lambda_reg=0.0), dict(hierarchical_shrinkage=5.0),
                                     dict(grow_policy="oblivious")])
def test_each_class_tree_holds_its_own_steps_in_its_inner_nodes(tmp_path, options):
    """Shrinkage toward a parent and pruned prediction read the inner nodes: class c's tree holds
    class c's Newton step of the rows beneath each, and their class-c hessian sum, where the
    shared structure was grown with class 0's values and every class's hessian."""
    x, y = _problem(n=600)
    m = _model(learning_rate=1.0, max_depth=3, **options)
    m.fit(x, y, 1)
    lam = options.get("lambda_reg", 1.0)
    trees = _record(m, tmp_path)["trees"]
    k = len(trees)
    s = np.array(m.predict_truncated(x, 0)).reshape(len(x), k)
    p = np.exp(s - s.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    leaf = np.array(m.leaf_indices(x)).reshape(len(x), k)
    for c, tree in enumerate(trees):
        g, h = p[:, c] - (y == c), np.maximum(p[:, c] * (1.0 - p[:, c]), 1e-16)
        inner = [i for i, f in enumerate(tree["split_features"]) if f != 4294967295]
        assert len(inner) >= 3
        for node in inner:
            rows = np.isin(leaf[:, c], _subtree_leaves(tree, node))
            G, H, n = g[rows].sum(), h[rows].sum(), rows.sum()
            if node == 0 or "hierarchical_shrinkage" not in options:  # the root keeps its value
                np.testing.assert_allclose(tree["values"][node], -G / (H + max(10.0 / n, 1.0) * lam), rtol=1e-9,
                                           atol=1e-12)
            np.testing.assert_allclose(tree["node_h_sum"][node], H, rtol=1e-9)


@pytest.mark.parametrize("options", [dict()] + PATHS + COUPLED)
def test_every_prediction_method_agrees_with_the_binned_walk(tmp_path, options):
    x, y = _problem()
    m = _model(**{"n_trees_per_round": 2, "learning_rate": 0.2, **options})
    m.fit(x, y, 4)
    n, k = len(x), 4
    record = _record(m, tmp_path)
    leaves = np.asarray(m.leaf_indices(x)).reshape(n, m.n_trees())
    walk = np.tile(record["class_base_scores"], (n, 1))
    for t, tree in enumerate(record["trees"]):
        walk[:, (t // 2) % k] += record["learning_rate"] * np.asarray(tree["values"])[leaves[:, t]]
    methods = [m.predict(x), m.predict_truncated(x, m.n_trees()), m.predict_with_tree_mask(x, [True] * m.n_trees()),
               m.predict_pruned(x, 0.0)]
    for scores in methods:
        np.testing.assert_allclose(np.asarray(scores).reshape(n, k), walk, rtol=1e-12, atol=1e-12)


LEAF_MODELS = dict(adaptive_leaf_experts=True, cat_lookup_smooth=2.0)


@pytest.mark.parametrize("options", [dict(), dict(cat_lookup_smooth=2.0), dict(leaf_median=True, min_child_weight=0.5),
                                     dict(honest=True, cat_lookup_smooth=2.0, n_trees_per_round=2), LEAF_MODELS,
                                     dict(honest=True, n_trees_per_round=2, **LEAF_MODELS),
                                     dict(multiclass_coupled_leaves=True, newton_decrement_cap=50.0)])
def test_training_learns_and_evaluation_losses_are_those_of_predict(options):
    x, y = _problem(n=1500)
    m = _model(learning_rate=0.2, **options)
    m.fit(x[:1000], y[:1000], 15, eval_x=x[1000:], eval_y=y[1000:])
    losses = m.val_loss_history()
    assert losses[-1] < 0.9 * losses[0]
    scores = np.asarray(m.predict(x[1000:])).reshape(-1, 4)
    assert losses[-1] == pytest.approx(_logloss(scores, y[1000:]), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("options", [dict(), LEAF_MODELS] + PATHS + COUPLED)
def test_save_load_save_is_byte_identical_and_fit_binned_gives_the_same_model(tmp_path, options):
    x, y = _problem()
    options = {"n_trees_per_round": 2, "subsample_rate": 0.8, "seed": 5, **options}
    a = _model(**options)
    a.fit(x, y, 3, eval_x=x[:100], eval_y=y[:100])
    b = _model(**options)
    b.fit_binned(QuorvelDataset(x, y, cat_features=[False] * 4 + [True], eval_x=x[:100], eval_y=y[:100]), 3)
    first, second, binned = tmp_path / "a.json", tmp_path / "b.json", tmp_path / "c.json"
    a.save_model(str(first))
    QuorvelModel.load_model(str(first)).save_model(str(second))
    b.save_model(str(binned))
    assert first.read_bytes() == second.read_bytes() == binned.read_bytes()


@pytest.mark.parametrize(
    "labels,k",
    [
        ([0.0, 1.0] * 20, 2),        # two classes
        ([0.0, 2.0, 3.0] * 14, 4),   # class 1 never seen in training
        ([2.0], 3),                  # one row
    ],
)
def test_two_classes_an_absent_class_and_one_row_train(labels, k):
    y = np.asarray(labels)
    x = np.linspace(-1.0, 1.0, len(y) * 2).reshape(len(y), 2)
    m = QuorvelModel(task="multiclass", multi_output_tree=True, max_depth=3)
    m.fit(x, y, 3)
    assert m.n_classes() == k and m.n_trees() == 3 * k
    scores = np.asarray(m.predict(x)).reshape(len(y), k)
    assert np.all(np.isfinite(scores))
    if len(y) == 1:
        assert np.argmax(scores[0]) == 2
    if len(y) > 1 and 1.0 not in labels:
        assert np.all(np.argmin(scores, axis=1) == 1)


@pytest.mark.parametrize("fraction", [0.25, 0.6])
def test_honest_leaves_are_estimated_on_the_held_out_rows_alone(tmp_path, fraction):
    # Shallow trees on many rows: every leaf holds held-out rows, so the leaves' row counts add up
    # to the held-out share of the sample while the root counts the rows the splits were chosen on.
    x, y = _problem(n=1000)
    m = _model(honest=True, honest_fraction=fraction, max_depth=2, n_trees_per_round=2)
    m.fit(x, y, 2)
    held = int(np.floor(1000 * fraction + 0.5))
    for tree in _record(m, tmp_path)["trees"]:
        leaves = [i for i, f in enumerate(tree["split_features"]) if f == 4294967295]
        assert sum(tree["node_count"][i] for i in leaves) == held
        assert tree["node_count"][0] == 1000 - held


def test_out_of_bag_members_keep_their_sample_for_every_class_tree(tmp_path):
    x, y = _problem(n=400)
    m = _model(honest=True, honest_fraction=0.0, subsample_rate=0.6, n_refine=1, n_trees_per_round=2, max_depth=2)
    m.fit(x, y, 2)
    record = _record(m, tmp_path)
    bits = record["tree_in_sample"]
    k, per = 4, 2
    assert len(bits) == len(record["trees"]) == 2 * k * per
    for r in range(2):
        members = [bits[(r * k) * per + j] for j in range(per)]
        assert members[0] != members[1]
        for c in range(k):
            assert [bits[(r * k + c) * per + j] for j in range(per)] == members


def test_a_main_effect_round_grows_its_first_member_on_the_dominant_feature_alone(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1200, 4))
    y = np.digitize(x[:, 2] + 0.3 * x[:, 0], [-0.6, 0.0, 0.6]).astype(float)  # feature 2 dominates
    m = QuorvelModel(task="multiclass", multi_output_tree=True, max_depth=4, n_trees_per_round=2,
                     main_effect_interval=2, main_effect_depth=2, learning_rate=0.3)
    m.fit(x, y, 4)
    k, per = 4, 2
    trees = _record(m, tmp_path)["trees"]
    depth = lambda t, i=0: 0 if t["split_features"][i] == 4294967295 else 1 + max(
        depth(t, t["left_children"][i]), depth(t, t["right_children"][i]))
    for r in range(4):
        for j in range(per):
            for c in range(k):
                tree = trees[(r * k + c) * per + j]
                used = {f for f in tree["split_features"] if f != 4294967295}
                if r % 2 == 1 and j == 0:  # rounds 2 and 4 are main-effect rounds
                    assert used == {2} and depth(tree) <= 2
                else:
                    assert used != {2} and depth(tree) > 2


def test_leaf_tables_of_a_member_share_the_key_planned_from_every_class(tmp_path):
    # Two categorical columns decide the class together: the plan keys a leaf's table on the pair,
    # and every class copy of the member fits its own table on that key.
    rng = np.random.default_rng(1)
    a, b = rng.integers(0, 4, 3000), rng.integers(0, 5, 3000)
    x = np.stack([a, b, rng.normal(size=3000)], axis=1).astype(float)
    y = ((a + b) % 3).astype(float)
    m = QuorvelModel(task="multiclass", multi_output_tree=True, max_depth=2, n_trees_per_round=2, seed=3,
                     cat_features=[True, True, False], **LEAF_MODELS)
    m.fit(x, y, 3)
    k, per = 3, 2
    trees = _record(m, tmp_path)["trees"]
    pair_keyed = 0
    for r in range(3):
        for j in range(per):
            copies = [trees[(r * k + c) * per + j] for c in range(k)]
            for node in range(len(copies[0]["split_features"])):
                keys = {(t["cat_lookups"][node]["feature"], t["cat_lookups"][node]["feature2"],
                         t["cat_lookups"][node]["pair_stride"]) for t in copies if t["cat_lookups"][node]}
                assert len(keys) <= 1, (r, j, node, keys)
                pair_keyed += any(key[1] != 4294967295 for key in keys)
    assert pair_keyed > 0
    scores = np.asarray(m.predict(x)).reshape(-1, k)
    assert np.mean(np.argmax(scores, axis=1) == y) > 0.9


def _averaging_model(tmp_path, x, y, **options):
    """A multi-output model read from a file that switches on prob_avg (it has no keyword)."""
    path = tmp_path / "avg.json"
    base = _model(**options)
    base.fit(x, y, 1)
    base.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["prob_avg"] = True
    path.write_text(json.dumps(doc))
    return QuorvelModel.load_model(str(path))


@pytest.mark.parametrize("label_smooth", [0.0, 0.3])
def test_a_single_averaging_round_stores_smoothed_class_shares_in_every_node(tmp_path, label_smooth):
    x, y = _problem(n=600)
    k = 4
    m = _averaging_model(tmp_path, x, y, max_depth=3, label_smooth=label_smooth)
    m.fit(x, y, 1)
    trees = _record(m, tmp_path)["trees"]
    assert len(trees) == k
    prior = np.array([0.5 + np.sum(y == c) for c in range(k)])
    prior /= prior.sum()
    a = label_smooth * k
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), k)[:, 0]  # every copy routes alike
    for c, tree in enumerate(trees):
        expected = np.array([(a * prior[c] + np.sum(y[leaves == i] == c)) / (np.sum(leaves == i) + a)
                             if np.any(leaves == i) else prior[c] for i in range(len(tree["values"]))])
        np.testing.assert_allclose(tree["values"], expected, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("rounds", [1, 2])
def test_an_averaging_fit_saves_loads_and_fits_binned_alike(tmp_path, rounds):
    x, y = _problem(n=600)
    options = dict(max_depth=3, n_trees_per_round=2, extra_trees=True, honest=True)
    a = _averaging_model(tmp_path, x, y, **options)
    a.fit(x, y, rounds)
    b = _averaging_model(tmp_path, x, y, **options)
    b.fit_binned(QuorvelDataset(x, y, cat_features=[False] * 4 + [True]), rounds)
    first, second, binned = tmp_path / "a.json", tmp_path / "b.json", tmp_path / "c.json"
    a.save_model(str(first))
    QuorvelModel.load_model(str(first)).save_model(str(second))
    b.save_model(str(binned))
    assert first.read_bytes() == second.read_bytes() == binned.read_bytes()


def test_averaging_over_several_rounds_keeps_the_refit_leaves(tmp_path):
    x, y = _problem(n=600)
    m = _averaging_model(tmp_path, x, y, max_depth=3)
    m.fit(x, y, 2)
    first = _record(m, tmp_path)["trees"][0]
    leaves = [i for i, f in enumerate(first["split_features"]) if f == 4294967295]
    assert min(first["values"][i] for i in leaves) < 0.0  # a class share is never negative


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
@pytest.mark.parametrize("path", [dict(), dict(honest=True, main_effect_interval=2, **LEAF_MODELS), COUPLED[0]])
def test_a_fit_on_one_core_is_bit_identical(tmp_path, path):
    # Wide enough at the root (rows x features >= 100000) for the parallel feature search.
    x, y = _problem(n=14000, k=5, d=9)
    np.savez(tmp_path / "data.npz", x=x, y=y)
    options = dict(task="multiclass", multi_output_tree=True, max_depth=5, n_trees_per_round=2, subsample_rate=0.8,
                   split_pessimism=0.3, random_strength=0.5, cat_features=[False] * 8 + [True], **path)
    m = QuorvelModel(**options)
    m.fit(x, y, 3)
    m.save_model(str(tmp_path / "full.json"))
    cpu = min(os.sched_getaffinity(0))
    subprocess.run([sys.executable, "-c", _CHILD.replace("OPTIONS", repr(options)), str(cpu),
                    str(tmp_path / "data.npz"), str(tmp_path / "one.json")], check=True, env=dict(os.environ),
                   timeout=300)
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "full.json").read_bytes()


def _node_rows(tree, leaves):
    """Every node's rows: those whose leaf lies below it."""
    parent = {}
    for i, f in enumerate(tree["split_features"]):
        if f != 4294967295:
            parent[tree["left_children"][i]] = parent[tree["right_children"][i]] = i
    rows = [[] for _ in tree["split_features"]]
    for r, leaf in enumerate(leaves):
        node = int(leaf)
        while True:
            rows[node].append(r)
            if node not in parent:
                break
            node = parent[node]
    return rows


@pytest.mark.parametrize("k,options", [(4, dict()), (4, dict(label_smooth=0.2, lambda_reg=3.0,
                                                                 class_weights=[1.0, 2.0, 0.5, 1.5])),
                                       (2, dict())])
def test_coupled_values_are_one_newton_step_with_the_full_class_hessian(tmp_path, k, options):
    # One round: every row's probabilities are the softmax of the start scores, and every node of a
    # class copy holds that class's entry of the node's solve (H + r I) x = -G, centred and capped;
    # with two classes too, whose splits are scored on the diagonal hessian.
    x, y = _problem(n=700, k=k)
    # The shrinkage of each class tree's leaves (stein_leaves), a later step, is left out.
    m = _model(multiclass_coupled_leaves=True, stein_leaves=False, **options)
    m.fit(x, y, 1)
    record = _record(m, tmp_path)
    trees = record["trees"]
    base = np.asarray(record["class_base_scores"])
    p = np.exp(base - base.max())
    p /= p.sum()
    lam, cap, ls = record["lambda_reg"], record["newton_decrement_cap"] or 1.0, record["label_smooth"]
    w_class = np.asarray(record["class_weights"]) if len(record["class_weights"]) == k else np.ones(k)
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), k)[:, 0]
    node_rows = _node_rows(trees[0], leaves)
    assert sum(1 for rows in node_rows if rows) == len(node_rows) > 7
    for node, rows in enumerate(node_rows):
        yy = y[rows].astype(int)
        t = (1 - ls) * np.eye(k)[yy] + ls / k
        w = w_class[yy][:, None]
        g = (w * (p - t)).sum(axis=0)
        h = w.sum() * (np.diag(p) - np.outer(p, p))
        r = max(lam / np.sqrt(len(rows)) + lam, 1e-6)
        step = np.linalg.solve(h + r * np.eye(k), -g)
        step -= step.mean()
        dec = -g @ step
        if dec > cap * cap:
            step *= cap / np.sqrt(dec)
        got = [tree["values"][node] for tree in trees]
        np.testing.assert_allclose(got, step, rtol=1e-9, atol=1e-12)


def test_coupled_trees_score_splits_on_the_full_class_hessian(tmp_path):
    # The same data and seed: the coupled search picks other splits than the diagonal one for K >= 3;
    # with two classes it stays diagonal (the first round's gradients are the same).
    x, y = _problem(n=900)
    for labels, differ in [(y, True), ((y > 1).astype(float), False)]:
        plain, coupled = _model(), _model(multiclass_coupled_leaves=True)
        plain.fit(x, labels, 1)
        coupled.fit(x, labels, 1)
        bins = [[t["split_bins"] for t in _record(model, tmp_path)["trees"]] for model in (plain, coupled)]
        assert (bins[0] != bins[1]) == differ


# What multiclass_coupled_leaves' entry says: node values from 2 up to 64 classes (so two classes
# predict otherwise), nothing above 64 classes or without multi_output_tree.
@pytest.mark.parametrize("k,options,acts", [(2, dict(), True), (3, dict(), True), (65, dict(), False),
                                            (3, dict(multi_output_tree=False), False)])
def test_coupled_leaves_act_where_their_entry_says(k, options, acts):
    from conftest import option_entry

    entry = option_entry("multiclass_coupled_leaves")
    assert "up to 64 classes" in entry and "two classes included" in entry and "from 3 classes" in entry
    x, y = _problem(n=40 * k, k=k, seed=5)
    y[:k] = np.arange(k)  # every class present
    predictions = []
    for coupled in (False, True):
        m = _model(multiclass_coupled_leaves=coupled, max_depth=3, **options)
        m.fit(x, y, 3)
        assert m.n_classes() == k
        predictions.append(np.asarray(m.predict(x)))
    assert (not np.array_equal(*predictions)) == acts


def test_joint_class_lookups_of_a_model_file_key_every_class_table_alike(tmp_path):
    # multiclass_joint_cll has no keyword: a model file switches it on. A planned leaf with enough
    # rows then holds one table per class, all on the planned key, filled jointly from the full
    # class hessian.
    rng = np.random.default_rng(1)
    a, b = rng.integers(0, 4, 2000), rng.integers(0, 5, 2000)
    x = np.stack([a, b, rng.normal(size=2000)], axis=1).astype(float)
    y = ((a + b) % 3).astype(float)
    options = dict(task="multiclass", multi_output_tree=True, max_depth=2, seed=3, cat_features=[True, True, False],
                   multiclass_coupled_leaves=True, **LEAF_MODELS)
    path = tmp_path / "joint.json"
    base = QuorvelModel(**options)
    base.fit(x, y, 1)
    base.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["multiclass_joint_cll"] = True
    path.write_text(json.dumps(doc))
    joint = QuorvelModel.load_model(str(path))
    joint.fit(x, y, 2)
    base.fit(x, y, 2)
    k = 3
    trees = _record(joint, tmp_path)["trees"]
    keyed = 0
    for r in range(2):
        copies = [trees[r * k + c] for c in range(k)]
        for node in range(len(copies[0]["split_features"])):
            lookups = [t["cat_lookups"][node] for t in copies if t["cat_lookups"][node] is not None]
            keys = {(l["feature"], l["feature2"], l["feature3"], l["pair_stride"], len(l["bin_values"])) for l in lookups}
            assert len(keys) <= 1
            # A joint table is centred across the classes like the coupled values it shrinks toward;
            # tables fitted class by class are not.
            if len(lookups) == k and np.allclose(np.sum([l["bin_values"] for l in lookups], axis=0), 0.0, atol=1e-12):
                keyed += 1
    assert keyed > 0
    assert not np.array_equal(joint.predict(x), base.predict(x))
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    joint.save_model(str(first))
    QuorvelModel.load_model(str(first)).save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
