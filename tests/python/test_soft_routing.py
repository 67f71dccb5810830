"""The passes after training that choose against the evaluation set: the linear-term check
(leaf_linear) and the soft-routing refit with its bandwidth (soft_leaf_bandwidth,
soft_leaf_passes)."""
import json
import os
import signal
import threading
import time

import numpy as np
import pytest

import quorvel

TARGETS = {
    "step": lambda x: (x[:, 0] > 0).astype(float),
    "linear": lambda x: x[:, 0] + 0.5 * x[:, 1],
    "wave": lambda x: np.sin(2 * x[:, 0]) + 0.5 * x[:, 1],
}


def _rows(target, n=1500, n_eval=400, seed=1):
    rng = np.random.default_rng(seed)
    x, ex = rng.normal(size=(n, 3)), rng.normal(size=(n_eval, 3))
    return x, TARGETS[target](x), ex, TARGETS[target](ex)


def _doc(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


def _fit(target, with_eval=True, rounds=20, learning_rate=0.1, **options):
    x, y, ex, ey = _rows(target)
    model = quorvel.QuorvelModel(max_depth=3, learning_rate=learning_rate, **options)
    if with_eval:
        model.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    else:
        model.fit(x, y, rounds)
    return model, x, y, ex, ey


def _mse(model, x, y):
    return float(np.mean((model.predict(x) - y) ** 2))


@pytest.mark.parametrize("target,dropped", [("step", True), ("linear", False)])
def test_linear_terms_stay_only_when_they_lower_the_evaluation_loss(tmp_path, target, dropped):
    with_check, _, _, ex, ey = _fit(target, adaptive_leaf_experts=True, leaf_linear=True)
    without_check, *_ = _fit(target, adaptive_leaf_experts=True)
    no_eval, *_ = _fit(target, with_eval=False, adaptive_leaf_experts=True, leaf_linear=True)
    slopes = lambda m: [s for t in _doc(m, tmp_path)["trees"] for s in t["ramp_slopes"]]
    assert any(s != 0.0 for s in slopes(without_check))  # the leaf models fitted ramps
    assert any(s != 0.0 for s in slopes(no_eval))  # nothing to check against: they stay
    if dropped:
        assert all(s == 0.0 for s in slopes(with_check))
        assert _mse(with_check, ex, ey) <= _mse(without_check, ex, ey)
    else:
        assert slopes(with_check) == slopes(without_check)
        assert np.array_equal(with_check.predict(ex), without_check.predict(ex))


def test_fixed_bandwidth_refits_so_soft_prediction_fits_the_training_rows(tmp_path):
    hard, x, y, _, _ = _fit("wave", with_eval=False)
    soft, *_ = _fit("wave", with_eval=False, soft_leaf_bandwidth=0.5)
    assert _doc(soft, tmp_path)["soft_predict_bandwidth"] == 0.5
    # The same trees routed softly without the refit fit the training rows worse.
    hard.set_soft_predict_bandwidth(0.5)
    assert _mse(soft, x, y) < _mse(hard, x, y)
    more, *_ = _fit("wave", with_eval=False, soft_leaf_bandwidth=0.5, soft_leaf_passes=3)
    assert _mse(more, x, y) < _mse(soft, x, y)


@pytest.mark.parametrize(
    "target,with_eval,lr,options,chosen",
    [
        ("wave", False, 0.1, dict(soft_leaf_bandwidth=-1.0), 0.0),  # automatic choice needs an evaluation set
        ("step", True, 0.3, dict(soft_leaf_bandwidth=-1.0), 0.0),  # no candidate beats hard routing
        ("step", True, 0.3, dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=2), 0.0),
        ("wave", True, 0.1, dict(soft_leaf_bandwidth=-1.0), None),  # a candidate wins
    ],
)
def test_bandwidth_choice_against_the_evaluation_set(tmp_path, target, with_eval, lr, options, chosen):
    plain, _, _, ex, ey = _fit(target, with_eval=with_eval, learning_rate=lr)
    model, *_ = _fit(target, with_eval=with_eval, learning_rate=lr, **options)
    doc, plain_doc = _doc(model, tmp_path, "a.json"), _doc(plain, tmp_path, "b.json")
    if chosen is not None:
        assert doc["soft_predict_bandwidth"] == chosen
        # Left exactly as it was: values and the node statistics a trial refit rewrote.
        assert doc["trees"] == plain_doc["trees"]
        assert np.array_equal(model.predict(ex), plain.predict(ex))
    else:
        assert doc["soft_predict_bandwidth"] in (0.3, 0.5, 0.8, 1.2)
        assert _mse(model, ex, ey) < _mse(plain, ex, ey)


