"""Saving and loading model files through the Python methods."""
import json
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
        # A refit would shuffle the rows this many times for every kept column.
        (lambda m: m.update(ordered_ctr=True, ordered_ctr_permutations=2**62),
         "invalid model: ordered_ctr_permutations is 4611686018427387904, expected at most 64"),
        (lambda m: m.update(ordered_ctr_permutations=65), "invalid model: ordered_ctr_permutations is 65, expected at most 64"),
    ],
)
def test_hostile_counts_are_refused_at_load(tmp_path, edit, message):
    _, path, _ = _saved(tmp_path)
    with pytest.raises(RuntimeError) as err:
        quorvel.QuorvelModel.load_model(str(_edited(path, edit)))
    assert str(err.value).startswith(f"deserialize model '{path.with_name('edited.json')}': {message}")



# Every fit stores its binned data: a file with trees but without it loaded, then refused every
# prediction, leaf query and save as "not trained", so it is refused at load. Without trees too it
# is an untrained model's file, and loads as one.
@pytest.mark.parametrize(
    "edit, refused",
    [
        (lambda m: m.pop("binned"), True),
        (lambda m: m.update(binned=None), True),
        (lambda m: m.update(binned=None, trees=m["trees"][:1], dart_tree_weights=[]), True),
        (lambda m: (m.pop("binned"), m.update(trees=[], dart_tree_weights=[])), False),
    ],
)
def test_a_file_without_binned_data_is_refused_or_untrained(tmp_path, edit, refused):
    _, path, x = _saved(tmp_path)
    edited = _edited(path, edit)
    if refused:
        with pytest.raises(RuntimeError) as err:
            quorvel.QuorvelModel.load_model(str(edited))
        assert str(err.value) == f"deserialize model '{edited}': invalid model: the model has trees but no binned data"
        return
    loaded = quorvel.QuorvelModel.load_model(str(edited))
    assert loaded.n_trees() == 0
    for call in (lambda: loaded.predict(x), lambda: loaded.leaf_indices(x),
                 lambda: loaded.save_model(str(tmp_path / "again.json"))):
        with pytest.raises(RuntimeError, match=r"^Model not trained yet\."):
            call()
    # It trains as a new model would.
    _, y = _mixed_data()
    loaded.fit(x, y, 3)
    assert loaded.n_trees() == 3


# Per-tree weights obey one rule in a file and in set_tree_weights: finite, not negative (down to
# -5 where the corrective block refit wrote its block multipliers), and not so large that the
# weighted trees overflow a prediction (1e308 loaded and predicted inf).
@pytest.mark.parametrize(
    "weights, message",
    [
        ([1.0, -1.0, 1.0], r"dart_tree_weights\[1\] is -1, expected a finite weight of at least 0"),
        ([1.0, -1e308, 1.0], r"dart_tree_weights\[1\] is -1e\+308, expected a finite weight of at least 0"),
        # The trees' largest values are about 4, 2.9 and 2.6 at learning rate 0.3: the second
        # tree's share takes the sum past 1.8e308.
        ([1e308, 1e308, 1e308], r"dart_tree_weights\[1\] is 1e\+308: the weighted trees reach beyond the "
                                r"largest float, so predictions would overflow"),
        # Entries beyond the trees (early stopping keeps them) are held to the same rule.
        ([1.0, 1.0, 1.0, 1e308, 1e308], r"dart_tree_weights\[4\] is 1e\+308: the weighted trees reach beyond "
                                       r"the largest float, so predictions would overflow"),
        ([1.0, 1.0, 1.0, 0.5, -2.0], r"dart_tree_weights\[4\] is -2, expected a finite weight of at least 0"),
    ],
)
def test_tree_weights_the_setter_refuses_are_refused_at_load(tmp_path, weights, message):
    model, path, x = _saved(tmp_path)
    edited = _edited(path, lambda m: m.update(dart_tree_weights=weights))
    with pytest.raises(RuntimeError, match=rf"^deserialize model '.*': invalid model: {message}$"):
        quorvel.QuorvelModel.load_model(str(edited))
    if len(weights) != model.n_trees():
        return  # the setter takes one weight per tree
    before = model.predict(x)
    with pytest.raises(ValueError, match=r"^tree weights must "):
        model.set_tree_weights(weights)
    np.testing.assert_array_equal(model.predict(x), before)


