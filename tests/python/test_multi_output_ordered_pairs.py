"""Multi-output trees of "multiclass" with categorical-pair splits and with ordered rounds (rows dealt to
buckets, every bucket's trees grown on the other buckets' rows): structure, prediction, files, fit_binned,
early stopping and determinism."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

LEAF = 4294967295
PAIRS = dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=100)


def _xor(n=1200, seed=2):
    """Two two-level categorical columns whose XOR is the class, and a noise column: neither column alone
    says anything about the class."""
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 2, n), rng.integers(0, 2, n)
    x = np.stack([a, b, rng.normal(size=n)], axis=1).astype(float)
    return x, (a ^ b).astype(float)


def _problem(n=900, k=4, seed=11):
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, 4, n), rng.integers(0, 5, n)
    x = np.stack([a, b, rng.normal(size=n), rng.normal(size=n)], axis=1).astype(float)
    score = np.stack([x[:, 2 + c % 2] + 1.5 * ((a + b) % k == c) for c in range(k)], axis=1)
    y = np.argmax(score + rng.normal(scale=0.5, size=score.shape), axis=1).astype(float)
    x[rng.random(x.shape) < 0.05] = np.nan
    return x, y


CATS = [True, True, False, False]


def _model(**options):
    base = dict(task="multiclass", multi_output_tree=True, max_depth=3, cat_features=CATS)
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


@pytest.mark.parametrize("policy", ["depthwise", "oblivious"])
def test_a_pair_of_categorical_columns_splits_the_root_by_their_cells(tmp_path, policy):
    # Neither column alone separates the classes; the pair's cells (0, 1) and (1, 0) against (0, 0)
    # and (1, 1) do, whichever side each group takes.
    x, y = _xor()
    pair = _model(max_depth=1, cat_features=[True, True, False], grow_policy=policy, **PAIRS)
    pair.fit(x, y, 3)
    plain = _model(max_depth=1, cat_features=[True, True, False], grow_policy=policy)
    plain.fit(x, y, 3)
    leaves = np.asarray(pair.leaf_indices(x)).reshape(len(x), -1)
    for t, tree in enumerate(_record(pair, tmp_path)["trees"]):
        assert {tree["split_features"][0], tree["cat_pair_feat2"][0]} == {0, 1} and not tree["is_cat_split"][0]
        left = leaves[:, t] == tree["left_children"][0]
        assert len(set(y[left])) == len(set(y[~left])) == 1
    scores = np.asarray(pair.predict(x)).reshape(-1, 2)
    assert np.all(np.argmax(scores, axis=1) == y)
    assert _logloss(scores, y) < 0.5 * _logloss(np.asarray(plain.predict(x)).reshape(-1, 2), y)


@pytest.mark.parametrize("options", [dict(jit_catpair_min_node_rows=1201), dict(jit_catpair_max_node_depth=0),
                                     dict(jit_catpair_enabled=False)])
def test_the_pair_search_keeps_to_its_gates(tmp_path, options):
    # Too few rows for the search, or nodes below its depth limit: no pair split anywhere.
    x, y = _xor()
    m = _model(max_depth=2, cat_features=[True, True, False], **{**PAIRS, **options})
    m.fit(x, y, 2)
    pairs = [(t, i) for t, tree in enumerate(_record(m, tmp_path)["trees"])
             for i, f in enumerate(tree["cat_pair_feat2"]) if f != LEAF]
    if options.get("jit_catpair_max_node_depth") == 0:
        assert pairs and all(i == 0 for _, i in pairs)  # the root alone is searched
    else:
        assert pairs == []


def test_ordered_rounds_grow_every_bucket_on_the_rows_of_the_others(tmp_path):
    # 10 rows in 4 buckets: shuffled positions 0, 4, 8 and 1, 5, 9 make buckets of 3 rows, 2, 6 and 3, 7
    # buckets of 2, so the members of the four buckets grow on 7, 7, 8 and 8 rows.
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(10, 2)), np.arange(10.0) % 3
    m = _model(ordered_boost=True, n_trees_per_round=2, min_child_weight=0.0, cat_features=[False, False])
    m.fit(x, y, 2)
    record = _record(m, tmp_path)
    assert record["multiclass_trees_per_class"] == 8 and record["multiclass_tree_lr_scale"] == 0.25
    trees = record["trees"]
    assert len(trees) == 2 * 3 * 8
    for r in range(2):
        block = trees[r * 24:(r + 1) * 24]
        for c in range(3):
            assert [t["node_count"][0] for t in block[c * 8:(c + 1) * 8]] == [7, 7, 7, 7, 8, 8, 8, 8]
            for j in range(8):
                assert block[c * 8 + j]["split_features"] == block[j]["split_features"]


@pytest.mark.parametrize("n,per_class,scale", [(3, 3, 1 / 3), (1, 1, 1.0)])
def test_ordered_rounds_need_two_rows_and_use_at_most_one_bucket_per_row(tmp_path, n, per_class, scale):
    x, y = np.arange(n * 2.0).reshape(n, 2), (np.arange(n) + 1.0) % 2  # two classes
    m = _model(ordered_boost=True, cat_features=[False, False])
    m.fit(x, y, 2)
    record = _record(m, tmp_path)
    assert record["multiclass_trees_per_class"] == per_class and record["multiclass_tree_lr_scale"] == scale
    assert len(record["trees"]) == 2 * 2 * per_class


ORDERED = dict(ordered_boost=True, n_trees_per_round=2, subsample_rate=0.8)
COUPLED = dict(**ORDERED, multiclass_coupled_leaves=True)
PATHS = [PAIRS, ORDERED, dict(**ORDERED, **PAIRS), COUPLED, dict(multiclass_coupled_leaves=True, **PAIRS),
         dict(ordered_boost=True, n_trees_per_round=3, use_bootstrap=True, subsample_rate=0.5,
              main_effect_interval=2, **PAIRS)]
LOOKUPS = [dict(**ORDERED, cat_lookup_smooth=2.0), dict(**ORDERED, adaptive_leaf_experts=True, cat_lookup_smooth=2.0)]


@pytest.mark.parametrize("options", PATHS)
def test_every_prediction_method_agrees_with_the_binned_walk(tmp_path, options):
    x, y = _problem()
    m = _model(learning_rate=0.3, **options)
    m.fit(x, y, 3)
    n, k = len(x), 4
    record = _record(m, tmp_path)
    per = record["multiclass_trees_per_class"]
    step = record["learning_rate"] * record["multiclass_tree_lr_scale"]
    leaves = np.asarray(m.leaf_indices(x)).reshape(n, m.n_trees())
    walk = np.tile(record["class_base_scores"], (n, 1))
    for t, tree in enumerate(record["trees"]):
        walk[:, (t // per) % k] += step * np.asarray(tree["values"])[leaves[:, t]]
    methods = [m.predict(x), m.predict_truncated(x, m.n_trees()), m.predict_with_tree_mask(x, [True] * m.n_trees()),
               m.predict_pruned(x, 0.0)]
    for scores in methods:
        np.testing.assert_allclose(np.asarray(scores).reshape(n, k), walk, rtol=1e-12, atol=1e-12)


STORED_TREE_STEPS = [dict(leaf_sibling_smooth=0.5, newton_decrement_cap=0.3, hierarchical_shrinkage=2.0),
                     dict(leaf_eb=True, leaf_eb_min_trees=2, max_delta_step=0.4),
                     dict(refine_every=2, n_trees_per_round=1)]


@pytest.mark.parametrize("options", STORED_TREE_STEPS + LOOKUPS)
def test_each_rounds_evaluation_loss_is_that_of_the_stored_trees(options):
    # Steps that change a class tree after its leaves are fitted (smoothing, caps, empirical-Bayes
    # scaling, the periodic refit) must reach the scores that judge the round.
    x, y = _problem(n=1500)
    m = _model(learning_rate=0.3, keep_all_trees=True, early_stopping_rounds=3, **{**ORDERED, **options})
    m.fit(x[:1000], y[:1000], 6, eval_x=x[1000:], eval_y=y[1000:])
    losses = m.val_loss_history()
    per_round = m.n_trees() // len(losses)
    # A periodic refit rewrites the earlier trees too: only the last round sees them as stored.
    judged = [len(losses) - 1] if "refine_every" in options else range(len(losses))
    for r in judged:
        loss = losses[r]
        scores = np.asarray(m.predict_truncated(x[1000:], (r + 1) * per_round)).reshape(-1, 4)
        assert loss == pytest.approx(_logloss(scores, y[1000:]), rel=1e-12, abs=1e-12), r


@pytest.mark.parametrize("options", [dict(ordered_boost=True), dict(ordered_boost=True, grow_policy="oblivious"),
                                     ORDERED])
def test_ordered_rounds_keep_learning_instead_of_drifting_apart(options):
    # Every bucket's copy must correct its own errors: were its leaves fitted to the other copies'
    # gradients, the copies would drift apart at a high learning rate and the averaged model's loss
    # would climb far above its best, past that of predicting the class shares.
    x, y = _problem(n=1500)
    m = _model(learning_rate=0.5, keep_all_trees=True, **options)
    m.fit(x[:1000], y[:1000], 30, eval_x=x[1000:], eval_y=y[1000:])
    losses = m.val_loss_history()
    shares = np.bincount(y[:1000].astype(int), minlength=4) / 1000
    constant = float(-np.mean(np.log(shares[y[1000:].astype(int)])))
    assert losses[-1] < min(losses) + 0.02
    assert losses[-1] < constant - 0.2


@pytest.mark.parametrize("options", PATHS + LOOKUPS)
def test_save_load_save_is_byte_identical_and_fit_binned_gives_the_same_model(tmp_path, options):
    x, y = _problem()
    options = {"seed": 5, **options}
    a = _model(**options)
    a.fit(x, y, 3, eval_x=x[:100], eval_y=y[:100])
    b = _model(**options)
    b.fit_binned(QuorvelDataset(x, y, cat_features=CATS, eval_x=x[:100], eval_y=y[:100]), 3)
    first, second, binned = tmp_path / "a.json", tmp_path / "b.json", tmp_path / "c.json"
    a.save_model(str(first))
    QuorvelModel.load_model(str(first)).save_model(str(second))
    b.save_model(str(binned))
    assert first.read_bytes() == second.read_bytes() == binned.read_bytes()


@pytest.mark.parametrize("buckets,refusal", [(0, "is 0, expected at least 1"), (2, None),
                                             (10 ** 12, "is 1000000000000, expected at most 64")])
def test_a_files_bucket_count_is_used_and_zero_is_refused(tmp_path, buckets, refusal):
    x, y = _problem(n=200)
    m = _model(**ORDERED)
    m.fit(x, y, 1)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["ordered_n_buckets"] = buckets
    path.write_text(json.dumps(doc))
    if refusal:
        with pytest.raises(RuntimeError, match=f"invalid model: ordered_n_buckets {refusal}$"):
            QuorvelModel.load_model(str(path))
        return
    loaded = QuorvelModel.load_model(str(path))
    loaded.fit(x, y, 2)
    record = _record(loaded, tmp_path)
    assert record["multiclass_trees_per_class"] == 4 and record["multiclass_tree_lr_scale"] == 0.5


_CHILD = """
import os, sys
import numpy as np
os.sched_setaffinity(0, {int(sys.argv[1])})
import quorvel
data = np.load(sys.argv[2])
m = quorvel.QuorvelModel(**OPTIONS)
m.fit(data["x"], data["y"], 2)
m.save_model(sys.argv[3])
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
def test_a_fit_on_one_core_is_bit_identical(tmp_path):
    # Wide enough at the root (rows x features >= 100000) for the parallel feature search.
    x, y = _problem(n=26000)
    np.savez(tmp_path / "data.npz", x=x, y=y)
    options = dict(task="multiclass", multi_output_tree=True, max_depth=4, cat_features=CATS, split_pessimism=0.3,
                   random_strength=0.5, jit_catpair_max_node_depth=3, **ORDERED, **PAIRS)
    m = QuorvelModel(**options)
    m.fit(x, y, 2)
    m.save_model(str(tmp_path / "full.json"))
    assert any(f != LEAF for t in _record(m, tmp_path)["trees"] for f in t["cat_pair_feat2"])
    cpu = min(os.sched_getaffinity(0))
    subprocess.run([sys.executable, "-c", _CHILD.replace("OPTIONS", repr(options)), str(cpu),
                    str(tmp_path / "data.npz"), str(tmp_path / "one.json")], check=True, env=dict(os.environ),
                   timeout=300)
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "full.json").read_bytes()


