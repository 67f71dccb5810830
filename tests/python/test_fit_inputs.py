import re
import sys

import numpy as np
import pytest

import quorvel


@pytest.mark.parametrize("label, shown", [(65536.0, "65536"), (1e12, "1000000000000"), (1e300, "1e+300"),
                                          (np.inf, "inf")])
def test_multiclass_fit_refuses_absurd_class_counts(label, shown):
    x = np.zeros((4, 2))
    y = np.array([0.0, 1.0, 0.0, label])
    message = ("multiclass labels are class indices 0 to 65535 (at most 65536 classes are supported), "
               f"found {shown} at index 3")
    with pytest.raises(ValueError) as err:
        quorvel.QuorvelModel(task="multiclass").fit(x, y, 1)
    assert str(err.value) == message
    data = quorvel.QuorvelDataset(x, y)
    with pytest.raises(ValueError) as err:
        quorvel.QuorvelModel(task="multiclass").fit_binned(data, 1)
    assert str(err.value) == message


@pytest.mark.parametrize("label, shown", [(0.5, "0.5"), (-1.0, "-1"), (2.25, "2.25")])
def test_multiclass_labels_that_are_no_class_index_are_shown_as_given(label, shown):
    x = np.zeros((4, 2))
    y = np.array([0.0, 1.0, label, 1.0])
    with pytest.raises(ValueError) as err:
        quorvel.QuorvelModel(task="multiclass").fit(x, y, 1)
    assert str(err.value) == f"multiclass labels must be class indices 0, 1, ..., found {shown} at index 2"


def _trained(model_kw=None, n=50, d=3, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, d))
    x[:, 0] = rng.integers(0, 4, n)
    y = (x[:, 1] > 0).astype(float)
    model = quorvel.QuorvelModel(max_depth=2, **(model_kw or {}))
    model.fit(x, y, 3)
    return model, x, y


def _wide(n=50, d=7):
    rng = np.random.default_rng(6)
    return rng.standard_normal((n, d)), rng.standard_normal(n)


def _refused_calls():
    """(name, model options, call on (model, x, y), expected message): each call is refused by a
    check that runs before training."""
    def fit_wide(**kw):
        def call(m, x, y):
            xw, yw = _wide()
            m.fit(xw, yw, 2, **kw)
        return call

    def fit_binned(cat_features, **kw):
        def call(m, x, y):
            m.fit_binned(quorvel.QuorvelDataset(x, y, cat_features=cat_features), 2, **kw)
        return call

    def bad_category(m, x, y):
        x = x.copy()
        x[4, 0] = 2.5
        m.fit(x, y, 2)

    def fit_with(column=None, label=None, binned=False, **kw):
        # x with column 1 replaced (values by row, NaN elsewhere), and label 2.0 at row 4.
        def call(m, x, y):
            x, y = x.copy(), y.copy()
            if column is not None:
                x[:, 1] = np.nan
                for row, v in column.items():
                    x[row, 1] = v
            if label is not None:
                y[4] = label
            if binned:
                m.fit_binned(quorvel.QuorvelDataset(x, y, cat_features=[True, False, False]), 2, **kw)
            else:
                m.fit(x, y, 2, **kw)
        return call

    def negative_weight(binned):
        weights = np.ones(50)
        weights[3] = -0.5
        return fit_binned([True, False, False], sample_weight=weights) if binned else fit_with(sample_weight=weights)

    def inf_column(sign):
        return {row: sign * np.inf for row in range(10, 50, 3)}

    offsets = dict(task="binary", cat_features=[True, False, False], cat_offset_smooth=1.0, cat_offset_passes=1)
    binary = dict(task="binary")
    return [
        ("init_score length", {}, fit_wide(init_score=np.zeros(2)),
         r"init_score length \(2\) must equal expected length \(50\)"),
        ("sample_weight length", {}, fit_wide(sample_weight=np.ones(3)),
         r"sample_weight length \(3\) must equal n_rows \(50\)"),
        ("eval width", {}, fit_wide(eval_x=np.zeros((5, 3)), eval_y=np.zeros(5)),
         r"eval_x width \(3\) must equal X width \(7\)"),
        ("eval_init_score alone", {}, fit_wide(eval_init_score=np.zeros(50)), "eval_init_score requires eval_x/eval_y"),
        ("non-finite weight", {}, fit_wide(sample_weight=np.full(50, np.nan)),
         "sample_weight must be finite, found nan at index 0"),
        ("category offsets", offsets, bad_category, "categorical column 0 holds 2.5 at row 4"),
        ("binary label 2", binary, fit_with(label=2.0),
         re.escape("y must hold binary labels in [0, 1], found 2 at index 4")),
        ("binary label -1 in fit_binned", binary, fit_with(label=-1.0, binned=True),
         re.escape("dataset y must hold binary labels in [0, 1], found -1 at index 4")),
        ("negative weight", {}, negative_weight(False), "sample_weight must not be negative, found -0.5 at index 3"),
        ("negative weight in fit_binned", {}, negative_weight(True),
         "sample_weight must not be negative, found -0.5 at index 3"),
        ("all +inf column", {}, fit_with(column=inf_column(1)),
         re.escape("x column 1 holds only infinite values (inf, missing values aside): give it a finite value "
                   "or drop it")),
        ("all -inf column in fit_binned", {}, fit_with(column=inf_column(-1), binned=True),
         re.escape("dataset x column 1 holds only infinite values (-inf, missing values aside): give it a finite "
                   "value or drop it")),
        ("fit_binned init_score", {}, fit_binned([True, False, False], init_score=np.zeros(2)),
         r"init_score length \(2\) must equal expected length \(50\)"),
        ("fit_binned sample_weight", {}, fit_binned([True, False, False], sample_weight=np.ones(3)),
         r"sample_weight length \(3\) must equal n_rows \(50\)"),
        ("fit_binned category offsets", dict(offsets, cat_features=[]),
         lambda m, x, y: fit_binned([True, False, False])(m, np.where(np.arange(50)[:, None] == 4, 2.5, x), y),
         "categorical column 0 holds 2.5 at row 4"),
    ]


