"""corrective_block_refit: one fitted multiplier per block of consecutive trees, written into the
tree weights when the training rows (and the evaluation rows) say it helps."""
import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

# Small steps and few rounds leave the trees short of the labels: scaling blocks up helps.
SHORT = dict(learning_rate=0.05, max_depth=3)


def _problem(task, n=600, seed=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(x.shape) < 0.05] = np.nan
    s = np.sin(1.5 * np.nan_to_num(x[:, 0])) + 0.8 * (np.nan_to_num(x[:, 1]) > 0.3) + rng.normal(scale=0.3, size=n)
    return x, ((s > 0.4).astype(float) if task == "binary" else s)


def _loss(task, score, y, weight=None):
    if task == "regression":
        return float(np.average((score - y) ** 2, weights=weight))
    p = np.clip(1.0 / (1.0 + np.exp(-score)), 1e-15, 1 - 1e-15)
    return float(-np.average(y * np.log(p) + (1 - y) * np.log(1 - p), weights=weight))


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("audit", [0.0, 0.2])
def test_blocks_get_one_multiplier_each_and_fit_the_training_rows_better(task, audit):
    x, y = _problem(task)
    m = QuorvelModel(task=task, corrective_block_refit=True, corrective_blocks=5, corrective_audit_fraction=audit,
                     **SHORT)
    m.fit(x, y, 20)
    w = m.tree_weights()
    assert len(w) == 20 and w != [1.0] * 20
    assert all(len(set(w[b * 4:(b + 1) * 4])) == 1 for b in range(5))  # blocks of 4 trees
    corrected = m.predict(x)
    m.set_tree_weights([])
    assert _loss(task, corrected, y) < _loss(task, m.predict(x), y)


# At the default step 20 trees already fit the training rows closely; the ridge must then keep the
# multipliers near 1 (the plain sum) rather than shrink whole blocks toward 0.
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("blocks", [4, 16])
def test_correction_never_fits_the_training_rows_worse_than_the_plain_sum(task, blocks):
    x, y = _problem(task)
    m = QuorvelModel(task=task, corrective_block_refit=True, corrective_blocks=blocks, seed=1)
    m.fit(x, y, 20)
    corrected = m.predict(x)
    assert m.tree_weights() != [1.0] * 20
    m.set_tree_weights([])
    assert _loss(task, corrected, y) <= _loss(task, m.predict(x), y)


def test_blend_moves_the_multipliers_toward_one():
    x, y = _problem("regression")
    weights = {}
    for blend in (0.0, 0.5, 1.0):
        m = QuorvelModel(corrective_block_refit=True, corrective_blend=blend, **SHORT)
        m.fit(x, y, 20)
        weights[blend] = np.asarray(m.tree_weights())
    np.testing.assert_array_equal(weights[0.0], np.ones(20))
    np.testing.assert_allclose(weights[0.5] - 1, (weights[1.0] - 1) / 2, rtol=1e-12)
    assert np.all(weights[1.0] != 1.0)


@pytest.mark.parametrize(
    "task, rounds, options",
    [("poisson", 20, {}), ("rank", 20, {}), ("regression", 15, {}), ("multiclass", 10, {})],
)
def test_no_correction_outside_its_tasks_or_below_sixteen_trees(task, rounds, options):
    x, y = _problem("binary" if task in ("rank", "multiclass") else "regression")
    if task == "poisson":
        y = np.abs(y)
    a = QuorvelModel(task=task, **SHORT, **options)
    b = QuorvelModel(task=task, corrective_block_refit=True, **SHORT, **options)
    a.fit(x, y, rounds)
    b.fit(x, y, rounds)
    assert a.tree_weights() == b.tree_weights()
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


