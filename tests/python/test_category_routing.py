"""Categorical splits of every kind (category sets of every grower, multi-output trees, extra_trees'
random cuts, categorical pairs) send what a node's rows never showed -- a level unseen in
training, a missing value where the node had no missing rows, a level or a pair cell without rows
in the node -- one way: a category set to its right child, the side of the credible mean of a
category of no rows (test_unseen_codes_and_lookups.py checks which side that is), a categorical
pair to the heavier child; and every walk (compiled, per-row codes, raw, path-blended,
leaf indices, the evaluation set's, soft) sends each row where a naive walk of the saved trees
does."""
import bisect
import json
import math

import numpy as np
import pytest

from quorvel import QuorvelModel

LEAF = 0xFFFFFFFF
NO_FEATURE = 0xFFFFFFFF
MISSING = 0xFFFF
NO_BUCKET = 0xFF
CAT = [True, True, False]
ROUNDS = 5

PAIR = dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16)
KINDS = {
    "category set": ({}, ["regression", "binary", "poisson", "rank", "multiclass"]),
    "leafwise": (dict(grow_policy="leafwise"), ["regression", "binary"]),
    "oblivious": (dict(grow_policy="oblivious"), ["regression", "binary", "poisson", "rank", "multiclass"]),
    "multi-output": (dict(multi_output_tree=True), ["multiclass"]),
    "multi-output oblivious": (dict(multi_output_tree=True, grow_policy="oblivious"), ["multiclass"]),
    "extra_trees": (dict(extra_trees=True), ["regression", "binary", "poisson", "rank", "multiclass"]),
    "pair": (PAIR, ["regression", "binary", "poisson", "rank", "multiclass"]),
    "multi-output pair": (dict(multi_output_tree=True, **PAIR), ["multiclass"]),
}
CASES = [(kind, task) for kind, (_, tasks) in KINDS.items() for task in tasks]


def _data(task, n=1200, seed=11):
    """Column 0 holds 12 levels (a few of them rare), column 1 six levels with 8 % missing, column
    2 a number; the label follows level groups of column 0, its pairs with column 1 and column 2."""
    rng = np.random.default_rng(seed)
    a = rng.choice(12, n, p=np.r_[np.full(9, 0.1), [0.05, 0.03, 0.02]])
    b = rng.integers(0, 6, n).astype(float)
    b[rng.random(n) < 0.08] = np.nan
    z = rng.normal(size=n)
    cell = (a + np.nan_to_num(b, nan=0.0).astype(int)) % 3
    f = np.where(a < 3, 1.5, -0.3) + 0.8 * (cell == 0) + 0.5 * z
    if task == "regression":
        y = f + 0.2 * rng.normal(size=n)
    elif task in ("binary", "rank"):
        y = (f + 0.4 * rng.normal(size=n) > 0.3).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.6 * f)).astype(float)
    else:
        y = np.digitize(f + 0.4 * rng.normal(size=n), [-0.2, 0.9]).astype(float)
    return np.column_stack([a.astype(float), b, z]), y


def _probes(x, seed=12, n=250):
    """Rows of x with levels redrawn (so that they meet nodes that never saw them), unseen and missing."""
    rng = np.random.default_rng(seed)
    base = x[rng.choice(len(x), n, replace=False)]
    out = []
    for col, levels in ((0, 12), (1, 6)):
        for value in ("level", 99.0, 2.5, np.nan):
            p = base.copy()
            p[:, col] = rng.integers(0, levels, n) if value == "level" else value
            out.append(p)
    both = base.copy()
    both[:, 0], both[:, 1] = rng.integers(0, 12, n), rng.integers(0, 6, n)
    return np.vstack(out + [both])


def _codes(binned, x):
    """Codes of raw rows as the saved edges give them: a category's level index (the unkept code
    for a folded level, missing for one never seen), a number's first edge at or above it."""
    codes = np.full(x.shape, MISSING, dtype=np.int64)
    unkept = binned.get("unkept_levels") or [[] for _ in binned["bin_edges"]]
    for f, edges in enumerate(binned["bin_edges"][: x.shape[1]]):
        for r, v in enumerate(x[:, f]):
            if math.isnan(v) or not edges:
                continue
            if binned["is_categorical"][f]:
                if v in edges:
                    codes[r, f] = edges.index(v)
                elif v in unkept[f]:
                    codes[r, f] = len(edges)
            else:
                codes[r, f] = min(bisect.bisect_left(edges, v), len(edges) - 1)
    return codes


