import math

import numpy as np
import pytest

from quorvel import QuorvelModel

X = np.zeros((4, 2))


@pytest.mark.parametrize(
    "method,expected",
    [
        ("n_trees", 0),
        ("n_classes", 0),
        ("task_name", "regression"),
        ("best_tree_count", 0),
        ("tree_weights", []),
        ("val_loss_history", []),
        ("tree_info", []),
        ("feature_split_counts", [0.0]),
        ("split_op_counts", (0, 0, 0, 0, 0)),
        ("lookup_op_counts", (0, 0, 0, 0, 0)),
    ],
)
def test_untrained_model_queries(model, method, expected):
    got = getattr(model, method)()
    assert got == expected and type(got) is type(expected)


def test_task_name_is_stored_unchanged():
    for task in ("binary", "multiclass", "regression", "rank", "poisson"):
        assert QuorvelModel(task=task).task_name() == task


def test_tree_weight_edits_on_an_untrained_model(model):
    assert model.set_tree_weights([]) is None
    assert model.set_tree_weights(()) is None
    with pytest.raises(ValueError, match=r"^tree weight length \(1\) must equal number of trees \(0\)$"):
        model.set_tree_weights([1.0])
    assert model.tree_weights() == []
    with pytest.raises(TypeError, match="^argument 'weights': Can't extract `str` to `Vec`$"):
        model.set_tree_weights("1")
    with pytest.raises(TypeError, match="^argument 'weights': 'float' object is not an instance of 'Sequence'$"):
        model.set_tree_weights(1.0)


def test_leaf_correction_edits_on_an_untrained_model(model):
    assert model.add_leaf_corrections([], [], []) is None
    with pytest.raises(ValueError, match=r"^tree_idx 0 out of range \(0 trees\)$"):
        model.add_leaf_corrections([0], [0], [1.0])
    with pytest.raises(ValueError, match="^tree_idx, node_idx and delta must have equal lengths$"):
        model.add_leaf_corrections([0], [], [1.0])
    # Negative or too large indices are refused by the conversion, before any correction.
    with pytest.raises(OverflowError):
        model.add_leaf_corrections([0], [-1], [1.0])
    with pytest.raises(OverflowError):
        model.add_leaf_corrections([2**32], [0], [1.0])
    with pytest.raises(TypeError, match="^argument 'delta': "):
        model.add_leaf_corrections([0], [0], ["x"])


def test_soft_bandwidth_edit_converts_its_argument(model):
    for bw in (2.5, -3, True):
        assert model.set_soft_predict_bandwidth(bw) is None
    for bw in (float("inf"), float("nan")):
        with pytest.raises(ValueError, match="^bw must be finite"):
            model.set_soft_predict_bandwidth(bw)
    with pytest.raises(TypeError, match="^argument 'bw': must be real number, not str$"):
        model.set_soft_predict_bandwidth("1")


UNTRAINED = "Model not trained yet. Call fit() first."


