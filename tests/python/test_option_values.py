"""Every option trains away from its default, and values the constructor normalises onto a default
train as the default does."""
import inspect
import json
import pathlib
import re

import numpy as np
import pytest

from conftest import option_entry
from quorvel import QuorvelDataset, QuorvelModel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _options():
    """{name: (kind, default as written)} from the option list."""
    src = (ROOT / "src" / "model" / "options.h").read_text()
    return {name: (kind, default) for name, kind, default in
            re.findall(r"^  X\((\w+), (\w+), (\{\}|std::nullopt|\"[^\"]*\"|[^,]+),", src, flags=re.M)}


OPTIONS = _options()
OPTION_NAMES = list(inspect.signature(QuorvelModel).parameters)


def _data(n=64, d=3, classes=2):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n, d))
    y = (np.arange(n) % classes).astype(float)
    return x, y


@pytest.mark.parametrize(
    "options",
    [
        # Values the constructor normalises onto the default train as the default does.
        dict(leaf_trim_pct=-1.0),
        dict(label_smooth=-0.5),
        dict(jit_catpair_k_buckets=200),
        dict(cfe_max_pairs=12, cfe_demote_raw=True, max_leaves=0),
        # Every policy and task.
        dict(grow_policy="adaptive"),
        dict(grow_policy="leafwise", max_leaves=8),
        dict(grow_policy="trunk1_balanced"),
        dict(grow_policy="oblivious", cat_lookup_smooth=2.0),
        dict(grow_policy="depthwise"),
        dict(task="binary"),
        dict(task="poisson"),
        dict(task="rank"),
        # Split kinds.
        dict(extra_trees=True),
        dict(interval_splits=True),
    ],
)
def test_defaults_and_other_values_train(options):
    x, y = _data()
    model = QuorvelModel(**options)
    model.fit(x, y, 2)
    assert model.n_trees() == 2
    model = QuorvelModel(**options)
    model.fit_binned(QuorvelDataset(x, y), 2)
    assert model.n_trees() == 2


def test_input_errors_are_raised_with_options_set():
    x, y = _data()
    with pytest.raises(ValueError, match=r"^y length \(63\) must equal X rows \(64\)$"):
        QuorvelModel(honest=True).fit(x, y[:-1], 1)
    y[0] = 1e12
    with pytest.raises(ValueError, match="at most 65536 classes are supported"):
        QuorvelModel(task="multiclass").fit(x, y, 1)
    with pytest.raises(ValueError, match="at most 65536 classes are supported"):
        QuorvelModel(task="multiclass").fit_binned(QuorvelDataset(x, y), 1)


def test_option_list_parsed_whole():
    assert list(OPTIONS) == OPTION_NAMES


# Values for the options whose non-default value the rule below would not make trainable.
BUILT_VALUES = {
    "seed": 5,
    "task": "binary",
    "num_bins": 16,
    "max_depth": 3,
    "cat_features": [False, False, True],
    "monotone_constraints": [1, 0, -1],
    "feature_gain_prior": [1.0, 0.5, 2.0],
    "class_weights": [1.0, 2.0],
    "feature_view_groups": [0, 0, 1],
    "grow_policy": "leafwise",
    "eval_metric": "auc",
    "phase_schedule": "0.5:2, 1:full",
    "split_criterion": "rank",
    "residual_focus_alpha": 1.0,
    "residual_focus_mode": "split",
    "residual_focus_hessian_mode": "true",
}


def _built_value(name):
    if name in BUILT_VALUES:
        return BUILT_VALUES[name]
    kind, default = OPTIONS[name]
    if kind == "flag":
        return default != "true"
    if kind in ("u64", "u8"):
        return int(default) + 1
    if kind == "f64":
        return float(default) * 0.5 + 0.3
    raise AssertionError(f"{name} ({kind}) needs a value in BUILT_VALUES")


@pytest.mark.parametrize("name", OPTION_NAMES)
def test_every_option_trains_away_from_its_default(name):
    x, y = _data()
    x[:, 2] = np.arange(len(x)) % 4
    model = QuorvelModel(**{name: _built_value(name)})
    model.fit(x, y, 2)
    assert model.n_trees() >= 1


