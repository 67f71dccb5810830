"""Look-ahead, lookup leaves and leaf models through the Python surface: every prediction route
agrees, and a saved model reloads to the same file."""
import json

import numpy as np
import pytest

from quorvel import QuorvelModel
from soundness import MIXED_CAT_FEATURES, make_mixed_data

OPTIONS = [
    {"lookahead_alpha": 0.5},
    {"cat_lookup_smooth": 4.0},
    {"adaptive_leaf_experts": True},
    {"adaptive_leaf_experts": True, "cat_lookup_smooth": 4.0, "adaptive_cat_lookup_smooth": True},
    {"lookahead_alpha": 0.5, "adaptive_leaf_experts": True, "cat_lookup_smooth": 2.0},
]


def _problem(seed=3, n=900):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 1] = rng.integers(0, 9, size=n)
    x[rng.random(x.shape) < 0.1] = np.nan
    lvl = np.nan_to_num(x[:, 1], nan=4.0)
    y = np.nan_to_num(x[:, 0]) * np.nan_to_num(x[:, 2]) + np.sin(1.3 * lvl) + 0.1 * rng.normal(size=n)
    return x, y


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: "+".join(o))
def test_prediction_routes_agree_and_files_round_trip(tmp_path, options):
    x, y = _problem()
    m = QuorvelModel(max_depth=4, learning_rate=0.3, cat_features=[False, True, False, False], **options)
    m.fit(x, y, 10)
    first = tmp_path / "a.json"
    m.save_model(str(first))
    doc = json.loads(first.read_text())["model"]
    if "cat_lookup_smooth" in options:
        assert any(any(c is not None for c in t["cat_lookups"]) for t in doc["trees"])
    if options.get("adaptive_leaf_experts"):
        assert all(t["ramp_k"] == 2 for t in doc["trees"])
        assert any(f != 0xFFFFFFFF for t in doc["trees"] for f in t["ramp_features"])
    rows = np.vstack([x, np.random.default_rng(8).normal(size=(100, 4)) * 3])
    p = np.array(m.predict(rows))
    close = dict(rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.predict_with_tree_mask(rows, b""), p, **close)
    np.testing.assert_allclose(m.predict_pruned(rows, 0.0), p, **close)
    again = QuorvelModel.load_model(str(first))
    second = tmp_path / "b.json"
    again.save_model(str(second))
    assert second.read_bytes() == first.read_bytes()
    assert np.array(again.predict(rows)).tobytes() == p.tobytes()
    assert again.leaf_indices(rows) == m.leaf_indices(rows)


def _lookup_count(model, tmp_path):
    path = tmp_path / "gate.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())["model"]
    return sum(c is not None for t in doc["trees"] for c in t["cat_lookups"])


def test_evaluation_rows_decide_whether_a_tree_keeps_its_lookups(tmp_path):
    """With leaf models and lookups on, an evaluation set keeps a tree's lookups only when they
    lower its loss: a category that predicts the evaluation labels keeps them, one whose effect
    the evaluation rows contradict loses them."""
    x, y = _problem(n=1200)
    ex, ey = _problem(seed=11, n=600)
    options = dict(max_depth=3, learning_rate=0.3, cat_features=[False, True, False, False],
                   adaptive_leaf_experts=True, cat_lookup_smooth=2.0)
    plain = QuorvelModel(**options)
    plain.fit(x, y, 8)
    total = _lookup_count(plain, tmp_path)
    assert total > 0
    agreeing = QuorvelModel(**options)
    agreeing.fit(x, y, 8, eval_x=ex, eval_y=ey)
    kept = _lookup_count(agreeing, tmp_path)
    assert kept > 0
    # Evaluation labels whose category effect is reversed: no tree's lookups lower that loss.
    lvl = np.nan_to_num(ex[:, 1], nan=4.0)
    reversed_y = ey - 2.0 * np.sin(1.3 * lvl)
    contradicted = QuorvelModel(**options)
    contradicted.fit(x, y, 8, eval_x=ex, eval_y=reversed_y)
    assert _lookup_count(contradicted, tmp_path) < kept


