"""QuorvelDataset and fit_binned against fit on the same matrix."""
import gc
import json
import weakref

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _mixed(seed=2, n=300):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 5, n)
    x[rng.random(x.shape) < 0.07] = np.nan
    y = np.nan_to_num(x[:, 0]) - (np.nan_to_num(x[:, 3]) == 2) + rng.normal(scale=0.1, size=n)
    return x, y


CAT = [False, False, False, True]


@pytest.mark.parametrize(
    "task,options,cat",
    [
        ("regression", {}, None),
        ("regression", {"max_depth": 3, "subsample_rate": 0.8, "seed": 3}, None),
        ("binary", {}, CAT),
        ("regression", {"num_bins": 16, "max_cat_bins": 3}, CAT),
        ("poisson", {"grow_policy": "adaptive"}, None),
        # The model's split settings replace those stored with the dataset's bins.
        ("regression", {"split_pessimism": 0.5, "signal_gate": 1.0}, None),
        ("binary", {"cat_smooth": 5.0, "n_trees_per_round": 3, "seed": 1}, CAT),
    ],
)
def test_fit_binned_equals_fit(tmp_path, task, options, cat):
    x, y = _mixed()
    if task == "binary":
        y = (y > 0).astype(float)
    elif task == "poisson":
        y = np.abs(y)
    dkw = {k: options[k] for k in ("num_bins", "max_cat_bins") if k in options}
    if cat:
        dkw["cat_features"] = cat
    d = QuorvelDataset(x, y, **dkw)
    mkw = dict(options, task=task, **({"cat_features": cat} if cat else {}))
    a, b = QuorvelModel(**mkw), QuorvelModel(**mkw)
    a.fit(x, y, 6)
    b.fit_binned(d, 6)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    a.save_model(str(tmp_path / "a.json"))
    b.save_model(str(tmp_path / "b.json"))
    da = json.loads((tmp_path / "a.json").read_text())["model"]
    db = json.loads((tmp_path / "b.json").read_text())["model"]
    # fit_binned takes the dataset's flags (all false when none were given); nothing else differs.
    assert db.pop("cat_features") == (cat or [False] * 4)
    assert da.pop("cat_features") == (cat or [])
    assert da == db


