"""Engineered columns (fold evidence, residual rounds, interaction products and crosses, ordered
target statistics): every prediction method rebuilds them from the tables saved in the model."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel
from conftest import seconds_to_stop


def _rows(n, seed, unseen=False):
    """Two wide categorical columns that matter together, a small one, and two numeric columns
    whose product matters. With `unseen`, some rows hold categories training never saw."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 40, n).astype(float)
    b = rng.integers(0, 30, n).astype(float)
    c = rng.integers(0, 4, n).astype(float)
    u = rng.uniform(-1, 1, n)
    v = rng.uniform(-1, 1, n)
    if unseen:
        a[::4] = 500 + np.arange(len(a[::4]))
        b[::7] = np.nan
    s = np.where(a % 3 == np.nan_to_num(b) % 3, 1.5, -1.0) + 2.0 * u * v + 0.3 * c
    x = np.column_stack([a, b, c, u, v])
    return x, s


CATS = [True, True, True, False, False]


def _fit(task, n_rounds=15, **options):
    x, s = _rows(900, 1)
    y = (s > 0).astype(float) if task == "binary" else s
    m = quorvel.QuorvelModel(task=task, cat_features=CATS, seed=3, **options)
    m.fit(x, y, n_rounds)
    return m, x, y


def _record(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())


def _with_residual_rounds(tmp_path, task):
    """`cfe_residual_rounds` is a fixed setting: only a model file brings another value."""
    m, x, y = _fit(task, cat_fold_evidence=True)
    doc = _record(m, tmp_path, "plain.json")
    doc["model"]["cfe_residual_rounds"] = 3
    path = tmp_path / "rounds.json"
    path.write_text(json.dumps(doc))
    m = quorvel.QuorvelModel.load_model(str(path))
    m.fit(x, y, 15)
    return m


def _ordered_ctr_model(tmp, task, coarse=False):
    """`ordered_ctr` is a fixed setting: only a model file switches it on. Returns the loaded model,
    not trained with it yet, and its training rows. With `coarse`, the two wide categorical columns
    are folded to few levels, so that their triple with the small one has enough rows per key to be
    kept ("binary" only)."""
    x, s = _rows(900, 1)
    if coarse:
        x[:, 0] %= 6
        x[:, 1] %= 5
    y = {"binary": (s > 0).astype(float), "multiclass": np.floor(s) % 3}.get(task, s)
    m = quorvel.QuorvelModel(task=task, cat_features=CATS, seed=3)
    m.fit(x, y, 1)
    doc = _record(m, tmp, f"plain-{task}-{coarse}.json")
    doc["model"]["ordered_ctr"] = True
    path = tmp / f"ordered-{task}-{coarse}.json"
    path.write_text(json.dumps(doc))
    return quorvel.QuorvelModel.load_model(str(path)), x, y


def _with_ordered_ctr(tmp, task, coarse=False):
    m, x, y = _ordered_ctr_model(tmp, task, coarse)
    m.fit(x, y, 15)
    return m


KINDS = {
    "fold evidence, binary": lambda tmp: _fit("binary", cat_fold_evidence=True)[0],
    "fold evidence, regression": lambda tmp: _fit("regression", cat_fold_evidence=True, cfe_demote_raw=False)[0],
    "numeric products": lambda tmp: _fit("regression", auto_interactions=True)[0],
    "categorical crosses": lambda tmp: _fit("binary", auto_cat_interactions=True)[0],
    "residual rounds, binary": lambda tmp: _with_residual_rounds(tmp, "binary"),
    "residual rounds, regression": lambda tmp: _with_residual_rounds(tmp, "regression"),
    "every kind": lambda tmp: _fit(
        "binary", cat_fold_evidence=True, auto_interactions=True, auto_cat_interactions=True, cfe_max_quads=2
    )[0],
    "ordered statistics, binary": lambda tmp: _with_ordered_ctr(tmp, "binary", coarse=True),
    "ordered statistics, regression": lambda tmp: _with_ordered_ctr(tmp, "regression"),
}

# The record field each kind must have filled.
FILLED = {
    "fold evidence, binary": ["cfe_tuples", "cfe_tables"],
    "fold evidence, regression": ["cfe_tuples", "cfe_tables"],
    "numeric products": ["numeric_interaction_pairs", "numeric_interaction_edges"],
    "categorical crosses": ["categorical_interaction_pairs", "categorical_interaction_edges"],
    "residual rounds, binary": ["cfe_resid_tables"],
    "residual rounds, regression": ["cfe_resid_tables"],
    "every kind": ["cfe_tuples", "numeric_interaction_pairs", "categorical_interaction_pairs"],
    "ordered statistics, binary": ["ordered_ctr_features", "ordered_ctr_pair_features", "ordered_ctr_triple_features"],
    "ordered statistics, regression": ["ordered_ctr_features", "ordered_ctr_pair_features"],
}