def test_expert_admission_leaves_leaf_model_trees_alone():
    """Admission replaces plain leaf values: with leaf models on, it must neither leave pair
    terms beside an admitted expert nor strip a leaf's slopes from its ramp intercept, so both
    options together fit one tree as well as the better of the two alone."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(4000, 3))
    y = 2.0 * x[:, 0] + 1.5 * x[:, 1] + x[:, 0] * x[:, 2] + 0.3 * rng.normal(size=4000)

    def mse(**options):
        m = QuorvelModel(max_depth=2, learning_rate=1.0, **options)
        m.fit(x, y, 1)
        return float(np.mean((np.asarray(m.predict(x)) - y) ** 2))

    admission = mse(expert_leaf_admission=True)
    leaf_models = mse(adaptive_leaf_experts=True)
    assert admission < mse()  # the fixture gives admission something to admit
    assert mse(expert_leaf_admission=True, adaptive_leaf_experts=True) <= 1.01 * min(admission, leaf_models)


def _labels(task, f, rng, binary_noise):
    """The task's labels drawn around the signal f."""
    n = len(f)
    if task == "regression":
        return f + 0.5 * rng.normal(size=n)
    if task in ("binary", "rank"):
        return (f + binary_noise * rng.normal(size=n) > 0.3).astype(float)
    if task == "poisson":
        return rng.poisson(np.exp(0.5 * f - 0.2)).astype(float)
    return np.digitize(f + 0.5 * rng.normal(size=n), [-0.3, 0.8]).astype(float)


def _task_problem(task, weighted, n=1000, seed=0):
    """Six columns, the last categorical; weights x1000 of which a quarter are 0 when asked."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 8, n)
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * (x[:, 5] % 3)
    y = _labels(task, f, rng, binary_noise=0.7)
    w = np.ones(n)
    if weighted:
        w = 1000.0 * (0.5 + rng.random(n))
        w[rng.random(n) < 0.25] = 0.0
    return x, y, w


def _task_loss(task, s, y, w):
    """The task's own weighted loss ("poisson" on the log score, "rank" over all pairs of
    different labels weighed by w_i w_j)."""
    if task == "regression":
        return np.sum(w * (s - y) ** 2) / w.sum()
    if task == "binary":
        return np.sum(w * (np.logaddexp(0.0, s) - y * s)) / w.sum()
    if task == "poisson":
        return np.sum(w * (np.exp(s) - y * s)) / w.sum()
    if task == "rank":
        pos, neg = (y > 0.5) & (w > 0), (y <= 0.5) & (w > 0)
        pair = w[pos][:, None] * w[neg][None, :]
        return np.sum(pair * np.logaddexp(0.0, s[neg][None, :] - s[pos][:, None])) / pair.sum()
    s = s.reshape(len(y), -1)
    top = s.max(axis=1, keepdims=True)
    log_p = s - top - np.log(np.exp(s - top).sum(axis=1, keepdims=True))
    return -np.mean(log_p[np.arange(len(y)), y.astype(int)])


def _constant_loss(task, y, w):
    if task == "rank":
        return np.log(2.0)
    if task == "multiclass":
        p = np.bincount(y.astype(int)) / len(y)
        return _task_loss(task, np.tile(np.log(p), len(y)), y, w)
    mean = np.average(y, weights=w)
    if task == "binary":
        mean = np.log(mean / (1.0 - mean))
    elif task == "poisson":
        mean = np.log(mean)
    return _task_loss(task, np.full(len(y), mean), y, w)


EXPERT_SETTINGS = {
    "defaults": {},
    "lambda 0": dict(lambda_reg=0.0),
    "lambda 0, no child weight": dict(lambda_reg=0.0, min_child_weight=0.0),
    "three trees a round": dict(n_trees_per_round=3),
}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
@pytest.mark.parametrize("setting", EXPERT_SETTINGS)
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_leaf_experts_train_below_the_constant_model(task, setting, weighted):
    """A ramp's Newton step on a loss other than squared error holds only near the current
    scores; fitted with little curvature along its feature it reached scores of 1e15. Every fit
    with leaf experts must end below the best constant model, with scores within ten times those
    of the same fit without them."""
    if task == "multiclass" and weighted:
        pytest.skip("multiclass reads no weights")
    x, y, w = _task_problem(task, weighted)
    scores = {}
    for experts in (False, True):
        m = QuorvelModel(task=task, max_depth=3, seed=1, cat_features=[False] * 5 + [True],
                         adaptive_leaf_experts=experts, **EXPERT_SETTINGS[setting])
        m.fit(x, y, 30, sample_weight=w if weighted else None)
        s = np.asarray(m.predict(x))
        scores[experts] = np.log(s) if task == "poisson" else s
    assert np.all(np.isfinite(scores[True]))
    assert _task_loss(task, scores[True], y, w) < _constant_loss(task, y, w)
    assert np.max(np.abs(scores[True])) <= 10.0 * np.max(np.abs(scores[False]))


def _mixed_columns(task, seed, n=900):
    """A normal column, an integer column of 6 values and a normal column: ramps on the integer
    column count codes 0-5, on the others up to 255."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 6, n).astype(float), rng.normal(size=n)])
    f = 0.6 * x[:, 0] + 0.3 * (x[:, 1] - 2.5) + 0.5 * np.sin(2 * x[:, 2])
    if task == "regression":
        y = f + 0.4 * rng.normal(size=n)
    elif task in ("binary", "rank"):
        y = (f + 0.5 * rng.normal(size=n) > 0).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.6 * f)).astype(float)
    else:
        y = np.digitize(f + 0.4 * rng.normal(size=n), [-0.4, 0.6]).astype(float)
    return x, y, np.ones(n)