def test_datasets_bin_a_heavy_tail_as_fit_does(tmp_path):
    """A Student-t(3) column: the rows of its outermost quantile bin get edges of their own, in a
    QuorvelDataset as in fit, and the model file keeps them."""
    rng = np.random.default_rng(1)
    x = np.column_stack([rng.standard_t(3, 3000), rng.normal(size=(3000, 2))])
    x[:, 0] *= np.where(x[:, 0] > 0, 4.0, 1.0)  # a far longer upper tail
    y = rng.poisson(np.exp(np.clip(0.3 * x[:, 0], -5, 5))).astype(float)
    a, b = QuorvelModel(task="poisson"), QuorvelModel(task="poisson")
    a.fit(x, y, 5)
    b.fit_binned(QuorvelDataset(x, y), 5)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    files = []
    for m, name in ((a, "a.json"), (b, "b.json")):
        m.save_model(str(tmp_path / name))
        files.append(json.loads((tmp_path / name).read_text())["model"]["binned"]["bin_edges"])
    assert files[0] == files[1]
    edges = np.array(files[0][0])
    top = np.sort(x[:, 0])[-3000 // 256 - 1]  # where the plain quantile bins' last one starts
    assert np.sum(edges > top) >= 8
    again = QuorvelModel.load_model(str(tmp_path / "b.json"))
    np.testing.assert_array_equal(again.predict(x), b.predict(x))


def test_fit_binned_with_an_evaluation_set_equals_fit(capfd):
    x, y = _mixed()
    ex, ey = x[:80] * 0.9, y[:80] * -1.0
    d = QuorvelDataset(x, y, eval_x=ex, eval_y=ey)
    a = QuorvelModel(early_stopping_rounds=2, verbose=1, max_depth=3)
    b = QuorvelModel(early_stopping_rounds=2, verbose=1, max_depth=3)
    capfd.readouterr()
    a.fit(x, y, 15, eval_x=ex, eval_y=ey)
    out_a = capfd.readouterr().err
    b.fit_binned(d, 15)
    out_b = capfd.readouterr().err
    assert out_a == out_b and out_a.count("\n") >= 2
    assert a.val_loss_history() == b.val_loss_history() and len(a.val_loss_history()) < 15
    assert a.best_tree_count() == b.best_tree_count() == a.n_trees()
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


def test_fit_binned_with_weights_and_scores_equals_fit():
    x, y = _mixed()
    w = np.linspace(0.1, 2.0, len(y))
    init = np.sin(np.arange(len(y), dtype=float))
    d = QuorvelDataset(x, y)
    a, b = QuorvelModel(max_depth=3), QuorvelModel(max_depth=3)
    a.fit(x, y, 5, init_score=init, sample_weight=w)
    b.fit_binned(d, 5, init_score=init, sample_weight=w)
    np.testing.assert_array_equal(a.predict(x, init), b.predict(x, init))


def test_model_without_flags_takes_the_dataset_flags(tmp_path):
    x, y = _mixed()
    d = QuorvelDataset(x, y, cat_features=CAT)
    m = QuorvelModel()
    m.fit_binned(d, 2)
    m.save_model(str(tmp_path / "m.json"))
    assert json.loads((tmp_path / "m.json").read_text())["model"]["cat_features"] == CAT
    # One flag different is refused.
    with pytest.raises(ValueError, match="^model cat_features must match QuorvelDataset cat_features$"):
        QuorvelModel(cat_features=[False, False, True, True]).fit_binned(d, 1)


@pytest.mark.parametrize(
    "dataset_kwargs,model_kwargs,message",
    [
        ({"num_bins": 64}, {}, "model num_bins (256) must match QuorvelDataset num_bins (64)"),
        ({}, {"num_bins": 300}, "model num_bins (300) must match QuorvelDataset num_bins (256)"),
        ({"max_cat_bins": 9}, {"max_cat_bins": 8}, "model max_cat_bins (8) must match QuorvelDataset max_cat_bins (9)"),
        # The raw-column options are refused before the bin settings are compared.
        ({"num_bins": 64}, {"jit_ltso_enabled": True},
         "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, ordered_ctr, or "
         "jit_ltso_enabled are active; use normal fit() for those configs"),
    ],
)
def test_fit_binned_option_mismatches(dataset_kwargs, model_kwargs, message):
    x, y = _mixed(n=40)
    d = QuorvelDataset(x, y, **dataset_kwargs)
    m = QuorvelModel(**model_kwargs)
    with pytest.raises(ValueError) as info:
        m.fit_binned(d, 1)
    assert str(info.value) == message
    assert m.n_trees() == 0
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) first\.$"):
        m.predict(x)


def test_dataset_checks_its_evaluation_set_after_binning_and_keeps_nothing():
    x, y = _mixed(n=50)
    with pytest.raises(ValueError, match=r"^eval_x width \(3\) must equal X width \(4\)$"):
        QuorvelDataset(x, y, eval_x=x[:5, :3], eval_y=y[:5])
    with pytest.raises(ValueError, match=r"^y length \(49\) must equal X rows \(50\)$"):
        QuorvelDataset(x, y[:49], eval_x=x[:5, :3], eval_y=y[:5])
    with pytest.raises(ValueError, match=r"^cat_features length \(5\) must equal X width \(4\)$"):
        QuorvelDataset(x, y, cat_features=[False] * 5)