# A weight list that stops short of the trees loaded, and prediction weighed the trees past its end
# by 1 (a DART model predicted as if its later trees had never been shrunk). It is refused. An
# empty list (every tree weighs 1) and a longer one (early stopping keeps the weights of the rounds
# it dropped) load and predict as written.
@pytest.mark.parametrize("count", [1, 2])
def test_fewer_tree_weights_than_trees_are_refused_at_load(tmp_path, count):
    _, path, _ = _saved(tmp_path)
    edited = _edited(path, lambda m: m.update(dart_tree_weights=[0.5] * count))
    with pytest.raises(RuntimeError, match=rf"^deserialize model '.*': invalid model: dart_tree_weights has {count} "
                                           r"entries, expected 0 or at least 3, one per tree$"):
        quorvel.QuorvelModel.load_model(str(edited))


@pytest.mark.parametrize("weights", [[], [0.5, 0.25, 2.0, 7.0, 9.0]])
def test_no_tree_weights_or_more_than_trees_load_and_predict_as_written(tmp_path, weights):
    model, path, x = _saved(tmp_path)
    loaded = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: m.update(dart_tree_weights=weights))))
    # tree_weights() gives the weights prediction applies: one per tree, or none.
    assert loaded.tree_weights() == weights[:3]
    model.set_tree_weights(loaded.tree_weights())
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


def test_early_stopped_fits_keep_loading(tmp_path):
    x, y = _mixed_data()
    model = quorvel.QuorvelModel(max_depth=3, learning_rate=0.9, early_stopping_rounds=2, dart_rate=0.3, seed=3)
    model.fit(x[:300], y[:300], 60, eval_x=x[300:], eval_y=y[300:])
    path = tmp_path / "stopped.json"
    model.save_model(str(path))
    assert len(json.loads(path.read_text())["model"]["dart_tree_weights"]) > model.n_trees()
    np.testing.assert_array_equal(quorvel.QuorvelModel.load_model(str(path)).predict(x), model.predict(x))


def test_block_multipliers_below_zero_still_load(tmp_path):
    rng = np.random.default_rng(18)
    x = rng.standard_normal((100, 5))
    rng.standard_normal(100)
    y = (x[:, 0] + rng.standard_normal(100) * 3 > 0).astype(float)
    # Steps capped far below a fit leave blocks that the best multipliers for the training rows reverse.
    model = quorvel.QuorvelModel(task="binary", corrective_block_refit=True, learning_rate=0.3, max_depth=5,
                                 max_delta_step=0.2, min_child_weight=0, lambda_reg=0, corrective_lambda=0.0,
                                 corrective_audit_fraction=0.0, seed=18)
    model.fit(x, y, 40)
    assert min(model.tree_weights()) < 0
    path = tmp_path / "m.json"
    model.save_model(str(path))
    back = quorvel.QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(back.predict(x), model.predict(x))
    # The weights a model reports are weights it takes back, loaded or not.
    for m in (model, back):
        m.set_tree_weights(m.tree_weights())
        np.testing.assert_array_equal(m.predict(x), model.predict(x))
    # Down to the lowest block multiplier, and no further.
    weights = back.tree_weights()
    weights[0] = -5.0
    back.set_tree_weights(weights)
    assert back.tree_weights()[0] == -5.0
    weights[1] = -5.5
    with pytest.raises(ValueError) as err:
        back.set_tree_weights(weights)
    assert str(err.value) == "tree weights must be finite and at least -5 (the lowest block multiplier of corrective_block_refit)"
    assert back.tree_weights()[1] != -5.5
    # A model whose options never write a multiplier keeps refusing every negative weight.
    plain = quorvel.QuorvelModel(task="binary", seed=18)
    plain.fit(x, y, 3)
    with pytest.raises(ValueError) as err:
        plain.set_tree_weights([1.0, -0.5, 1.0])
    assert str(err.value) == "tree weights must be finite and non-negative"