# The values each string option takes, as the stages that read it compare them. The empty
# residual-focus modes are what a model file without those fields holds; they act as the defaults.
STRING_VALUES = {
    "task": ["regression", "binary", "poisson", "rank", "multiclass"],
    "grow_policy": ["depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive"],
    "eval_metric": ["auto", "auc", "1-auc", "roc_auc"],
    "split_criterion": ["newton", "rank", "sign", "auc"],
    "residual_focus_mode": ["full", "split", "structure", "split_only", "structure_only", ""],
    "residual_focus_hessian_mode": ["equal", "raw", "none", "gradient_only", "true", "curvature", ""],
}
STRING_OPTIONS = [n for n in OPTION_NAMES if OPTIONS[n][0] == "string"]
PHASE_MESSAGE = ('phase_schedule must be comma-separated "fraction:depth" items (fraction a number of at least 0, '
                 'depth a whole number or "full")')


def string_message(name, value):
    listed = ", ".join(f'"{v}"' for v in STRING_VALUES[name])
    case = " in any letter case" if name == "eval_metric" else ""
    return f'{name} must be one of {listed}{case}, found "{value}"'


def test_every_string_option_has_its_values():
    assert sorted(STRING_OPTIONS) == sorted([*STRING_VALUES, "phase_schedule"])


def _fit_both(model_options, x=None, y=None):
    if x is None:
        x, y = _data()
    model = QuorvelModel(**model_options)
    model.fit(x, y, 2)
    assert model.n_trees() >= 1
    model = QuorvelModel(**model_options)
    model.fit_binned(QuorvelDataset(x, y), 2)
    assert model.n_trees() >= 1


# Every value a stage knows is taken, and trains with fit and fit_binned (eval_metric in any case).
@pytest.mark.parametrize(
    "name,value",
    [(n, v) for n, values in STRING_VALUES.items() for v in values]
    + [("eval_metric", "AUC"), ("eval_metric", "Roc_Auc"), ("eval_metric", "AUTO")]
    + [("phase_schedule", v) for v in ("", "0.25:3, 0.6:5, 1:full", " 1:+2 ", "0.5:\t0", "1e-1:full",
                                       "0:2, inf:3", "1e400:3, 1e-400:2", "-0:2, 7:1")],
)
def test_each_known_string_value_trains(name, value):
    extra = {"residual_focus_alpha": 1.0} if name.startswith("residual_focus") else {}
    if name == "split_criterion" or name == "eval_metric":
        extra["task"] = "binary"
    _fit_both({name: value, **extra})


# A value no stage knows used to train silently as the default (task="Binary" as squared error
# from a start of 0): it is refused, naming the option, the value and the values it takes.
@pytest.mark.parametrize(
    "name,value",
    [("task", "Binary"), ("task", "something else"), ("task", ""), ("grow_policy", "leafwse"),
     ("grow_policy", "lossguide"), ("eval_metric", "aucc"), ("eval_metric", "logloss"), ("split_criterion", "xyz"),
     ("split_criterion", "Newton"), ("residual_focus_mode", "Full"), ("residual_focus_hessian_mode", "equal ")]
    + [(n, values[0] + "x") for n, values in STRING_VALUES.items()],
)
def test_misspelt_string_values_are_refused(name, value):
    with pytest.raises(ValueError) as err:
        QuorvelModel(**{name: value})
    assert str(err.value) == string_message(name, value)


