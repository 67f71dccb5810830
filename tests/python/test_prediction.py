"""Prediction methods of a trained model against a naive walk over the saved trees, and the edits."""
import json
import math

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

N_TREES = 7
LEAF = 0xFFFFFFFF  # split feature of a leaf in the model file


def _problem(task, seed=5, n=240):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(x.shape) < 0.1] = np.nan
    signal = np.nan_to_num(x[:, 0]) * 1.5 - np.nan_to_num(x[:, 2])
    if task == "binary":
        y = (signal > 0).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(signal / 3))
        y = y.astype(float)
    else:
        y = signal + rng.normal(scale=0.1, size=n)
    return x, y


def _trained(task, tmp_path, **options):
    x, y = _problem(task)
    m = QuorvelModel(task=task, max_depth=3, learning_rate=0.4, **options)
    m.fit(x, y, N_TREES)
    path = tmp_path / f"{task}.json"
    m.save_model(str(path))
    return m, x, json.loads(path.read_text())["model"]


def _goes_left(b, v, edges):
    """A present value goes where its bin code goes: codes are clamped to the last edge index,
    so at or beyond it every value goes left; below it, value <= edge goes left."""
    return b + 1 >= len(edges) or v <= edges[b]


def _naive_leaf(tree, row, edges):
    """Index of the leaf a raw row reaches: the clamped-code rule, NaN by the missing flag."""
    node = 0
    while tree["split_features"][node] != LEAF:
        f = tree["split_features"][node]
        v = row[f] if f < len(row) else math.nan
        if math.isnan(v):
            left = tree["missing_goes_left"][node]
        else:
            b = tree["split_bins"][node]
            left = _goes_left(b, v, edges[f])
        node = tree["left_children"][node] if left else tree["right_children"][node]
    return node


def _naive_scores(doc, x, weights=None, mask=None):
    """Start score plus learning_rate times each taking-part tree's leaf value, per row."""
    edges = doc["binned"]["bin_edges"]
    out = np.full(len(x), doc["base_score"])
    for t, tree in enumerate(doc["trees"]):
        if mask is not None and t < len(mask) and mask[t] == 0:
            continue
        w = weights[t] if weights else 1.0
        for r in range(len(x)):
            out[r] += w * doc["learning_rate"] * tree["values"][_naive_leaf(tree, x[r], edges)]
    return out


TASKS = ["regression", "binary", "poisson"]