SIBLING_MODELS = {"experts": dict(adaptive_leaf_experts=True), "admission": dict(expert_leaf_admission=True)}


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("setting", ["defaults", "lambda 0"])
@pytest.mark.parametrize("models", SIBLING_MODELS)
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_sibling_smoothing_of_leaf_models_keeps_their_fit(task, models, setting, seed):
    """Sibling leaves whose models ramp on different columns have nothing slot by slot in common:
    a slope fitted on the 6-value column moved onto a 256-code one, and an intercept blended apart
    from its own slopes, sent the training loss far above the constant model's. Smoothed, such a
    fit stays below the constant and near the same fit without smoothing."""
    if models == "admission" and task not in ("regression", "binary"):
        pytest.skip("expert admission acts on regression and binary only")
    x, y, w = _mixed_columns(task, seed)
    losses = {}
    for smooth in (0.0, 0.5):
        m = QuorvelModel(task=task, max_depth=3, leaf_sibling_smooth=smooth, **SIBLING_MODELS[models],
                         **EXPERT_SETTINGS[setting])
        m.fit(x, y, 30)
        s = np.asarray(m.predict(x))
        losses[smooth] = _task_loss(task, np.log(s) if task == "poisson" else s, y, w)
    constant = _constant_loss(task, y, w)
    assert losses[0.5] < constant
    # Pulling siblings together costs a little training fit, never most of what the trees gained.
    assert losses[0.5] - losses[0.0] <= 0.25 * (constant - losses[0.0])


def _tree_reach(model, task, x):
    """The largest |score| move of each tree alone (the other trees weighted 0), on the log score
    for "poisson"; k scores per row for "multiclass"."""
    weights = np.asarray(model.tree_weights())
    reach = []
    for t in range(len(weights)):
        only = np.zeros_like(weights)
        only[t] = weights[t]
        model.set_tree_weights(only)
        s = np.asarray(model.predict(x, init_score=np.zeros(len(x) * (3 if task == "multiclass" else 1))))
        reach.append(np.max(np.abs(np.log(s) if task == "poisson" else s)))
    model.set_tree_weights(weights)
    return np.array(reach)


CAPPED = [
    ("regression", dict(adaptive_leaf_experts=True)),
    ("binary", dict(adaptive_leaf_experts=True)),
    ("poisson", dict(adaptive_leaf_experts=True)),
    ("multiclass", dict(adaptive_leaf_experts=True)),
    ("regression", dict(adaptive_leaf_experts=True, n_trees_per_round=3)),
    ("regression", dict(expert_leaf_admission=True, expert_min_leaf=16)),
    ("binary", dict(expert_leaf_admission=True, expert_min_leaf=16)),
]


@pytest.mark.parametrize("task,options", CAPPED, ids=lambda v: v if isinstance(v, str) else "+".join(v))
def test_max_delta_step_bounds_a_leaf_with_its_model(task, options):
    """The step cap clamps node values, and a leaf model's node value is only its output where
    its codes are 0: the ramp's slopes or the expert's terms carried the rest of the leaf 20 times
    past the cap (one tree moved a score by 6 at a cap of 0.09). Every tree, models included,
    moves a score by at most learning_rate x max_delta_step, shared among a round's trees."""
    x, y, w = _task_problem(task, weighted=task != "multiclass", n=600)
    m = QuorvelModel(task=task, seed=1, cat_features=[False] * 5 + [True], lambda_reg=0.0, min_child_weight=0.0,
                     learning_rate=0.3, max_delta_step=0.3, **options)
    m.fit(x, y, 6, sample_weight=None if task == "multiclass" else w)
    reach = _tree_reach(m, task, x)
    per_tree = 0.3 * 0.3 / options.get("n_trees_per_round", 1)
    assert reach.max() <= per_tree * (1 + 1e-9)
    assert reach.max() > 0.5 * per_tree  # the cap binds: the fixture tests it


