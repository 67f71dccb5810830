"""Virtual features (jit_ltso_enabled): what fit registers, how every prediction method and the
model file treat it, and the environment switches of the search."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelModel

LTSO_ENV = [name for name in os.environ if name.startswith("QUORVEL_LTSO_")]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in LTSO_ENV:
        monkeypatch.delenv(name)


def _rows(n, seed, cat=False):
    """A target driven by a gated value and a difference of columns, with missing and infinite cells."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    if cat:
        x[:, 4] = rng.integers(0, 6, size=n)
    a, b = x[:, 0].copy(), x[:, 1].copy()
    y = np.where(a > 0.3, b, 0.0) + 0.8 * (x[:, 2] - x[:, 3]) + 0.1 * rng.normal(size=n)
    x[rng.random((n, 5)) < 0.08] = np.nan
    x[rng.random((n, 5)) < 0.01] = np.inf
    return x, y


def _fit(n=800, rounds=25, eval_set=True, **options):
    x, y = _rows(n, 1, cat=bool(options.get("cat_features")))
    m = QuorvelModel(jit_ltso_enabled=True, seed=5, **options)
    if eval_set:
        ex, ey = _rows(300, 2, cat=bool(options.get("cat_features")))
        m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    else:
        m.fit(x, y, rounds)
    return m, x


def _saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return path.read_bytes(), json.loads(path.read_text())["model"]


def _virtual_defs(m, tmp_path):
    return _saved(m, tmp_path)[1]["binned"]["virtual_defs"]


def test_every_prediction_method_walks_the_virtual_features_alike(tmp_path):
    m, x = _fit()
    _, doc = _saved(m, tmp_path)
    assert doc["binned"]["virtual_defs"], "the fixture must register virtual features"
    assert doc["binned"]["virtual_first_id"] == 5 and doc["n_features"] == 5 + len(doc["binned"]["virtual_defs"])
    splits = m.feature_split_counts()
    assert sum(splits[5:]) > 0, "the trees must split on a virtual feature"
    xt, _ = _rows(400, 9)
    n = m.n_trees()
    p = np.asarray(m.predict(xt))
    assert np.array_equal(p, np.asarray(m.predict_truncated(xt, n)))
    assert np.array_equal(p, np.asarray(m.predict_checkpoints(xt, [n])))
    assert np.array_equal(p, np.asarray(m.predict_with_tree_mask(xt, [1] * n)))
    assert np.array_equal(p, np.asarray(m.predict_pruned(xt, 0.0)))
    # Rows that reach the same leaves get the same prediction.
    leaves = np.asarray(m.leaf_indices(xt)).reshape(len(xt), n)
    for key in {tuple(r) for r in leaves}:
        same = np.all(leaves == key, axis=1)
        assert np.ptp(p[same]) == 0.0
    loaded = QuorvelModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(np.asarray(loaded.predict(xt)), p)
    assert np.array_equal(np.asarray(loaded.leaf_indices(xt)), np.asarray(m.leaf_indices(xt)))
    assert _saved(loaded, tmp_path, "again.json")[0] == (tmp_path / "m.json").read_bytes()


def test_fit_leaves_the_callers_categorical_flags_alone(tmp_path):
    flags = [False, False, False, False, True]
    m, x = _fit(cat_features=flags)
    first, doc = _saved(m, tmp_path)
    assert doc["binned"]["virtual_defs"]
    assert doc["cat_features"] == flags
    assert doc["binned"]["is_categorical"][4] is True
    # A second fit of the same model sees the same categorical column and trains the same model.
    x2, y2 = _rows(800, 1, cat=True)
    ex, ey = _rows(300, 2, cat=True)
    m.fit(x2, y2, 25, eval_x=ex, eval_y=ey)
    assert _saved(m, tmp_path, "second.json")[0] == first


@pytest.mark.parametrize("options,width", [({"task": "poisson"}, 5), ({"task": "rank"}, 5), ({}, 1),
                                           ({"cat_features": [True] * 5}, 5)])
def test_no_search_where_it_does_not_apply(tmp_path, options, width):
    x, y = _rows(400, 3)
    x = np.nan_to_num(x[:, :width], posinf=3.0)
    if options.get("cat_features"):
        x = np.floor(np.abs(x) * 2)
    y = np.abs(y) if options.get("task") == "poisson" else y
    m = QuorvelModel(jit_ltso_enabled=True, **options)
    m.fit(x, y, 5)
    assert _virtual_defs(m, tmp_path) == []