def _all_methods(m, x):
    n = m.n_trees()
    return {
        "predict": np.asarray(m.predict(x)),
        "predict_truncated": np.asarray(m.predict_truncated(x, n)),
        "predict_truncated half": np.asarray(m.predict_truncated(x, n // 2)),
        "predict_checkpoints": np.asarray(m.predict_checkpoints(x, [0, n // 3, n])),
        "predict_with_tree_mask": np.asarray(m.predict_with_tree_mask(x, bytes([1, 0] * n))),
        "predict_pruned": np.asarray(m.predict_pruned(x, 0.5)),
        "leaf_indices": np.asarray(m.leaf_indices(x)),
    }


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("kinds")
    return {name: make(tmp) for name, make in KINDS.items()}


@pytest.mark.parametrize("kind", list(KINDS))
def test_every_method_rebuilds_the_columns_and_survives_save_load(models, kind, tmp_path):
    m = models[kind]
    doc = _record(m, tmp_path)["model"]
    for field in FILLED[kind]:
        assert doc[field], field
    x_train, _ = _rows(900, 1)
    x_new, _ = _rows(300, 9, unseen=True)
    path = tmp_path / "again.json"
    m.save_model(str(path))
    loaded = quorvel.QuorvelModel.load_model(str(path))
    for x in (x_train, x_new):
        got = _all_methods(m, x)
        # predict walks every tree; so does predict_truncated with n_trees() (no binary offsets here).
        assert np.array_equal(got["predict"], got["predict_truncated"])
        assert np.array_equal(got["predict_checkpoints"][-len(x):], got["predict"])
        assert np.all(np.isfinite(got["predict"]))
        again = _all_methods(loaded, x)
        for name, values in got.items():
            assert values.tobytes() == again[name].tobytes(), name


def test_unseen_categories_move_predictions_only_through_their_columns(models):
    m = models["fold evidence, binary"]
    x, _ = _rows(200, 4)
    p = np.asarray(m.predict(x))
    x_unseen = x.copy()
    x_unseen[:, 0] = 1000.0  # a category never seen: evidence 0, the column itself demoted
    q = np.asarray(m.predict(x_unseen))
    assert np.all(np.isfinite(q))
    assert not np.array_equal(p, q)


def test_saved_tables_hold_decimal_keys_counts_and_sums(models, tmp_path):
    doc = _record(models["residual rounds, binary"], tmp_path)["model"]
    tuples, tables, resid = doc["cfe_tuples"], doc["cfe_tables"], doc["cfe_resid_tables"]
    assert len(tables) == len(tuples) == len(resid)
    assert doc["cfe_n_out"] == 1 and len(doc["cfe_prior"]) == 1
    for table in tables:
        counts = 0
        for key, (count, sums) in table.items():
            assert int(key) < 2**63 and len(sums) == 1
            counts += count
        assert counts <= 900
    assert all(len(sums) == 1 for table in resid for _, sums in table.values())
    # Singles first, each tuple of one to four raw categorical columns.
    assert all(1 <= len(t) <= 4 and all(CATS[c] for c in t) for t in tuples)
    assert [len(t) for t in tuples] == sorted(len(t) for t in tuples)


METHODS_WITH_X = [
    ("predict", lambda m, x: m.predict(x)),
    ("predict_truncated", lambda m, x: m.predict_truncated(x, 3)),
    ("predict_checkpoints", lambda m, x: m.predict_checkpoints(x, [1])),
    ("predict_with_tree_mask", lambda m, x: m.predict_with_tree_mask(x, b"")),
    ("predict_pruned", lambda m, x: m.predict_pruned(x, 1.0)),
    ("leaf_indices", lambda m, x: m.leaf_indices(x)),
]


@pytest.mark.parametrize("name, call", METHODS_WITH_X)
@pytest.mark.parametrize("width", [4, 6, 5 + 3])
def test_width_is_checked_against_the_raw_columns(models, name, call, width):
    m = models["every kind"]
    x = np.zeros((3, width))
    with pytest.raises(ValueError) as err:
        call(m, x)
    assert str(err.value) == f"{name}: x has {width} columns but the model was trained on 5"


@pytest.mark.parametrize("name, call", METHODS_WITH_X)
def test_zero_rows_give_empty_results(models, name, call):
    assert len(call(models["every kind"], np.zeros((0, 5)))) == 0


# A file whose tables name columns the matrix lacks, or whose encodings lack a prior for an
# output, or an ordered statistic without its table, is refused when read: each would fail every
# prediction.
BROKEN_TABLES = [
    ("every kind", "cfe_tuples", lambda v: [[8]] + v[1:], RuntimeError, "cfe_tuples[0] names column 8 of 5 raw columns"),
    ("every kind", "numeric_interaction_pairs", lambda v: [[0, 5]], RuntimeError,
     "numeric_interaction_pairs[0] names column 5 of 5 raw columns"),
    ("every kind", "categorical_interaction_pairs", lambda v: v[:-1] + [[9, 0]], RuntimeError,
     "categorical_interaction_pairs[2] names column 9 of 5 raw columns"),
    ("every kind", "cfe_prior", lambda v: [], RuntimeError, "cfe_prior has 0 entries, expected at least cfe_n_out = 1"),
    ("multiclass", "cfe_prior", lambda v: v[:-1], RuntimeError, "cfe_prior has 2 entries, expected at least cfe_n_out = 3"),
    ("ordered statistics, binary", "ordered_ctr_features", lambda v: [9] + v[1:], RuntimeError,
     "ordered_ctr_features[0] names column 9 of 5 raw columns"),
    ("ordered statistics, binary", "ordered_ctr_triple_features", lambda v: [[0, 5, 2]] + v[1:], RuntimeError,
     "ordered_ctr_triple_features[0] names column 5 of 5 raw columns"),
]


@pytest.fixture(scope="module")
def multiclass_evidence():
    x, s = _rows(600, 5)
    m = quorvel.QuorvelModel(task="multiclass", cat_features=CATS, cat_fold_evidence=True, seed=3)
    m.fit(x, np.floor(s) % 3, 4)
    return m


@pytest.mark.parametrize("kind, field, edit, error, message", BROKEN_TABLES,
                         ids=[f"{kind}: {field}" for kind, field, *_ in BROKEN_TABLES])
def test_tables_beyond_the_model_are_refused_when_read(models, multiclass_evidence, tmp_path, kind, field, edit,
                                                       error, message):
    m = multiclass_evidence if kind == "multiclass" else models[kind]
    doc = _record(m, tmp_path)
    doc["model"][field] = edit(doc["model"][field])
    path = tmp_path / "broken.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(error) as err:
        quorvel.QuorvelModel.load_model(str(path))
    assert str(err.value) == f"deserialize model '{path}': invalid model: {message}"


def test_zero_row_evaluation_set_is_refused():
    x, s = _rows(200, 2)
    m = quorvel.QuorvelModel(task="regression", early_stopping_rounds=3)
    with pytest.raises(ValueError, match="eval_x must have at least one row"):
        m.fit(x, s, 10, eval_x=np.zeros((0, 5)), eval_y=np.zeros(0))
    with pytest.raises(ValueError, match="eval_x must have at least one row"):
        quorvel.QuorvelDataset(x, s, eval_x=np.zeros((0, 5)), eval_y=np.zeros(0))


def test_refit_without_the_options_drops_every_engineered_column(tmp_path):
    m, x, y = _fit("binary", cat_fold_evidence=True, auto_interactions=True, auto_cat_interactions=True)
    doc = _record(m, tmp_path)
    doc["model"].update(cat_fold_evidence=False, auto_interactions=False, auto_cat_interactions=False)
    path = tmp_path / "off.json"
    path.write_text(json.dumps(doc))
    m2 = quorvel.QuorvelModel.load_model(str(path))
    m2.fit(x, y, 5)
    after = _record(m2, tmp_path, "after.json")["model"]
    for field in ("cfe_tuples", "cfe_tables", "numeric_interaction_pairs", "categorical_interaction_pairs"):
        assert after[field] == [], field
    assert after["binned"]["n_features"] == 5
    assert np.asarray(m2.predict(x)).shape == (900,)


_THREAD_SCRIPT = r"""
import os, pathlib, sys, tempfile
cpus = int(sys.argv[1])
if cpus:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
import numpy as np
sys.path.insert(0, sys.argv[2])
from test_engineered_columns import _fit, _rows, _with_ordered_ctr
if sys.argv[3] == "ordered statistics":
    with tempfile.TemporaryDirectory() as tmp:
        m = _with_ordered_ctr(pathlib.Path(tmp), "binary", coarse=True)
else:
    m, _, _ = _fit("binary", 10, cat_fold_evidence=True, auto_interactions=True, auto_cat_interactions=True)
x, _ = _rows(300, 9, unseen=True)
sys.stdout.write(np.asarray(m.predict(x)).tobytes().hex() + "\n" + str(m.leaf_indices(x)))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.parametrize("kind", ["every kind", "ordered statistics"])
def test_bit_identical_on_one_cpu_and_on_all(kind):
    here = os.path.dirname(os.path.abspath(__file__))
    outs = [
        subprocess.run(
            [sys.executable, "-c", _THREAD_SCRIPT, str(cpus), here, kind], capture_output=True, text=True, check=True
        ).stdout
        for cpus in (1, 0)
    ]
    assert outs[0] and outs[0] == outs[1]


@pytest.mark.parametrize("label", [1.5, -1.0, 2.0000001])
def test_multiclass_labels_must_be_class_indices(label):
    x = np.zeros((4, 2))
    y = np.array([0.0, 1.0, 2.0, label])
    message = "^multiclass labels must be class indices 0, 1, ..., found .* at index 3$"
    with pytest.raises(ValueError, match=message):
        quorvel.QuorvelModel(task="multiclass").fit(x, y, 1)
    with pytest.raises(ValueError, match=message):
        quorvel.QuorvelModel(task="multiclass").fit_binned(quorvel.QuorvelDataset(x, y), 1)


# Ctrl-C while the fold-evidence columns are built (most of a fit on 600,000 rows of six
# categorical columns, before the first tree) stops the fit within moments and leaves the model as
# it was. The times are relative to an uninterrupted fit, so that the machine's speed cancels out.
def test_ctrl_c_while_the_fold_evidence_is_built_stops_the_fit_and_keeps_the_model():
    import time

    rng = np.random.default_rng(0)
    n, k = 600_000, 6
    cats = [rng.integers(0, 50 + 30 * j, n).astype(float) for j in range(k)]
    u = rng.uniform(-1, 1, n)
    x = np.column_stack(cats + [u])
    y = (cats[0] % 3 == cats[1] % 3) + u
    m = quorvel.QuorvelModel(cat_features=[True] * k + [False], cat_fold_evidence=True, max_depth=2)
    began = time.monotonic()
    m.fit(x, y, 1)
    full = time.monotonic() - began
    m.fit(x[:2000], y[:2000], 2)
    before = m.predict(x[:2000])
    # Without polls inside the evidence stage the fit ran on to its first tree: over half of it.
    assert seconds_to_stop(0.4 * full, lambda: m.fit(x, y, 1)) < 0.25 * full
    assert m.n_trees() == 2
    np.testing.assert_array_equal(m.predict(x[:2000]), before)


# cfe_demote_min_card is the level count from which cfe_demote_raw reduces a raw categorical column
# to one bin: a column of exactly that many levels is reduced, one of a level fewer keeps its
# levels; under max_cat_bins the levels it keeps count. (The columns hold 40, 30 and 4 levels.)
@pytest.mark.parametrize("max_cat_bins", [0, 10])
@pytest.mark.parametrize("value", [4, 5, 10, 11, 30, 31, 40, 41])
def test_raw_columns_of_cfe_demote_min_card_levels_or_more_are_reduced(tmp_path, max_cat_bins, value):
    import pathlib

    from conftest import option_entry

    assert "column of cfe_demote_min_card levels or more" in option_entry("cfe_demote_raw")
    assert "a column of this many levels or more (of the levels max_cat_bins keeps) is reduced, one of " \
           "fewer keeps its levels" in option_entry("cfe_demote_min_card")
    readme = " ".join((pathlib.Path(__file__).parents[2] / "README.md").read_text().split())
    assert "when they have `cfe_demote_min_card` levels or more (`cfe_demote_raw`)" in readme
    # Rounds enough for a kept column to be split at all: a category set orders only categories of
    # 10 or more hessian, and in 4 rounds the kept 10-level column was never chosen.
    m, x, y = _fit("regression", 8, cat_fold_evidence=True, cfe_demote_min_card=value, max_cat_bins=max_cat_bins)
    binned = _record(m, tmp_path)["model"]["binned"]
    assert _record(m, tmp_path)["model"]["cfe_tuples"]
    levels = [min(n, max_cat_bins or n) for n in (40, 30, 4)]
    reduced = [binned["bin_edges"][f] == [0.0] for f in range(3)]
    assert reduced == [n >= value for n in levels]
    if value not in levels:
        return
    # One more and a column of `value` levels keeps them: the predictions change.
    kept = quorvel.QuorvelModel(task="regression", cat_features=CATS, seed=3, cat_fold_evidence=True,
                                cfe_demote_min_card=value + 1, max_cat_bins=max_cat_bins)
    kept.fit(x, y, 8)
    assert not np.array_equal(np.asarray(m.predict(x)), np.asarray(kept.predict(x)))


@pytest.mark.parametrize("extra", [dict(learning_rate=0.6), dict(n_leaf_splits=1)], ids=lambda o: ",".join(o))
def test_fold_evidence_trees_stay_steps_on_the_rows_prediction_sends_them(extra):
    """Training reads each category's rows at one out-of-fold value per fold; prediction reads them
    all at the full tables' value. A leaf fitted to the few rows one fold's value set apart took,
    predicted, all the category's rows, and a re-split cut between fold values. With the raw
    column demoted nothing else carries the category: "poisson" training loss 2.9 and 1.5 against
    the constant model's 0.94."""
    from soundness import REGULARISATION, constant_loss, faults, fit, loss, make_data, make_weights
    data = make_data("poisson", 400, 400)
    w = make_weights(400, True)
    reg = REGULARISATION["lambda0_mcw0"]
    _, plain, _ = fit("poisson", extra, data, w, 20, reg)
    _, s, _ = fit("poisson", dict(cat_fold_evidence=True, cfe_demote_min_card=4, **extra), data, w, 20, reg)
    assert faults("poisson", s, data[1], w, plain) == []
    assert loss("poisson", s, data[1], w) < 0.75 * constant_loss("poisson", data[1], w)


def _pair_table_rows(task, n, seed, levels=8):
    """Two categorical columns whose pair sets the target through a table without main effects
    (its rows and columns average 0), a categorical column of noise and a numeric column."""
    rng = np.random.default_rng(seed)
    table = rng.standard_normal((levels, levels))
    table -= table.mean(axis=0)
    table -= table.mean(axis=1, keepdims=True)
    table /= table.std()
    a, b, c = (rng.integers(0, levels, n) for _ in range(3))
    u = rng.standard_normal(n)
    s = table[a, b] + 0.4 * u
    if task == "regression":
        y = s + 0.3 * rng.standard_normal(n)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * s))).astype(float)
    return np.column_stack([a, b, c, u]).astype(float), y


@pytest.mark.parametrize("task,ratio", [("regression", 0.3), ("binary", 0.85)])
def test_fold_evidence_learns_a_pair_without_main_effects(task, ratio):
    """Shallow trees on the raw columns cannot find a pair whose table has no main effects; its
    evidence column carries it. Binned so that each row's training bin held its predicted value
    too, the evidence columns of 64 cells fell into one or two bins and were not split on: held-out
    loss 0.4-0.93 x plain ("regression") and 1.0 x ("binary"), against 0.14-0.21 and 0.73-0.77 x
    when their out-of-fold values are kept apart."""
    x, y = _pair_table_rows(task, 1800, 0)
    losses, splits = {}, {}
    for name, options in [("plain", {}), ("evidence", dict(cat_fold_evidence=True))]:
        m = quorvel.QuorvelModel(task=task, cat_features=[True, True, True, False], max_depth=2, learning_rate=0.1,
                                 seed=1, **options)
        m.fit(x[:1200], y[:1200], 40)
        p, ey = np.asarray(m.predict(x[1200:])), y[1200:]
        losses[name] = np.mean((ey - p) ** 2) if task == "regression" else np.mean(np.logaddexp(0.0, p) - ey * p)
        splits[name] = list(m.feature_split_counts())
    assert losses["evidence"] < ratio * losses["plain"], losses
    # The evidence columns (after the four raw ones) carry a large share of the splits (0.54-0.67).
    assert sum(splits["evidence"][4:]) > 0.4 * sum(splits["evidence"]), splits["evidence"]


@pytest.mark.parametrize("lambda_reg", [1.0, 0.0])
def test_fold_evidence_leaves_are_damped_steps_on_the_rows_prediction_sends_them(lambda_reg):
    """Trees grown on the training rows' out-of-fold evidence values route those rows otherwise
    when prediction reads the full tables; every leaf then lies between 0 and the Newton step of
    the training rows prediction sends it, at the scores of the trees before it (squared error:
    their mean residual, shrunk by lambda_reg)."""
    x, y = _pair_table_rows("regression", 1200, 0)
    lr = 0.3
    m = quorvel.QuorvelModel(task="regression", cat_features=[True, True, True, False], max_depth=4,
                             learning_rate=lr, seed=1, cat_fold_evidence=True, lambda_reg=lambda_reg)
    m.fit(x, y, 30)
    n_trees = m.n_trees()
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), n_trees)
    before = np.asarray(m.predict_truncated(x, 0))
    outside = []
    for t in range(n_trees):
        after = np.asarray(m.predict_truncated(x, t + 1))
        value = (after - before) / lr
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            newton = (y[rows] - before[rows]).sum() / (rows.sum() + lambda_reg)
            if not min(0.0, newton) - 1e-9 <= value[rows][0] <= max(0.0, newton) + 1e-9:
                outside.append((t, leaf, value[rows][0], newton))
        before = after
    assert outside == []


