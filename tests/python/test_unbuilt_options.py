"""Training refuses options whose behaviour is not built yet; the README lists the same options."""
import inspect
import pathlib
import re

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE_SOURCE = ROOT / "src" / "model" / "unbuilt_options.cpp"


def _table():
    """[(name, group, refused values or None, the option it is refused with or None, the task under which it
    trains or None, the only task under which it is refused or None)], in row order."""
    src = TABLE_SOURCE.read_text()
    groups = dict(re.findall(r'constexpr std::string_view (k\w+) = "([^"]+)";', src))
    values = {name: re.findall(r'"([^"]*)"', body)
              for name, body in re.findall(r"constexpr std::array<std::string_view, \d+> (k\w+) = \{([^}]*)\};", src)}
    rows = re.findall(r'UnbuiltOption\{"(\w+)", (k\w+)(?:, (k\w+|\{\}))?(?:, (?:"(\w+)"|\{\}))?(?:, (?:"(\w+)"|\{\}))?'
                      r'(?:, "(\w+)")?\}', src)
    assert "kUnbuilt = {" in src, "the table is not where the source should hold it"
    return [(name, groups[g], values[v] if v and v != "{}" else None, w or None, t or None, o or None)
            for name, g, v, w, t, o in rows]


def _readme():
    """The README's list in the same shape as _table()."""
    text = (ROOT / "README.md").read_text()
    section = text.split("## What this version does not do yet", 1)[1].split("\n## ", 1)[0]
    bullets = re.findall(r"^- (.*(?:\n  .*)*)", section, flags=re.M)
    out = []
    for bullet in bullets:
        group, items = bullet.replace("\n  ", " ").split(": ", 1)
        for name, paren in re.findall(r"`(\w+)`(?: \(([^)]*)\))?", items):
            with_ = re.fullmatch(r'with `(\w+)`(?: under `task` "(\w+)")?', paren)
            unless = re.fullmatch(r'unless `task` "(\w+)"', paren)
            vals = re.findall(r'"([^"]*)"', paren) if paren and not with_ and not unless else None
            out.append((name, group.lower(), vals, with_.group(1) if with_ else None, unless.group(1) if unless else None,
                        with_.group(2) if with_ else None))
    return out


def _options():
    """{name: (kind, default as written)} from the option list."""
    src = (ROOT / "src" / "model" / "options.h").read_text()
    return {name: (kind, default) for name, kind, default in
            re.findall(r"^  X\((\w+), (\w+), (\{\}|std::nullopt|\"[^\"]*\"|[^,]+),", src, flags=re.M)}


TABLE = _table()
OPTIONS = _options()
OPTION_NAMES = list(inspect.signature(QuorvelModel).parameters)


def test_readme_lists_exactly_the_refused_options():
    assert _readme() == TABLE


def test_table_rows_name_distinct_options_and_values_only_for_strings():
    names = [name for name, *_ in TABLE]
    assert len(set(names)) == len(names)
    assert set(names) <= set(OPTION_NAMES)
    for name, _, values, with_, *_ in TABLE:
        if values is not None:
            # A value list refuses those values of a string option; the default is never one.
            assert OPTIONS[name][0] == "string" and OPTIONS[name][1].strip('"') not in values
        assert with_ is None or (with_ in OPTIONS and with_ not in names)


# A value away from the default (after the constructor's normalisation) for every refused option.
REFUSED_VALUES = {
}


def _data(n=64, d=3, classes=2):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n, d))
    y = (np.arange(n) % classes).astype(float)
    return x, y


def _untrained(model):
    with pytest.raises(RuntimeError, match="not trained"):
        model.save_model("/nonexistent/never-written.json")


def test_every_refused_option_has_a_test_value():
    assert set(REFUSED_VALUES) == {name for name, *_ in TABLE}


# fit_binned refuses the options that build columns from raw values with its own ValueError first.
RAW_COLUMN_OPTIONS = {"auto_interactions", "auto_cat_interactions", "jit_ltso_enabled"}