@pytest.mark.parametrize("n_cat", [3, 20])
def test_category_candidates_come_from_at_most_sixteen_columns(monkeypatch, capfd, n_cat):
    # One numeric column with a threshold (two hinges) and n_cat categorical columns of 5 levels,
    # one of them with 200: three candidates per column used, the first 16 with few levels.
    monkeypatch.setenv("QUORVEL_LTSO_DEBUG", "1")
    rng = np.random.default_rng(6)
    x = np.column_stack([rng.normal(size=600)] + [rng.integers(0, 200 if c == 1 else 5, size=600).astype(float)
                                                  for c in range(n_cat)])
    y = np.where(x[:, 0] > 0, 1.0, 0.0) + x[:, 2] * 0.3 + 0.1 * rng.normal(size=600)
    QuorvelModel(jit_ltso_enabled=True, cat_features=[False] + [True] * n_cat).fit(x, y, 2)
    assert int(_summary(capfd.readouterr().err)["candidates"]) == 2 + 3 * min(n_cat - 1, 16)


def _summary(err):
    line = [s for s in err.splitlines() if s.startswith("[LTSO:summary]")]
    assert len(line) == 1, err
    return dict(kv.split("=") for kv in line[0].split()[1:])


@pytest.mark.parametrize("value,accepted", [(None, 3), ("0", 0), ("+2", 2), ("1", 1), (" 2", 3), ("2.0", 3),
                                            ("-1", 3), ("", 3)])
def test_numeric_max_accept(monkeypatch, tmp_path, value, accepted):
    if value is not None:
        monkeypatch.setenv("QUORVEL_LTSO_NUMERIC_MAX_ACCEPT", value)
    m, _ = _fit()
    assert len(_virtual_defs(m, tmp_path)) == accepted


@pytest.mark.parametrize("mixed,numeric,accepted", [(None, "0", 1), ("0", None, 0), ("2", "0", 2)])
def test_mixed_max_accept_rules_when_a_column_is_categorical(monkeypatch, tmp_path, mixed, numeric, accepted):
    for name, value in (("QUORVEL_LTSO_MIXED_MAX_ACCEPT", mixed), ("QUORVEL_LTSO_NUMERIC_MAX_ACCEPT", numeric)):
        if value is not None:
            monkeypatch.setenv(name, value)
    m, _ = _fit(cat_features=[False, False, False, False, True])
    assert len(_virtual_defs(m, tmp_path)) == accepted


@pytest.mark.parametrize("allow,debug,searched,printed", [(None, "1", False, False), ("1", "1", True, True),
                                                          ("true", "1", False, False), ("1", "true", True, False)])
def test_without_evaluation_rows_the_search_runs_only_when_allowed(monkeypatch, capfd, tmp_path, allow, debug,
                                                                   searched, printed):
    # 150 rows: too few for a hold-out, so the search has no evaluation rows.
    if allow is not None:
        monkeypatch.setenv("QUORVEL_LTSO_ALLOW_NO_EVAL", allow)
    monkeypatch.setenv("QUORVEL_LTSO_DEBUG", debug)
    m, _ = _fit(n=150, rounds=5, eval_set=False)
    err = capfd.readouterr().err
    assert ("[LTSO:summary]" in err) == printed
    defs = _virtual_defs(m, tmp_path)
    assert bool(defs) == searched
    assert (f"[LTSO] registered {len(defs)} virtual features (raw 5 -> n_features {5 + len(defs)})" in err) == printed
    if printed:
        assert _summary(err)["honest_eval"] == "false"


@pytest.mark.parametrize("pair,triple,candidates", [("0", "0", 1), ("+8", "0", 8), ("-1", "0", 10), ("8x", "0", 10),
                                                    ("2", None, None)])
def test_walsh_only_mode_and_its_beams(monkeypatch, capfd, tmp_path, pair, triple, candidates):
    monkeypatch.setenv("QUORVEL_LTSO_DEBUG", "1")
    monkeypatch.setenv("QUORVEL_LTSO_WALSH_ONLY", "")
    monkeypatch.setenv("QUORVEL_LTSO_WALSH_PAIR_BEAM", pair)
    if triple is not None:
        monkeypatch.setenv("QUORVEL_LTSO_WALSH_TRIPLE_BEAM", triple)
    m, _ = _fit(rounds=3)
    summary = _summary(capfd.readouterr().err)
    # Five numeric columns give ten Walsh pairs; each kept pair adds triples with the three others.
    if candidates is not None:
        assert int(summary["candidates"]) == candidates
    else:
        assert 2 < int(summary["candidates"]) <= 2 + 6
    kinds = {next(iter(d)) for d in _virtual_defs(m, tmp_path)}
    assert kinds <= {"Walsh2", "Walsh3"} and len(_virtual_defs(m, tmp_path)) <= 1