@pytest.mark.parametrize("name, options, call, message", _refused_calls(), ids=[c[0] for c in _refused_calls()])
def test_a_refused_fit_leaves_the_model_exactly_as_it_was(tmp_path, name, options, call, message):
    model, x, y = _trained(options)
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    model.save_model(str(before))
    predictions = model.predict(x)
    with pytest.raises(ValueError, match=message):
        call(model, x, y)
    model.save_model(str(after))
    assert after.read_bytes() == before.read_bytes()
    np.testing.assert_array_equal(model.predict(x), predictions)
    np.testing.assert_array_equal(quorvel.QuorvelModel.load_model(str(after)).predict(x), predictions)


def test_model_trained_on_infinite_values_saves_and_reloads(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((600, 3))
    x[:20, 0] = np.inf
    x[20:30, 1] = -np.inf
    y = np.nan_to_num(x[:, 0], posinf=4.0) + x[:, 2]
    model = quorvel.QuorvelModel()
    model.fit(x, y, 5)
    path = tmp_path / "inf.json"
    model.save_model(str(path))
    again = quorvel.QuorvelModel.load_model(str(path))
    assert np.array_equal(again.predict(x), model.predict(x))


@pytest.mark.parametrize("max_cat_bins", [0, 3])
def test_infinite_categories_train_save_and_predict_as_the_largest_finite_ones(tmp_path, max_cat_bins):
    """An infinite category is held as the largest finite value of its sign, in training and in
    prediction alike (the model file holds finite numbers only)."""
    rng = np.random.default_rng(4)
    x = np.column_stack([rng.integers(0, 6, 600).astype(float), rng.standard_normal(600)])
    y = x[:, 0] % 2 + x[:, 1]
    x[:40, 0] = np.inf
    x[40:60, 0] = -np.inf
    y[:60] += 3.0
    model = quorvel.QuorvelModel(cat_features=[True, False], max_cat_bins=max_cat_bins)
    model.fit(x, y, 5)
    path = tmp_path / "inf.json"
    model.save_model(str(path))
    again = quorvel.QuorvelModel.load_model(str(path))
    assert np.array_equal(again.predict(x), model.predict(x))
    largest = np.where(np.isinf(x), np.copysign(np.finfo(float).max, x), x)
    assert np.array_equal(again.predict(largest), model.predict(x))


def _layouts(a):
    """The same values as C-ordered (read in place), Fortran-ordered and strided arrays (copied)."""
    wide = np.zeros((a.shape[0], 2 * a.shape[1]))
    wide[:, ::2] = a
    return {"c": np.ascontiguousarray(a), "fortran": np.asfortranarray(a), "strided": wide[:, ::2]}


def test_fit_and_dataset_read_every_layout_alike():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((400, 5))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2.0 + rng.standard_normal(400) * 0.1
    ex, ey = x[:100] + 0.1, y[:100]
    want = None
    for name, xs in _layouts(x).items():
        for ename, exs in _layouts(ex).items():
            m = quorvel.QuorvelModel(max_depth=3, early_stopping_rounds=50)
            m.fit(xs, y, 6, eval_x=exs, eval_y=ey)
            d = quorvel.QuorvelModel(max_depth=3, early_stopping_rounds=50)
            d.fit_binned(quorvel.QuorvelDataset(xs, y, eval_x=exs, eval_y=ey), 6)
            got = (m.predict(x), m.val_loss_history(), d.predict(x), d.val_loss_history())
            if want is None:
                want = got
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b, err_msg=f"{name} / {ename}")