def test_dataset_is_a_copy_of_its_inputs():
    x, y = _mixed()
    d = QuorvelDataset(x, y)
    # The dataset holds no reference to the caller's arrays: they die when the caller drops them.
    for made in (lambda a: a, lambda a: np.asfortranarray(a)):
        arr = made(x.copy())
        gone = weakref.ref(arr)
        kept = QuorvelDataset(arr, y)
        del arr
        gc.collect()
        assert gone() is None
        assert kept.n_rows == len(x)
    ref = QuorvelModel(max_depth=3)
    ref.fit_binned(d, 4)
    p = ref.predict(x)
    x2, y2 = x.copy(), y.copy()
    x[:] = 0.0
    y[:] = 1.0
    m = QuorvelModel(max_depth=3)
    m.fit_binned(d, 4)
    np.testing.assert_array_equal(m.predict(x2), p)
    assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (300, 4, 4, False)
    for name in ("n_rows", "n_features", "n_features_raw", "has_eval"):
        with pytest.raises(AttributeError):
            delattr(d, name)


@pytest.mark.parametrize("pessimism", [-1.0, float("nan"), 0.0])
def test_dataset_split_pessimism_is_not_used_by_fit_binned(pessimism):
    x, y = _mixed()
    a = QuorvelModel(max_depth=3)
    a.fit_binned(QuorvelDataset(x, y, split_pessimism=pessimism), 3)
    b = QuorvelModel(max_depth=3)
    b.fit_binned(QuorvelDataset(x, y, split_pessimism=5.0), 3)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


def _file_index(binned):
    """The sparse index a model file must hold, from its codes: every non-missing cell of every
    feature that has missing values."""
    n, codes = binned["n_rows"], binned["bin_indices"]
    offsets, rows, values = [0], [], []
    for f in range(binned["n_features"]):
        if binned["feature_has_missing"][f]:
            for r in range(n):
                if codes[f * n + r] != 0xFFFF:
                    rows.append(r)
                    values.append(codes[f * n + r])
        offsets.append(len(rows))
    return offsets, rows, values


INDEX_FIELDS = ("non_missing_offsets", "non_missing_row_indices", "non_missing_bin_values")


@pytest.mark.parametrize("binned_fit", [False, True])
def test_model_file_holds_the_full_sparse_index_and_loads_either_form(tmp_path, binned_fit):
    rng = np.random.default_rng(4)
    n = 1000
    x = rng.normal(size=(n, 3))
    x[rng.permutation(n)[:100], 0] = np.nan  # 900 present: mostly present
    x[rng.permutation(n)[:476], 1] = np.nan  # 524 present
    y = np.nan_to_num(x[:, 0]) + np.nan_to_num(x[:, 1]) * x[:, 2] + rng.normal(scale=0.1, size=n)
    m = QuorvelModel(max_depth=3)
    if binned_fit:
        m.fit_binned(QuorvelDataset(x, y), 5)
    else:
        m.fit(x, y, 5)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    binned = doc["model"]["binned"]
    assert binned["non_missing_offsets"] == [0, 900, 1424, 1424]
    assert tuple(binned[k] for k in INDEX_FIELDS) == _file_index(binned)
    want = m.predict(x)
    # A file holding only the entries of the mostly missing feature loads and predicts alike, and
    # is written back with the full index.
    short = json.loads(path.read_text())
    sb = short["model"]["binned"]
    sb["non_missing_offsets"] = [0, 0, 524, 524]
    sb["non_missing_row_indices"] = sb["non_missing_row_indices"][900:]
    sb["non_missing_bin_values"] = sb["non_missing_bin_values"][900:]
    for name, text in (("full.json", path.read_text()), ("short.json", json.dumps(short))):
        (tmp_path / name).write_text(text)
        loaded = QuorvelModel.load_model(str(tmp_path / name))
        assert loaded.predict(x).tobytes() == want.tobytes()
        loaded.save_model(str(tmp_path / ("again_" + name)))
        assert (tmp_path / ("again_" + name)).read_bytes() == path.read_bytes()