def _walsh_only_fit(monkeypatch, capfd, tmp_path, **env):
    monkeypatch.setenv("QUORVEL_LTSO_DEBUG", "1")
    monkeypatch.setenv("QUORVEL_LTSO_WALSH_ONLY", "on")
    for name, value in env.items():
        if value is not None:
            monkeypatch.setenv("QUORVEL_LTSO_" + name, value)
    m, _ = _fit(rounds=2)
    err = capfd.readouterr().err
    return _virtual_defs(m, tmp_path), err


@pytest.mark.parametrize("walsh_max,numeric_max,accepted", [(None, "3", 1), ("3", "3", 3), ("2", "3", 2),
                                                            ("3", "0", 1), ("0", "3", 1)])
def test_walsh_only_acceptance_limit(monkeypatch, capfd, tmp_path, walsh_max, numeric_max, accepted):
    defs, err = _walsh_only_fit(monkeypatch, capfd, tmp_path, WALSH_NULL_MULT="1", WALSH_MAX_ACCEPT=walsh_max,
                                NUMERIC_MAX_ACCEPT=numeric_max)
    assert len(defs) == accepted
    ops = [line.split()[1] for line in err.splitlines() if line.startswith("[LTSO:accept]")]
    assert ops == ["op=" + next(iter(d)).lower() for d in defs]
    assert f"[LTSO] registered {accepted} virtual features (raw 5 -> n_features {5 + accepted})" in err


@pytest.mark.parametrize("mult,factor", [(None, 2.5), ("4", 4.0), ("0.5", 1.0), ("abc", 2.5), ("nan", 1.0)])
def test_walsh_null_multiplier_scales_the_evaluation_threshold(monkeypatch, capfd, tmp_path, mult, factor):
    _, err = _walsh_only_fit(monkeypatch, capfd, tmp_path, WALSH_NULL_MULT="1")
    base = float(_summary(err)["threshold"])
    monkeypatch.delenv("QUORVEL_LTSO_WALSH_NULL_MULT")
    _, err = _walsh_only_fit(monkeypatch, capfd, tmp_path, WALSH_NULL_MULT=mult)
    assert base > 0
    assert float(_summary(err)["threshold"]) == pytest.approx(factor * base, abs=2e-6 * factor)


def test_walsh_switched_off_in_walsh_only_mode_searches_nothing(monkeypatch, capfd, tmp_path):
    monkeypatch.setenv("QUORVEL_LTSO_DEBUG", "1")
    monkeypatch.setenv("QUORVEL_LTSO_WALSH_ONLY", "1")
    monkeypatch.setenv("QUORVEL_LTSO_WALSH", "OFF")
    m, _ = _fit(rounds=3)
    assert "[LTSO" not in capfd.readouterr().err
    assert _virtual_defs(m, tmp_path) == []


_THREAD_SCRIPT = r"""
import os, sys
cpus = int(sys.argv[1])
if cpus:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
import numpy as np
sys.path.insert(0, sys.argv[2])
from test_virtual_features import _fit, _rows
m, _ = _fit(n=20000, rounds=10)
m.save_model(sys.argv[3])
x, _ = _rows(3000, 9)
sys.stdout.write(np.asarray(m.predict(x)).tobytes().hex() + "\n" + str(m.leaf_indices(x)))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
def test_bit_identical_on_one_cpu_and_on_all(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    outs = [subprocess.run([sys.executable, "-c", _THREAD_SCRIPT, str(cpus), here, str(tmp_path / f"{cpus}.json")],
                           capture_output=True, text=True, check=True).stdout for cpus in (1, 0)]
    assert outs[0] and outs[0] == outs[1]
    assert (tmp_path / "1.json").read_bytes() == (tmp_path / "0.json").read_bytes()
    assert json.loads((tmp_path / "1.json").read_text())["model"]["binned"]["virtual_defs"]


# Model files whose virtual-feature tables contradict the columns and trees they describe.

def _category_rows(n, seed):
    """A categorical column 4 whose levels shift column 0's mean, a target driven by column 0's
    deviation from that mean, a difference and a threshold: the search keeps a per-category
    definition beside numeric ones."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    c = rng.integers(0, 4, size=n)
    mu = np.array([-2.0, -0.5, 1.0, 2.5])
    x[:, 4] = c
    x[:, 0] = mu[c] + rng.normal(size=n)
    y = 1.5 * (x[:, 0] - mu[c]) + 0.8 * (x[:, 1] - x[:, 2]) + np.where(x[:, 3] > 0.3, 1.0, 0.0)
    y = y + 0.1 * rng.normal(size=n)
    x[rng.random((n, 5)) < 0.05] = np.nan
    return x, y