@pytest.mark.parametrize("task", ["binary", "poisson"])
def test_bandwidth_step_runs_for_regression_and_binary_only(tmp_path, task):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(800, 3))
    y = (x[:, 0] > 0).astype(float) if task == "binary" else np.floor(np.exp(0.5 * x[:, 0]) * 2)
    plain = quorvel.QuorvelModel(task=task, max_depth=3)
    plain.fit(x, y, 10)
    model = quorvel.QuorvelModel(task=task, max_depth=3, soft_leaf_bandwidth=0.5)
    model.fit(x, y, 10)
    assert _doc(model, tmp_path)["soft_predict_bandwidth"] == (0.5 if task == "binary" else 0.0)
    assert np.array_equal(model.predict(x), plain.predict(x)) == (task == "poisson")


def test_soft_routed_model_round_trips_byte_for_byte(tmp_path):
    model, _, _, ex, _ = _fit("wave", soft_leaf_bandwidth=-1.0, adaptive_leaf_experts=True, leaf_linear=True)
    first = tmp_path / "a.json"
    model.save_model(str(first))
    loaded = quorvel.QuorvelModel.load_model(str(first))
    second = tmp_path / "b.json"
    loaded.save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
    assert np.array_equal(loaded.predict(ex), model.predict(ex))


def _logit_rows(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 6))
    return x, (x[:, 0] + rng.logistic(size=n) > 0).astype(float)


def _train_loss(task, model, x, y, w):
    p = model.predict(x)
    if task == "binary":
        return np.sum(w * (y * np.logaddexp(0, -p) + (1 - y) * np.logaddexp(0, p)))
    return np.sum(w * (p - y) ** 2)


def test_a_round_of_equal_trees_refits_like_one_tree():
    # Nothing varies the members: the three trees of a round equal the one tree of a round of one,
    # and the refit moves each by its third of the round's step.
    x, y = _logit_rows(2000, 0)
    preds = []
    for per_round in (1, 3):
        m = quorvel.QuorvelModel(task="binary", learning_rate=0.1, max_depth=4, n_trees_per_round=per_round,
                                 soft_leaf_bandwidth=0.5)
        m.fit(x, y, 30)
        preds.append(m.predict(x))
    np.testing.assert_allclose(preds[1], preds[0], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("per_round", [1, 3])
@pytest.mark.parametrize("setting", [
    # weights of ~1000 beside no ridge: a leaf's Newton step meets no damping
    dict(rounds=20, bw=(0.3, 1.2), options=dict(learning_rate=0.3, max_depth=4, lambda_reg=0.0, min_child_weight=0.0,
                                                soft_leaf_passes=2), weights=1000.0),
    # deep trees fit a step sharply; a wide bandwidth cannot (the refit is then not kept)
    dict(rounds=60, bw=(2.0,), options=dict(learning_rate=0.3, max_depth=6), weights=None),
])
def test_the_refit_never_raises_the_weighted_training_loss(task, per_round, setting):
    x, y = _logit_rows(1500, 2)
    if task == "regression":
        y = np.sign(x[:, 0]) + 0.1 * np.random.default_rng(3).standard_normal(len(y))
    w = np.ones(len(y))
    fit = {}
    if setting["weights"]:
        w = setting["weights"] * np.random.default_rng(5).uniform(0.1, 2.0, len(y))
        fit = dict(sample_weight=w)
    options = dict(task=task, n_trees_per_round=per_round, **setting["options"])
    hard = quorvel.QuorvelModel(**options)
    hard.fit(x, y, setting["rounds"], **fit)
    for bw in setting["bw"]:
        soft = quorvel.QuorvelModel(soft_leaf_bandwidth=bw, **options)
        soft.fit(x, y, setting["rounds"], **fit)
        assert _train_loss(task, soft, x, y, w) <= _train_loss(task, hard, x, y, w) * (1 + 1e-12)


def _categorical_rows(n=1200, seed=5):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 8, n).astype(float), rng.normal(size=(n, 2))])
    y = (rng.random(n) < 1 / (1 + np.exp(-(x[:, 0] % 3 - 1 + x[:, 1])))).astype(float)
    return x, y


# Where the refit does not run, a bandwidth the model held before the fit must not route the new
# leaves softly: they were fitted for hard routing (a fold-evidence fit's training log-loss rose from
# 0.310 to 0.336 with the constructor's bandwidth kept).
SOFT_REFIT_SKIPPED = {
    "engineered columns": (dict(task="binary", cat_features=[True, False, False], cat_fold_evidence=True), False),
    "poisson": (dict(task="poisson"), False),
    "multiclass": (dict(task="multiclass"), False),
    "pre-binned, poisson": (dict(task="poisson"), True),
}