# Leaf corrections that would make predictions overflow are refused, as set_tree_weights refuses
# such weights: they were taken, predict gave inf and save_model wrote a file load_model refused.
@pytest.mark.parametrize("weights", [None, [1.0, 1.0, 0.5]])
def test_leaf_corrections_that_would_overflow_are_refused(tmp_path, weights):
    x, y = _data()
    model = quorvel.QuorvelModel(learning_rate=1.0, max_depth=3)
    model.fit(x, y, 3)
    if weights:
        model.set_tree_weights(weights)
    before = model.predict(x)
    leaves = model.leaf_indices(x[:1])
    with pytest.raises(ValueError) as err:
        model.add_leaf_corrections([0, 1], leaves[:2], [1e308, 1e308])
    assert str(err.value).startswith("delta: the corrected leaves would make the weighted trees reach beyond "
                                     "the largest float")
    np.testing.assert_array_equal(model.predict(x), before)
    # Large corrections whose sum stays finite are taken, and the file they give loads.
    model.add_leaf_corrections([0, 1], leaves[:2], [5e307, 5e307])
    pred = model.predict(x)
    assert np.isfinite(pred).all() and pred.max() > 1e307
    model.save_model(str(tmp_path / "m.json"))
    np.testing.assert_array_equal(quorvel.QuorvelModel.load_model(str(tmp_path / "m.json")).predict(x), pred)


# Option ceilings: a file holds the options as the constructor stored them, and a refit trains with
# them, so what the constructor refuses is refused at load (learning_rate=4294967295 refitted to
# predictions of about 1e47, n_trees_per_round=70000 to 140,000 trees, n_refine=2**62 ran until
# killed).
@pytest.mark.parametrize(
    "edit, message",
    [
        (dict(learning_rate=4294967295), "learning_rate is 4294967295, expected at most 1000 in magnitude"),
        (dict(learning_rate=-1000.5), "learning_rate is -1000.5, expected at most 1000 in magnitude"),
        (dict(n_trees_per_round=70000), "n_trees_per_round is 70000, expected at most 65536"),
        (dict(n_refine=2**62), "n_refine is 4611686018427387904, expected at most 100"),
        (dict(n_leaf_splits=33), "n_leaf_splits is 33, expected at most 32"),
        (dict(leaf_correction=2**62), "leaf_correction is 4611686018427387904, expected at most 128"),
        (dict(leaf_correction=129), "leaf_correction is 129, expected at most 128"),
        # The first field in file order (max_depth, learning_rate, ..., n_refine) is named.
        (dict(n_refine=101, learning_rate=1e9), "learning_rate is 1000000000, expected at most 1000 in magnitude"),
    ],
)
def test_options_beyond_their_ceiling_are_refused_at_load(tmp_path, edit, message):
    _, path, _ = _saved(tmp_path)
    edited = _edited(path, lambda m: m.update(edit))
    with pytest.raises(RuntimeError) as err:
        quorvel.QuorvelModel.load_model(str(edited))
    assert str(err.value) == f"deserialize model '{edited}': invalid model: {message}"


def test_options_at_their_ceiling_load(tmp_path):
    model, path, x = _saved(tmp_path)
    edit = dict(learning_rate=-1000.0, n_trees_per_round=65536, n_refine=100, n_leaf_splits=32, leaf_correction=128)
    loaded = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: m.update(edit))))
    assert loaded.n_trees() == model.n_trees()


TASKS = '"regression", "binary", "poisson", "rank", "multiclass"'