def _label_layouts(y):
    """The same labels contiguous (read in place), read-only, strided and misaligned (copied)."""
    frozen = y.copy()
    frozen.flags.writeable = False
    wide = np.zeros(2 * y.size)
    wide[::2] = y
    raw = np.zeros(y.size * 8 + 1, dtype=np.uint8)
    misaligned = np.frombuffer(raw.data, dtype=np.float64, count=y.size, offset=1)
    misaligned[:] = y
    return {"c": y.copy(), "read-only": frozen, "strided": wide[::2], "misaligned": misaligned}


@pytest.mark.parametrize("options", [dict(task="regression"), dict(task="binary", subsample_rate=0.8, seed=3),
                                     dict(task="multiclass"), dict(task="binary", cat_features=[True, False, False])])
def test_fit_reads_every_label_layout_alike_and_leaves_the_labels_as_they_were(options):
    rng = np.random.default_rng(12)
    x = rng.standard_normal((300, 3))
    x[:, 0] = rng.integers(0, 20, 300)
    y = x[:, 1] + rng.standard_normal(300) * 0.3
    y = {"regression": y, "binary": (y > 0).astype(float), "multiclass": np.digitize(y, [-0.5, 0.5]).astype(float)}[
        options["task"]]
    want = None
    for name, ys in _label_layouts(y).items():
        before = ys.copy()
        m = quorvel.QuorvelModel(max_depth=3, early_stopping_rounds=50, **options)
        m.fit(x, ys, 6, eval_x=x[:50], eval_y=y[:50])
        np.testing.assert_array_equal(ys, before, err_msg=name)
        got = (np.asarray(m.predict(x)), m.val_loss_history())
        if want is None:
            want = got
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b, err_msg=name)


def test_dataset_holds_a_contiguous_x_until_it_dies():
    rng = np.random.default_rng(9)
    y = rng.standard_normal(200)
    for name, x in _layouts(rng.standard_normal((200, 3))).items():
        before = sys.getrefcount(x)
        d = quorvel.QuorvelDataset(x, y)
        # The dataset copies x whatever its layout: it holds no reference to the caller's array.
        assert sys.getrefcount(x) == before, name
        del d
        assert sys.getrefcount(x) == before, name
    # A failed construction keeps no reference either.
    x = np.zeros((10, 2))
    before = sys.getrefcount(x)
    with pytest.raises(ValueError):
        quorvel.QuorvelDataset(x, np.zeros(9))
    with pytest.raises(ValueError):
        quorvel.QuorvelDataset(x, np.zeros(10), eval_x=np.zeros((2, 3)), eval_y=np.zeros(2))
    assert sys.getrefcount(x) == before
    # fit keeps none after it returns.
    quorvel.QuorvelModel().fit(x, np.zeros(10), 1)
    assert sys.getrefcount(x) == before