# The schedule's items are read as the boosting loop reads them: an item it would skip (white
# space before the colon, no depth, a negative depth, no colon) is refused and named, and so is
# one it would read but never apply (a fraction that is NaN or below 0, which no round's progress
# reaches) and a blank item, in a schedule that has others (a stray or trailing comma) or alone
# (white space, which used to pass as the empty schedule).
@pytest.mark.parametrize(
    "value,item",
    [("0.5 :3", "0.5 :3"), ("abc", "abc"), ("0.25:3, 0.5:x", " 0.5:x"), ("0.5:-1", "0.5:-1"), ("0.5", "0.5"),
     ("1:full:2", "1:full:2"), ("0.5:99999999999999999999", "0.5:99999999999999999999"), (" :3", " :3"),
     ("nan:3", "nan:3"), ("0.5:2, NaN:3", " NaN:3"), ("-0.5:3", "-0.5:3"), ("-inf:3", "-inf:3"),
     ("-1e400:3", "-1e400:3"), ("-1e-9:3", "-1e-9:3"), ("0.5:3,", ""), ("1e-1:full, ,", " "),
     ("0.5:3,,1:full", ""), (",0.5:3", ""), (",", ""), (" ", " "), ("\t\n", "\t\n")],
)
def test_unreadable_phase_schedules_are_refused(value, item):
    with pytest.raises(ValueError) as err:
        QuorvelModel(phase_schedule=value)
    assert str(err.value) == f'{PHASE_MESSAGE}, found "{value}" (item "{item}")'


# A fraction beyond the largest float is infinite: "1e400" and "inf" both cover every round, as
# 1 does, where "1e400" used to read as 0 and cover none.
def test_both_spellings_of_infinity_cover_every_round():
    x, y = _data(n=200, d=3)
    y = y + x[:, 0]
    predictions, leaves = {}, {}
    for schedule in ("", "1:1", "inf:1", "1e400:1", "1e999999999999:1"):
        model = QuorvelModel(max_depth=4, phase_schedule=schedule)
        model.fit(x, y, 4)
        predictions[schedule] = model.predict(x)
        leaves[schedule] = max(n for n, _ in model.tree_info())
    assert leaves[""] > 2
    for schedule in ("inf:1", "1e400:1", "1e999999999999:1"):
        assert leaves[schedule] == 2
        np.testing.assert_array_equal(predictions[schedule], predictions["1:1"])


def _stated_normalisations():
    """(option, given, stored) for every value an entry says is clamped, capped, floored or becomes
    another: the range ends of "clamped to [lo, hi]", "larger values become n", "smaller values
    become n" and "0 becomes n"."""
    cases = []
    for name in OPTION_NAMES:
        kind = OPTIONS[name][0]
        if kind not in ("f64", "u64", "u8"):
            continue
        text = option_entry(name).lower()
        integer = kind != "f64"
        clamp = re.search(r"clamped to \[(-?[0-9.e-]+), (-?[0-9.e-]+)\]", text)
        if clamp:
            lo, hi = float(clamp[1]), float(clamp[2])
            cases.append((name, hi + 1, hi))
            if not integer or lo >= 1:
                below = lo - 0.5 if lo > 0 else lo - 1
                cases.append((name, int(below) if integer else below,
                              0.0 if "0 or below becomes 0" in text and below <= 0 else lo))
        for n in re.findall(r"larger values become ([0-9]+)", text):
            cases.append((name, int(n) + 7, int(n)))
        for n in re.findall(r"smaller values become ([0-9.]+)", text):
            cases.append((name, float(n) / 2 if not integer else int(n) - 1, float(n)))
        for n in re.findall(r"\b0 becomes ([0-9]+)\b", text):
            cases.append((name, 0, int(n)))
    return [(n, int(g) if OPTIONS[n][0] != "f64" else g, s) for n, g, s in cases]


STATED = _stated_normalisations()


def test_stated_normalisations_cover_the_clamped_options():
    # The entries of the options that used to be stored as given and clamped at training only.
    named = {name for name, _, _ in STATED}
    assert {"subsample_rate", "colsample_bytree", "colsample_bylevel", "honest_fraction", "cyclic_revisit_trees",
            "vertical_init_cycles", "soft_leaf_passes", "dart_rate", "jit_catpair_k_buckets"} <= named
    assert ("max_interaction_features", 0, 10) in STATED