def _route(tree, p, c):
    """Which way node p sends a row of codes c: 'L', 'R' or 'M' (the missing direction), and what
    it tested: ('a', code), ('b', code) or ('cell', cell) for what a node's rows may never show."""
    f = tree["split_features"][p]
    f2 = tree["cat_pair_feat2"][p]
    if f2 != NO_FEATURE:
        ca, cb = c[f], c[f2]
        if ca == MISSING or cb == MISSING:
            return "M", None
        ma, mb = tree["cat_pair_bucket_map_a"][p], tree["cat_pair_bucket_map_b"][p]
        k = tree["cat_pair_k_buckets"][p]
        if ca >= len(ma) or cb >= len(mb) or k == 0:
            return "M", None
        if ma[ca] == NO_BUCKET or mb[cb] == NO_BUCKET:
            return "R", None
        cell = k * ma[ca] + mb[cb]
        if cell > 63:
            return "M", None
        return ("L" if (tree["cat_pair_cell_mask"][p] >> cell) & 1 else "R"), ("cell", cell)
    code = c[f]
    if code == MISSING:
        return "M", None
    if tree["is_cat_split"][p]:
        mask = tree["cat_left_masks"][p]
        return ("L" if code // 64 < len(mask) and (mask[code // 64] >> (code % 64)) & 1 else "R"), ("a", code)
    return ("L" if code <= tree["split_bins"][p] else "R"), None


def _child(tree, p, way):
    left = way == "L" or (way == "M" and tree["missing_goes_left"][p])
    return tree["left_children"][p] if left else tree["right_children"][p]


def _path(tree, c):
    p, path = 0, []
    while tree["split_features"][p] != LEAF:
        path.append(p)
        p = _child(tree, p, _route(tree, p, c)[0])
    return path, p


def _shown(tree, train_codes, symmetric):
    """Per node (per level of a symmetric tree): the levels of its features, the pair cells and
    whether a missing value reached it among the training rows."""
    shown = {}
    for c in train_codes:
        path, _ = _path(tree, c)
        for depth, p in enumerate(path):
            key = depth if symmetric else p
            s = shown.setdefault(key, {"a": set(), "b": set(), "cell": set(), "missing": False})
            f, f2 = tree["split_features"][p], tree["cat_pair_feat2"][p]
            way, tested = _route(tree, p, c)
            s["missing"] |= way == "M"
            if c[f] != MISSING:
                s["a"].add(c[f])
            if f2 != NO_FEATURE and c[f2] != MISSING:
                s["b"].add(c[f2])
            if tested and tested[0] == "cell":
                s["cell"].add(tested[1])
    return shown


def _heavier(trees, nodes):
    """'L' or 'R' by the children's hessian over `nodes` (a node, or a symmetric tree's level) summed
    over `trees` (one tree, or the class trees of one multi-output tree, which share its splits and
    each hold their class's hessian); None on a tie."""
    hl = sum(t["node_h_sum"][t["left_children"][p]] for t in trees for p in nodes)
    hr = sum(t["node_h_sum"][t["right_children"][p]] for t in trees for p in nodes)
    return None if hl == hr else ("L" if hl > hr else "R")


def _never_shown(tree, p, c, s):
    """Whether row c meets at node p what the node's training rows (summary s) never showed."""
    f, f2 = tree["split_features"][p], tree["cat_pair_feat2"][p]
    way, tested = _route(tree, p, c)
    if way == "M":
        return not s["missing"]
    if c[f] not in s["a"] or (f2 != NO_FEATURE and c[f2] not in s["b"]):
        return True
    return tested is not None and tested[0] == "cell" and tested[1] not in s["cell"]


def _check_never_shown(doc, train_codes, probe_codes, symmetric, pairs_as_sets):
    """Every probe that meets, at a categorical node, what the node never showed goes to the
    right child of a category set (and of a pair searched as its crossed column: `pairs_as_sets`)
    and to the heavier child of a multi-output tree's pair; returns how many did."""
    checked = 0
    for t, tree in enumerate(doc["trees"]):
        shown = _shown(tree, train_codes, symmetric)
        levels = {}
        for depth, p in ((d, p) for c in train_codes for d, p in enumerate(_path(tree, c)[0])):
            levels.setdefault(depth, set()).add(p)
        for c in probe_codes:
            path, _ = _path(tree, c)
            for depth, p in enumerate(path):
                categorical = tree["is_cat_split"][p] or tree["cat_pair_feat2"][p] != NO_FEATURE
                if not categorical or not doc["binned"]["is_categorical"][tree["split_features"][p]]:
                    continue
                s = shown[depth if symmetric else p]
                if not _never_shown(tree, p, c, s):
                    continue
                is_set = pairs_as_sets or tree["cat_pair_feat2"][p] == NO_FEATURE
                k = 1 if pairs_as_sets else doc["n_classes"]  # a multi-output tree is stored as its class trees
                round_trees = doc["trees"][t - t % k:t - t % k + k]
                heavy = "R" if is_set else _heavier(round_trees, levels[depth] if symmetric else [p])
                if heavy is None:
                    continue
                went = _child(tree, p, _route(tree, p, c)[0])
                want = tree["left_children"][p] if heavy == "L" else tree["right_children"][p]
                assert went == want, (t, p, c.tolist())
                checked += 1
    return checked


def _fit(kind, task, tmp_path, x, y, **fit):
    options, _ = KINDS[kind]
    m = QuorvelModel(task=task, cat_features=CAT, max_depth=4, learning_rate=0.3, seed=3, **options)
    m.fit(x, y, ROUNDS, **fit)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return m, json.loads(path.read_text())["model"]


@pytest.mark.parametrize("kind,task", CASES)
def test_what_a_node_never_saw_goes_one_way_in_every_walk(tmp_path, kind, task):
    x, y = _data(task)
    probes = _probes(x)
    m, doc = _fit(kind, task, tmp_path, x, y)
    trees = doc["trees"]
    split_kinds = {"pair": lambda t, p: t["cat_pair_feat2"][p] != NO_FEATURE,
                   "set": lambda t, p: t["is_cat_split"][p] and t["cat_pair_feat2"][p] == NO_FEATURE}
    wanted = "pair" if "pair" in kind else "set"
    assert any(split_kinds[wanted](t, p) for t in trees for p, f in enumerate(t["split_features"]) if f != LEAF)

    b = doc["binned"]
    n = b["n_rows"]
    train_codes = np.array(b["bin_indices"], dtype=np.int64).reshape(b["n_features"], n).T
    probe_codes = _codes(b, probes)
    symmetric = "oblivious" in kind
    assert _check_never_shown(doc, train_codes, probe_codes, symmetric, "multi-output" not in kind) > 50

    # Every walk reaches the leaves the naive walk reaches.
    naive = np.array([[_path(t, c)[1] for t in trees] for c in probe_codes])
    np.testing.assert_array_equal(np.asarray(m.leaf_indices(probes)).reshape(naive.shape), naive)
    p = np.asarray(m.predict(probes), dtype=float)
    close = dict(rtol=1e-12, atol=1e-12)
    walks = {
        "predict_truncated": m.predict_truncated(probes, len(trees)),
        "predict_with_tree_mask": m.predict_with_tree_mask(probes, b""),
        "predict_pruned": m.predict_pruned(probes, 0.0),
    }
    if task != "multiclass":
        walks["predict_checkpoints"] = np.asarray(m.predict_checkpoints(probes, [len(trees)])).ravel()
        raw = doc["base_score"] + doc["learning_rate"] * sum(
            np.array(t["values"])[naive[:, i]] for i, t in enumerate(trees))
        np.testing.assert_allclose(np.asarray(walks["predict_with_tree_mask"]), raw, **close)
    for name, got in walks.items():
        got = np.asarray(got, dtype=float)
        if task == "poisson" and name in ("predict_with_tree_mask", "predict_pruned"):
            got = np.exp(got)
        np.testing.assert_allclose(got.reshape(p.shape), p, err_msg=name, **close)

    # A level never seen in training is a missing value to every walk, the soft one included.
    unseen, missing = probes.copy(), probes.copy()
    unseen[:, 0], missing[:, 0] = 99.0, np.nan
    np.testing.assert_array_equal(m.predict(unseen), m.predict(missing))
    m.set_soft_predict_bandwidth(0.5)
    np.testing.assert_array_equal(m.predict(unseen), m.predict(missing))


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_evaluation_walk_and_the_soft_walk_route_categories_as_predict_does(tmp_path, kind):
    """The evaluation set is walked on its codes during training, and its loss is that of what
    predict returns; on categorical columns alone the soft walk blends nothing: every categorical
    split sends the whole row one way, so it answers what the hard walk answers."""
    task = "multiclass" if "multi-output" in kind else "regression"
    x, y = _data(task)
    x[:, 2] = 0.0  # no numeric split left to blend
    probes = _probes(x)
    ey = np.resize(y, len(probes))
    m, _ = _fit(kind, task, tmp_path, x, y, eval_x=probes, eval_y=ey)
    p = np.asarray(m.predict(probes), dtype=float)
    if task == "regression":
        want = np.mean((p - ey) ** 2)
    else:
        s = p.reshape(len(ey), -1)
        want = np.mean(np.log(np.exp(s).sum(axis=1)) - s[np.arange(len(ey)), ey.astype(int)])
    assert m.val_loss_history()[-1] == pytest.approx(want, rel=1e-10)
    m.set_soft_predict_bandwidth(2.0)
    np.testing.assert_allclose(np.asarray(m.predict(probes), dtype=float), p, rtol=1e-12, atol=1e-12)