# Floors: the constructor used to take negative lambda_reg, gamma and refine_alpha, and any string
# for the string options, so files with them exist. They still load and predict as before, but
# no fit trains with them: fit and fit_binned refuse them as the constructor does.
@pytest.mark.parametrize(
    "edit, message",
    [
        (dict(lambda_reg=-1.0), "lambda_reg must be at least 0, found -1 ("),
        (dict(gamma=-0.25, n_refine=2), "gamma must be at least 0, found -0.25 ("),
        (dict(refine_alpha=-3.0, n_refine=2, lambda_reg=-1e-9), "lambda_reg must be at least 0, found -1e-09 ("),
        (dict(refine_alpha=-3.0, n_refine=2), "refine_alpha must be at least 0, found -3 ("),
        (dict(task="Binary"), f'task must be one of {TASKS}, found "Binary"'),
        (dict(grow_policy="leafwse", lambda_reg=-1.0), "lambda_reg must be at least 0, found -1 ("),
        (dict(grow_policy="leafwse"), 'grow_policy must be one of "depthwise", "leafwise", "trunk1_balanced", '
                                      '"oblivious", "adaptive", found "leafwse"'),
        (dict(eval_metric="aucc"), 'eval_metric must be one of "auto", "auc", "1-auc", "roc_auc" in any letter case, '
                                   'found "aucc"'),
        (dict(phase_schedule="0.5 :2"), 'phase_schedule must be comma-separated "fraction:depth" items'),
        # A setting no keyword sets ("zzz" trained as "newton"), checked after the options.
        (dict(goss_mode="zzz"), 'goss_mode must be one of "newton", "classic", found "zzz"'),
        (dict(goss_mode="Classic", lambda_reg=-1.0), "lambda_reg must be at least 0, found -1 ("),
        # Ceilings added after such files were written (an earlier build trained class weights of
        # any size): those files load and predict too.
        (dict(class_weights=[1.0, 1e308]), "class_weights must be at most 1000000, found 1e+308 at index 1 ("),
        (dict(class_weights=[2e6, 1.0]), "class_weights must be at most 1000000, found 2000000 at index 0 ("),
        (dict(bagging_temperature=1e300), "bagging_temperature must be at most 1000000, found 1e+300 ("),
    ],
)
def test_files_the_constructor_would_refuse_predict_but_do_not_refit(tmp_path, edit, message):
    model, path, x = _saved(tmp_path)
    loaded = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: m.update(edit))))
    before = model.predict(x)
    np.testing.assert_array_equal(loaded.predict(x), before)
    _, y = _mixed_data()
    with pytest.raises(ValueError) as err:
        loaded.fit(x, y, 3)
    assert str(err.value).startswith(message)
    dataset = quorvel.QuorvelDataset(x, y, cat_features=CAT)
    with pytest.raises(ValueError) as err:
        loaded.fit_binned(dataset, 3)
    assert str(err.value).startswith(message)
    # Nothing was trained: the model predicts as it did.
    np.testing.assert_array_equal(loaded.predict(x), before)


# A file missing the residual-focus modes (written before they existed) holds them empty, which
# acts as the defaults: it refits as the model the constructor builds.
def test_files_without_the_residual_focus_modes_refit(tmp_path):
    model, path, x = _saved(tmp_path)
    _, y = _mixed_data()

    def drop(m):
        del m["residual_focus_mode"], m["residual_focus_hessian_mode"]

    loaded = quorvel.QuorvelModel.load_model(str(_edited(path, drop)))
    loaded.fit(x, y, 3)
    model.fit(x, y, 3)
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


# Values the constructor normalises come from a file normalised the same way (dart_rate 5.0 was
# kept and trained other trees than QuorvelModel(dart_rate=5.0), which stores 0.9): a loaded model
# refits to the very file the constructed one gives.
@pytest.mark.parametrize(
    "edit",
    [dict(dart_rate=5.0), dict(leaf_trim_pct=5.0), dict(label_smooth=-2.0, thermal=-1.0),
     dict(goss_top_rate=3.0, goss_other_rate=0.5), dict(main_effect_interval=2, main_effect_depth=0),
     dict(n_trees_per_round=0, corrective_blocks=1000), dict(jit_catpair_k_buckets=200), dict(soft_leaf_bandwidth=-9.0)],
)
def test_options_in_a_file_are_normalised_as_the_constructor_does(tmp_path, edit):
    _, path, x = _saved(tmp_path)
    _, y = _mixed_data()
    loaded = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: m.update(edit))))
    loaded.fit(x, y, 3)
    built = quorvel.QuorvelModel(max_depth=3, cat_features=CAT, **edit)
    built.fit(x, y, 3)
    loaded.save_model(str(tmp_path / "loaded.json"))
    built.save_model(str(tmp_path / "built.json"))
    assert (tmp_path / "loaded.json").read_bytes() == (tmp_path / "built.json").read_bytes()