def _fit_arguments(n=60):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((n, 3))
    y = x[:, 0] + rng.standard_normal(n) * 0.1
    return dict(x=x, y=y, eval_x=x[:20].copy(), eval_y=y[:20].copy(), init_score=np.zeros(n),
                eval_init_score=np.zeros(20), sample_weight=np.ones(n))


@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("name", ["y", "sample_weight", "init_score", "eval_y", "eval_init_score"])
def test_fit_refuses_non_finite_values_before_training(name, bad, shown):
    kw = _fit_arguments()
    kw[name] = kw[name].copy()
    kw[name][7] = bad
    model = quorvel.QuorvelModel(max_depth=2, early_stopping_rounds=3)
    with pytest.raises(ValueError) as err:
        model.fit(kw.pop("x"), kw.pop("y"), 4, **kw)
    assert str(err.value) == f"{name} must be finite, found {shown} at index 7"
    assert model.n_trees() == 0
    with pytest.raises(RuntimeError, match="not trained"):
        model.save_model("unused.json")


@pytest.mark.parametrize("where", ["y", "eval_y", "init_score", "sample_weight"])
def test_fit_binned_refuses_non_finite_values_before_training(where):
    kw = _fit_arguments()
    for key in ("y", "eval_y", "init_score", "sample_weight"):
        kw[key] = kw[key].copy()
    kw[where][3] = np.nan
    data = quorvel.QuorvelDataset(kw["x"], kw["y"], eval_x=kw["eval_x"], eval_y=kw["eval_y"])
    model = quorvel.QuorvelModel(max_depth=2)
    with pytest.raises(ValueError) as err:
        model.fit_binned(data, 3, init_score=kw["init_score"], sample_weight=kw["sample_weight"])
    name = f"dataset {where}" if where in ("y", "eval_y") else where
    assert str(err.value) == f"{name} must be finite, found nan at index 3"
    assert model.n_trees() == 0


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_fit_and_fit_binned_refuse_zero_training_rows(task):
    # Trained on nothing, the model would predict NaN everywhere and could not be saved.
    x, y = np.zeros((0, 3)), np.zeros(0)
    model = quorvel.QuorvelModel(task=task)
    with pytest.raises(ValueError) as err:
        model.fit(x, y, 4)
    assert str(err.value) == "X must have at least one row"
    data = quorvel.QuorvelDataset(x, y)
    with pytest.raises(ValueError) as err:
        model.fit_binned(data, 4)
    assert str(err.value) == "dataset X must have at least one row"
    assert model.n_trees() == 0
    with pytest.raises(RuntimeError, match="not trained"):
        model.predict(np.zeros((2, 3)))


def test_finite_inputs_still_train_alike():
    kw = _fit_arguments()
    a = quorvel.QuorvelModel(max_depth=2)
    a.fit(kw.pop("x"), kw.pop("y"), 3, **kw)
    assert a.n_trees() == 3 and np.all(np.isfinite(a.predict(_fit_arguments()["x"])))