@pytest.mark.parametrize("lambda_reg,per_round", [(1.0, 1), (0.0, 1), (1.0, 3)])
def test_fold_evidence_class_leaves_are_damped_steps_on_the_rows_prediction_sends_them(lambda_reg, per_round):
    """Multiclass class trees grown on the out-of-fold evidence values route the training rows
    otherwise when prediction reads the full tables; every leaf then lies between 0 and the Newton
    step of its class's softmax gradient over the training rows prediction sends it, the gradient
    taken at the scores of the rounds before it."""
    x, s = _pair_table_rows("regression", 1200, 0)
    y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(float)
    k, lr = 3, 0.3
    m = quorvel.QuorvelModel(task="multiclass", cat_features=[True, True, True, False], max_depth=4,
                             learning_rate=lr, seed=1, cat_fold_evidence=True, lambda_reg=lambda_reg,
                             n_trees_per_round=per_round)
    m.fit(x, y, 20)
    n_trees = m.n_trees()
    round_trees = k * per_round
    assert n_trees % round_trees == 0
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), n_trees)
    onehot = np.eye(k)[y.astype(int)]
    outside = []
    for t in range(n_trees):
        c = (t // per_round) % k
        if t % round_trees == 0:
            at_round = np.asarray(m.predict_truncated(x, t)).reshape(len(x), k)
            p = np.exp(at_round - at_round.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
        before = np.asarray(m.predict_truncated(x, t)).reshape(len(x), k)[:, c]
        after = np.asarray(m.predict_truncated(x, t + 1)).reshape(len(x), k)[:, c]
        value = after - before
        g, h = p[:, c] - onehot[:, c], np.maximum(p[:, c] * (1 - p[:, c]), 1e-16)
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            newton = -g[rows].sum() / (h[rows].sum() + lambda_reg)
            step = value[rows][0]
            scale = lr  # a member's share of its round is already in its leaf values
            if not min(0.0, newton) * scale - 1e-9 <= step <= max(0.0, newton) * scale + 1e-9:
                outside.append((t, leaf, step / scale, newton))
    assert outside == []


def _class_log_loss(m, x, y):
    p = np.asarray(m.predict(x)).reshape(len(x), -1)
    p = np.exp(p - p.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    return -np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))


@pytest.mark.parametrize("seed", [0, 1])
def test_fold_evidence_helps_multiclass_where_a_pair_sets_the_class(seed):
    """Three classes cut from a pair table without main effects: the class evidence columns help
    the trees on held-out rows. Leaves fitted to the out-of-fold values alone, which prediction
    does not reproduce, cost more than the columns gave (0.94-1.07 x plain; then 0.80-0.88). The
    plain fit orders the pair's thin categories itself now (held-out 0.68 -> 0.62 on seed 0), so the
    columns give less beside it: 0.85-0.98."""
    x, s = _pair_table_rows("regression", 4000, seed, levels=12)
    y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(float)
    n = 2500
    losses = {}
    for name, options in [("plain", {}), ("evidence", dict(cat_fold_evidence=True))]:
        # The columns are under test, not the leaves' shrinkage, which curbs the plain fit's
        # overfit of the thin pairs (0.63 -> 0.57 on seed 0) and little of the evidence fit's.
        m = quorvel.QuorvelModel(task="multiclass", cat_features=[True, True, True, False], max_depth=6, seed=1,
                                 stein_leaves=False, **options)
        m.fit(x[:n], y[:n], 60)
        losses[name] = _class_log_loss(m, x[n:], y[n:])
    assert losses["evidence"] < 0.99 * losses["plain"], losses