@pytest.fixture(scope="module")
def category_virtual_model(tmp_path_factory):
    """320 x 5, seed 1, 3 rounds: three virtual definitions (ids 5 to 7), one of them keyed by
    category, and trees that split on them."""
    with pytest.MonkeyPatch.context() as mp:
        for name in LTSO_ENV:
            mp.delenv(name)
        mp.setenv("QUORVEL_LTSO_MIXED_MAX_ACCEPT", "3")
        x, y = _category_rows(320, 1)
        m = QuorvelModel(jit_ltso_enabled=True, max_depth=3, seed=1, cat_features=[False] * 4 + [True])
        m.fit(x, y, 3)
    path = tmp_path_factory.mktemp("virtual") / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    b = doc["model"]["binned"]
    assert b["virtual_first_id"] == 5 and b["n_features"] == 8 and len(b["virtual_defs"]) == 3
    assert any(k in d for d in b["virtual_defs"] for k in ("CatMeanBy", "CatDevBy", "CatStdBy"))
    assert sum(m.feature_split_counts()[5:]) > 0
    return m, path, doc, x


def _per_level(edit):
    """Edits the first per-category definition: `edit`(its levels, its per-level values)."""
    def apply(binned):
        for d in binned["virtual_defs"]:
            for kind, per_level in (("CatMeanBy", "values"), ("CatDevBy", "means"), ("CatStdBy", "values")):
                if kind in d:
                    return edit(d[kind]["levels"], d[kind][per_level])
        raise AssertionError("no per-category definition")
    return apply


def _per_category(edit):
    """Edits the first per-category definition's fields."""
    def apply(binned):
        d = next(d for d in binned["virtual_defs"] for kind in ("CatMeanBy", "CatDevBy", "CatStdBy") if kind in d)
        return edit(next(iter(d.values())))
    return apply


def _swap(levels, i, j):
    levels[i], levels[j] = levels[j], levels[i]


def _set_def(j, definition):
    return lambda b: b["virtual_defs"].__setitem__(j, definition)


CATEGORY_DEF = r"virtual_defs\[\d\]"


