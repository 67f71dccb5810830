"""Oblique and categorical-pair splits in trained models: every prediction method routes them as a
binned walk over the training matrix does, and the model file keeps them exactly."""
import json

import numpy as np
import pytest

from quorvel import QuorvelModel

LEAF = 0xFFFFFFFF
MISSING = 0xFFFF
CAT = [False, False, False, True, True]


def _problem(seed=4, n=3000):
    """A diagonal boundary on two numeric features and an interaction of two categorical ones."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.normal(size=n),
                         rng.integers(0, 5, size=n), rng.integers(0, 4, size=n)]).astype(float)
    x[rng.random(x.shape) < 0.06] = np.nan
    a, b = np.nan_to_num(x[:, 0]), np.nan_to_num(x[:, 1])
    c, d = np.nan_to_num(x[:, 3], nan=9), np.nan_to_num(x[:, 4], nan=9)
    y = np.where(a + b > 0.3, 1.0, -1.0) + np.where((c < 2) != (d < 2), 0.8, -0.8) + 0.2 * x[:, 2].clip(-2, 2)
    return x, np.nan_to_num(y) + rng.normal(scale=0.1, size=n)


def _codes(doc, x):
    """The training matrix coded with the saved edges, as binning codes it (column per feature)."""
    b = doc["binned"]
    out = np.full(x.shape, MISSING, dtype=np.int64)
    for f in range(x.shape[1]):
        edges = np.array(b["bin_edges"][f])
        col = x[:, f]
        present = ~np.isnan(col)
        if b["is_categorical"][f]:
            lookup = {v: i for i, v in enumerate(edges)}
            out[present, f] = [lookup.get(v, MISSING) for v in col[present]]
        else:
            out[present, f] = np.minimum(np.searchsorted(edges, col[present], side="left"), len(edges) - 1)
    return out


def _goes_left(t, node, code):
    """The routing rule of a node on one row of codes; None: the missing direction."""
    f = t["split_features"][node]
    if t["is_oblique_split"][node]:
        fa, fb = t["oblique_features"][2 * node], t["oblique_features"][2 * node + 1]
        ca, cb = code[fa], code[fb]
        if ca == MISSING or cb == MISSING:
            return None
        wa, wb = (float(np.float32(w)) for w in t["oblique_weights"][2 * node:2 * node + 2])
        return ca * wa + cb * wb <= float(np.float32(t["oblique_thresholds"][node]))
    if t["cat_pair_feat2"][node] != LEAF:
        ca, cb = code[f], code[t["cat_pair_feat2"][node]]
        if ca == MISSING or cb == MISSING:
            return None
        k = t["cat_pair_k_buckets"][node]
        cell = t["cat_pair_bucket_map_a"][node][ca] * k + t["cat_pair_bucket_map_b"][node][cb]
        return bool((t["cat_pair_cell_mask"][node] >> cell) & 1)
    if code[f] == MISSING:
        return None
    if t["is_cat_split"][node]:
        words = t["cat_left_masks"][node]
        return code[f] // 64 < len(words) and bool((words[code[f] // 64] >> (code[f] % 64)) & 1)
    return code[f] <= t["split_bins"][node]


def _binned_leaves(doc, codes):
    leaves = np.zeros((len(codes), len(doc["trees"])), dtype=np.int64)
    for j, t in enumerate(doc["trees"]):
        for r, code in enumerate(codes):
            node = 0
            while t["split_features"][node] != LEAF:
                left = _goes_left(t, node, code)
                left = t["missing_goes_left"][node] if left is None else left
                node = t["left_children"][node] if left else t["right_children"][node]
            leaves[r, j] = node
    return leaves


def _count(doc, kind):
    if kind == "oblique":
        return sum(sum(t["is_oblique_split"]) for t in doc["trees"])
    return sum(sum(f != LEAF for f in t["cat_pair_feat2"]) for t in doc["trees"])


OPTIONS = {
    "oblique": {"sparse_oblique_splits": True},
    "cat_pair": {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 100, "jit_catpair_k_buckets": 4},
    "both": {"sparse_oblique_splits": True, "jit_catpair_enabled": True, "jit_catpair_top_k": 3,
             "jit_catpair_gain_margin": 1.0, "jit_catpair_max_node_depth": 3},
}


@pytest.mark.parametrize("name", list(OPTIONS))
def test_every_walk_matches_the_binned_walk_and_the_file_round_trips(tmp_path, name):
    x, y = _problem()
    m = QuorvelModel(max_depth=4, learning_rate=0.3, cat_features=CAT, **OPTIONS[name])
    m.fit(x, y, 8)
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    m.save_model(str(first))
    doc = json.loads(first.read_text())["model"]
    for kind in ("oblique", "cat_pair"):
        if name in (kind, "both"):
            assert _count(doc, kind) > 0, kind
        else:
            assert _count(doc, kind) == 0, kind

    leaves = _binned_leaves(doc, _codes(doc, x))
    np.testing.assert_array_equal(np.array(m.leaf_indices(x)).reshape(leaves.shape), leaves)
    want = doc["base_score"] + doc["learning_rate"] * sum(
        np.array(t["values"])[leaves[:, j]] for j, t in enumerate(doc["trees"]))
    np.testing.assert_allclose(m.predict(x), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict_pruned(x, 0.0), want, rtol=1e-12, atol=1e-12)

    loaded = QuorvelModel.load_model(str(first))
    loaded.save_model(str(second))
    assert second.read_bytes() == first.read_bytes()
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


def test_challengers_help_where_axis_splits_cannot():
    x, y = _problem()
    ex, ey = _problem(seed=5)
    loss = {}
    for name, opts in [("plain", {}), ("both", OPTIONS["both"])]:
        m = QuorvelModel(max_depth=2, learning_rate=0.3, cat_features=CAT, **opts)
        m.fit(x, y, 10)
        loss[name] = float(np.mean((np.array(m.predict(ex)) - ey) ** 2))
    assert loss["both"] < 0.9 * loss["plain"]


def test_the_score_column_never_joins_an_oblique_split(tmp_path):
    """With oblique splits on, the loop keeps no running-score column, so no split reads one."""
    x, y = _problem()
    num = x[:, :3]
    m = QuorvelModel(max_depth=3, self_score_splits=True, sparse_oblique_splits=True)
    m.fit(num, y, 6)
    m.save_model(str(tmp_path / "m.json"))
    doc = json.loads((tmp_path / "m.json").read_text())["model"]
    assert doc["binned"]["n_features"] == 3
    assert _count(doc, "oblique") > 0
    for t in doc["trees"]:
        assert all(f < 3 or f == LEAF for f in t["oblique_features"])
        assert all(f < 3 or f == LEAF for f in t["split_features"])
