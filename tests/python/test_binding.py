import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel, pcf_hash_keys, pcf_posterior_apply, pcf_posterior_oof_apply

X = np.zeros((10, 3))
Y = np.zeros(10)


def call(method, *args, **kwargs):
    return getattr(QuorvelModel(), method)(*args, **kwargs)


@pytest.mark.parametrize(
    "method,args,kwargs,message",
    [
        ("fit", (X,), {}, "QuorvelModel.fit() missing 2 required positional arguments: 'y' and 'n_rounds'"),
        ("fit", (X, Y, 10), {"foo": 1}, "QuorvelModel.fit() got an unexpected keyword argument 'foo'"),
        ("fit", (X,) * 9, {}, "QuorvelModel.fit() takes from 3 to 8 positional arguments but 9 were given"),
        ("fit", (X, Y, 5), {"x": X}, "QuorvelModel.fit() got multiple values for argument 'x'"),
        # Too many positional arguments is reported before a bad keyword; a bad keyword before a missing one.
        ("fit", (X,) * 9, {"foo": 1}, "QuorvelModel.fit() takes from 3 to 8 positional arguments but 9 were given"),
        ("fit", (X,), {"foo": 1}, "QuorvelModel.fit() got an unexpected keyword argument 'foo'"),
        ("fit", (), {"n_rounds": 1}, "QuorvelModel.fit() missing 2 required positional arguments: 'x' and 'y'"),
        ("fit_binned", (), {}, "QuorvelModel.fit_binned() missing 2 required positional arguments: 'dataset' and 'n_rounds'"),
        ("predict", (), {}, "QuorvelModel.predict() missing 1 required positional argument: 'x'"),
        ("predict", (X, None, None), {}, "QuorvelModel.predict() takes from 1 to 2 positional arguments but 3 were given"),
        ("add_leaf_corrections", (), {},
         "QuorvelModel.add_leaf_corrections() missing 3 required positional arguments: 'tree_idx', 'node_idx', and 'delta'"),
        ("add_leaf_corrections", ([], []), {},
         "QuorvelModel.add_leaf_corrections() missing 1 required positional argument: 'delta'"),
        ("set_tree_weights", ([], []), {}, "QuorvelModel.set_tree_weights() takes 1 positional arguments but 2 were given"),
        ("predict_with_tree_mask", (X,), {"mask": [], "x": X},
         "QuorvelModel.predict_with_tree_mask() got multiple values for argument 'x'"),
        ("save_model", (), {"path": "a", "paths": "b"}, "QuorvelModel.save_model() got an unexpected keyword argument 'paths'"),
    ],
)
def test_argument_matching(method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(method, *args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_static_and_constructor_names():
    with pytest.raises(TypeError, match=r"^QuorvelModel\.load_model\(\) missing 1 required positional argument: 'path'$"):
        QuorvelModel.load_model()
    with pytest.raises(TypeError, match=r"^QuorvelDataset\.__new__\(\) missing 2 required positional arguments: 'x' and 'y'$"):
        QuorvelDataset()
    with pytest.raises(TypeError, match=r"^QuorvelDataset\.__new__\(\) takes from 2 to 8 positional arguments but 9 were given$"):
        QuorvelDataset(*([X] * 9))


def test_methods_refuse_a_foreign_receiver():
    with pytest.raises(TypeError, match="QuorvelModel"):
        QuorvelModel.n_trees(object())
    with pytest.raises(TypeError, match="QuorvelModel"):
        QuorvelModel.fit(object(), X, Y, 1)


F32 = np.zeros((10, 3), dtype=np.float32)


@pytest.mark.parametrize(
    "args,kwargs,exc,message",
    [
        # n_rounds is converted before the arrays are looked at.
        ((None, None, -1), {}, OverflowError, "n_rounds must be an integer in [0, 18446744073709551615], found -1"),
        ((X, Y, 2.0), {}, TypeError, "argument 'n_rounds': 'float' object cannot be interpreted as an integer"),
        ((X, Y, "3"), {}, TypeError, "argument 'n_rounds': 'str' object cannot be interpreted as an integer"),
        (([[1.0]], Y, 1), {}, TypeError, "argument 'x': 'list' object is not an instance of 'ndarray'"),
        ((None, Y, 1), {}, TypeError, "argument 'x': 'None' is not an instance of 'ndarray'"),
        ((X, [0.0] * 10, 1), {}, TypeError, "argument 'y': 'list' object is not an instance of 'ndarray'"),
        # x is checked before y.
        ((F32, None, 1), {}, TypeError, "argument 'x': expected a 2-D float64 ndarray, got a 2-D float32 ndarray"),
        ((X, Y, 1), {"init_score": np.zeros(9)}, ValueError, "init_score length (9) must equal expected length (10)"),
        ((X, Y, 1), {"init_score": [0.0] * 10}, ValueError, "init_score must be a 1-D float64 numpy array"),
        ((X, Y, 1), {"init_score": X}, ValueError, "init_score must be a 1-D float64 numpy array"),
        ((X, Y, 1), {"sample_weight": np.zeros(9)}, ValueError, "sample_weight length (9) must equal n_rows (10)"),
        ((X, Y, 1), {"sample_weight": np.zeros(10, dtype=np.float32)}, ValueError,
         "sample_weight must be a 1-D float64 numpy array"),
        # init_score is checked before sample_weight.
        ((X, Y, 1), {"init_score": np.zeros(3), "sample_weight": np.zeros(3)}, ValueError,
         "init_score length (3) must equal expected length (10)"),
        ((X, Y, 1), {"eval_x": X, "eval_init_score": np.zeros(10)}, ValueError, "eval_init_score requires eval_x/eval_y"),
        ((X, Y, 1), {"eval_y": Y, "eval_init_score": np.zeros(10)}, ValueError, "eval_init_score requires eval_x/eval_y"),
        ((X, Y, 1), {"eval_x": X, "eval_y": Y, "eval_init_score": [1.0]}, ValueError,
         "eval_init_score must be a 1-D float64 numpy array"),
        ((X, Y, 1), {"eval_x": X[:4], "eval_y": Y[:4], "eval_init_score": np.zeros(10)}, ValueError,
         "eval_init_score length (10) must equal expected length (4)"),
    ],
)
def test_fit_checks(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        QuorvelModel().fit(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize(
    "labels,rows,score_len,expected",
    [
        ([0, 1, 2] * 3 + [0], 10, 10, 30),
        ([0] * 9 + [5], 10, 10, 60),
        ([0.0, -3.0, float("nan"), 1.9] + [0.0] * 6, 10, 5, 20),
    ],
)
def test_multiclass_expected_score_length(labels, rows, score_len, expected):
    m = QuorvelModel(task="multiclass")
    with pytest.raises(ValueError, match=rf"^init_score length \({score_len}\) must equal expected length \({expected}\)$"):
        m.fit(np.zeros((rows, 2)), np.array(labels, dtype=float), 1, init_score=np.zeros(score_len))
    with pytest.raises(ValueError, match=rf"^eval_init_score length \(1\) must equal expected length \({3 * expected // rows}\)$"):
        m.fit(np.zeros((rows, 2)), np.array(labels, dtype=float), 1, init_score=np.zeros(expected),
              eval_x=np.zeros((3, 2)), eval_y=np.zeros(3), eval_init_score=np.zeros(1))


def test_fit_accepts_any_strided_float64_matrix(matrix):
    x = matrix(20, 6)
    for view in (x[:, ::2], x.T.copy().T, x[::-1], np.asfortranarray(x)):
        with pytest.raises(ValueError, match="init_score length"):
            QuorvelModel().fit(view, np.zeros(view.shape[0]), True, init_score=np.zeros(1))


def test_fit_binned_checks_its_dataset_argument():
    with pytest.raises(TypeError) as info:
        QuorvelModel().fit_binned(3, 1)
    assert str(info.value) == "argument 'dataset': 'int' object is not an instance of 'QuorvelDataset'"
    with pytest.raises(TypeError, match="^argument 'dataset': 'QuorvelModel' object is not an instance of 'QuorvelDataset'$"):
        QuorvelModel().fit_binned(QuorvelModel(), 1)


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"cat_features": "abc"}, TypeError, "argument 'cat_features': Can't extract `str` to `Vec`"),
        ({"cat_features": [1, 0, 1]}, TypeError, "argument 'cat_features': 'int' object is not an instance of 'bool'"),
        ({"num_bins": -1}, OverflowError, "num_bins must be an integer in [0, 18446744073709551615], found -1"),
        ({"max_cat_bins": 2**64}, OverflowError,
         "max_cat_bins must be an integer in [0, 18446744073709551615], found 18446744073709551616"),
        ({"num_bins": None}, TypeError, "argument 'num_bins': 'NoneType' object cannot be interpreted as an integer"),
        ({"max_cat_bins": 1.5}, TypeError, "argument 'max_cat_bins': 'float' object cannot be interpreted as an integer"),
        ({"split_pessimism": "a"}, TypeError, "argument 'split_pessimism': must be real number, not str"),
        ({"x": [[0.0]]}, TypeError, "argument 'x': 'list' object is not an instance of 'ndarray'"),
        ({"y": np.zeros(9)}, ValueError, "y length (9) must equal X rows (10)"),
        ({"cat_features": [True, False]}, ValueError, "cat_features length (2) must equal X width (3)"),
        # Conversions come before the arrays are looked at.
        ({"x": None, "num_bins": "x"}, TypeError, "argument 'num_bins': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_dataset_checks_before_binning(kwargs, exc, message):
    args = {"x": X, "y": Y}
    args.update(kwargs)
    with pytest.raises(exc) as info:
        QuorvelDataset(**args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_fit_refuses_inconsistent_shapes():
    with pytest.raises(ValueError, match=r"^y length \(9\) must equal X rows \(10\)$"):
        QuorvelModel().fit(X, np.zeros(9), 1)
    with pytest.raises(ValueError, match=r"^eval_x width \(2\) must equal X width \(3\)$"):
        QuorvelModel().fit(X, Y, 1, eval_x=np.zeros((4, 2)), eval_y=np.zeros(4))
    with pytest.raises(ValueError, match=r"^eval_y length \(3\) must equal eval_x rows \(4\)$"):
        QuorvelModel().fit(X, Y, 1, eval_x=np.zeros((4, 3)), eval_y=np.zeros(3))


def test_dataset_properties(matrix):
    x = matrix(150, 4)
    d = QuorvelDataset(x, np.zeros(150))
    assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (150, 4, 4, False)
    assert type(d.has_eval) is bool
    d = QuorvelDataset(x[:, ::2], np.zeros(150), eval_x=x[:7, :2], eval_y=np.zeros(7), cat_features=[True, False])
    assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (150, 2, 2, True)
    for name in ("n_rows", "n_features", "n_features_raw", "has_eval"):
        with pytest.raises(AttributeError):
            setattr(d, name, 1)
    assert d.n_rows == 150


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"eval_y": np.zeros(5)}, "eval_x and eval_y must be provided together"),
        ({"eval_x": np.zeros((5, 3)), "eval_y": None}, "eval_x and eval_y must be provided together"),
        ({"eval_x": np.zeros((5, 2)), "eval_y": np.zeros(5)}, "eval_x width (2) must equal X width (3)"),
        ({"eval_x": np.zeros((5, 3)), "eval_y": np.zeros(4)}, "eval_y length (4) must equal eval_x rows (5)"),
    ],
)
def test_dataset_evaluation_set_checks(kwargs, message):
    with pytest.raises(ValueError) as info:
        QuorvelDataset(X, Y, **kwargs)
    assert str(info.value) == message