# A value that trains as another is stored, saved and loaded as that one, as the option's entry
# says; a file written with the value as given loads normalised the same way.
@pytest.mark.parametrize("name,given,stored", STATED)
def test_values_are_stored_as_they_train(tmp_path, name, given, stored):
    x, y = _data()
    model = QuorvelModel(**{name: given})
    model.fit(x, y, 0)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())
    assert doc["model"][name] == stored
    if name == "soft_predict_bandwidth":
        return  # a file keeps set_soft_predict_bandwidth's wider range
    doc["model"][name] = given
    path.write_text(json.dumps(doc))
    QuorvelModel.load_model(str(path)).save_model(str(path))
    assert json.loads(path.read_text())["model"][name] == stored


def _interaction_data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(400, 6))
    y = 2 * np.sin(2 * x[:, 0]) + x[:, 0] * x[:, 1] + x[:, 2] * x[:, 3] - x[:, 4] * x[:, 5] + 0.1 * rng.normal(size=400)
    return x, y


CYCLIC_REUSE = dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True, n_trees_per_round=3)


# Values that train as another option decides are saved as given, as the rule and their entries
# say; a constant stand-in (max_interaction_features=0 for 10) is saved as the value it trains as.
# (options, the value it trains as, another value, the value saved): the option trains as the value
# it stands for, and another value trains otherwise, so the case is not idle.
@pytest.mark.parametrize(
    "options,trains_as,other,saved",
    [(dict(auto_interactions=True, max_interaction_features=0), 10, 1, 10),
     (dict(CYCLIC_REUSE, cyclic_revisit_trees=0), 3, 1, 0),
     (dict(main_effect_interval=1, main_effect_depth=4, max_depth=2), 2, 1, 4)],
    ids=["max_interaction_features", "cyclic_revisit_trees", "main_effect_depth"],
)
def test_values_another_option_decides_are_saved_as_given(tmp_path, options, trains_as, other, saved):
    name = next(n for n in ("max_interaction_features", "cyclic_revisit_trees", "main_effect_depth") if n in options)
    x, y = _interaction_data()

    def fit(**changes):
        model = QuorvelModel(seed=3, **{**options, **changes})
        model.fit(x, y, 6)
        return model

    model = fit()
    np.testing.assert_array_equal(model.predict(x), fit(**{name: trains_as}).predict(x))
    assert not np.array_equal(model.predict(x), fit(**{name: other}).predict(x))
    path = tmp_path / "m.json"
    model.save_model(str(path))
    assert json.loads(path.read_text())["model"][name] == saved
    loaded = QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


# goss_mode has no keyword: only a model file brings a value other than "newton". Its known values
# refit, "classic" ranking the rows by |g| instead of g^2 / (h + lambda_reg), so that a "poisson" fit
# samples other rows; any other value is refused by fit and fit_binned as a string option's is.
def _refit_with_goss_mode(tmp_path, value):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 3))
    y = rng.poisson(np.exp(0.8 * x[:, 0])).astype(float)
    # The hessians exp(score) weigh in enough to change the ranking. In "binary" both scores grow
    # with how wrong a row's probability is, so they rank the rows alike but for rounding.
    model = QuorvelModel(task="poisson", goss_top_rate=0.2, goss_other_rate=0.1, lambda_reg=0.0, seed=1)
    model.fit(x, y, 1)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["goss_mode"] = value
    path.write_text(json.dumps(doc))
    loaded = QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    return loaded, x, y


def test_the_file_only_goss_mode_takes_its_values(tmp_path):
    predictions = {}
    for value in ("newton", "classic"):
        loaded, x, y = _refit_with_goss_mode(tmp_path, value)
        loaded.fit(x, y, 5)
        predictions[value] = loaded.predict(x)
    assert not np.array_equal(predictions["newton"], predictions["classic"])
    for value in ("zzz", "Classic", ""):
        loaded, x, y = _refit_with_goss_mode(tmp_path, value)
        for fit in (lambda: loaded.fit(x, y, 5), lambda: loaded.fit_binned(QuorvelDataset(x, y), 5)):
            with pytest.raises(ValueError) as err:
                fit()
            assert str(err.value) == f'goss_mode must be one of "newton", "classic", found "{value}"'