def test_the_debug_line_shows_ordered_multi_output_boosting():
    script = ("import numpy as np, quorvel\n"
              "quorvel.QuorvelModel(task='multiclass', multi_output_tree=True, ordered_boost=True)"
              ".fit(np.arange(24.0).reshape(12, 2), np.arange(12.0) % 3, 1)\n")
    env = dict(os.environ, QRV_DEBUG_FOB="")
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True, timeout=60)
    assert r.stderr.splitlines()[0] == ("[fob-debug] fold_ordered=0 multi_output=true ordered_multi=true n_rows=12"
                                        " -> use_fob=false fob_f=0")


def test_the_buckets_start_from_the_class_base_scores_whatever_the_initial_scores():
    # The gradients of ordered rounds come from the bucket copies alone, so initial scores change
    # the evaluation losses but not a single tree.
    x, y = _problem(n=400)
    init = np.random.default_rng(4).normal(size=len(x) * 4)
    a, b = _model(**ORDERED), _model(**ORDERED)
    a.fit(x, y, 3, eval_x=x[:100], eval_y=y[:100])
    b.fit(x, y, 3, init_score=init, eval_x=x[:100], eval_y=y[:100], eval_init_score=init[:400])
    assert a.val_loss_history() != b.val_loss_history()
    np.testing.assert_array_equal(a.leaf_indices(x), b.leaf_indices(x))
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


def test_coupled_ordered_rounds_grow_on_the_full_hessian_and_take_the_coupled_values(tmp_path):
    # The same draws with and without coupling: the coupled model's structures (scored with the
    # full class hessian) or its node values (the coupled ones) differ, and it still learns.
    x, y = _problem()
    plain, coupled = _model(**ORDERED), _model(**COUPLED)
    plain.fit(x, y, 4)
    coupled.fit(x, y, 4)
    a, b = _record(plain, tmp_path)["trees"], _record(coupled, tmp_path)["trees"]
    assert len(a) == len(b)
    assert any(s["values"] != t["values"] for s, t in zip(a, b))
    prior = np.bincount(y.astype(int)) / len(y)
    constant = float(-np.mean(np.log(prior[y.astype(int)])))
    assert _logloss(np.asarray(coupled.predict(x)).reshape(len(x), 4), y) < constant - 0.03