@pytest.mark.parametrize(
    "edit, message",
    [
        # Trees still split on ids 5 to 7, which would read as missing without their definitions.
        (lambda b: b.update(virtual_defs=[]), r"virtual_defs has 0 entries, expected n_features - n_raw_features = 3"),
        (lambda b: b["virtual_defs"].pop(), r"virtual_defs has 2 entries, expected n_features - n_raw_features = 3"),
        # The first virtual id must meet the end of the row's columns.
        (lambda b: b.update(virtual_first_id=0), r"virtual_first_id is 0, expected 5, the count of input columns"),
        (lambda b: b.update(virtual_first_id=4), r"virtual_first_id is 4, expected 5, the count of input columns"),
        (lambda b: b.update(virtual_first_id=2**64 - 1), r"virtual_defs without virtual_first_id"),
        # Levels and their values pair up by position, found by binary search.
        (_per_level(lambda levels, values: values.pop()),
         CATEGORY_DEF + r"\.(values|means) has 3 entries, expected levels = 4"),
        (_per_level(lambda levels, values: values.append(0.5)),
         CATEGORY_DEF + r"\.(values|means) has 5 entries, expected levels = 4"),
        (_per_level(lambda levels, values: levels.pop()),
         CATEGORY_DEF + r"\.(values|means) has 4 entries, expected levels = 3"),
        (_per_level(lambda levels, values: _swap(levels, 2, 3)),
         CATEGORY_DEF + r"\.levels\[3\] is 2, expected above levels\[2\] = 3"),
        (_per_level(lambda levels, values: levels.__setitem__(1, levels[0])),
         CATEGORY_DEF + r"\.levels\[1\] is 0, expected above levels\[0\] = 0"),
        # A ratio's denominator |x_j| + eps_floor.
        (_set_def(0, {"Ratio": {"i": 0, "j": 1, "eps_floor": 0.0}}), r"virtual_defs\[0\]\.eps_floor is 0, expected above 0"),
        (_set_def(2, {"Ratio": {"i": 0, "j": 1, "eps_floor": -1e-3}}),
         r"virtual_defs\[2\]\.eps_floor is -0\.001, expected above 0"),
        # Virtual values are numbers; a per-category table reads a column declared categorical,
        # binned as one (the fold evidence's demotion aside, below).
        (lambda b: b["is_categorical"].__setitem__(5, True),
         r"is_categorical\[5\] is true for the virtual column of virtual_defs\[0\], expected false"),
        (_per_category(lambda d: d.update(cat_j=0)), CATEGORY_DEF + r"\.cat_j names column 0, which cat_features marks numeric"),
        (lambda b: b["is_categorical"].__setitem__(4, False),
         r"is_categorical\[4\] is false for categorical column 4 that " + CATEGORY_DEF +
         r" reads as categories, expected true \(or the column demoted by the fold evidence\)"),
    ],
)
def test_virtual_tables_that_contradict_the_model_are_refused_at_load(tmp_path, category_virtual_model, edit,
                                                                      message):
    _, _, doc, _ = category_virtual_model
    doc = json.loads(json.dumps(doc))
    edit(doc["model"]["binned"])
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=rf"^deserialize model '.*': invalid model: binned data: {message}$"):
        QuorvelModel.load_model(str(path))


def test_a_column_the_fold_evidence_demoted_keeps_its_per_category_tables_through_save_and_load(tmp_path, monkeypatch):
    """The demotion codes a raw categorical column as one numeric bin before the search builds its
    per-category tables over the declared categorical columns: the file holds both and loads."""
    monkeypatch.setenv("QUORVEL_LTSO_MIXED_MAX_ACCEPT", "3")
    x, y = _category_rows(320, 1)
    m = QuorvelModel(jit_ltso_enabled=True, max_depth=3, seed=1, cat_features=[False] * 4 + [True],
                     cat_fold_evidence=True, cfe_demote_min_card=2)
    m.fit(x, y, 3)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    b = json.loads(path.read_text())["model"]["binned"]
    assert b["is_categorical"][4] is False and b["bin_edges"][4] == [0.0]
    assert any(d[k]["cat_j"] == 4 for d in b["virtual_defs"] for k in ("CatMeanBy", "CatDevBy", "CatStdBy") if k in d)
    back = QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(back.predict(x), m.predict(x))


@pytest.mark.parametrize("options, engineered, score_column", [
    ({"auto_interactions": True}, True, False),
    ({"self_score_splits": True}, False, True),
    ({"auto_interactions": True, "self_score_splits": True}, True, True),
])
def test_virtual_features_after_engineered_columns_and_before_the_score_column_load(tmp_path, options, engineered,
                                                                                   score_column):
    """Virtual ids start after the raw and engineered columns; the running-score column comes
    after them and counts among the materialised columns."""
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 5))
    y = np.where(x[:, 0] > 0.3, x[:, 1], 0.0) + 0.8 * (x[:, 2] - x[:, 3]) + x[:, 0] * x[:, 4]
    m = QuorvelModel(jit_ltso_enabled=True, max_depth=3, seed=1, **options)
    m.fit(x, y + 0.1 * rng.normal(size=600), 5)
    _, doc = _saved(m, tmp_path)
    b = doc["binned"]
    n_defs = len(b["virtual_defs"])
    assert n_defs > 0 and (b["virtual_first_id"] > 5) == engineered
    assert b["virtual_first_id"] == b["n_raw_features"] - score_column
    assert b["n_features"] == b["n_raw_features"] + n_defs
    loaded = QuorvelModel.load_model(str(tmp_path / "m.json"))
    assert np.array_equal(np.asarray(loaded.predict(x)), np.asarray(m.predict(x)))


def test_virtual_model_as_saved_loads_and_predicts_alike(tmp_path, category_virtual_model):
    m, path, _, x = category_virtual_model
    loaded = QuorvelModel.load_model(str(path))
    assert np.array_equal(np.asarray(loaded.predict(x)), np.asarray(m.predict(x)))