@pytest.mark.parametrize("held_by", ["constructor", "file"])
@pytest.mark.parametrize("case", list(SOFT_REFIT_SKIPPED))
def test_a_fit_without_the_refit_routes_hard(tmp_path, held_by, case):
    options, binned = SOFT_REFIT_SKIPPED[case]
    x, y = _categorical_rows()
    if options["task"] == "poisson":
        y = np.floor(2 * np.exp(0.5 * x[:, 1]))
    if options["task"] == "multiclass":
        y = y + (x[:, 2] > 0)

    def fit(model):
        if binned:
            model.fit_binned(quorvel.QuorvelDataset(x, y), 10)
        else:
            model.fit(x, y, 10)
        return model

    hard = fit(quorvel.QuorvelModel(max_depth=3, **options))
    if held_by == "constructor":
        model = quorvel.QuorvelModel(max_depth=3, soft_leaf_bandwidth=0.5, soft_predict_bandwidth=0.8, **options)
    else:
        held = fit(quorvel.QuorvelModel(max_depth=3, soft_leaf_bandwidth=0.5, **options))
        held.set_soft_predict_bandwidth(0.8)
        held.save_model(str(tmp_path / "held.json"))
        model = quorvel.QuorvelModel.load_model(str(tmp_path / "held.json"))
        assert _doc(model, tmp_path)["soft_predict_bandwidth"] == 0.8
    fit(model)
    assert _doc(model, tmp_path)["soft_predict_bandwidth"] == 0.0
    assert np.array_equal(model.predict(x), hard.predict(x))


def _waits_in_a_pipe(thread_id):
    try:
        with open(f"/proc/self/task/{thread_id}/wchan") as f:
            return "pipe" in f.read()
    except OSError:
        return False


def _ctrl_c_at_the_last_progress_line(call):
    """Runs call(), a fit of one round with verbose=1 and an evaluation set, with stderr on a full
    pipe: the fit writes its round's progress line, the last, and waits there until Ctrl-C has been
    pressed (SIGINT pending, its handler Python's own); then the pipe is read and the fit goes on
    into the passes after training. Returns what the fit wrote."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    filled = 0
    try:
        while True:
            filled += os.write(w, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    fitting = threading.get_native_id()

    def press_and_release():
        # Ctrl-C once the fit's thread waits in the pipe's write (after ten seconds all the same,
        # where the system does not show it). The fit asks for a pending interrupt at most every
        # 50 ms: held that long, it asks at its first stop point after the line.
        try:
            for _ in range(2000):
                if _waits_in_a_pipe(fitting):
                    break
                time.sleep(0.005)
            signal.raise_signal(signal.SIGINT)
            time.sleep(0.06)
        finally:
            left = filled
            while left:
                left -= len(os.read(r, left))

    saved = os.dup(2)
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    helper = threading.Thread(target=press_and_release)
    try:
        os.dup2(w, 2)
        helper.start()
        call()
    finally:
        os.dup2(saved, 2)
        helper.join()
        signal.signal(signal.SIGINT, handler)
        os.close(saved)
        os.close(w)
        os.set_blocking(r, False)
        try:
            written = os.read(r, 1 << 16)
        except BlockingIOError:
            written = b""
        os.close(r)
    return written


# Ctrl-C after the rounds, as the soft refit starts: the call raises KeyboardInterrupt and leaves
# the model as it was. The fit is held at its last progress line until the interrupt is pending, so
# no timing decides where it lands. (That the refit asks whether to stop at least every 1,024 rows
# of each pass over the rows, so that a stop there waits for no more, is tested in C++.)
def test_ctrl_c_as_the_soft_refit_starts_stops_it_and_keeps_the_model():
    x, y, ex, ey = _rows("wave", n=20_000, n_eval=1_000)
    model = quorvel.QuorvelModel(soft_leaf_bandwidth=0.5, max_depth=4, verbose=1)
    model.fit(x[:2000], y[:2000], 2)
    before = model.predict(ex)

    def fit():
        with pytest.raises(KeyboardInterrupt):
            model.fit(x, y, 1, eval_x=ex, eval_y=ey)

    written = _ctrl_c_at_the_last_progress_line(fit)
    assert written.startswith(b"[1]\t")  # the rounds were over
    assert model.n_trees() == 2
    np.testing.assert_array_equal(model.predict(ex), before)