# What the constructor stored comes back byte for byte.
def test_normalised_options_save_load_save_byte_identically(tmp_path):
    x, y = _mixed_data()
    model = quorvel.QuorvelModel(max_depth=3, cat_features=CAT, dart_rate=5.0, leaf_trim_pct=5.0, label_smooth=-1.0,
                                 soft_predict_bandwidth=1e300, fold_ordered=40, main_effect_depth=0, seed=None)
    model.fit(x, y, 3)
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    model.save_model(str(first))
    quorvel.QuorvelModel.load_model(str(first)).save_model(str(second))
    assert first.read_bytes() == second.read_bytes()


# The prediction bandwidth is written by the setter too (up to 10) and by the soft-leaf pass: a
# file keeps the setter's range, so a model whose bandwidth the setter put at 7 predicts as before,
# and a file's 1e300 reads as the setter would store it.
def test_a_file_keeps_the_setters_soft_bandwidth(tmp_path):
    model, path, x = _saved(tmp_path)
    model.set_soft_predict_bandwidth(7.0)
    model.save_model(str(path))
    np.testing.assert_array_equal(quorvel.QuorvelModel.load_model(str(path)).predict(x), model.predict(x))
    huge = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: m.update(soft_predict_bandwidth=1e300))))
    model.set_soft_predict_bandwidth(1e300)
    np.testing.assert_array_equal(huge.predict(x), model.predict(x))
    assert not np.array_equal(huge.predict(x), quorvel.QuorvelModel.load_model(str(path)).predict(x))


LEAF = 0xFFFFFFFF


def _virtual_feature_model(tmp_path):
    """Five input columns (the last two categorical) and the virtual features the search adds
    after them; trees split on both."""
    rng = np.random.default_rng(1)
    n = 320
    x = rng.normal(size=(n, 5))
    x[:, 3], x[:, 4] = rng.integers(0, 4, n), rng.integers(0, 3, n)
    y = x[:, 0] / (np.abs(x[:, 1]) + 0.5) + x[:, 2] * (x[:, 3] == 1) + (x[:, 4] == 2)
    model = quorvel.QuorvelModel(jit_ltso_enabled=True, max_depth=3, seed=1, cat_features=[False] * 3 + [True] * 2)
    model.fit(x, y, 3)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return model, path, x


def _pair(m, split_on, partner, feature=None):
    """Makes the first node splitting on a feature `split_on` accepts a categorical pair with
    the feature `partner` gives (both given the virtual features' first id)."""
    first = m["binned"]["virtual_first_id"]
    tree, i = next((t, i) for t in m["trees"] for i, f in enumerate(t["split_features"])
                   if f != LEAF and split_on(f, first))
    tree["cat_pair_feat2"][i] = partner(first)
    tree["cat_pair_k_buckets"][i] = 2
    if feature is not None:
        tree["split_features"][i] = feature


def _leaf_lookup(m, **lookup):
    tree = m["trees"][0]
    leaf = tree["split_features"].index(LEAF)
    tree["cat_lookups"][leaf] = dict(dict(feature=3, feature2=LEAF, feature3=LEAF, bin_values=[0.5, -0.25, 1.0],
                                          default_value=0.1, is_numeric=False, n_coarse_bins=4, pair_stride=0,
                                          triple_stride=0), **lookup)


def _source_beyond(m):
    fields = next(iter(m["binned"]["virtual_defs"][0].values()))
    name = next(k for k, v in fields.items() if isinstance(v, int))
    fields[name] = 5


