"""Every option still does its job: on the data it is for (purpose.py), on every task it acts on there,
its held-out loss over the base fit's is within the margin of bench/purpose_table.json, which for a
cell marked "gain" is below 1, so the option beats plain by it. On the data of columns of many
levels and of heavy-tailed counts, the base fit itself beats the constant model on held-out rows.
Data seed 0 of the bench; the figures and margins come from bench/bench_purpose.py, which runs more
seeds. Every constructor option has a
case or is listed with the reason it has no data of its own, and every cell of the table is tested.
"""
import itertools
import json
import os

import numpy as np
import pytest

from purpose import (NO_DATA, SOUND_BASE_DATA, base_keys, cells, constructor_options, covered_options, load_table,
                     make_data, run_with_bases)

TABLE = load_table()
ROWS = {(r["cell"], r["task"]): r for r in TABLE["cells"]}


@pytest.fixture(scope="module")
def measured():
    """({(cell, task): [held-out / base at data seed 0]} of every cell, and the base fits' held-out
    facts); the fits run side by side."""
    return run_with_bases([0], os.cpu_count() or 2)


@pytest.fixture(scope="module")
def figures(measured):
    return measured[0]


def test_every_option_has_a_case_or_a_reason():
    options = constructor_options()
    assert covered_options() | set(NO_DATA) == options
    assert not covered_options() & set(NO_DATA)
    assert all(reason.strip() for reason in NO_DATA.values())


def test_the_table_lists_every_cell_and_only_cells_the_cases_run():
    run_cells = [(name, task) for name, _, task, _ in cells()]
    assert len(run_cells) == len(set(run_cells))
    assert set(ROWS) == set(run_cells)
    assert len(ROWS) == len(TABLE["cells"])
    assert TABLE["no_data"] == NO_DATA
    assert {r["option"] for r in TABLE["cells"]} | set(TABLE["no_data"]) == constructor_options()


def test_a_gain_margin_beats_plain():
    for row in TABLE["cells"]:
        if row["status"] == "gain":
            assert row["margin"] < 1.0, row


@pytest.mark.parametrize("cell,task", sorted(ROWS), ids=[f"{c}-{t}" for c, t in sorted(ROWS)])
def test_option_keeps_its_gain_on_its_data(cell, task, figures):
    row = ROWS[cell, task]
    figure = figures[cell, task][0]
    assert not isinstance(figure, str), figure
    assert figure <= row["margin"], (f"{cell} on {task} ({row['data']} data): held-out loss {figure:.3f} x base, "
                                     f"margin {row['margin']} ({row['status']}; table mean {row['mean']})")


def _base_id(key):
    settings = {k: v for k, v in json.loads(key[4]).items() if k != "seed"}
    return "-".join([key[0], key[1]] + [f"{k}={v}" for k, v in settings.items()])


def _base_params():
    for key in base_keys(0):
        yield pytest.param(key, id=_base_id(key))


@pytest.mark.parametrize("key", list(_base_params()))
def test_base_fit_beats_the_constant(key, measured):
    """A cell on columns of many levels or on heavy-tailed counts is measured against a base fit
    that is itself sound: held-out loss below the constant model's, no count past 10 x the labels."""
    facts = measured[1][key]
    assert not isinstance(facts, str), facts
    held, constant, top = facts
    assert held < constant, f"{key[0]} {key[1]}: held-out loss {held:.4g} >= constant model's {constant:.4g}"
    assert top <= 10.0, f"{key[0]} poisson: largest held-out prediction {top:.4g} x the largest training label"


def test_sound_bases_cover_their_data():
    assert {k[0] for k in base_keys(0)} == set(SOUND_BASE_DATA)


def _group_means(keys, values):
    """Mean of values by distinct key (rows of keys)."""
    _, inverse = np.unique(keys, axis=0, return_inverse=True)
    return np.bincount(inverse.ravel(), values) / np.bincount(inverse.ravel())


@pytest.mark.parametrize("name,width", [("cat_pairs", 2), ("cat_tuples", 3), ("cat_quads", 4)])
def test_categorical_tuple_data_has_no_lower_effects(name, width):
    """The tuple data is for evidence of whole tuples: its label carries no effect of any smaller
    group of the tuple's columns, only of the whole tuple."""
    d = make_data(name, "regression", 40000, 0)
    x, y = d["x"], d["y"]
    cats = [c for c, flag in enumerate(d["cats"]) if flag][:width]
    for size in range(1, width):
        for group in itertools.combinations(cats, size):
            assert np.abs(_group_means(x[:, list(group)], y) - y.mean()).max() < 0.1, group
    assert np.std(_group_means(x[:, cats], y)) > 0.5
