"""Saving and loading model files through the Python methods."""
import numpy as np
import pytest

import quorvel


def _data(seed=0, n=300, d=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[rng.random(x.shape) < 0.1] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2.0 - np.nan_to_num(x[:, 1]) + rng.normal(scale=0.1, size=n)
    return x, y


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1]", "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"),
        ("{}", "missing field `format_version` at line 1 column 2"),
        ('{"format_version":1,"model":{}}', "missing field `max_depth` at line 1 column 30"),
        ('{"format_version":1,"model":null}', "invalid type: null, expected struct QuorvelModel at line 1 column 32"),
        ('{"format_version":-1}', "invalid value: integer `-1`, expected u32 at line 1 column 20"),
        ("", "EOF while parsing a value at line 1 column 0"),
    ],
)
def test_malformed_documents_raise_runtime_error(tmp_path, text, message):
    path = tmp_path / "m.json"
    path.write_text(text)
    with pytest.raises(RuntimeError) as err:
        quorvel.QuorvelModel.load_model(str(path))
    assert str(err.value) == f"deserialize model '{path}': {message}"


def test_missing_file_and_untrained_model(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(OSError) as err:
        quorvel.QuorvelModel.load_model(str(missing))
    assert str(err.value) == f"read model '{missing}': No such file or directory"
    with pytest.raises(RuntimeError, match=r"^Model not trained yet\. Call fit\(\) before save_model\(\)\.$"):
        quorvel.QuorvelModel().save_model(str(tmp_path / "m.json"))
    assert not (tmp_path / "m.json").exists()


def _mixed_data(seed=1, n=400):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 3] = rng.integers(0, 6, n)
    x[:, 4] = rng.integers(0, 4, n)
    x[rng.random(x.shape) < 0.08] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2 + (np.nan_to_num(x[:, 3]) == 2) + rng.normal(scale=0.1, size=n)
    return x, y


CAT = [False, False, False, True, True]


@pytest.mark.parametrize(
    "task, options",
    [
        ("regression", {}),
        ("binary", dict(cat_features=CAT, cat_smooth=5.0, max_cat_bins=16)),
        ("binary", dict(cat_features=CAT, n_trees_per_round=3, seed=1, subsample_rate=0.8)),
        ("regression", dict(goss_top_rate=0.2, goss_other_rate=0.1, thermal=0.5, seed=2)),
        ("regression", dict(seed=3, monotone_constraints=[1, 0, 0, 0, 0], leaf_correction=1, refine_every=3)),
        ("poisson", dict(grow_policy="adaptive")),
    ],
)
def test_trained_models_round_trip(tmp_path, task, options):
    x, y = _mixed_data()
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    elif task == "poisson":
        y = np.abs(y)
    model = quorvel.QuorvelModel(task=task, **options)
    model.fit(x, y, 10)
    model.save_model(str(tmp_path / "m.json"))
    back = quorvel.QuorvelModel.load_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(back.predict(x), model.predict(x))
    back.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "m.json").read_bytes()


def test_round_trip_is_byte_identical_and_predicts_the_same(tmp_path):
    x, y = _data()
    model = quorvel.QuorvelModel()
    model.fit(x, y, 8)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    raw = path.read_bytes()
    assert raw.startswith(b'{"format_version":1,"model":{"max_depth":') and raw.endswith(b"}}")
    back = quorvel.QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(back.predict(x), model.predict(x))
    back.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == raw
    # Other forms of the same document: array snapshot, trailing white space.
    model_text = raw[len(b'{"format_version":1,"model":') : -1]
    (tmp_path / "array.json").write_bytes(b"[1," + model_text + b"]\n")
    np.testing.assert_array_equal(quorvel.QuorvelModel.load_model(str(tmp_path / "array.json")).predict(x),
                                  model.predict(x))
    (tmp_path / "v2.json").write_bytes(b'{"format_version":2,"model":' + model_text + b"}")
    with pytest.raises(RuntimeError, match=r"^unsupported model format version 2 \(expected 1\)$"):
        quorvel.QuorvelModel.load_model(str(tmp_path / "v2.json"))


def test_non_finite_model_is_refused_and_existing_file_kept(tmp_path):
    x, y = _data(n=100, d=3)
    model = quorvel.QuorvelModel(max_delta_step=float("inf"))
    model.fit(x, y, 3)
    path = tmp_path / "m.json"
    path.write_text("previous contents")
    with pytest.raises(RuntimeError, match=r"^serialize model: non-finite value in field `max_delta_step`$"):
        model.save_model(str(path))
    assert path.read_text() == "previous contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]
    finite = quorvel.QuorvelModel()
    finite.fit(x, y, 1)
    target = tmp_path / "no" / "dir.json"
    with pytest.raises(OSError) as err:
        finite.save_model(str(target))
    assert str(err.value) == f"write model '{target}': No such file or directory"