@pytest.mark.parametrize(
    "edit, message",
    [
        # A node splitting on a virtual feature made a categorical pair with a categorical column.
        (lambda m: _pair(m, lambda f, v: f >= v, lambda v: 0), r"tree \d+: node \d+ pairs feature 5, expected a categorical column of the 5 input columns"),
        (lambda m: _pair(m, lambda f, v: f >= v, lambda v: 3), r"tree \d+: node \d+ pairs feature 5, expected a categorical column of the 5 input columns"),
        # A categorical column paired with a virtual feature, and with a numeric column.
        (lambda m: _pair(m, lambda f, v: f == 4, lambda v: v), r"tree \d+: node \d+ pairs feature 5, expected a categorical column of the 5 input columns"),
        (lambda m: _pair(m, lambda f, v: f == 4, lambda v: 1), r"tree \d+: node \d+ pairs feature 1, expected a categorical column of the 5 input columns"),
        # The running score's mark as a pair's first feature.
        (lambda m: _pair(m, lambda f, v: f == 4, lambda v: 3, feature=0xFFFFFFFE),
         r"tree \d+: node \d+ pairs feature 4294967294, expected a categorical column of the 5 input columns"),
        (lambda m: _leaf_lookup(m, feature=5), r"tree 0: cat_lookups\[\d+\] reads feature 5, beyond the 5 input columns"),
        (lambda m: _leaf_lookup(m, feature2=4, feature3=5), r"tree 0: cat_lookups\[\d+\] reads feature 5, beyond the 5 input columns"),
        (_source_beyond, r"binned data: virtual_defs\[0\] reads column 5, beyond the 5 input columns"),
    ],
)
def test_features_the_raw_walks_read_from_the_row_are_checked_at_load(tmp_path, edit, message):
    model, path, x = _virtual_feature_model(tmp_path)
    assert np.all(np.isfinite(model.predict(x)))
    with pytest.raises(RuntimeError, match=rf"^deserialize model '.*': invalid model: {message}$"):
        quorvel.QuorvelModel.load_model(str(_edited(path, edit)))


def test_numeric_lookups_read_virtual_features_as_splits_do(tmp_path):
    """A numeric leaf table may lie on a virtual feature (training considers every numeric one):
    every walk evaluates the feature, as the splits on it do."""
    model, path, x = _virtual_feature_model(tmp_path)
    loaded = quorvel.QuorvelModel.load_model(str(_edited(path, lambda m: _leaf_lookup(
        m, feature=5, is_numeric=True, bin_values=[1.0, 2.0, 3.0, 4.0]))))
    p = np.asarray(loaded.predict(x))
    assert not np.array_equal(p, model.predict(x))
    np.testing.assert_allclose(loaded.predict_with_tree_mask(x, b""), p, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(loaded.predict_pruned(x, 0.0), p, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(loaded.leaf_indices(x), model.leaf_indices(x))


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


# --- models of zero trees ----------------------------------------------------------------------

# A fit of zero rounds is a fit: it keeps its bins and start score, predicts that start score, and
# saves and loads like any other trained model, also over a model that had trees before.
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
@pytest.mark.parametrize("how", ["fit", "fit_binned", "fit after trees"])
def test_a_model_fitted_for_zero_rounds_saves_and_loads(tmp_path, task, how):
    x, y = _mixed_data()
    if task in ("binary", "rank"):
        y = (y > np.median(y)).astype(float)
    elif task == "poisson":
        y = np.abs(y)
    elif task == "multiclass":
        y = np.digitize(y, np.quantile(y, [0.3, 0.6])).astype(float)
    model = quorvel.QuorvelModel(task=task, cat_features=CAT)
    if how == "fit after trees":
        model.fit(x, y, 5)
        assert model.n_trees() > 0
    if how == "fit_binned":
        model.fit_binned(quorvel.QuorvelDataset(x, y, cat_features=CAT), 0)
    else:
        model.fit(x, y, 0)
    assert model.n_trees() == 0
    predictions = model.predict(x)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    back = quorvel.QuorvelModel.load_model(str(path))
    assert back.n_trees() == 0 and back.task_name() == task
    np.testing.assert_array_equal(back.predict(x), predictions)
    back.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