# The evaluation check starts from the scores prediction gives the evaluation rows (here their
# initial scores): evaluated on the training rows themselves, with the same start, it accepts the
# correction the training rows chose. The start carries most of the labels' spread, apart from
# what the trees learn, so a check that left it out would find the correction worth too little.
def test_evaluation_check_starts_where_prediction_starts():
    rng = np.random.default_rng(8)
    x = rng.normal(size=(800, 4))
    x[:, 0] = rng.integers(0, 4, len(x))
    additive = 8.0 * np.array([-1.0, 0.5, 1.0, -0.5])[x[:, 0].astype(int)]
    y = additive + np.sign(x[:, 1] * x[:, 2]) + rng.normal(scale=0.3, size=len(x))
    options = dict(corrective_block_refit=True, corrective_blocks=4, **SHORT)
    alone, checked = QuorvelModel(**options), QuorvelModel(**options)
    alone.fit(x, y, 20, init_score=additive)
    checked.fit(x, y, 20, eval_x=x, eval_y=y, init_score=additive, eval_init_score=additive)
    assert alone.tree_weights() != [1.0] * 20
    assert checked.tree_weights() == alone.tree_weights()


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_evaluation_rows_that_disagree_reject_the_correction(task):
    x, y = _problem(task)
    ey = -y if task == "regression" else 1.0 - y
    m = QuorvelModel(task=task, corrective_block_refit=True, **SHORT)
    m.fit(x, y, 20, eval_x=x, eval_y=ey)
    assert m.tree_weights() == [1.0] * 20


def test_round_trip_and_pre_binned_fit(tmp_path):
    x, y = _problem("binary")
    options = dict(task="binary", corrective_block_refit=True, corrective_blocks=4, corrective_audit_fraction=0.25,
                   **SHORT)
    a, b = QuorvelModel(**options), QuorvelModel(**options)
    a.fit(x, y, 20, eval_x=x[:200], eval_y=y[:200])
    b.fit_binned(QuorvelDataset(x, y, eval_x=x[:200], eval_y=y[:200]), 20)
    assert a.tree_weights() == b.tree_weights() != [1.0] * 20
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    a.save_model(str(tmp_path / "a.json"))
    back = QuorvelModel.load_model(str(tmp_path / "a.json"))
    np.testing.assert_array_equal(back.predict(x), a.predict(x))
    back.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "a.json").read_bytes()


# Ctrl-C while the refit runs (here its ten-fold audit of 400 blocks, seconds of work after a
# training of a fraction of a second) stops the fit promptly and leaves the model as it was: the
# refit polls for interrupts between row batches, folds and iterations.
def test_ctrl_c_during_the_refit_stops_it_and_keeps_the_model():
    import signal
    import threading
    import time

    rng = np.random.default_rng(0)
    x = rng.normal(size=(4000, 2))
    y = (x[:, 0] + rng.normal(size=len(x)) > 0).astype(float)
    options = dict(task="binary", max_depth=2, learning_rate=0.05, corrective_blocks=400,
                   corrective_audit_fraction=0.1)
    m = QuorvelModel(corrective_block_refit=True, **options)
    m.fit(x, y, 2)
    assert m.n_trees() == 2
    before = m.predict(x)
    started = time.monotonic()
    QuorvelModel(**options).fit(x, y, 400)  # the training alone
    delay = 0.3 + 2.0 * (time.monotonic() - started)
    timer = threading.Timer(delay, signal.raise_signal, args=(signal.SIGINT,))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(x, y, 400)
        stopped = time.monotonic() - started
    finally:
        timer.cancel()
    assert stopped < delay + 3.0
    assert m.n_trees() == 2
    np.testing.assert_array_equal(m.predict(x), before)


# Weights 0, 1 and 1000: the rows of weight 0 carry labels far from the others (x -3, or flipped),
# which a refit reading them would chase.
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("options", [{}, dict(n_trees_per_round=3, fold_ordered=3, lambda_reg=0.0),
                                     dict(corrective_audit_fraction=0.25, corrective_blocks=4)])
def test_rows_of_weight_zero_play_no_part_and_the_weighted_rows_fit_no_worse(task, options):
    x, y = _problem(task, n=900)
    rng = np.random.default_rng(3)
    weight = rng.choice([0.0, 1.0, 1000.0], size=len(y), p=[0.5, 0.3, 0.2])
    zero = weight == 0
    other = np.where(zero, 1.0 - y, y) if task == "binary" else np.where(zero, -3.0 * y, y)
    models = {}
    for name, labels in (("labels", y), ("other", other)):
        m = QuorvelModel(task=task, corrective_block_refit=True, seed=4, **SHORT, **options)
        m.fit(x, labels, 24, sample_weight=weight)
        models[name] = m
    corrected = models["other"]
    assert corrected.tree_weights() == models["labels"].tree_weights()
    assert corrected.tree_weights() != [1.0] * len(corrected.tree_weights())
    with_refit = corrected.predict(x)
    corrected.set_tree_weights([])
    keep = ~zero
    assert _loss(task, with_refit[keep], y[keep], weight[keep]) <= _loss(task, corrected.predict(x)[keep], y[keep],
                                                                        weight[keep])