def test_dataset_evaluation_arrays_are_type_checked():
    with pytest.raises(TypeError, match="^argument 'eval_x': 'list' object is not an instance of 'ndarray'$"):
        QuorvelDataset(X, Y, eval_x=[[0.0] * 3], eval_y=np.zeros(1))


K8 = np.zeros(8, dtype=np.int64)
PRIOR = [0.5, 0.5]


def _method(name, *rest):
    return lambda bad: getattr(QuorvelModel(), name)(bad, *rest)


# Every array argument of the module: (argument, dimensions, dtype it takes, a call that passes
# `bad` in its place). The arrays are checked before the model is, so an untrained one serves.
ARRAY_ARGUMENTS = [
    ("x", 2, "float64", lambda bad: QuorvelModel().fit(bad, Y, 1)),
    ("y", 1, "float64", lambda bad: QuorvelModel().fit(X, bad, 1)),
    ("eval_x", 2, "float64", lambda bad: QuorvelModel().fit(X, Y, 1, eval_x=bad, eval_y=Y)),
    ("eval_y", 1, "float64", lambda bad: QuorvelModel().fit(X, Y, 1, eval_x=X, eval_y=bad)),
    ("x", 2, "float64", _method("predict")),
    ("x", 2, "float64", _method("predict_truncated", 1)),
    ("x", 2, "float64", _method("predict_checkpoints", [1])),
    ("x", 2, "float64", _method("predict_with_tree_mask", [])),
    ("x", 2, "float64", _method("predict_pruned", 1.0)),
    ("x", 2, "float64", _method("leaf_indices")),
    ("x", 2, "float64", lambda bad: QuorvelDataset(bad, Y)),
    ("y", 1, "float64", lambda bad: QuorvelDataset(X, bad)),
    ("eval_x", 2, "float64", lambda bad: QuorvelDataset(X, Y, eval_x=bad, eval_y=Y)),
    ("eval_y", 1, "float64", lambda bad: QuorvelDataset(X, Y, eval_x=X, eval_y=bad)),
    ("x", 2, "float64", lambda bad: pcf_hash_keys(bad, [0], 0)),
    ("keys_fit", 1, "int64", lambda bad: pcf_posterior_apply(bad, K8, K8, 2, 1.0, PRIOR)),
    ("y_fit", 1, "int64", lambda bad: pcf_posterior_apply(K8, bad, K8, 2, 1.0, PRIOR)),
    ("keys_apply", 1, "int64", lambda bad: pcf_posterior_apply(K8, K8, bad, 2, 1.0, PRIOR)),
    ("fold_ids", 1, "int64", lambda bad: pcf_posterior_oof_apply(K8, K8, bad, K8, 2, 1.0, PRIOR)),
    ("keys_fit", 1, "int64", lambda bad: pcf_posterior_oof_apply(bad, K8, K8, K8, 2, 1.0, PRIOR)),
    ("y_fit", 1, "int64", lambda bad: pcf_posterior_oof_apply(K8, bad, K8, K8, 2, 1.0, PRIOR)),
    ("keys_apply", 1, "int64", lambda bad: pcf_posterior_oof_apply(K8, K8, K8, bad, 2, 1.0, PRIOR)),
]