@pytest.mark.parametrize("bw, shown", [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_soft_bandwidth_must_be_finite(tmp_path, bw, shown):
    kw = _fit_arguments()
    model = quorvel.QuorvelModel(max_depth=2)
    model.fit(kw["x"], kw["y"], 2)
    model.set_soft_predict_bandwidth(0.5)
    with pytest.raises(ValueError) as err:
        model.set_soft_predict_bandwidth(bw)
    assert str(err.value) == f"bw must be finite, found {shown}"
    # The bandwidth before the call stays, and the model still saves.
    soft = model.predict(kw["x"])
    model.save_model(str(tmp_path / "m.json"))
    back = quorvel.QuorvelModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(kw["x"]), soft)
    model.set_soft_predict_bandwidth(0.0)
    assert not np.array_equal(model.predict(kw["x"]), soft)


# A step at the ceiling overflows the scores of a squared-error fit long before 300 rounds; such a
# fit is refused when it ends, and the model keeps what it had, whatever the options that grew
# the overflowing trees. (DART is not among them: after its first drop a round moves the scores by
# at most lr / (k + lr) of a step.)
@pytest.mark.parametrize("options", [{}, {"n_refine": 1}, {"leaf_linear": True}, {"adaptive_leaf_experts": True},
                                     {"n_trees_per_round": 3}])
@pytest.mark.parametrize("binned", [False, True])
def test_a_fit_whose_scores_overflow_is_refused_and_changes_nothing(tmp_path, options, binned):
    _, x, y = _trained()
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    wild = quorvel.QuorvelModel(learning_rate=1000.0, max_depth=2, **options)
    wild.fit(x, y, 2)
    wild.save_model(str(before))
    predictions = wild.predict(x)
    with pytest.raises(ValueError) as err:
        if binned:
            wild.fit_binned(quorvel.QuorvelDataset(x, y * 10), 300)
        else:
            wild.fit(x, y * 10, 300)
    assert str(err.value).startswith("training produced a non-finite value in `")
    assert str(err.value).endswith("; the model is left as it was")
    wild.save_model(str(after))
    assert after.read_bytes() == before.read_bytes()
    np.testing.assert_array_equal(wild.predict(x), predictions)


# --- labels, weights and columns a fit cannot train on ---------------------------------------------

@pytest.mark.parametrize("label, shown", [(2.0, "2"), (-1.0, "-1"), (1e300, "1e+300"), (1.0 + 2**-52, "1.0000000000000002")])
@pytest.mark.parametrize("where", ["y", "eval_y", "dataset y", "dataset eval_y"])
def test_binary_labels_outside_zero_to_one_are_refused(where, label, shown):
    kw = _fit_arguments()
    y = (kw["y"] > 0).astype(float)
    ey = y[:20].copy()
    (ey if "eval_y" in where else y)[7] = label
    model = quorvel.QuorvelModel(task="binary", max_depth=2)
    with pytest.raises(ValueError) as err:
        if where.startswith("dataset"):
            model.fit_binned(quorvel.QuorvelDataset(kw["x"], y, eval_x=kw["eval_x"], eval_y=ey), 3)
        else:
            model.fit(kw["x"], y, 3, eval_x=kw["eval_x"], eval_y=ey)
    assert str(err.value) == f"{where} must hold binary labels in [0, 1], found {shown} at index 7"
    assert model.n_trees() == 0


# A poisson label is a count or rate: a negative one trained a model that predicts 0 everywhere.
# The refused fit leaves a trained model byte for byte as it was.
@pytest.mark.parametrize("label, message", [
    (-1.0, "must hold non-negative poisson labels, found -1 at index 7"),
    (-1e-300, "must hold non-negative poisson labels, found -1e-300 at index 7"),
    (np.inf, "must be finite, found inf at index 7"),
    (np.nan, "must be finite, found nan at index 7"),
    (0.0, None),
])
@pytest.mark.parametrize("where", ["y", "eval_y", "dataset y", "dataset eval_y"])
def test_poisson_labels_below_zero_or_not_finite_are_refused(tmp_path, where, label, message):
    kw = _fit_arguments()
    y = np.exp(kw["y"])
    ey = y[:20].copy()
    model = quorvel.QuorvelModel(task="poisson", max_depth=2)
    model.fit(kw["x"], y, 2)
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    model.save_model(str(before))
    (ey if "eval_y" in where else y)[7] = label

    def refit():
        if where.startswith("dataset"):
            model.fit_binned(quorvel.QuorvelDataset(kw["x"], y, eval_x=kw["eval_x"], eval_y=ey), 3)
        else:
            model.fit(kw["x"], y, 3, eval_x=kw["eval_x"], eval_y=ey)

    if message is None:
        refit()
        assert model.n_trees() == 3 and np.all(np.isfinite(model.predict(kw["x"])))
        return
    with pytest.raises(ValueError) as err:
        refit()
    assert str(err.value) == f"{where} {message}"
    model.save_model(str(after))
    assert after.read_bytes() == before.read_bytes()


def test_soft_binary_labels_and_other_tasks_keep_their_labels():
    kw = _fit_arguments()
    soft = np.clip(0.5 + 0.4 * kw["y"], 0.0, 1.0)
    model = quorvel.QuorvelModel(task="binary", max_depth=2)
    model.fit(kw["x"], soft, 3, eval_x=kw["eval_x"], eval_y=soft[:20])
    assert model.n_trees() == 3 and np.all(np.isfinite(model.predict(kw["x"])))
    # Only "binary" reads its labels as probabilities.
    wide = kw["y"] * 5
    regression = quorvel.QuorvelModel(max_depth=2)
    regression.fit(kw["x"], wide, 3)
    assert regression.n_trees() == 3


def test_zero_weights_stay_allowed():
    kw = _fit_arguments()
    weights = np.ones(60)
    weights[::3] = 0.0
    model = quorvel.QuorvelModel(max_depth=2)
    model.fit(kw["x"], kw["y"], 3, sample_weight=weights)
    assert model.n_trees() == 3


@pytest.mark.parametrize("values", [
    {0: np.inf, 1: -np.inf},  # both infinities: the edges are the largest finite magnitudes
    {0: np.inf, 5: 1.0},      # one finite value
    {},                       # missing everywhere
])
def test_columns_with_a_finite_value_or_both_infinities_train(tmp_path, values):
    kw = _fit_arguments()
    x = kw["x"].copy()
    x[:, 1] = np.nan
    for row, v in values.items():
        x[row, 1] = v
    model = quorvel.QuorvelModel(max_depth=2)
    model.fit(x, kw["y"], 3)
    model.save_model(str(tmp_path / "m.json"))
    back = quorvel.QuorvelModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(x), model.predict(x))