@pytest.mark.parametrize("task", TASKS)
def test_leaf_indices_and_leaf_values_reproduce_predict(tmp_path, task):
    m, x, doc = _trained(task, tmp_path)
    assert m.n_trees() == N_TREES == len(doc["trees"])
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), N_TREES)
    edges = doc["binned"]["bin_edges"]
    for t, tree in enumerate(doc["trees"]):
        assert all(tree["split_features"][i] == LEAF for i in leaves[:, t])
        assert [_naive_leaf(tree, row, edges) for row in x] == list(leaves[:, t])
    raw = np.full(len(x), doc["base_score"])
    for t, tree in enumerate(doc["trees"]):
        raw += doc["learning_rate"] * np.array(tree["values"])[leaves[:, t]]
    want = np.exp(raw) if task == "poisson" else raw
    np.testing.assert_allclose(m.predict(x), want, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("task", TASKS)
def test_variants_agree_with_predict(tmp_path, task):
    m, x, doc = _trained(task, tmp_path)
    p = m.predict(x)
    link = np.exp if task == "poisson" else (lambda v: v)
    np.testing.assert_array_equal(m.predict_truncated(x, N_TREES), p)
    np.testing.assert_array_equal(m.predict_truncated(x, 2**64 - 1), p)
    np.testing.assert_allclose(m.predict_truncated(x, 0), link(np.full(len(x), doc["base_score"])), rtol=1e-15)
    # The masked walk stays on the raw scale for every task.
    for mask in (b"", b"\x01" * N_TREES, bytes([1, 2, 255, 9, 1, 1, 1]), b"\x01" * (N_TREES + 5), [1]):
        np.testing.assert_allclose(link(np.array(m.predict_with_tree_mask(x, mask))), p, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(m.predict_pruned(x, 0.0), np.log(p) if task == "poisson" else p, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize(
    "mask",
    [b"\x00" * N_TREES, b"\x00\x01\x00", [0, 0, 0, 0, 0, 0, 1], bytearray(b"\x01\x00"), b"\x00" * 20],
)
def test_tree_mask_drops_exactly_the_zeroed_trees(tmp_path, mask):
    m, x, doc = _trained("regression", tmp_path)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, mask), _naive_scores(doc, x, mask=mask),
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("task", TASKS)
def test_checkpoints_are_running_predictions_checkpoint_major(tmp_path, task):
    m, x, _ = _trained(task, tmp_path)
    cps = [3, 0, N_TREES, 3, 2**64 - 1, 1]
    got = np.array(m.predict_checkpoints(x, cps)).reshape(len(cps), len(x))
    for j, c in enumerate(cps):
        np.testing.assert_array_equal(got[j], np.array(m.predict_truncated(x, c)))
    # A longer init_score is read row by row.
    init = np.linspace(-1, 1, len(x) + 3)
    got = np.array(m.predict_checkpoints(x, [0, 2], init)).reshape(2, len(x))
    np.testing.assert_array_equal(got[1], m.predict_truncated(x, 2, init[: len(x)]))
    link = np.exp if task == "poisson" else (lambda v: v)
    np.testing.assert_allclose(got[0], link(init[: len(x)]), rtol=1e-15)


def _crafted_at_last_edge(tmp_path, split_bins_of):
    """A saved regression model whose root splits get split_bins from split_bins_of(n_edges),
    loaded back, with rows whose root feature lies above its last edge (and some NaN)."""
    m, x, _ = _trained("regression", tmp_path)
    path = tmp_path / "regression.json"
    outer = json.loads(path.read_text())
    doc = outer["model"]
    edges = doc["binned"]["bin_edges"]
    for tree in doc["trees"]:
        f = tree["split_features"][0]
        if f != LEAF:
            tree["split_bins"][0] = split_bins_of(len(edges[f]))
    crafted = tmp_path / "crafted.json"
    crafted.write_text(json.dumps(outer))
    loaded = QuorvelModel.load_model(str(crafted))
    rows = x.copy()
    for i, tree in enumerate(doc["trees"]):
        f = tree["split_features"][0]
        if f != LEAF:
            rows[i::N_TREES, f] = edges[f][-1] + 1.0 + i  # above the last edge
    rows[::11, 1] = np.nan
    return loaded, rows, doc


@pytest.mark.parametrize("split_bins_of", [lambda m: m - 1, lambda m: m + 3, lambda m: max(m - 2, 0)],
                         ids=["at_last_edge", "beyond_the_edges", "below_last_edge"])
def test_every_prediction_method_routes_a_crafted_last_edge_split_alike(tmp_path, split_bins_of):
    m, rows, doc = _crafted_at_last_edge(tmp_path, split_bins_of)
    edges = doc["binned"]["bin_edges"]
    want = _naive_scores(doc, rows)
    leaves = np.array(m.leaf_indices(rows)).reshape(len(rows), N_TREES)
    for t, tree in enumerate(doc["trees"]):
        assert [_naive_leaf(tree, row, edges) for row in rows] == list(leaves[:, t])
    p = np.array(m.predict(rows))
    np.testing.assert_allclose(p, want, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(m.predict_truncated(rows, N_TREES), p)
    cps = np.array(m.predict_checkpoints(rows, [N_TREES])).reshape(1, len(rows))
    np.testing.assert_array_equal(cps[0], p)
    np.testing.assert_allclose(m.predict_with_tree_mask(rows, b""), p, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(m.predict_pruned(rows, 0.0), p, rtol=1e-13, atol=1e-13)
    from_leaves = np.full(len(rows), doc["base_score"])
    for t, tree in enumerate(doc["trees"]):
        from_leaves += doc["learning_rate"] * np.array(tree["values"])[leaves[:, t]]
    np.testing.assert_allclose(from_leaves, p, rtol=1e-12, atol=1e-12)
    # The soft walk sends the whole weight left at such a split, as the naive soft walk does.
    scales = [(e[-1] - e[0]) / len(e) if len(e) >= 2 and e[-1] > e[0] else 1.0 for e in edges]
    m.set_soft_predict_bandwidth(1.0)
    soft = np.full(len(rows), doc["base_score"])
    for tree in doc["trees"]:
        soft += doc["learning_rate"] * np.array([_naive_soft(tree, row, edges, scales, 1.0) for row in rows])
    np.testing.assert_allclose(m.predict(rows), soft, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("task", TASKS)
def test_binned_and_raw_walks_agree_on_trained_models(tmp_path, task, seed):
    """Threshold and category-set splits with missing values: predict walks saved-edge codes, the
    masked and pruned walks read raw values, leaf_indices finds the leaves the codes reach."""
    rng = np.random.default_rng(seed)
    n = 600
    x = rng.normal(size=(n, 5))
    x[:, 1] = rng.integers(0, 7, size=n)
    x[:, 3] = rng.integers(0, 12, size=n)
    x[rng.random(x.shape) < 0.12] = np.nan
    level = np.nan_to_num(x[:, 3], nan=5.0)
    signal = np.nan_to_num(x[:, 0]) + np.where(np.isin(level, [1, 4, 9, 10]), 1.5, -1.0) - np.nan_to_num(x[:, 1]) / 3
    y = (signal > 0).astype(float) if task == "binary" else (
        rng.poisson(np.exp(signal / 3)).astype(float) if task == "poisson" else signal)
    m = QuorvelModel(task=task, max_depth=4, learning_rate=0.3, cat_features=[False, True, False, True, False])
    m.fit(x, y, 12)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    assert any(any(t["is_cat_split"]) for t in doc["trees"])  # both kinds are present
    assert any(not c and f != LEAF for t in doc["trees"] for f, c in zip(t["split_features"], t["is_cat_split"]))
    rows = np.vstack([x, rng.normal(size=(200, 5)) * 4])  # values beyond the edges too
    rows[n:, 1] = rng.integers(0, 7, size=200)
    rows[n:, 3] = rng.integers(0, 12, size=200)
    p = np.array(m.predict(rows))
    raw = np.array(m.predict_with_tree_mask(rows, b""))
    np.testing.assert_allclose(np.exp(raw) if task == "poisson" else raw, p, rtol=1e-12, atol=1e-12)
    pruned = np.array(m.predict_pruned(rows, 0.0))
    np.testing.assert_array_equal(pruned, raw)
    leaves = np.array(m.leaf_indices(rows)).reshape(len(rows), m.n_trees())
    from_leaves = np.full(len(rows), doc["base_score"])
    for t, tree in enumerate(doc["trees"]):
        from_leaves += doc["learning_rate"] * np.array(tree["values"])[leaves[:, t]]
    np.testing.assert_allclose(from_leaves, raw, rtol=1e-12, atol=1e-12)


def test_init_score_replaces_the_start_score(tmp_path):
    m, x, doc = _trained("regression", tmp_path)
    init = np.arange(len(x), dtype=float) / 7
    np.testing.assert_allclose(m.predict(x, init) - m.predict(x), init - doc["base_score"], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(m.predict(x, init), m.predict_truncated(x, N_TREES, init))
    np.testing.assert_array_equal(m.predict(x, None), m.predict(x))


SCORE_SPLIT = 0xFFFFFFFE  # split feature of a node that compares the running score


def _naive_running(doc, x, score_known=True):
    """Per row, the running score after each tree and the leaf reached in each tree, where a score
    split sends the row left when its running score is at most the node's (f32) threshold (or in
    the missing direction, for a walk that is given no score)."""
    edges = doc["binned"]["bin_edges"]
    T = len(doc["trees"])
    running = np.zeros((T + 1, len(x)))
    leaves = np.zeros((len(x), T), dtype=np.int64)
    for r, row in enumerate(x):
        s = doc["base_score"]
        running[0, r] = s
        for t, tree in enumerate(doc["trees"]):
            node = 0
            while tree["split_features"][node] != LEAF:
                f = tree["split_features"][node]
                if f == SCORE_SPLIT:
                    thr = float(np.float32(tree["oblique_thresholds"][node]))
                    left = s <= thr if score_known else tree["missing_goes_left"][node]
                elif math.isnan(row[f]):
                    left = tree["missing_goes_left"][node]
                else:
                    b = tree["split_bins"][node]
                    left = b >= len(edges[f]) or row[f] <= edges[f][b]
                node = tree["left_children"][node] if left else tree["right_children"][node]
            leaves[r, t] = node
            s += doc["learning_rate"] * tree["values"][node]
            running[t + 1, r] = s
    return running, leaves


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_models_splitting_on_their_running_score_take_the_callers_columns(tmp_path, task):
    m, x, doc = _trained(task, tmp_path, self_score_splits=True)
    # The fitted model carries the score column and splits on it.
    assert doc["binned"]["n_features"] == x.shape[1] + 1
    assert any(SCORE_SPLIT in t["split_features"] for t in doc["trees"])
    running, _ = _naive_running(doc, x)
    want = running[-1]
    close = dict(rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict(x), want, **close)
    np.testing.assert_allclose(m.predict_truncated(x, 3), running[3], **close)
    np.testing.assert_allclose(m.predict_truncated(x, N_TREES), want, **close)
    cps = [0, 2, N_TREES]
    got = np.array(m.predict_checkpoints(x, cps)).reshape(len(cps), len(x))
    for j, c in enumerate(cps):
        np.testing.assert_allclose(got[j], running[c], **close)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), want, **close)
    np.testing.assert_allclose(m.predict_pruned(x, 0.0), want, **close)
    # The leaf walk is given no running score: score splits take the missing direction there.
    _, unscored = _naive_running(doc, x, score_known=False)
    assert np.array_equal(np.array(m.leaf_indices(x)).reshape(len(x), N_TREES), unscored)
    # The score column is not an input: a matrix that includes it is refused.
    wider = np.hstack([x, want[:, None]])
    for method, call in WIDTH_CALLS:
        with pytest.raises(ValueError, match=rf"^{method}: x has 5 columns but the model was trained on 4$"):
            call(m, wider)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_no_score_column_beside_a_categorical_column_fold_evidence_demoted(task):
    """A flagged categorical column keeps the score column off even where cat_fold_evidence
    demotes it to a numeric one: the evidence fit walks its trees over the binned training rows
    after the rounds, which score splits cannot take (that fit once failed with an internal
    error). The fit is the one without self_score_splits."""
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.standard_normal((600, 3)), rng.integers(0, 7, 600)])
    s = x[:, 0] + np.sin(x[:, 3])
    y = s + 0.3 * rng.standard_normal(600) if task == "regression" else (s > 0).astype(float)
    options = dict(task=task, cat_features=[False, False, False, True], cat_fold_evidence=True,
                   cfe_demote_min_card=4, seed=2)
    fits = []
    for extra in ({}, dict(self_score_splits=True)):
        m = QuorvelModel(**options, **extra)
        m.fit(x, y, 20)
        fits.append(m.predict(x))
    np.testing.assert_array_equal(fits[1], fits[0])


WIDTH_CALLS = [
    ("predict", lambda m, x: m.predict(x)),
    ("predict_truncated", lambda m, x: m.predict_truncated(x, 2)),
    ("predict_checkpoints", lambda m, x: m.predict_checkpoints(x, [1])),
    ("predict_with_tree_mask", lambda m, x: m.predict_with_tree_mask(x, b"")),
    ("predict_pruned", lambda m, x: m.predict_pruned(x, 1.0)),
    ("leaf_indices", lambda m, x: m.leaf_indices(x)),
]


@pytest.mark.parametrize("method,call", WIDTH_CALLS)
@pytest.mark.parametrize("width", [3, 5, 0])
def test_x_of_another_width_is_refused(tmp_path, method, call, width):
    m, x, _ = _trained("regression", tmp_path)
    other = np.zeros((len(x), width))
    with pytest.raises(ValueError) as info:
        call(m, other)
    assert str(info.value) == f"{method}: x has {width} columns but the model was trained on 4"
    # Zero rows of the wrong width are refused too; zero rows of the right width give nothing.
    with pytest.raises(ValueError):
        call(m, np.zeros((0, width)))
    assert len(call(m, np.zeros((0, 4)))) == 0
    if method == "predict":
        m.set_soft_predict_bandwidth(0.5)
        with pytest.raises(ValueError, match=rf"^predict: x has {width} columns but the model was trained on 4$"):
            call(m, other)


# --- edits ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "weights,ok",
    [
        ([1.0] * N_TREES, True),
        ([0.0, -0.0, 2.0, 0.5, 1.0, 3.0, 0.25], True),
        ([1.0] * 6 + [-1e-300], False),
        ([1.0] * 6 + [math.inf], False),
        ([math.nan] + [1.0] * 6, False),
        ([1.0] * 6, None),
        ([1.0] * 8, None),
    ],
)
def test_tree_weights(tmp_path, weights, ok):
    m, x, doc = _trained("regression", tmp_path)
    m.set_tree_weights([0.5] * N_TREES)
    if ok is None:
        with pytest.raises(ValueError, match=rf"^tree weight length \({len(weights)}\) must equal number of trees \(7\)$"):
            m.set_tree_weights(weights)
    elif not ok:
        with pytest.raises(ValueError, match="^tree weights must be finite and non-negative$"):
            m.set_tree_weights(weights)
    if not ok:
        assert m.tree_weights() == [0.5] * N_TREES  # unchanged by the failed call
        return
    m.set_tree_weights(weights)
    assert m.tree_weights() == weights
    want = _naive_scores(doc, x, weights=weights)
    np.testing.assert_allclose(m.predict(x), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict_truncated(x, N_TREES), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(np.array(m.predict_checkpoints(x, [N_TREES])), want, rtol=1e-12, atol=1e-12)
    # The masked and pruned walks ignore the weights.
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), _naive_scores(doc, x), rtol=1e-12, atol=1e-12)
    # Weights are saved with the model.
    m.save_model(str(tmp_path / "w.json"))
    np.testing.assert_array_equal(QuorvelModel.load_model(str(tmp_path / "w.json")).predict(x), m.predict(x))