SAMPLED = {
    "subsample_rate": dict(subsample_rate=0.6),
    "use_bootstrap": dict(use_bootstrap=True),
    "goss": dict(goss_top_rate=0.3, goss_other_rate=0.1),
}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weights x1000"])
@pytest.mark.parametrize("sampling", SAMPLED)
def test_a_tree_fitted_on_a_row_sample_bounds_its_leaf_models_whole(sampling, weighted):
    """A tree fitted on a row sample keeps each leaf within the Newton step of all the rows it
    reaches. Clamping a ramp leaf's node value to that step moved every row of the leaf by the
    clamp, whatever its ramp said ("poisson": training loss 19 … 1e32 against 0.94 for a
    constant). The leaf model is scaled whole instead."""
    from soundness import REGULARISATION, faults, fit, make_data, make_weights

    data = make_data("poisson", 400, 400)
    w = make_weights(400, weighted)
    reg = REGULARISATION["lambda0_mcw0"]
    plain = fit("poisson", {}, data, w, 20, reg)[1]
    trained = fit("poisson", dict(adaptive_leaf_experts=True, **SAMPLED[sampling]), data, w, 20, reg)[1]
    assert faults("poisson", trained, data[1], w, plain) == []


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_soft_routing_keeps_the_pair_terms_of_leaf_models(task):
    """A leaf model's constant and slopes are fitted together with its pair term; soft routing
    dropped the pair term, and what was left was no model of the leaf ("regression" at lambda 0:
    soft training loss 2.4 against 0.03 without leaf models). At a bandwidth too narrow to blend
    any leaves, soft routing gives the hard predictions."""
    x, y, w = _task_problem(task, weighted=True, n=800)
    m = QuorvelModel(task=task, seed=1, cat_features=[False] * 5 + [True], lambda_reg=0.0,
                     adaptive_leaf_experts=True)
    m.fit(x, y, 10, sample_weight=w)
    fresh, _, _ = _task_problem(task, weighted=False, n=300, seed=9)
    hard = np.asarray(m.predict(fresh))
    m.set_soft_predict_bandwidth(1e-6)
    np.testing.assert_allclose(np.asarray(m.predict(fresh)), hard, rtol=0, atol=1e-9)


def test_expert_admission_bounds_its_trees_as_fitted_on_a_row_sample():
    """Admission grows each tree on the rows its calibration quarter leaves, then moves every row:
    a "binary" leaf of confident misfits among the fit rows took a Newton step that sent the
    calibration rows to scores of 2e4 (learning_rate 0.6, lambda 0). Its trees keep each leaf
    within the Newton step of all the rows it reaches, as trees fitted on a sample do."""
    from soundness import REGULARISATION, faults, fit, make_data

    data = make_data("binary", 400, 400)
    reg = REGULARISATION["lambda0_mcw0"]
    plain = fit("binary", dict(learning_rate=0.6), data, None, 20, reg)[1]
    trained = fit("binary", dict(learning_rate=0.6, expert_leaf_admission=True), data, None, 20, reg)[1]
    assert faults("binary", trained, data[1], None, plain) == []


def test_leaf_correction_refits_each_leaf_model_whole():
    """A correction pass refits a leaf's constant; without lookups it kept the leaf's old ramp
    slopes beside it, and a ramp's constant is only its output at code 0 ("regression" at lambda
    0, 2,000 rows: training loss 539 against 1.11 for a constant). Each pass refits the leaf
    models with their constants."""
    from soundness import REGULARISATION, faults, fit, make_data

    data = make_data("regression", 2000, 2000)
    reg = REGULARISATION["lambda0"]
    plain = fit("regression", {}, data, None, 20, reg)[1]
    trained = fit("regression", dict(adaptive_leaf_experts=True, leaf_correction=2), data, None, 20, reg)[1]
    assert faults("regression", trained, data[1], None, plain) == []