def test_an_infinite_categorical_column_trains_as_its_largest_finite_level(tmp_path):
    kw = _fit_arguments()
    x = kw["x"].copy()
    x[:, 2] = np.inf
    model = quorvel.QuorvelModel(max_depth=2, cat_features=[False, False, True])
    model.fit(x, kw["y"], 3)
    model.save_model(str(tmp_path / "m.json"))
    assert model.n_trees() == 3


def _poisson_problem(n=300, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 3))
    y = rng.poisson(np.exp(0.5 * x[:, 0])).astype(float)
    return x, y


# exp of a score above about 709.78 is infinite: such a "poisson" fit is refused when it ends, and
# the model keeps what it had. At learning rate 1000 any up-step overflows, so the leaf-model cases
# first train on counts of 0: their leaves only step down and the model they leave is finite.
@pytest.mark.parametrize("case", ["huge label", "huge label binned", "leaf_linear", "leaf_quadratic", "init_score"])
def test_a_poisson_fit_whose_predictions_overflow_is_refused(tmp_path, case):
    x, y = _poisson_problem()
    options = dict(max_depth=2)
    first_y = y
    if case in ("leaf_linear", "leaf_quadratic"):
        x, y = _poisson_problem(n=2000)
        first_y = np.zeros_like(y)
        options.update({case: True, "learning_rate": 1000.0, "n_refine": 2})
    model = quorvel.QuorvelModel(task="poisson", **options)
    model.fit(x, first_y, 3)
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    model.save_model(str(before))
    predictions = model.predict(x)
    assert np.all(np.isfinite(predictions))
    bad_y = y.copy()
    start = None
    if case.startswith("huge label"):
        bad_y[17] = 1e300
    if case == "init_score":
        start = np.zeros(len(y))
        start[5] = 709.0  # finite alone; the trees push it over
        bad_y[5] = 1e300
    with pytest.raises(ValueError) as err:
        if case == "huge label binned":
            model.fit_binned(quorvel.QuorvelDataset(x, bad_y), 20)
        else:
            model.fit(x, bad_y, 20, init_score=start)
    message = str(err.value)
    assert message.startswith("training produced a poisson score of "), message
    assert "whose prediction exp(score) is infinite" in message
    assert message.endswith("; the model is left as it was")
    model.save_model(str(after))
    assert after.read_bytes() == before.read_bytes()
    np.testing.assert_array_equal(model.predict(x), predictions)


def test_poisson_fits_with_finite_predictions_still_train():
    x, y = _poisson_problem()
    y[17] = 1e6
    model = quorvel.QuorvelModel(task="poisson", max_depth=2)
    model.fit(x, y, 20)
    assert model.n_trees() == 20 and np.all(np.isfinite(model.predict(x)))