@pytest.mark.parametrize("name,with_,only_task", [(name, with_, only) for name, _, _, with_, _, only in TABLE])
def test_fit_and_fit_binned_refuse_the_option_by_name(name, with_, only_task):
    value = REFUSED_VALUES[name]
    shown = f'{name}="{value}"' if isinstance(value, str) and name in ("task", "grow_policy") else name
    message = f"^not implemented yet: {re.escape(shown)}$"
    x, y = _data()
    options = {name: value}
    if with_:
        # Refused only together with the other option; each alone trains (tested below).
        options[with_] = _built_value(with_)
    if only_task:
        # Under any other task the pair trains: the other option matters under this task alone.
        model = QuorvelModel(**options)
        model.fit(x, y, 2)
        assert model.n_trees() >= 1
        options["task"] = only_task
    model = QuorvelModel(**options)
    with pytest.raises(NotImplementedError, match=message):
        model.fit(x, y, 2)
    _untrained(model)
    if name in RAW_COLUMN_OPTIONS:
        with pytest.raises(ValueError, match="cannot reuse cached bins"):
            model.fit_binned(QuorvelDataset(x, y), 2)
    else:
        with pytest.raises(NotImplementedError, match=message):
            model.fit_binned(QuorvelDataset(x, y), 2)
    _untrained(model)


@pytest.mark.parametrize("name,value", [(n, v) for n, _, vals, *_ in TABLE if vals for v in vals])
def test_every_refused_value_of_a_string_option_is_refused(name, value):
    x, y = _data()
    with pytest.raises(NotImplementedError, match=f'^not implemented yet: {name}="{value}"$'):
        QuorvelModel(**{name: value}).fit(x, y, 1)


def _refused_together(task):
    """Options that set every row refused under `task` (its companion option too), and the names the
    refusal lists for them in constructor order."""
    options, named = {}, []
    for name, _, values, with_, unless, only in TABLE:
        if unless == task or (only is not None and only != task):
            continue
        options[name] = values[0] if values else REFUSED_VALUES[name]
        named.append(f'{name}="{values[0]}"' if values else name)
        if with_:
            options[with_] = _built_value(with_)
    if task is not None:
        options["task"] = task
    return options, sorted(named, key=lambda item: OPTION_NAMES.index(item.split("=")[0]))


def test_several_refused_options_are_named_in_constructor_order():
    # The rows of the table that the most refusals can share one model under; given in reverse.
    options, named = max((_refused_together(t) for t in (None, "multiclass")), key=lambda c: len(c[1]))
    if len(named) < 2:
        pytest.skip("fewer than two options are refused together")
    x, y = _data()
    model = QuorvelModel(**dict(reversed(list(options.items()))))
    with pytest.raises(NotImplementedError, match=f"^not implemented yet: {re.escape(', '.join(named))}$"):
        model.fit(x, y, 1)


@pytest.mark.parametrize(
    "options",
    [
        # Values the constructor normalises onto the default train as the default does.
        dict(leaf_trim_pct=-1.0),
        dict(label_smooth=-0.5),
        dict(jit_catpair_k_buckets=200),
        dict(cfe_max_pairs=12, cfe_demote_raw=True, max_leaves=0),
        # Values of string options that train: every policy but the refused ones.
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
        # Built split kinds.
        dict(extra_trees=True),
        dict(interval_splits=True),
    ],
)
def test_defaults_and_built_values_train(options):
    x, y = _data()
    model = QuorvelModel(**options)
    model.fit(x, y, 2)
    assert model.n_trees() == 2
    model = QuorvelModel(**options)
    model.fit_binned(QuorvelDataset(x, y), 2)
    assert model.n_trees() == 2


def test_input_errors_come_before_the_refusal():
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


@pytest.mark.parametrize("name", [n for n in OPTION_NAMES if n not in {row[0] for row in TABLE if row[3] is None}])
def test_every_other_option_trains_away_from_its_default(name):
    x, y = _data()
    x[:, 2] = np.arange(len(x)) % 4
    model = QuorvelModel(**{name: _built_value(name)})
    model.fit(x, y, 2)
    assert model.n_trees() >= 1