@pytest.mark.parametrize(
    "method,args,exc,message",
    [
        ("predict", (X,), RuntimeError, UNTRAINED),
        ("predict", (X, None), RuntimeError, UNTRAINED),
        # A malformed init_score is reported before the untrained state.
        ("predict", (X, [0.0] * 4), ValueError, "predict: init_score must be a 1-D float64 numpy array"),
        ("predict", (X, np.zeros(3)), ValueError, "predict: init_score length (3) must equal expected length (4)"),
        ("predict", (np.zeros(4), None), TypeError, "argument 'x': expected a 2-D float64 ndarray, got a 1-D float64 ndarray"),
        ("predict_truncated", (X, 3), RuntimeError, UNTRAINED),
        ("predict_truncated", (X, -1), OverflowError, "n_trees must be an integer in [0, 18446744073709551615], found -1"),
        ("predict_truncated", ([[0.0]], 1.5), TypeError, "argument 'n_trees': 'float' object cannot be interpreted as an integer"),
        ("predict_truncated", (X, 1, np.zeros(5)), ValueError,
         "predict_truncated: init_score length (5) must equal expected length (4)"),
        ("predict_truncated", (X, 1, np.zeros(4, dtype=np.float32)), ValueError,
         "predict_truncated: init_score must be a 1-D float64 numpy array"),
        ("predict_checkpoints", (X, [1]), RuntimeError, UNTRAINED),
        ("predict_checkpoints", (X, [1], [0.0]), ValueError, "predict_checkpoints: init_score must be a 1-D float64 numpy array"),
        ("predict_checkpoints", (X, [1, -1]), OverflowError,
         "checkpoints must be an integer in [0, 18446744073709551615], found -1 at index 1"),
        # A longer init_score is accepted (row r reads entry r); a shorter one is refused.
        ("predict_checkpoints", (X, [1], np.zeros(6)), RuntimeError, UNTRAINED),
        ("predict_checkpoints", (X, [1], np.zeros(1)), ValueError,
         "predict_checkpoints: init_score length (1) must be at least the number of rows (4)"),
        ("predict_checkpoints", (None, "1"), TypeError, "argument 'checkpoints': Can't extract `str` to `Vec`"),
        ("predict_with_tree_mask", (X, b"\x01\x00"), RuntimeError, UNTRAINED),
        ("predict_with_tree_mask", (X, bytearray(2)), RuntimeError, UNTRAINED),
        ("predict_with_tree_mask", (X, [256]), OverflowError, "mask must be an integer in [0, 255], found 256 at index 0"),
        ("predict_with_tree_mask", (X, "01"), TypeError, "argument 'mask': Can't extract `str` to `Vec`"),
        ("predict_pruned", (X, 0.5), RuntimeError, UNTRAINED),
        ("predict_pruned", (X, "a"), TypeError, "argument 'tau': must be real number, not str"),
        ("leaf_indices", (X,), RuntimeError, UNTRAINED),
        ("leaf_indices", ([1.0],), TypeError, "argument 'x': 'list' object is not an instance of 'ndarray'"),
    ],
)
def test_prediction_checks_on_an_untrained_model(model, method, args, exc, message):
    with pytest.raises(exc) as info:
        getattr(model, method)(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_checkpoints_shortcuts():
    # An empty checkpoint list answers at once, even for an untrained model and a bad x.
    assert QuorvelModel().predict_checkpoints(None, []) == []
    with pytest.raises(ValueError, match=r"^predict_checkpoints: multiclass not supported \(use predict_truncated\)$"):
        QuorvelModel(task="multiclass").predict_checkpoints(None, [])


def test_multiclass_init_score_length_uses_n_classes():
    # An untrained multiclass model has n_classes 0, counted as 1.
    with pytest.raises(ValueError, match=r"^predict: init_score length \(8\) must equal expected length \(4\)$"):
        QuorvelModel(task="multiclass").predict(X, np.zeros(8))


def test_save_and_load_errors(model, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
        model.save_model(str(tmp_path / "m.json"))
    with pytest.raises(TypeError, match="^argument 'path': 'int' object is not an instance of 'str'$"):
        model.save_model(1)
    with pytest.raises(TypeError, match="^argument 'path': 'PosixPath' object is not an instance of 'str'$"):
        QuorvelModel.load_model(tmp_path / "m.json")
    missing = str(tmp_path / "missing.json")
    with pytest.raises(OSError) as info:
        QuorvelModel.load_model(missing)
    assert type(info.value) is OSError
    assert str(info.value).startswith(f"read model '{missing}': ")
    # Called on an instance it behaves as on the class.
    with pytest.raises(OSError, match="^read model "):
        model.load_model(str(tmp_path))


def test_failed_calls_release_the_borrow(model):
    with pytest.raises(ValueError):
        model.set_tree_weights([1.0])
    with pytest.raises(ValueError):
        model.fit(X, np.zeros(4), 1, init_score=np.zeros(1))
    # Both the shared and the exclusive borrow are free again.
    assert model.n_trees() == 0
    assert model.set_tree_weights([]) is None
    assert math.isfinite(model.feature_split_counts()[0])


def test_a_refused_fit_does_not_store_the_width_of_x(model):
    with pytest.raises(ValueError):
        model.fit(np.zeros((4, 7)), np.zeros(4), 1, init_score=np.zeros(1))
    assert model.feature_split_counts() == [0.0]


@pytest.fixture(scope="module")
def trained():
    from conftest import make_matrix

    x = make_matrix(300, 4, nan_frac=0.05, seed=3)
    y = np.nan_to_num(x[:, 0]) * 2.0 + np.nan_to_num(x[:, 1])
    m = QuorvelModel(max_depth=3, learning_rate=0.5)
    assert m.fit(x, y, 6) is None
    return m, x


def test_queries_of_a_trained_model(trained):
    m, x = trained
    assert m.n_trees() == 6
    info = m.tree_info()
    assert len(info) == 6 and all(type(p) is tuple and len(p) == 2 for p in info)
    # Binary trees: one more leaf than internal nodes.
    assert all(leaves == internal + 1 for leaves, internal in info)
    counts = m.feature_split_counts()
    assert len(counts) == 4 and sum(counts) == sum(i for _, i in info)
    assert m.split_op_counts() == (sum(i for _, i in info), 0, 0, 0, 0)
    assert m.lookup_op_counts() == (0, 0, 0, 0, 0)


def test_edits_of_a_trained_model_reach_prediction(trained, tmp_path):
    m, x = trained
    path = str(tmp_path / "model.json")
    m.save_model(path)
    e = QuorvelModel.load_model(path)
    base = e.predict(x)
    np.testing.assert_array_equal(base, m.predict(x))

    # Weight 0 for every tree leaves the start score only; clearing restores the prediction.
    e.set_tree_weights([0.0] * 6)
    start = e.predict(x)
    assert np.ptp(start) == 0.0
    assert e.tree_weights() == [0.0] * 6
    e.set_tree_weights([])
    np.testing.assert_array_equal(e.predict(x), base)
    with pytest.raises(ValueError, match="^tree weights must be finite and non-negative$"):
        e.set_tree_weights([1.0] * 5 + [float("nan")])
    assert e.tree_weights() == []

    # A leaf correction moves exactly the rows in that leaf, by learning_rate * delta.
    leaves = np.array(e.leaf_indices(x)).reshape(len(x), 6)
    leaf = int(leaves[0, 2])
    e.add_leaf_corrections([2, 2], [leaf, leaf], [0.25, 0.75])
    moved = e.predict(x) - base
    np.testing.assert_allclose(moved[leaves[:, 2] == leaf], 0.5, rtol=0, atol=1e-12)
    assert np.all(moved[leaves[:, 2] != leaf] == 0.0)
    internal = next(i for i in range(len(leaves)) if i not in set(leaves[:, 2]))
    with pytest.raises(ValueError, match=rf"^node {internal} of tree 2 is not a leaf$"):
        e.add_leaf_corrections([2], [internal], [1.0])
    with pytest.raises(ValueError, match=r"^tree_idx 6 out of range \(6 trees\)$"):
        e.add_leaf_corrections([2, 6], [leaf, 0], [1.0, 1.0])
    # A refused call applies none of its entries.
    np.testing.assert_allclose((e.predict(x) - base)[leaves[:, 2] == leaf], 0.5, rtol=0, atol=1e-12)


_BIG = np.finfo(float).max


# Deltas that would make a leaf value NaN or infinite (alone or summed): refused naming `delta`,
# the entries before them included, so the model predicts, saves and loads as before.
@pytest.mark.parametrize(
    "deltas, message",
    [
        ([float("nan")], "delta must be finite, found nan at index 0"),
        ([0.5, float("inf")], "delta must be finite, found inf at index 1"),
        ([0.5, float("-inf")], "delta must be finite, found -inf at index 1"),
        ([_BIG, _BIG], "delta at index 1 overflows node {leaf} of tree 0: 1.7976931348623157e+308 + "
                       "1.7976931348623157e+308 is not finite"),
        ([-1e308, -1e308], "delta at index 1 overflows node {leaf} of tree 0: -1e+308 + -1e+308 is not finite"),
    ],
)
def test_leaf_corrections_that_poison_a_value_are_refused(trained, tmp_path, deltas, message):
    m, x = trained
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    m.save_model(str(before))
    predictions = m.predict(x)
    leaf = m.leaf_indices(x[:1])[0]
    with pytest.raises(ValueError) as err:
        m.add_leaf_corrections([0] * len(deltas), [leaf] * len(deltas), deltas)
    assert str(err.value) == message.format(leaf=leaf)
    np.testing.assert_array_equal(m.predict(x), predictions)
    m.save_model(str(after))
    assert after.read_bytes() == before.read_bytes()
    np.testing.assert_array_equal(QuorvelModel.load_model(str(after)).predict(x), predictions)