def _graded_rank_problem(seed, n=3000):
    """Six columns, the last categorical of 9 levels; labels 0-3 from a smooth signal with an
    interaction ("rank" ranks the rows of label 1 and above over those of label 0)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[:, 5] = rng.integers(0, 9, n)
    f = x[:, 0] + 0.6 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.3 * np.cos(x[:, 5])
    y = np.digitize(f + 0.5 * rng.normal(size=n), [-0.8, 0.2, 1.0]).astype(float)
    return x, y


# The gain below was over a plain fit that stalled: its rows' gradients, each against one partner,
# summed to half the difference of the classes' counts (three in four rows are positive here), and
# from round 20 to 40 on its trees moved every score alike (held-out pair loss 0.181 and 0.156 at
# seeds 0 and 1). With the gradients summing to 0 the plain fit reaches 0.164 and 0.141 and the
# ramps' fit 0.160 and 0.145 (on every pair, as now, 0.154 and 0.132, the ramps 1.01 and 1.02 times
# that); on the same data with balanced labels (grade 2 and above positive,
# seeds 0-3) the ramps kept 0.99-1.02 times plain before and 0.97-1.10 after. Held to failing until
# the ramps beat a sound plain fit on "rank" again.
@pytest.mark.xfail(strict=True, reason="the ramps' gain on \"rank\" was over a plain fit stalled by the offset")
@pytest.mark.parametrize("seed", [0, 1])
def test_leaf_experts_beat_plain_trees_on_rank_data(seed):
    """Ramps fit smooth signals that plain leaves only step through. Held within the largest leaf
    value of their tree, the ramps of "rank" kept almost nothing of their fit (held-out pair loss
    0.94-0.99 times plain's on this data); held within the step a leaf would take were all its rows
    to pull one way, 0.81-0.90."""
    x, y = _graded_rank_problem(seed)
    n = 2000
    w = np.ones(len(y) - n)
    losses = {}
    for experts in (False, True):
        m = QuorvelModel(task="rank", seed=1, cat_features=[False] * 5 + [True], adaptive_leaf_experts=experts)
        m.fit(x[:n], y[:n], 80)
        losses[experts] = _task_loss("rank", np.asarray(m.predict(x[n:])), y[n:], w)
    assert losses[True] <= 0.9 * losses[False]


def _lookup_problem(task, seed=0, n=2000):
    """Three numeric columns and three categorical ones of 40, 25 and 10 levels, each level with
    an effect of its own."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, 6))
    x[:, :3] = rng.normal(size=(n, 3))
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2]
    for j, levels in enumerate((40, 25, 10)):
        x[:, 3 + j] = rng.integers(0, levels, n)
        f += np.random.default_rng(100 + j).normal(scale=0.6, size=levels)[x[:, 3 + j].astype(int)]
    y = _labels(task, f, rng, binary_noise=0.5)
    return x, y


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_leaf_experts_with_lookups_learn(task):
    """A tree whose root takes a lookup does not split, and its leaf value, the Newton step of
    rows whose pulls cancel, is about 0. Its lookup cells were held within that value: from the
    first trees on every tree was one leaf adding nothing, and the fit stayed at its first steps
    (held-out loss 0.79-0.88 times the best constant's beyond "regression"). The fit must keep
    learning: held-out loss at most 0.7 times the best constant's, and trees after the first
    quarter still split."""
    x, y = _lookup_problem(task)
    n = 1500
    m = QuorvelModel(task=task, seed=1, cat_features=[False] * 3 + [True] * 3, adaptive_leaf_experts=True,
                     cat_lookup_smooth=10.0)
    m.fit(x[:n], y[:n], 60)
    s = np.asarray(m.predict(x[n:]))
    w = np.ones(len(y) - n)
    held_out = _task_loss(task, np.log(s) if task == "poisson" else s, y[n:], w)
    assert held_out <= 0.7 * _constant_loss(task, y[n:], w)
    shapes = m.tree_info()
    assert any(internal > 0 for _, internal in shapes[len(shapes) // 4:])


@pytest.mark.parametrize("setting", ["lambda 0", "lambda 0, no child weight"])
def test_a_leaf_a_lookup_ended_keeps_what_the_lookup_fitted(setting):
    """A node whose lookup beat its best split does not split; its leaf model then searched a table
    of its own, ranked by its raw gain, where many thin cells win at lambda_reg 0, and adaptive
    smoothing flattened it: the class trees neither split nor kept a lookup, and the fit kept 0.14-0.26
    of the plain fit's training gain. The leaf keeps the node's lookup unless its model fits the
    rows better: at least half the plain fit's gain."""
    x, y, ex, ey = make_mixed_data("multiclass", 400, 100)
    losses = {}
    for name, options in (("plain", {}), ("lookups", dict(adaptive_leaf_experts=True, cat_lookup_smooth=3.0,
                                                          adaptive_cat_lookup_smooth=True))):
        m = QuorvelModel(task="multiclass", seed=5, cat_features=MIXED_CAT_FEATURES, **EXPERT_SETTINGS[setting],
                         **options)
        m.fit(x, y, 25)
        losses[name] = _task_loss("multiclass", np.asarray(m.predict(x)), y, None)
    constant = _constant_loss("multiclass", y, None)
    assert constant - losses["lookups"] >= 0.5 * (constant - losses["plain"])