def test_leaf_corrections(tmp_path):
    m, x, doc = _trained("regression", tmp_path)
    base = m.predict(x)
    leaves = np.array(m.leaf_indices(x)).reshape(len(x), N_TREES)
    n_nodes = len(doc["trees"][4]["values"])
    with pytest.raises(ValueError, match=rf"^node_idx {n_nodes} out of range for tree 4$"):
        m.add_leaf_corrections([4], [n_nodes], [1.0])
    with pytest.raises(ValueError, match=r"^node 0 of tree 4 is not a leaf$"):
        m.add_leaf_corrections([4], [0], [1.0])
    np.testing.assert_array_equal(m.predict(x), base)
    a, b = int(leaves[0, 1]), int(leaves[0, 5])
    m.add_leaf_corrections([1, 5, 1], [a, b, a], [0.5, -2.0, 0.25])
    lr = doc["learning_rate"]
    want = base + lr * (0.75 * (leaves[:, 1] == a) - 2.0 * (leaves[:, 5] == b))
    np.testing.assert_allclose(m.predict(x), want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(m.predict_truncated(x, 3), m.predict_checkpoints(x, [3]), rtol=0, atol=0)
    m.save_model(str(tmp_path / "c.json"))
    saved = json.loads((tmp_path / "c.json").read_text())["model"]["trees"]
    assert saved[1]["values"][a] == doc["trees"][1]["values"][a] + 0.5 + 0.25
    assert saved[0] == doc["trees"][0]


@pytest.mark.parametrize(
    "bw,stored",
    [(-3.0, 0.0), (15.0, 10.0), (math.inf, None), (-math.inf, None), (2.5, 2.5), (math.nan, None), (0.0, 0.0)],
)
def test_soft_bandwidth(tmp_path, bw, stored):
    m, x, _ = _trained("regression", tmp_path)
    hard = m.predict(x)
    if stored is None:
        # A non-finite bandwidth is refused; the model keeps its own and stays savable.
        with pytest.raises(ValueError, match="^bw must be finite"):
            m.set_soft_predict_bandwidth(bw)
        np.testing.assert_array_equal(m.predict(x), hard)
        m.save_model(str(tmp_path / "s.json"))
        return
    m.set_soft_predict_bandwidth(bw)
    m.save_model(str(tmp_path / "s.json"))
    text = (tmp_path / "s.json").read_text()
    assert json.loads(text)["model"]["soft_predict_bandwidth"] == stored
    soft = m.predict(x)
    if stored > 0:
        assert np.any(soft != hard) and np.all(np.isfinite(soft))
    else:
        np.testing.assert_array_equal(soft, hard)
    # Only predict walks softly.
    np.testing.assert_array_equal(m.predict_truncated(x, N_TREES), hard)
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), hard, rtol=1e-13, atol=1e-13)
    m.set_soft_predict_bandwidth(0.0)
    np.testing.assert_array_equal(m.predict(x), hard)