@pytest.mark.parametrize("argument,ndim,expected,call", ARRAY_ARGUMENTS)
@pytest.mark.parametrize("given", ["float32", "int64", "bool", "object", "float64", ">f8", "int32"])
def test_array_of_another_dtype_names_both_dtypes(argument, ndim, expected, call, given):
    if given == expected:
        # The right dtype with one dimension too many or too few.
        other = 1 if ndim == 2 else 2
        bad = np.zeros((8,) * other, dtype=given)
        message = f"expected a {ndim}-D {expected} ndarray, got a {other}-D {expected} ndarray"
    else:
        bad = np.zeros((8,) * ndim, dtype=given)
        message = f"expected a {ndim}-D {expected} ndarray, got a {ndim}-D {np.dtype(given)} ndarray"
    with pytest.raises(TypeError) as info:
        call(bad)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{argument}': {message}"



# Start scores and weights keep their own ValueError, whatever the dtype or dimensions given.
SCORE_ARGUMENTS = [
    ("init_score", lambda bad: QuorvelModel().fit(X, Y, 1, init_score=bad)),
    ("sample_weight", lambda bad: QuorvelModel().fit(X, Y, 1, sample_weight=bad)),
    ("eval_init_score", lambda bad: QuorvelModel().fit(X, Y, 1, eval_x=X, eval_y=Y, eval_init_score=bad)),
    ("init_score", lambda bad: QuorvelModel().fit_binned(QuorvelDataset(X, Y), 1, init_score=bad)),
    ("sample_weight", lambda bad: QuorvelModel().fit_binned(QuorvelDataset(X, Y), 1, sample_weight=bad)),
    ("predict: init_score", lambda bad: QuorvelModel().predict(X, bad)),
    ("predict_truncated: init_score", lambda bad: QuorvelModel().predict_truncated(X, 1, bad)),
    ("predict_checkpoints: init_score", lambda bad: QuorvelModel().predict_checkpoints(X, [1], bad)),
]


