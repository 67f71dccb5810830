"""Saving and loading model files through the Python methods."""
import os
import stat
import subprocess
import sys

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


def test_saving_into_a_missing_folder_is_an_os_error(tmp_path):
    # (A model holding NaN or infinity can no longer be made through the API: every edit and fit
    # refuses such values; the writer's own refusal is tested in C++.)
    x, y = _data(n=100, d=3)
    finite = quorvel.QuorvelModel()
    finite.fit(x, y, 1)
    target = tmp_path / "no" / "dir.json"
    with pytest.raises(OSError) as err:
        finite.save_model(str(target))
    assert str(err.value) == f"write model '{target}': No such file or directory"


def _saved(tmp_path, task="regression"):
    x, y = _mixed_data()
    if task == "binary":
        y = (y > np.median(y)).astype(float)
    model = quorvel.QuorvelModel(task=task, max_depth=3, cat_features=CAT)
    model.fit(x, y, 3)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return model, path, x


def _edited(path, edit):
    import json

    doc = json.loads(path.read_text())
    edit(doc["model"])
    out = path.with_name("edited.json")
    out.write_text(json.dumps(doc))
    return out


def _multiclass(m, n_classes):
    m.update(task="multiclass", n_classes=n_classes, trees=m["trees"][:3], dart_tree_weights=[],
             class_base_scores=[0.0, 0.0, 0.0])


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda m: m.update(n_features=4294967296), "invalid model: n_features is 4294967296 but the binned data has 5 features"),
        (lambda m: m.update(n_features=10**8, binned=None),
         "invalid model: n_features is 100000000 but the record describes 5 features"),
        (lambda m: _multiclass(m, 4294967296),
         "invalid model: n_classes is 4294967296 but the model has 3 trees and 3 class start scores"),
        (lambda m: m["trees"][0]["oblique_weights"].__setitem__(0, 3.5e38),
         "invalid value: floating point `3.5e+38`, expected f32"),
        (lambda m: m["binned"].update(n_raw_features=6), "invalid model: binned data: n_raw_features is 6, beyond n_features = 5"),
    ],
)
def test_hostile_counts_are_refused_at_load(tmp_path, edit, message):
    _, path, _ = _saved(tmp_path)
    with pytest.raises(RuntimeError) as err:
        quorvel.QuorvelModel.load_model(str(_edited(path, edit)))
    assert str(err.value).startswith(f"deserialize model '{path.with_name('edited.json')}': {message}")


def test_edited_multiclass_file_within_its_arrays_predicts(tmp_path):
    _, path, x = _saved(tmp_path)
    model = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: _multiclass(m, 3))))
    assert len(model.feature_split_counts()) == 5
    assert np.asarray(model.predict(x)).shape == (len(x) * 3,)


_MEMORY_SCRIPT = r"""
import resource
import numpy as np
import quorvel

model = quorvel.QuorvelModel(max_depth=2)
rng = np.random.default_rng(0)
model.fit(rng.standard_normal((64, 3)), rng.standard_normal(64), 2)
x = np.zeros((1 << 27, 3))  # 3 GB of address space, never touched
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
try:
    model.predict(x)  # 1 GB of results cannot be allocated
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve the address space")
def test_exhausted_memory_is_a_memory_error():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _MEMORY_SCRIPT], capture_output=True, text=True, env=env,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]


def test_replacing_a_file_keeps_its_permission_bits(tmp_path):
    model, path, _ = _saved(tmp_path)
    os.chmod(path, 0o600)
    model.save_model(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    os.chmod(path, 0o640)
    model.save_model(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    old = os.umask(0o027)
    try:
        model.save_model(str(tmp_path / "new.json"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == 0o640


def test_saving_through_a_symlink_replaces_its_target(tmp_path):
    model, path, x = _saved(tmp_path)
    (tmp_path / "models").mkdir()
    target = tmp_path / "models" / "current.json"
    target.write_text("stale")
    link = tmp_path / "link.json"
    link.symlink_to(os.path.join("models", "current.json"))
    model.save_model(str(link))
    assert link.is_symlink() and os.readlink(link) == os.path.join("models", "current.json")
    assert target.read_bytes() == path.read_bytes()
    np.testing.assert_array_equal(quorvel.QuorvelModel.load_model(str(link)).predict(x), model.predict(x))
    assert sorted(p.name for p in (tmp_path / "models").iterdir()) == ["current.json"]


def test_paths_with_an_embedded_null_byte_are_refused(tmp_path):
    model, path, _ = _saved(tmp_path)
    for call in (lambda p: model.save_model(p), quorvel.QuorvelModel.load_model, open):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(str(tmp_path / "a.json") + "\x00x")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        quorvel.QuorvelModel.load_model(str(path) + "\x00")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]
