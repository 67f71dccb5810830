"""Every option trains away from its default, and values the constructor normalises onto a default
train as the default does."""
import inspect
import pathlib
import re

import numpy as np
import pytest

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
        # Every policy, and a string no stage knows.
        dict(grow_policy="adaptive"),
        dict(grow_policy="leafwise", max_leaves=8),
        dict(grow_policy="trunk1_balanced"),
        dict(grow_policy="oblivious", cat_lookup_smooth=2.0),
        dict(grow_policy="depthwise"),
        dict(grow_policy="no such policy"),
        dict(task="binary"),
        dict(task="poisson"),
        dict(task="rank"),
        dict(task="something else"),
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
    assert kind == "string", name
    return "x"


@pytest.mark.parametrize("name", OPTION_NAMES)
def test_every_option_trains_away_from_its_default(name):
    x, y = _data()
    x[:, 2] = np.arange(len(x)) % 4
    model = QuorvelModel(**{name: _built_value(name)})
    model.fit(x, y, 2)
    assert model.n_trees() >= 1