@pytest.mark.parametrize("subject,call", SCORE_ARGUMENTS)
@pytest.mark.parametrize("bad", [np.zeros(8, np.float32), np.zeros(8, np.int64), np.zeros((8, 1)), [0.0] * 8],
                         ids=["float32", "int64", "2-D", "list"])
def test_scores_and_weights_of_another_kind_are_value_errors(subject, call, bad):
    with pytest.raises(ValueError) as info:
        call(bad)
    assert str(info.value) == f"{subject} must be a 1-D float64 numpy array"


U64 = "[0, 18446744073709551615]"


# Every integer argument of the methods, the dataset constructor and the module functions, with a
# value outside its range: (message, a call that passes it). The integers are converted before
# the model or the arrays are looked at.
INTEGER_ARGUMENTS = [
    (f"n_rounds must be an integer in {U64}, found -1", lambda: QuorvelModel().fit(X, Y, -1)),
    (f"n_rounds must be an integer in {U64}, found {2**64}", lambda: QuorvelModel().fit(X, Y, 2**64)),
    (f"n_rounds must be an integer in {U64}, found -1", lambda: QuorvelModel().fit_binned(QuorvelDataset(X, Y), -1)),
    (f"n_trees must be an integer in {U64}, found -1", lambda: QuorvelModel().predict_truncated(X, -1)),
    (f"checkpoints must be an integer in {U64}, found -2 at index 1",
     lambda: QuorvelModel().predict_checkpoints(X, [1, -2])),
    ("mask must be an integer in [0, 255], found -1 at index 0", lambda: QuorvelModel().predict_with_tree_mask(X, [-1])),
    ("tree_idx must be an integer in [0, 4294967295], found -1 at index 0",
     lambda: QuorvelModel().add_leaf_corrections([-1], [0], [0.0])),
    ("node_idx must be an integer in [0, 4294967295], found 4294967296 at index 0",
     lambda: QuorvelModel().add_leaf_corrections([0], [2**32], [0.0])),
    (f"num_bins must be an integer in {U64}, found -1", lambda: QuorvelDataset(X, Y, num_bins=-1)),
    (f"max_cat_bins must be an integer in {U64}, found -3", lambda: QuorvelDataset(X, Y, max_cat_bins=-3)),
    (f"cols must be an integer in {U64}, found -1 at index 1", lambda: pcf_hash_keys(X, [0, -1], 0)),
    (f"hash_bins must be an integer in [-9223372036854775808, 9223372036854775807], found {2**63}",
     lambda: pcf_hash_keys(X, [0], 2**63)),
    (f"n_classes must be an integer in {U64}, found -1", lambda: pcf_posterior_apply(K8, K8, K8, -1, 1.0, PRIOR)),
    (f"n_classes must be an integer in {U64}, found -1",
     lambda: pcf_posterior_oof_apply(K8, K8, K8, K8, -1, 1.0, PRIOR)),
]