def test_soft_walk_with_a_tiny_bandwidth_is_the_hard_walk(tmp_path):
    # A row away from every edge takes its hard path with weight ~1 as the bandwidth shrinks.
    x = np.repeat(np.arange(1.0, 9.0), 4).reshape(-1, 1)
    y = (x[:, 0] > 4.5) * 3.0 + x[:, 0] * 0.1
    m = QuorvelModel(max_depth=2, learning_rate=1.0, min_child_weight=0.0)
    m.fit(x, y, 1)
    between = x + 0.25  # the edges are data values; a row on an edge is split half and half
    hard = m.predict(between)
    assert len(set(hard)) >= 2
    m.set_soft_predict_bandwidth(1e-6)
    np.testing.assert_allclose(m.predict(between), hard, rtol=1e-9, atol=1e-9)
    on_edge = m.predict(x)
    assert len(set(on_edge)) > len(set(hard))


def _naive_pruned(tree, row, edges, tau, node=0, depth=0):
    if tree["split_features"][node] == LEAF:
        return tree["values"][node]
    h = tree["node_h_sum"][node] if node < len(tree["node_h_sum"]) else 0.0
    e = tau * 2.0 ** min(depth, 20) + h
    d = h / e if e > 0 else 1.0
    f, b = tree["split_features"][node], tree["split_bins"][node]
    v = row[f]
    left = tree["missing_goes_left"][node] if math.isnan(v) else _goes_left(b, v, edges[f])
    child = tree["left_children"][node] if left else tree["right_children"][node]
    return (1 - d) * tree["values"][node] + _naive_pruned(tree, row, edges, tau, child, depth + 1) * d