@pytest.mark.parametrize("message,call", INTEGER_ARGUMENTS)
def test_integer_out_of_range_names_the_argument_and_its_range(message, call):
    with pytest.raises(OverflowError) as info:
        call()
    assert type(info.value) is OverflowError
    assert str(info.value) == message


class Frame(np.ndarray):
    pass


def test_array_message_names_an_ndarray_subclass():
    with pytest.raises(TypeError, match=r"^argument 'x': expected a 2-D float64 ndarray, got a 2-D int64 Frame$"):
        QuorvelModel().predict(np.zeros((4, 3), dtype=np.int64).view(Frame))


@pytest.mark.parametrize(
    "model_kwargs,message",
    [
        ({"auto_interactions": True, "num_bins": 7},
         "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, ordered_ctr, or "
         "jit_ltso_enabled are active; use normal fit() for those configs"),
        ({"auto_cat_interactions": True}, "fit_binned cannot reuse cached bins"),
        ({"jit_ltso_enabled": True}, "fit_binned cannot reuse cached bins"),
        # Its evidence tables are built from raw rows: refused rather than trained without them.
        ({"cat_fold_evidence": True, "num_bins": 7},
         "fit_binned cannot reuse cached bins when cat_fold_evidence is active; use normal fit() for that config"),
        ({"num_bins": 128}, "model num_bins (128) must match QuorvelDataset num_bins (256)"),
        ({"max_cat_bins": 4}, "model max_cat_bins (4) must match QuorvelDataset max_cat_bins (0)"),
        ({"cat_features": [False, False, True]}, "model cat_features must match QuorvelDataset cat_features"),
        ({"cat_features": [False, False]}, "model cat_features must match QuorvelDataset cat_features"),
    ],
)
def test_fit_binned_refuses_mismatched_models(model_kwargs, message):
    d = QuorvelDataset(X, Y)  # 10 rows: the effective bin count is far below 128
    with pytest.raises(ValueError) as info:
        QuorvelModel(**model_kwargs).fit_binned(d, 1)
    assert str(info.value).startswith(message)