@pytest.mark.parametrize("tau", [0.5, 3.0, 1e6, math.nan])
def test_pruned_walk_blends_toward_ancestors(tmp_path, tau):
    m, x, doc = _trained("regression", tmp_path)
    edges = doc["binned"]["bin_edges"]
    want = np.full(len(x), doc["base_score"])
    for tree in doc["trees"]:
        want += doc["learning_rate"] * np.array([_naive_pruned(tree, row, edges, tau) for row in x])
    np.testing.assert_allclose(m.predict_pruned(x, tau), want, rtol=1e-12, atol=1e-12)
    # Weights do not enter the pruned walk.
    m.set_tree_weights([0.0] * N_TREES)
    np.testing.assert_allclose(m.predict_pruned(x, tau), want, rtol=1e-12, atol=1e-12)
    if tau == 1e6:
        # Almost only the root values remain: the rows hardly differ within a tree.
        roots = doc["base_score"] + doc["learning_rate"] * sum(t["values"][0] for t in doc["trees"])
        np.testing.assert_allclose(want, roots, rtol=0, atol=1e-3)


def _naive_soft(tree, row, edges, scales, bw):
    """Weighted sum over leaves: each numeric split sends a logistic share of the weight left."""
    total, stack = 0.0, [(0, 1.0)]
    while stack:
        node, w = stack.pop()
        if w < 1e-4:
            continue
        f = tree["split_features"][node]
        if f == LEAF:
            total += w * tree["values"][node]
            continue
        left, right = tree["left_children"][node], tree["right_children"][node]
        b, v = tree["split_bins"][node], row[f]
        if math.isnan(v):
            stack.append((left if tree["missing_goes_left"][node] else right, w))
        elif b + 1 >= len(edges[f]):
            stack.append((left, w))
        else:
            z = -(edges[f][b] - v) / (scales[f] * bw)
            pl = 0.0 if z > 700 else w / (1 + math.exp(z))
            if w - pl > 1e-4:
                stack.append((right, w - pl))
            if pl > 1e-4:
                stack.append((left, pl))
    return total