def test_fit_binned_checks_scores_against_the_dataset():
    d = QuorvelDataset(X, np.array([0.0, 1, 2, 0, 1, 2, 0, 1, 2, 0]), cat_features=[True, False, False])
    with pytest.raises(ValueError, match=r"^init_score length \(10\) must equal expected length \(30\)$"):
        QuorvelModel(task="multiclass", cat_features=[True, False, False]).fit_binned(d, 1, init_score=np.zeros(10))
    with pytest.raises(ValueError, match=r"^sample_weight length \(3\) must equal n_rows \(10\)$"):
        QuorvelModel().fit_binned(d, 1, sample_weight=np.zeros(3))
    with pytest.raises(ValueError, match="^sample_weight must be a 1-D float64 numpy array$"):
        QuorvelModel().fit_binned(d, 1, sample_weight=[1.0] * 10)
    with pytest.raises(OverflowError, match=r"^n_rounds must be an integer in \[0, 18446744073709551615\], found -1$"):
        QuorvelModel().fit_binned(d, -1)
    with pytest.raises(TypeError, match="^argument 'n_rounds': "):
        QuorvelModel().fit_binned(d, "1")


def test_prediction_results_take_over_native_buffers(matrix):
    x = matrix(60, 3)
    y = np.nan_to_num(x[:, 0])
    m = QuorvelModel(max_depth=2)
    assert m.fit(x, y, True) is None  # True counts as one round
    assert m.n_trees() == 1
    p = m.predict(x)
    assert type(p) is np.ndarray and p.dtype == np.float64 and p.shape == (60,)
    assert p.flags.c_contiguous and p.flags.writeable and not p.flags.owndata
    assert p.base is not None and not isinstance(p.base, np.ndarray)
    p[:] = 0.0  # the caller owns the values
    assert np.any(m.predict(x) != 0.0)
    empty = m.predict(np.zeros((0, 3)))
    assert empty.shape == (0,) and empty.dtype == np.float64
    # Strided inputs are gathered in logical order: every layout predicts the same.
    wide = np.zeros((60, 6))
    wide[:, ::2] = x
    for view in (wide[:, ::2], np.asfortranarray(x), x[::-1][::-1]):
        np.testing.assert_array_equal(m.predict(view), m.predict(np.ascontiguousarray(x)))
    # The list-returning variants build plain Python values.
    for values, kind in ((m.predict_truncated(x, 1), float), (m.predict_with_tree_mask(x, [1]), float),
                         (m.predict_pruned(x, 0.0), float), (m.predict_checkpoints(x, [1]), float),
                         (m.leaf_indices(x), int)):
        assert type(values) is list and len(values) == 60 and all(type(v) is kind for v in values)


def test_fit_binned_trains_from_a_dataset(matrix):
    x = matrix(200, 3)
    y = np.nan_to_num(x[:, 1])
    d = QuorvelDataset(x, y)
    m = QuorvelModel(max_depth=2)
    assert m.fit_binned(d, 3) is None
    assert m.n_trees() == 3
    assert d.n_rows == 200 and d.n_features == 3  # the dataset is not changed
    m2 = QuorvelModel(max_depth=2)
    m2.fit_binned(d, 3)
    np.testing.assert_array_equal(m.predict(x), m2.predict(x))