@pytest.mark.parametrize("bw", [0.05, 1.0, 10.0])
def test_soft_walk_matches_a_naive_walk(tmp_path, bw):
    m, x, doc = _trained("regression", tmp_path)
    edges = doc["binned"]["bin_edges"]
    scales = [(e[-1] - e[0]) / len(e) if len(e) >= 2 and e[-1] > e[0] else 1.0 for e in edges]
    m.set_soft_predict_bandwidth(bw)
    want = np.full(len(x), doc["base_score"])
    for tree in doc["trees"]:
        want += doc["learning_rate"] * np.array([_naive_soft(tree, row, edges, scales, bw) for row in x])
    np.testing.assert_allclose(m.predict(x), want, rtol=1e-12, atol=1e-12)


# --- multiclass layouts, from a single-output model whose file is edited -------------------------


def _class_scores(outs, lr, K, per_class, bases, scale, weights, averaging, n_trees, init=None, walked=None):
    """Row-major n_rows x K class scores from per-tree leaf outputs (rows x trees)."""
    rows = outs.shape[0]
    res = np.zeros((rows, K))
    trees = [t for t in range(n_trees) if walked is None or walked[t]]
    if averaging:
        counts = np.zeros(K)
        for t in trees:
            res[:, (t // per_class) % K] += outs[:, t]
            counts[(t // per_class) % K] += 1
        res = res / per_class if walked is None else np.divide(res, counts, out=np.zeros_like(res), where=counts > 0)
        total = res.sum(axis=1, keepdims=True)
        ok = np.isfinite(total) & (total > 0)
        with np.errstate(divide="ignore", invalid="ignore"):
            norm = np.log(np.maximum(res / total, 1e-15))
        return np.where(ok, norm, -math.log(K)).ravel()
    if init is not None:
        res[:] = init.reshape(rows, K)
    elif len(bases) == K:
        res[:] = bases
    for t in trees:
        w = weights[t] if weights and t < len(weights) else 1.0
        res[:, (t // per_class) % K] += outs[:, t] * (w * lr * scale)
    return res.ravel()


@pytest.mark.parametrize(
    "K,per_class,bases,scale,averaging",
    [
        (2, 1, [0.1, -0.2], 1.0, False),
        (3, 1, [0.1, -0.2, 0.3], 0.5, False),
        (3, 2, [1.0], 1.0, False),  # a base list of another length than K: every class starts at 0
        (2, 2, [], 1.0, True),
        (3, 3, [0.5, 0.5, 0.5], 2.0, True),
    ],
)
def test_multiclass_layouts(tmp_path, K, per_class, bases, scale, averaging):
    m, x, doc = _trained("regression", tmp_path)
    edges = doc["binned"]["bin_edges"]
    outs = np.array([[tree["values"][_naive_leaf(tree, row, edges)] for tree in doc["trees"]] for row in x])
    weights = [1.0, 0.5, 2.0, 0.0, 1.0, 1.5, 0.25]
    edited = dict(doc, task="multiclass", n_classes=K, multiclass_trees_per_class=per_class, class_base_scores=bases,
                  multiclass_tree_lr_scale=scale, prob_avg=averaging, dart_tree_weights=weights)
    (tmp_path / "mc.json").write_text(json.dumps({"format_version": 1, "model": edited}))
    mc = QuorvelModel.load_model(str(tmp_path / "mc.json"))
    lr = doc["learning_rate"]

    def want(n_trees=N_TREES, w=weights, init=None, walked=None):
        return _class_scores(outs, lr, K, per_class, bases, scale, w, averaging, n_trees, init, walked)

    close = dict(rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(mc.predict(x), want(), **close)
    assert mc.predict(x).shape == (len(x) * K,)
    np.testing.assert_allclose(mc.predict_truncated(x, 3), want(3), **close)
    init = np.linspace(-1, 1, len(x) * K)
    np.testing.assert_allclose(mc.predict(x, init), want(init=init), **close)
    np.testing.assert_allclose(mc.predict_pruned(x, 0.0), want(w=None), **close)
    mask = [1, 0, 1, 1, 0]
    walked = [t >= len(mask) or mask[t] != 0 for t in range(N_TREES)]
    np.testing.assert_allclose(mc.predict_with_tree_mask(x, mask), want(w=None, walked=walked), **close)
    with pytest.raises(ValueError, match=rf"^predict: init_score length \({len(x)}\) must equal expected length "
                                         rf"\({len(x) * K}\)$"):
        mc.predict(x, np.zeros(len(x)))


# --- capped categories ----------------------------------------------------------------------------


def _categorical_problem(seed=3, n=600):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 10, n).astype(float)])
    y = 0.8 * x[:, 1] + x[:, 0] + rng.normal(scale=0.2, size=n)
    m = 240
    ex = np.column_stack([rng.normal(size=m), rng.integers(0, 10, m).astype(float)])
    # Values never seen in training (new levels, a non-integer, an infinity) and missing ones.
    ex[::7, 1] = 10.0
    ex[1::7, 1] = 11.0
    ex[2::11, 1] = 2.5
    ex[3::13, 1] = np.nan
    ex[4::17, 1] = np.inf
    ey = 0.8 * np.nan_to_num(ex[:, 1], posinf=9.0) + ex[:, 0]
    return x, y, ex, ey


@pytest.mark.parametrize("cap", [0, 3])
@pytest.mark.parametrize("binned_fit", [False, True])
def test_evaluation_set_and_every_prediction_code_categories_alike(tmp_path, cap, binned_fit):
    x, y, ex, ey = _categorical_problem()
    m = QuorvelModel(cat_features=[False, True], max_cat_bins=cap, max_depth=3, learning_rate=0.3)
    if binned_fit:
        m.fit_binned(QuorvelDataset(x, y, cat_features=[False, True], max_cat_bins=cap, eval_x=ex, eval_y=ey), 12)
    else:
        m.fit(x, y, 12, eval_x=ex, eval_y=ey)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    folded = doc["binned"].get("unkept_levels")
    if cap:
        # The seven levels the cap left out are listed, and the evaluation rows hold them.
        assert doc["binned"]["bin_edges"][1] == sorted(doc["binned"]["bin_edges"][1]) and len(doc["binned"]["bin_edges"][1]) == 3
        assert folded[0] == [] and sorted(folded[1] + doc["binned"]["bin_edges"][1]) == [float(v) for v in range(10)]
        assert np.isin(ex[:, 1], folded[1]).sum() > 50
    else:
        assert folded is None
    p = np.array(m.predict(ex))
    # The loss reported for the evaluation set is the loss of what predict returns.
    assert m.val_loss_history()[-1] == pytest.approx(np.mean((p - ey) ** 2), rel=1e-12)
    close = dict(rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(m.predict_truncated(ex, 100), p)
    np.testing.assert_allclose(m.predict_checkpoints(ex, [12]), p, **close)
    np.testing.assert_allclose(m.predict_with_tree_mask(ex, b""), p, **close)
    np.testing.assert_allclose(m.predict_pruned(ex, 0.0), p, **close)
    leaves = np.array(m.leaf_indices(ex)).reshape(len(ex), -1)
    from_leaves = doc["base_score"] + sum(
        doc["learning_rate"] * np.array(t["values"])[leaves[:, i]] for i, t in enumerate(doc["trees"]))
    np.testing.assert_allclose(from_leaves, p, **close)
    # A value never seen in training goes where a missing one goes.
    unseen = ex.copy()
    unseen[:, 1] = 42.0
    missing = ex.copy()
    missing[:, 1] = np.nan
    np.testing.assert_array_equal(m.predict(unseen), m.predict(missing))
    np.testing.assert_array_equal(m.leaf_indices(unseen), m.leaf_indices(missing))
    # The saved model codes the same way.
    again = QuorvelModel.load_model(str(path))
    assert again.predict(ex).tobytes() == p.tobytes()
    assert again.predict_with_tree_mask(ex, b"") == m.predict_with_tree_mask(ex, b"")


# --- categorical pairs ----------------------------------------------------------------------------


@pytest.mark.parametrize("cap", [0, 8])
def test_every_prediction_method_sends_an_unseen_pair_level_the_missing_way(tmp_path, cap):
    """Two categorical columns of 12 and 7 levels whose cells carry the signal: the trees split on
    pairs of them. A level never seen in training (a new one, or a non-integer) reaches, in every
    method, what a missing value reaches, so every method answers what predict answers."""
    rng = np.random.default_rng(0)
    n = 2000
    a, b = rng.integers(0, 12, n), rng.integers(0, 7, n)
    x = np.column_stack([rng.normal(size=n), a, b, rng.normal(size=n)]).astype(float)
    y = (((a * 3 + b) % 5 < 2) ^ (x[:, 0] > 1)).astype(float)
    m = QuorvelModel(task="binary", cat_features=[False, True, True, False], jit_catpair_enabled=True,
                     jit_catpair_min_node_rows=16, max_cat_bins=cap, seed=1)
    m.fit(x, y, 20)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    assert sum(f != LEAF for t in doc["trees"] for f in t["cat_pair_feat2"]) > 10
    rows = x[:300].copy()
    unseen = rows.copy()
    unseen[::3, 1] = 12.0
    unseen[1::3, 2] = 7.0
    unseen[2::3, 1] = 2.5
    missing = rows.copy()
    missing[::3, 1] = np.nan
    missing[1::3, 2] = np.nan
    missing[2::3, 1] = np.nan
    n_trees = m.n_trees()
    methods = {
        "predict": lambda r: m.predict(r),
        "predict_truncated": lambda r: m.predict_truncated(r, n_trees),
        "predict_checkpoints": lambda r: m.predict_checkpoints(r, [n_trees]),
        "predict_with_tree_mask": lambda r: m.predict_with_tree_mask(r, [1] * n_trees),
        "predict_pruned": lambda r: m.predict_pruned(r, 0.0),
        "leaf_indices": lambda r: m.leaf_indices(r),
    }
    got = {name: np.asarray(call(unseen), dtype=float) for name, call in methods.items()}
    for name, call in methods.items():
        np.testing.assert_array_equal(got[name], np.asarray(call(missing), dtype=float), err_msg=name)
    p = got["predict"]
    for name in ("predict_truncated", "predict_checkpoints", "predict_with_tree_mask", "predict_pruned"):
        np.testing.assert_allclose(got[name], p, rtol=1e-12, atol=1e-12, err_msg=name)
    leaves = got["leaf_indices"].astype(int).reshape(len(rows), n_trees)
    from_leaves = doc["base_score"] + sum(
        doc["learning_rate"] * np.array(t["values"])[leaves[:, i]] for i, t in enumerate(doc["trees"]))
    np.testing.assert_allclose(from_leaves, p, rtol=1e-12, atol=1e-12)
    # The saved model (its pairs on two categorical columns) loads and answers the same.
    again = QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(again.predict(unseen), p)
    m.set_soft_predict_bandwidth(0.5)
    np.testing.assert_array_equal(m.predict(unseen), m.predict(missing))
